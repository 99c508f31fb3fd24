// Transport objects on real object folders in a temporary data tree.
#include "transport_objects.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "file_helpers.h"
#include "text.h"
#include "date_time.h"
#include "site_sandbox.h"
#include "test_clock.h"
#include "diag_log.h"
#include "data_tree.h"
#include "parameter_files.h"

namespace {

// Each test gets a sandbox data tree with the main log at "test.log" inside it. The tests read
// that log to check what was reported.
class TrobTest : public ::testing::Test {
protected:
    void SetUp() override {
        registerTrobClasses();
        // Journalled lines go to a journal of their own, out of the main log the tests read.
        logSettings().journal = tmp + "/journal.txt";
    }
    // Clears the process clock after each test, because several tests install a TestClock of their
    // own.
    void TearDown() override { setClock(nullptr); }
    std::string log() { return sandbox.logText(); }
    // Searching again from at + 1 counts overlapping matches too: "aaa" holds "aa" twice.
    static int occurrences(const std::string& text, const std::string& what) {
        int n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }
    // A published record as a remote site would send it.
    static void writeRecord(const std::string& file, int32_t id, const std::string& name,
                            TDateTime time = 0, int32_t id2 = 0) {
        // Builds a published record as a remote site would write it, with the class tag "Trob".
        // The ASSERT inside this void helper only leaves the helper, so the calling test goes on.
        o_trob r;
        r.ID = id;
        r.setName(name);
        r.time = time;
        r.id2 = id2;
        std::string err;
        ASSERT_TRUE(r.saveToFile(file, "Trob", err)) << err;
    }
    // The sandbox is declared before tmp, so it is constructed first and tmp can take its path.
    SiteSandbox sandbox{{.logLevel = 19, .programDir = "Soft/Bin", .mainLog = "test.log"}};
    const std::string tmp = sandbox.path();
};

}  // namespace

TEST_F(TrobTest, LocalRecordAloneLoadsAsLocalAndADirectRecordLaterWins) {
    const std::string dir = trobDir(12);
    writeRecord(dir + "/TrobInfo.local", 12, "Склад");
    o_TrobLocal o;
    std::string err;
    ASSERT_TRUE(o.loadFromFolder(dir, err)) << err;
    EXPECT_EQ(o.recordKind, recKind::local);
    EXPECT_EQ(o.name, "Склад");
    // A local record alone carries no connection time, so lastConnect stays 0.
    EXPECT_EQ(o.lastConnect, 0);

    writeRecord(dir + "/TrobInfo.self", 12, "Склад-2", nowDateTime());
    ASSERT_TRUE(o.loadFromFolder(dir, err)) << err;
    EXPECT_EQ(o.recordKind, recKind::direct);
    EXPECT_EQ(o.name, "Склад-2");
    // lastConnect comes from the direct file's modification time, not from the time field written
    // into the record.
    EXPECT_EQ(o.lastConnect, fileTime(dir + "/TrobInfo.self"));
    EXPECT_EQ(o.folder, dir);
}

// An indirect record written 0.5 s newer loses, one written 2 s newer wins, and one written 5 s
// older loses. The limit therefore lies between 0.5 and 2 seconds.
TEST_F(TrobTest, IndirectRecordReplacesTheDirectOneOnlyWhenMoreThanASecondNewer) {
    const TDateTime base = encodeDateTime(2024, 1, 10, 12, 0, 0);
    struct Case {
        double secondsNewer;
        uint8_t kind;
        const char* name;
    } cases[] = {{0.5, recKind::direct, "direct"}, {2.0, recKind::indirect, "indirect"},
                 {-5.0, recKind::direct, "direct"}};
    for (const auto& c : cases) {
        const std::string dir = trobDir(30);
        // The folder is cleared before each case, so no record from the case before is loaded.
        deleteTree(dir);
        writeRecord(dir + "/TrobInfo.self", 30, "direct", base, 7);
        // The id2 values 7 and 8 keep the two records apart, while the expected name tells which
        // one was taken.
        writeRecord(dir + "/TrobInfo.throw", 30, "indirect", base + c.secondsNewer * kOneSecond, 8);
        o_TrobLocal o;
        std::string err;
        ASSERT_TRUE(o.loadFromFolder(dir, err)) << err;
        EXPECT_EQ(o.recordKind, c.kind) << c.secondsNewer;
        EXPECT_EQ(o.name, c.name) << c.secondsNewer;
        // The last connection stays the direct record's time even when the indirect one wins.
        EXPECT_EQ(o.lastConnect, fileTime(dir + "/TrobInfo.self"));
    }
}

TEST_F(TrobTest, BrokenRecordFilesAreDeletedAndLoggedAndTheNextRecordIsUsed) {
    const std::string dir = trobDir(40);
    writeRecord(dir + "/TrobInfo.local", 40, "local");
    // A garbled direct record, and an indirect file holding a record of another class.
    std::ofstream(dir + "/TrobInfo.self", std::ios::binary) << "\x1fTQM, io stamp.   ioFile ver5100\x00garbage";
    o_TrobAdInfo other;
    std::string err;
    // A valid file, but its record is of the o_TrobAdInfo class, which the indirect slot does not
    // accept.
    ASSERT_TRUE(other.saveToFile(dir + "/TrobInfo.throw", "x", err));

    o_TrobLocal o;
    ASSERT_TRUE(o.loadFromFolder(dir, err)) << err;
    EXPECT_EQ(o.recordKind, recKind::local);
    EXPECT_FALSE(fileExists(dir + "/TrobInfo.self"));
    EXPECT_FALSE(fileExists(dir + "/TrobInfo.throw"));
    const std::string text = log();
    EXPECT_NE(text.find("Удаление ошибочного прямого файла тр.об. " + dir + "/TrobInfo.self: "), std::string::npos) << text;
    EXPECT_NE(text.find("Удаление ошибочного косвенного файла тр.об. " + dir + "/TrobInfo.throw: "), std::string::npos) << text;

    // A broken local record alone: nothing usable, the file is gone, the folder is skipped.
    std::ofstream(dir + "/TrobInfo.local", std::ios::binary) << "not a record";
    // The local record was the last one left, so the load fails and the folder has no usable
    // record.
    EXPECT_FALSE(o.loadFromFolder(dir, err));
    EXPECT_EQ(o.recordKind, recKind::brokenLocal);
    EXPECT_FALSE(fileExists(dir + "/TrobInfo.local"));
    EXPECT_NE(log().find("Удаление ошибочного локального файла тр.об. "), std::string::npos);
}

// A folder name that reads as a nonzero number gives the ID, negative numbers included. "00000000"
// and a name that is not a number fall back to the ID in the record, 5.
TEST_F(TrobTest, FolderNameWinsOverTheRecordsID) {
    struct Case {
        std::string folder;
        int32_t expected;
    } cases[] = {{objectsDir() + "/00000077", 77},
                 {objectsDir() + "/-0000005", -5},
                 {objectsDir() + "/00000000", 5},
                 {objectsDir() + "/named", 5}};
    for (const auto& c : cases) {
        writeRecord(c.folder + "/TrobInfo.local", 5, "x");
        o_TrobLocal o;
        std::string err;
        ASSERT_TRUE(o.loadFromFolder(c.folder, err)) << err;
        EXPECT_EQ(o.ID, c.expected) << c.folder;
    }
}

TEST_F(TrobTest, LocalFieldsSurviveSaveAndLoad) {
    o_TrobLocal o;
    o.ID = 21;
    o.setName("Филиал №2");
    o.phone = "8w495 123";
    o.ipAddr = "10.0.0.7:15000";
    o.ipAddrSeen = "10.0.0.8";
    o.transObj = "Центр";
    o.useForTransit = true;
    o.showInList = false;
    o.lclID2 = 17;
    o.orderNo = 42;
    // With braces, std::string takes the values as an initializer list of chars, giving three
    // bytes (1, 152 and 200) rather than repeated copies of one char.
    o.comPorts = std::string{1, static_cast<char>(152), static_cast<char>(200)};
    auto day = std::make_unique<o_tmCallEl>();
    // Schedule times are fractions of a day: 8.0/24 is 08:00 and 17.5/24 is 17:30.
    day->tmFrom = 8.0 / 24;
    day->tmTill = 17.5 / 24;
    o.tmList.add(std::move(day));
    auto line = std::make_unique<o_tmCallEl>();
    line->dedicated = true;
    line->tmFrom = 20.0 / 24;
    line->tmTill = 21.0 / 24;
    o.tmList.add(std::move(line));
    std::string err;
    ASSERT_TRUE(o.saveLocal("", err)) << err;

    o_TrobLocal back;
    ASSERT_TRUE(back.loadFromFolder(trobDir(21), err)) << err;
    EXPECT_EQ(back.recordKind, recKind::local);
    EXPECT_EQ(back.name, "Филиал №2");
    EXPECT_EQ(back.phone, "8w495 123");
    EXPECT_EQ(back.ipAddr, "10.0.0.7:15000");
    EXPECT_EQ(back.ipAddrSeen, "10.0.0.8");
    EXPECT_EQ(back.transObj, "Центр");
    EXPECT_TRUE(back.useForTransit);
    EXPECT_FALSE(back.showInList);
    // Neither flag was set before saving, yet both are expected to be true after loading. Both a
    // phone and an IP address are present.
    EXPECT_TRUE(back.ipAllowed);
    EXPECT_TRUE(back.phoneAllowed);
    EXPECT_EQ(back.lclID2, 17);
    EXPECT_EQ(back.orderNo, 42);
    EXPECT_EQ(back.comPorts, o.comPorts);
    ASSERT_EQ(back.tmList.count(), 2);
    EXPECT_TRUE(back.hasDedicated);
    EXPECT_EQ(back.scheduleText(), "выдел., 08:00-17:30");
    // saveLocal also writes the address into the IpAddr.str parameter file, next to the record.
    EXPECT_EQ(readParamStr(trobDir(21) + "/IpAddr.str"), "10.0.0.7:15000");
}

// An older installation keeps its fields in separate parameter files beside the record. An addInfo
// of a version below the current one has its two allow flags both off.
TEST_F(TrobTest, OlderInstallationsAreReadFromTheirParameterFiles) {
    const std::string dir = trobDir(50);
    writeRecord(dir + "/TrobInfo.local", 50, "old", 0, 9);
    std::string err;
    writeParamStr(dir + "/phone.str", "123", err);
    writeParamStr(dir + "/transObj.str", "hub", err);
    writeParamInt(dir + "/orderNo.int", 6, err);
    setParamFlag(dir + "/useForTransit.bol", true, err);
    o_TrobAdInfo ad;  // an old form: version below the current one, both allow flags off
    // 100000 only needs to be below kAdInfoVer so that the old-form rules apply.
    ad.ver = 100000;
    ad.ipAllowed = ad.phoneAllowed = false;
    ad.phone = "not used";
    ASSERT_TRUE(ad.saveToFile(dir + "/addInfo.dat", "addInfo", err));

    o_TrobLocal o;
    ASSERT_TRUE(o.loadFromFolder(dir, err)) << err;
    EXPECT_EQ(o.phone, "123");
    EXPECT_EQ(o.transObj, "hub");
    EXPECT_EQ(o.orderNo, 6);
    EXPECT_TRUE(o.useForTransit);
    EXPECT_EQ(o.lclID2, 9);  // none of its own: the published number
    EXPECT_TRUE(o.phoneAllowed);  // both off in an old form means both on
    EXPECT_FALSE(o.ipAllowed);    // ... but there is no address
    EXPECT_EQ(log().find("Предупреждение"), std::string::npos);  // old forms warn of nothing
}

// An addInfo of the current version with an IP address but no phone. The phone route is switched
// off, and the log is expected to hold exactly one warning about the missing number and none about
// IP.
TEST_F(TrobTest, MissingNumberSwitchesItsUseOffWithOneWarning) {
    const std::string dir = trobDir(51);
    writeRecord(dir + "/TrobInfo.local", 51, "Без номера");
    o_TrobAdInfo ad;
    ad.ver = kAdInfoVer;
    ad.ipAddr = "10.1.1.1";
    std::string err;
    ASSERT_TRUE(ad.saveToFile(dir + "/addInfo.dat", "addInfo", err));
    o_TrobLocal o;
    ASSERT_TRUE(o.loadFromFolder(dir, err));
    EXPECT_FALSE(o.phoneAllowed);
    EXPECT_TRUE(o.ipAllowed);
    const std::string text = log();
    EXPECT_EQ(occurrences(text, "Предупреждение: не указан тел.номер для объекта Без номера"), 1) << text;
    EXPECT_EQ(occurrences(text, "IP-адрес"), 0);
}

TEST_F(TrobTest, ScheduleIsNormalisedOnLoading) {
    const std::string dir = trobDir(60);
    writeRecord(dir + "/TrobInfo.local", 60, "s");
    o_TrobLocal o;
    std::string err;
    ASSERT_TRUE(o.loadFromFolder(dir, err));
    // Without any schedule, one element covering the whole day is made, from 00:00 to 23:59:59.
    ASSERT_EQ(o.tmList.count(), 1);  // no schedule: all day
    EXPECT_EQ(o.tmList.at(0)->tmFrom, 0);
    // The end is checked in seconds: tmTill × 86400 = 86399, one second before midnight.
    EXPECT_NEAR(o.tmList.at(0)->tmTill * 86400, 86399, 1e-6);

    o_TrobAdInfo ad;
    ad.ver = kAdInfoVer;
    // A single element from 00:00 to 00:00 means never, so normalising leaves an empty list. With
    // no element, currentSchedIndex gives -1.
    ad.schedule.add(std::make_unique<o_tmCallEl>());  // 00:00-00:00: never
    ASSERT_TRUE(ad.saveToFile(dir + "/addInfo.dat", "addInfo", err));
    ASSERT_TRUE(o.loadFromFolder(dir, err));
    EXPECT_EQ(o.tmList.count(), 0);
    EXPECT_EQ(o.currentSchedIndex(), -1);
}

TEST_F(TrobTest, CurrentScheduleIndexFollowsTheClock) {
    TestClock clock{encodeDateTime(2024, 3, 5, 10, 0, 0), 0};
    o_TrobLocal o;
    // The second interval, 22:00 to 06:00, runs past midnight.
    for (auto [from, till] : {std::pair{8.0, 12.0}, std::pair{22.0, 6.0}}) {
        auto el = std::make_unique<o_tmCallEl>();
        el->tmFrom = from / 24;
        el->tmTill = till / 24;
        o.tmList.add(std::move(el));
    }
    clock.t = encodeDateTime(2024, 3, 5, 10, 0, 0);
    EXPECT_EQ(o.currentSchedIndex(), 0);
    clock.t = encodeDateTime(2024, 3, 5, 23, 0, 0);
    // 23:00 lies in the interval that runs past midnight, so index 1 is chosen.
    EXPECT_EQ(o.currentSchedIndex(), 1);
    clock.t = encodeDateTime(2024, 3, 6, 14, 0, 0);
    // 14:00 lies in neither interval, so the result is -1.
    EXPECT_EQ(o.currentSchedIndex(), -1);
}

TEST_F(TrobTest, PortsAreAllowedByTheirList) {
    o_TrobLocal any;
    // An empty port list allows every port, including 0 and 255.
    for (int port : {0, 1, 254, 255}) EXPECT_TRUE(any.portAllowed(port)) << port;
    o_TrobLocal some;
    // Braces make this the two bytes 3 and 200, not three copies of char 200; the expected "3,
    // 200" depends on that.
    some.comPorts = std::string{3, static_cast<char>(200)};
    struct Case {
        int port;
        bool allowed;
    } cases[] = {{0, false}, {3, true}, {4, false}, {200, true}, {255, false}, {-1, false}, {259, false}};
    for (const auto& c : cases) EXPECT_EQ(some.portAllowed(c.port), c.allowed) << c.port;
    EXPECT_EQ(some.portsText(), "3, 200");
    EXPECT_EQ(any.portsText(), "любой порт");
}

TEST_F(TrobTest, NewIDsHaveTheRequestedParity) {
    o_trobList list;
    for (int32_t id : {1, 2, 5}) {
        auto o = std::make_unique<o_TrobLocal>();
        o->ID = id;
        list.add(std::move(o));
    }
    // The highest ID is 5, so the next odd ID is 7 and the next even one is 6.
    EXPECT_EQ(list.newID(true), 7);
    EXPECT_EQ(list.newID(false), 6);
    o_trobList empty;
    EXPECT_EQ(empty.newID(true), 1);
    EXPECT_EQ(empty.newID(false), 2);
    auto top = std::make_unique<o_TrobLocal>();
    top->ID = INT32_MAX;
    empty.add(std::move(top));
    // When the highest ID is already INT32_MAX there is no larger one, and 0 is returned.
    EXPECT_EQ(empty.newID(true), 0);  // no ID left
}

TEST_F(TrobTest, FailedAttemptsPauseTcpAfterTheFourthAndDialUpAtOnce) {
    TestClock clock{encodeDateTime(2024, 3, 5, 10, 0, 0), 0};
    // Two minutes as a fraction of a day, 2/1440.
    const TDateTime pause = 2.0 / 1440;
    o_TrobLocal o;
    for (int i = 1; i <= 3; ++i) {
        // The second argument true marks an attempt over TCP. The first three TCP failures set no
        // pause.
        o.noteAttempt(false, true);
        EXPECT_EQ(o.nextTryIp, 0) << i;
    }
    o.noteAttempt(false, true);
    EXPECT_EQ(o.failCount, 4);
    EXPECT_DOUBLE_EQ(o.nextTryIp, monoNow() + pause);
    // Moves the clock on 360 seconds, so the pause the next failure sets is measured from a new
    // present.
    clock.advanceSeconds(3 * 120);
    o.noteAttempt(false, true);  // every later failure pauses again
    EXPECT_DOUBLE_EQ(o.nextTryIp, monoNow() + pause);

    o.noteAttempt(true, true);  // a success starts the count again
    EXPECT_EQ(o.failCount, 0);
    EXPECT_EQ(o.nextTryIp, 0);
    for (int i = 0; i < 3; ++i) o.noteAttempt(false, true);
    EXPECT_EQ(o.nextTryIp, 0);

    // A failure with false as the second argument is a dial-up attempt. It pauses dialling at once
    // and leaves the TCP pause untouched.
    o.noteAttempt(false, false);
    EXPECT_EQ(o.nextTryIp, 0);
    EXPECT_DOUBLE_EQ(o.nextTryCall, monoNow() + pause);
    TDateTime before = o.nextTryCall;
    o.noteAttempt(true, false);
    // A successful dial-up attempt does not clear nextTryCall.
    EXPECT_EQ(o.nextTryCall, before);
}

// addrKind is 1 for IP, 2 for phone, 3 for a dedicated line, 4 for transit and 0 for unreachable.
// An allowed IP is chosen before the phone, and the dedicated flag is chosen even with
// phoneAllowed off. A transit object is named whenever IP is not allowed or absent. COM ports are
// listed only with a phone or dedicated route, and an empty list reads as any port.
TEST_F(TrobTest, DescriptiveLineNamesTheRouteAndItsKind) {
    struct Case {
        std::string ip, phone, transObj, ports;
        bool ipAllowed, phoneAllowed, dedicated;
        const char* line;
        int kind;
    } cases[] = {
        {"1.2.3.4", "", "", "", true, true, false, "IP=1.2.3.4", 1},
        {"1.2.3.4", "55", "", "\x02\x05", true, true, false, "IP=1.2.3.4, Тел=55, СОМ-порты: 2, 5", 1},
        {"1.2.3.4", "55", "", "", false, true, false, "Тел=55, СОМ-порты: любой порт", 2},
        {"", "", "", "\x01", true, true, true, "Выделенная линия, СОМ-порты: 1", 3},
        {"", "55", "", "", true, false, true, "Выделенная линия, СОМ-порты: любой порт", 3},
        {"", "", "Центр", "", true, true, false, "транзит через Центр", 4},
        {"1.2.3.4", "", "Центр", "", false, true, false, "транзит через Центр", 4},
        {"", "", "", "", true, true, false, "НЕДОСТУПЕН", 0},
    };
    for (const auto& c : cases) {
        o_TrobLocal o;
        o.ipAddr = c.ip;
        o.phone = c.phone;
        o.transObj = c.transObj;
        o.comPorts = c.ports;
        o.ipAllowed = c.ipAllowed;
        o.phoneAllowed = c.phoneAllowed;
        o.hasDedicated = c.dedicated;
        EXPECT_EQ(o.describe(), c.line);
        EXPECT_EQ(o.addrKind, c.kind) << c.line;
    }
}

TEST_F(TrobTest, SortKeysFollowTheColumn) {
    o_TrobLocal o;
    o.setName("Узел");
    o.orderNo = 42;
    o.lastCall = encodeDateTime(2024, 2, 3, 4, 5, 6);
    // 'L' puts the lastCall time as fourteen digits in front of the name.
    EXPECT_EQ(o.sortKey('L'), "20240203040506Узел");
    EXPECT_EQ(o.sortKey('l'), "9999Узел");
    EXPECT_EQ(o.sortKey('n'), "Узел");
    // For 't', the prefix digit is 3 for a plain object, 2 for a transit one and 1 for the own
    // object; own comes first even when transit is also set.
    EXPECT_EQ(o.sortKey('t'), "3Узел");
    o.useForTransit = true;
    EXPECT_EQ(o.sortKey('t'), "2Узел");
    o.isOwn = true;
    EXPECT_EQ(o.sortKey('t'), "1Узел");
    // 'x' gives the order number padded to ten digits: 42 becomes "0000000042".
    EXPECT_EQ(o.sortKey('x'), "0000000042");
    EXPECT_EQ(o.sortKey('a'), "9НЕДОСТУПЕН");
    o.sortColumn = 'x';
    // When sortColumn is set, getName returns the sort key for that column instead of the name.
    EXPECT_EQ(o.getName(), "0000000042");
}

TEST_F(TrobTest, ListLoadsEveryObjectFindsTheOwnAndCountsUnreachable) {
    writeRecord(trobDir(1) + "/TrobInfo.local", 1, "Сам");
    writeRecord(trobDir(3) + "/TrobInfo.self", 3, "Соседний", 0, 33);
    writeRecord(trobDir(5) + "/TrobInfo.local", 5, "Далекий");
    // Folders 1, 3 and 5 each get a record, and 7 gets none, so three objects are expected.
    forceDirs(trobDir(7));  // a folder without records is skipped
    std::string err;
    writeParamStr(trobDir(3) + "/phone.str", "777", err);
    // Marks object 1 as the own object.
    ASSERT_TRUE(writeSelfID(1, err)) << err;

    o_trobList list;
    ASSERT_TRUE(list.loadAll(true));
    EXPECT_EQ(list.count(), 3);
    ASSERT_NE(list.own(), nullptr);
    EXPECT_EQ(list.ownName(), "Сам");
    // Object 5 has no address and counts as unreachable. Object 3 has a phone from phone.str, and
    // the own object is not counted.
    EXPECT_EQ(list.describeAll(), 1);  // "Далекий"; the own object does not count
    // Object 3's record carries id2 33, so looking it up by that number finds the same index as
    // looking up ID 3.
    EXPECT_EQ(list.indexOfLclID2(33), list.indexOfID(3));
    EXPECT_EQ(list.indexOfLclID2(34), -1);
}

TEST_F(TrobTest, TransitListTakesPublishedAddressedObjectsAndCutsTheNames) {
    o_trobList list;
    auto own = std::make_unique<o_TrobLocal>();
    own->ID = 1;
    own->setName("Центр");
    own->isTransitNode = true;
    list.add(std::move(own));
    for (int i = 0; i < 12; ++i) {
        auto o = std::make_unique<o_TrobLocal>();
        o->ID = 10 + i;
        o->setName("Узел" + std::to_string(i));
        o->recordKind = i == 0 ? recKind::local : recKind::direct;
        // Object 0 has a local record and object 1 has no phone. Both are left out, which leaves
        // 10 of the 12 objects.
        o->phone = i == 1 ? "" : "1";
        list.add(std::move(o));
    }
    o_TrobLocal& center = *list.at(0);
    std::string names = o_trobList::buildSupported(center, list, false);
    ASSERT_NE(center.supported, nullptr);
    EXPECT_EQ(center.supported->count(), 10);  // neither the local one nor the one without address
    // The list of names starts with the first two objects kept and is cut off, with a single
    // ",..." at its end.
    EXPECT_EQ(names.rfind("Узел2, Узел3, ", 0), 0u) << names;
    EXPECT_EQ(names.substr(names.size() - 4), ",...");
    EXPECT_EQ(occurrences(names, ",..."), 1);
    auto* copy = dynamic_cast<o_trob*>(center.supported->item(0));
    ASSERT_NE(copy, nullptr);
    // The copies in the supported list carry no supported list of their own, so nothing nests.
    EXPECT_EQ(copy->supported, nullptr);

    // The list travels inside the own record and is read back as published records.
    std::string err;
    ASSERT_TRUE(center.saveToFile(tmp + "/card", "Trob", err)) << err;
    o_trob card;
    std::string comment;
    ASSERT_TRUE(card.load(tmp + "/card", comment, err)) << err;
    ASSERT_NE(card.supported, nullptr);
    EXPECT_EQ(card.supported->count(), 10);
    EXPECT_EQ(card.supported->nameAt(0), "Узел2");

    // With true as the third argument, the names start with Узел0, the object that has only a
    // local record.
    EXPECT_EQ(o_trobList::buildSupported(center, list, true).rfind("Узел0, ", 0), 0u);
    center.isTransitNode = false;
    // An object that is not a transit node gets an empty list of names.
    EXPECT_EQ(o_trobList::buildSupported(center, list, true), "");
}

// The record's folder text points up and out of the tree with "..". Writes still land in
// trobDir(9), and nothing is created at the target outside.
TEST_F(TrobTest, RecordedFolderNeverLeadsWritesOutOfTheTree) {
    // A record may carry any folder text; what is written goes to the object's own folder.
    o_TrobLocal o;
    o.ID = 9;
    o.folder = tmp + "/Soft/tsMdm/Objects/../../outside";
    o.setLastCall(encodeDateTime(2024, 1, 1));
    EXPECT_TRUE(fileExists(trobDir(9) + "/LastCall.tm"));
    EXPECT_FALSE(dirExists(tmp + "/Soft/outside"));
    EXPECT_EQ(o.effectiveFolder(), trobDir(9));

    std::string report;
    o.folder = "/";
    // Even with the folder set to "/", removal deletes only the object's own folder and keeps the
    // sandbox root.
    EXPECT_TRUE(removeTrobData(o, report)) << report;
    EXPECT_TRUE(dirExists(tmp));
    EXPECT_FALSE(dirExists(trobDir(9)));
}

TEST_F(TrobTest, ReceivedRecordsAreFiledByKindAndAnObjectWithoutIDIsRefused) {
    writeRecord(tmp + "/in1", 44, "r");
    o_TrobLocal o;
    o.ID = 44;
    std::string err;
    // A direct record is moved into the object's folder as TrobInfo.self, and the received file is
    // gone afterwards.
    ASSERT_TRUE(o.storeRecord(tmp + "/in1", recKind::direct, err)) << err;
    EXPECT_TRUE(fileExists(trobDir(44) + "/TrobInfo.self"));
    EXPECT_FALSE(fileExists(tmp + "/in1"));
    writeRecord(tmp + "/in2", 44, "r");
    // A received record cannot be stored as a local one.
    EXPECT_FALSE(o.storeRecord(tmp + "/in2", recKind::local, err));
    o.ID = 0;
    // An object with ID 0 has no folder, so storing a record and saveLocal both fail.
    EXPECT_FALSE(o.storeRecord(tmp + "/in2", recKind::indirect, err));
    EXPECT_FALSE(o.saveLocal("", err));

    o.ID = 44;
    // The first address seen is written to IpAddrSelf.str, and the full address to IpAddr.str.
    ASSERT_TRUE(o.setAddrSeen("", "10.9.9.9", "10.9.9.9:14459", err)) << err;
    EXPECT_EQ(readParamStr(trobDir(44) + "/IpAddrSelf.str"), "10.9.9.9");
    EXPECT_EQ(readParamStr(trobDir(44) + "/IpAddr.str"), "10.9.9.9:14459");
    ASSERT_TRUE(o.setAddrSeen("", "10.9.9.10", "10.9.9.10:1", err));
    // A second call does not replace ipAddr once the object has one.
    EXPECT_EQ(o.ipAddr, "10.9.9.9:14459");  // an address of its own is kept
}

TEST_F(TrobTest, RemovingAnObjectMovesItsQueueToErrAndDeletesItsFolders) {
    o_TrobLocal o;
    o.ID = 15;
    o.setName("Уходящий");
    std::string err;
    ASSERT_TRUE(o.saveLocal("", err)) << err;
    forceDirs(msgNowDir(15));
    std::ofstream(msgDir(15) + "/11a#1-1-240101000000-1.msh") << "m";
    std::ofstream(msgNowDir(15) + "/12b#1-1-240101000000-2.msh") << "n";
    forceDirs(errDir());
    // A file already in the error folder has the same name as one in the queue, so the incoming
    // file has to be renamed.
    std::ofstream(errDir() + "/11a#1-1-240101000000-1.msh") << "older";

    std::string report;
    ASSERT_TRUE(removeTrobData(o, report)) << report;
    // Both queued files are counted: the one from msgDir and the one from msgNowDir.
    EXPECT_EQ(report, "сообщения перемещены в каталог ошибочных: 2 шт.");
    EXPECT_FALSE(dirExists(msgDir(15)));
    EXPECT_FALSE(dirExists(trobDir(15)));
    // The clashing name gets "-000000" added before the extension, while the file with no clash
    // keeps its own name.
    EXPECT_TRUE(fileExists(errDir() + "/11a#1-1-240101000000-1-000000.msh"));
    EXPECT_TRUE(fileExists(errDir() + "/12b#1-1-240101000000-2.msh"));
    EXPECT_NE(log().find("Удаление объекта Уходящий"), std::string::npos);
}
