// The rules behind composing and the media register, without windows: the register records and
// the medium check over a fake drive source (and the system source over a fake /sys tree),
// the groups file, addressee expansion and the copies written, deadline, text and attachment
// limits, zip packing and unpacking.
#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>
#include <fstream>

#include "address_groups.h"
#include "compose_rules.h"
#include "data_tree.h"
#include "demo_site.h"
#include "event_journal.h"
#include "file_helpers.h"
#include "media_register.h"
#include "site_sandbox.h"
#include "temp_dir.h"
#include "test_clock.h"
#include "text.h"
#include "zip_archive.h"
#include "fake_drives.h"

namespace fs = std::filesystem;

namespace {

// Builds a drive whose only varying parts are the mount point, serial and label. hasSerial is set
// so the medium check treats it as identifiable; the "silent" drive further down clears it again.
RemovableDrive drive(const std::string& mount, int32_t serial, const std::string& label = "") {
    RemovableDrive d;
    d.mountPoint = mount;
    d.device = "/dev/sdb1";
    d.label = label;
    d.hasSerial = true;
    d.serial = serial;
    return d;
}

// Gives every record the same rank, position and department and an empty note, so a case only
// overrides the field it tests.
FlopRecord record(int32_t serial, const std::string& owner) {
    FlopRecord r;
    r.serial = serial;
    r.owner = owner;
    r.rank = 3;
    r.position = "инженер";
    r.department = "отдел связи";
    r.note = "";
    return r;
}

// Parent folders are made first because an ofstream cannot create them. Binary mode keeps bytes
// such as \r\n, \x1a and \0 exactly as given.
void writeFile(const std::string& path, const std::string& data) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << data;
}

// The error_code overload makes a missing message folder yield an empty list instead of throwing.
std::vector<std::string> queued(int id) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(msgDir(id), ec)) out.push_back(e.path().string());
    return out;
}

// The fixture builds the demo site at the fixed clock time and loads every object. It then empties
// the queues of the three demo objects, so the counts in each test cover only the copies that test
// wrote.
class ComposeSiteTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string err;
        ASSERT_TRUE(buildDemoSite(clock.t, err)) << err;
        objects.loadAll(true);
        // Without this purge, copies left by site building would add to the queued() counts.
        for (int id : {kDemoNorth, kDemoSouth, kDemoEast}) deleteFiles(msgDir(id), "*");
    }
    // Members are initialised in declaration order, so the clock is set before SetUp reads clock.t
    // and before the sandbox and object list exist.
    TestClock clock{46000.5};
    SiteSandbox sandbox;
    o_trobList objects;
};

}  // namespace

// ---------------------------------------------------------------- media register

TEST(MediaRegisterTest, RecordsAreWrittenFieldByFieldAndLongTextsCut) {
    // The byte offsets checked below pin the 218-byte layout. The serial is stored low byte first,
    // so 0x89ABCDEF puts 0xEF at byte 0 and 0x89 at byte 3. Owner is a length byte at 4 plus 63
    // bytes, rank is at 68, and position is a length byte at 69 plus 63 bytes. Department is a
    // length byte at 133 plus 20 bytes. Note is a length byte at 154 plus 63 bytes, and 155 + 63 =
    // 218.
    FlopRecord r = record(static_cast<int32_t>(0x89ABCDEF), std::string(70, 'x'));
    r.rank = 7;
    r.department = "123456789012345678901";  // 21 characters
    r.note = "Ф";
    // Texts are stored in CP1251, one byte per Cyrillic letter. That is why the position and note
    // lengths are compared with toCp1251 sizes rather than with UTF-8 sizes.
    std::string b = encodeFlopRecord(r);
    ASSERT_EQ(b.size(), 218u);
    EXPECT_EQ(static_cast<unsigned char>(b[0]), 0xEF);
    EXPECT_EQ(static_cast<unsigned char>(b[3]), 0x89);
    // The 70-character owner is cut to the 63 bytes its field holds.
    EXPECT_EQ(b[4], 63);  // owner cut to 63
    EXPECT_EQ(b[68], 7);
    EXPECT_EQ(b[69], static_cast<char>(toCp1251("инженер").size()));
    // The 21-character department keeps its first 20 characters, and its length byte says 20.
    EXPECT_EQ(b[133], 20);
    EXPECT_EQ(b.substr(134, 20), "12345678901234567890");
    EXPECT_EQ(b[154], 1);
    EXPECT_EQ(b.substr(155, 1), toCp1251("Ф"));
    // Decoding converts back from CP1251, so the Cyrillic fields compare equal to the UTF-8
    // literals.
    FlopRecord back = decodeFlopRecord(b);
    EXPECT_EQ(back.serial, r.serial);
    EXPECT_EQ(back.owner, std::string(63, 'x'));
    EXPECT_EQ(back.position, "инженер");
    EXPECT_EQ(back.department, "12345678901234567890");
    EXPECT_EQ(back.note, "Ф");
    // A length byte beyond the field is read as the field's capacity.
    b[133] = static_cast<char>(200);
    EXPECT_EQ(decodeFlopRecord(b).department.size(), 20u);
}

// The register is append-only: three appends give three 218-byte records, even though serial 11
// appears twice.
TEST(MediaRegisterTest, LaterRecordWinsAndDeletingTheOnlyRecordRemovesTheFile) {
    SiteSandbox sandbox;
    FakeDrives drives;
    const std::string path = mediaRegisterFile();
    std::string err;
    ASSERT_TRUE(appendMediaRecord(path, record(11, "Первый"), err)) << err;
    ASSERT_TRUE(appendMediaRecord(path, record(22, "Другой"), err));
    ASSERT_TRUE(appendMediaRecord(path, record(11, "Второй"), err));
    // Both records for serial 11 are kept in the file. The check then reports the later one at
    // index 2, not the first at index 0.
    EXPECT_EQ(fileSize(path), 3 * 218);

    drives.list = {drive("/media/op/STICK", 11)};
    // As the table in the next test shows, result 1 means the serial is registered, 2 means a
    // serial that is not registered, and 0 means no usable medium.
    MediumCheck c = CheckMedium("/media/op/STICK");
    EXPECT_EQ(c.result, 1);
    EXPECT_EQ(c.owner, "Второй");
    EXPECT_EQ(c.index, 2);

    // Deleting index 1 removes the serial-22 record. The two remaining records keep their order at
    // indexes 0 and 1.
    ASSERT_TRUE(deleteMediaRecord(path, 1, err));
    std::vector<FlopRecord> left;
    ASSERT_TRUE(readMediaRegister(path, left, err));
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].owner, "Первый");
    EXPECT_EQ(left[1].owner, "Второй");
    // After two deletions at index 0 the register is empty, and the file is removed rather than
    // left at zero bytes.
    ASSERT_TRUE(deleteMediaRecord(path, 0, err));
    ASSERT_TRUE(deleteMediaRecord(path, 0, err));
    EXPECT_FALSE(fileExists(path));
}

TEST(MediaRegisterTest, CheckTellsRegisteredUnregisteredAndNoMedium) {
    SiteSandbox sandbox;
    FakeDrives drives;
    std::string err;
    ASSERT_TRUE(appendMediaRecord(mediaRegisterFile(), record(5, "Иванов"), err));
    drives.list = {drive("/media/a", 5), drive("/media/b", 6)};
    // A drive without a serial is treated like no medium at all: result 0 and kNoRemovableMedia. A
    // path that is not a mount point gives the same answer.
    RemovableDrive silent = drive("/media/c", 0);
    silent.hasSerial = false;
    drives.list.push_back(silent);

    // Each case gives the expected result, register index, owner and error text for one path.
    struct Case { const char* drive; int result; int index; const char* owner; const char* error; };
    const Case cases[] = {{"/media/a", 1, 0, "Иванов", ""},
                          {"/media/b", 2, -1, "", ""},
                          {"/media/c", 0, -1, "", kNoRemovableMedia},
                          {"/mnt/none", 0, -1, "", kNoRemovableMedia}};
    for (const Case& k : cases) {
        MediumCheck c = CheckMedium(k.drive);
        EXPECT_EQ(c.result, k.result) << k.drive;
        EXPECT_EQ(c.index, k.index) << k.drive;
        EXPECT_EQ(c.owner, k.owner) << k.drive;
        EXPECT_EQ(c.errorText, k.error) << k.drive;
    }
    // The drive list: labels, the unlabelled name, register links; silent media are skipped.
    drives.list[1].label = "";
    std::vector<DriveEntry> entries = ListRemovableDrives(err);
    // Two entries, not three: the drive without a serial is left out of the list.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].registerIndex, 0);
    EXPECT_EQ(entries[1].text, "Cъемный диск (/media/b)");
    // A Cyrillic letter takes two bytes in UTF-8, so a one-byte prefix equals "C" only when the
    // text starts with the Latin letter.
    EXPECT_EQ(entries[1].text.substr(0, 1), "C");  // Latin C
    EXPECT_EQ(entries[1].registerIndex, -1);
    // A path on a drive finds the drive by the longest mount point.
    drives.list.push_back(drive("/media/a/inner", 9));
    RemovableDrive d;
    ASSERT_TRUE(removableDriveOf("/media/a/inner/doc.txt", d));
    EXPECT_EQ(d.serial, 9);
    // "/media/abc" is not under "/media/a": mount points match whole path components, not bare
    // string prefixes.
    EXPECT_FALSE(removableDriveOf("/media/abc/doc.txt", d));
}

// The cases show how each UUID form maps to a serial. FAT's dashed form reads as one hex number. A
// 16-digit NTFS id yields its last eight digits, while the dashed 36-character form yields its
// first eight. A short id reads as is, and an empty string fails.
TEST(MediaRegisterTest, SerialsComeFromFilesystemUuids) {
    struct Case { const char* uuid; bool ok; uint32_t serial; };
    const Case cases[] = {{"1A2B-3C4D", true, 0x1A2B3C4Du},                      // FAT, exFAT
                          {"01D9A2B3C4D5E6F7", true, 0xC4D5E6F7u},               // NTFS: low half
                          {"3f1c2a4e-5b6d-4e7f-8a9b-0c1d2e3f4a5b", true, 0x3f1c2a4eu},
                          {"ABC", true, 0xABCu},
                          {"", false, 0}};
    for (const Case& k : cases) {
        int32_t s = 0;
        EXPECT_EQ(serialFromUuid(k.uuid, s), k.ok) << k.uuid;
        if (k.ok) {
            // The serial is a signed 32-bit value, so values above 0x7FFFFFFF come back negative.
            // Casting to uint32_t compares the bit pattern instead.
            EXPECT_EQ(static_cast<uint32_t>(s), k.serial) << k.uuid;
        }
    }
}

// The fake tree has two disks with partitions. Only sdb is marked removable, and only sdb1 is
// mounted at a mount point that needs unescaping, so exactly one drive must come back.
TEST(MediaRegisterTest, SystemSourceFindsMountedRemovablePartitions) {
    TempDir root;
    const fs::path r = root.path();
    writeFile((r / "sys/block/sdb/removable").string(), "1\n");
    writeFile((r / "sys/block/sdb/sdb1/partition").string(), "1\n");
    writeFile((r / "sys/block/sda/removable").string(), "0\n");
    writeFile((r / "sys/block/sda/sda1/partition").string(), "1\n");
    fs::create_directories(r / "sys/class/block");
    // The class links are relative, like real /sys entries. The parent disk's removable flag is
    // reachable only by resolving them from the link's own folder.
    fs::create_symlink("../../block/sdb/sdb1", r / "sys/class/block/sdb1");
    fs::create_symlink("../../block/sda/sda1", r / "sys/class/block/sda1");
    writeFile((r / "dev/sdb1").string(), "");
    writeFile((r / "dev/sda1").string(), "");
    fs::create_directories(r / "dev/disk/by-uuid");
    fs::create_directories(r / "dev/disk/by-label");
    fs::create_symlink("../../sdb1", r / "dev/disk/by-uuid/1A2B-3C4D");
    // sda1 also has a UUID link, so it is excluded only by its disk's removable flag of 0.
    fs::create_symlink("../../sda1", r / "dev/disk/by-uuid/0000-0001");
    // The label link name carries \x20 for a space, which the source has to turn back into "MY
    // STICK".
    fs::create_symlink("../../sdb1", r / "dev/disk/by-label/MY\\x20STICK");
    // Three mount lines: the root partition on a non-removable disk, a pseudo filesystem with no
    // /dev device, and the stick, whose mount point holds \040 for a space.
    writeFile((r / "proc/self/mounts").string(),
              "/dev/sda1 / ext4 rw 0 0\n"
              "proc /proc proc rw 0 0\n"
              "/dev/sdb1 /media/op/MY\\040STICK vfat rw 0 0\n");
    // The source is rooted at the temp folder, so every /sys, /dev and /proc path is read under
    // it.
    SystemDriveSource source(root.path());
    std::vector<RemovableDrive> drives;
    std::string err;
    ASSERT_TRUE(source.removableDrives(drives, err)) << err;
    ASSERT_EQ(drives.size(), 1u);
    EXPECT_EQ(drives[0].mountPoint, "/media/op/MY STICK");
    EXPECT_EQ(drives[0].label, "MY STICK");
    EXPECT_TRUE(drives[0].hasSerial);
    EXPECT_EQ(static_cast<uint32_t>(drives[0].serial), 0x1A2B3C4Du);
}

// ---------------------------------------------------------------- groups

TEST_F(ComposeSiteTest, GroupsAreWrittenReadBackAndPrunedOfRemovedObjects) {
    AddressGroups g;
    int index = -1;
    // Refusals, in the order the editor checks them.
    struct Case { const char* name; const char* refusal; };
    const Case cases[] = {{"  ", "Пустое название не допускается"},
                          {"Юг", "Объект с таким названием уже существует"}};
    for (const Case& k : cases) EXPECT_EQ(g.createGroup(k.name, objects, index), k.refusal);
    // Surrounding spaces are trimmed: the group is later found as "Все".
    ASSERT_EQ(g.createGroup(" Все ", objects, index), "");
    // Group names compare without case, so "все" clashes with the group just created.
    EXPECT_EQ(g.createGroup("все", objects, index), "Группа с таким названием уже существует");
    index = g.findGroup("Все");
    ASSERT_GE(index, 0);
    const o_TrobLocal* south = objects.at(objects.indexOfName("Юг"));
    const o_TrobLocal* north = objects.at(objects.indexOfName("Север"));
    EXPECT_EQ(g.addMember(index, *south), "");
    EXPECT_EQ(g.addMember(index, *north), "");
    // The same object cannot be added to one group twice.
    EXPECT_EQ(g.addMember(index, *south), "Выделенная группа уже содержит выбранного адресата");
    std::string err;
    ASSERT_TRUE(g.save(err)) << err;

    AddressGroups read;
    // Passing true forces a read. The later call with false returns false because neither the
    // groups file nor the object list changed.
    ASSERT_TRUE(read.reloadIfChanged(true, objects));
    ASSERT_EQ(read.groups.count(), 1);
    ASSERT_EQ(read.group(0)->list.count(), 2);
    // Members are sorted by name, so Север comes first and the south object's id sits at index 1.
    EXPECT_EQ(read.group(0)->list.nameAt(0), "Север");  // sorted by name
    EXPECT_EQ(read.group(0)->list.idAt(1), kDemoSouth);
    EXPECT_FALSE(read.reloadIfChanged(false, objects));  // nothing changed

    // The object "Юг" goes away: the next reload drops it and writes the file back.
    objects.deleteAt(objects.indexOfName("Юг"));
    // Moving loadedAt past now makes the object list look newer than the last read. That is what
    // makes the next non-forced reload act.
    objects.loadedAt = nowDateTime() + 1;
    ASSERT_TRUE(read.reloadIfChanged(false, objects));
    EXPECT_EQ(read.group(0)->list.count(), 1);
    AddressGroups again;
    // A fresh reader also sees one member, so the prune was written back to the file and not just
    // applied in memory.
    again.reloadIfChanged(true, objects);
    EXPECT_EQ(again.group(0)->list.count(), 1);
    std::vector<TrecLog> actions;
    // The prune is recorded in today's user journal under code "311", with its text in the third
    // field.
    ASSERT_TRUE(journalRead(journalFile(journalKind::user, nowDateTime()), "311", actions, err)) << err;
    bool pruned = false;
    for (const TrecLog& a : actions)
        pruned = pruned || a.fields.at(2).text == "В группе \"Все\" деактивирован удаленный объект \"Юг\"";
    EXPECT_TRUE(pruned);
    // One empty group gets the singular wording, and several get the plural with names joined by
    // ", ".
    EXPECT_EQ(emptyGroupsText({"А"}), "Группа не содержит адресатов: А");
    EXPECT_EQ(emptyGroupsText({"А", "Б"}), "Следующие группы не содержат адресатов: А, Б");
}

// ---------------------------------------------------------------- sending

TEST_F(ComposeSiteTest, AnObjectNamedDirectlyAndThroughAGroupGetsOneCopy) {
    // The group's members carry object ids. A name the list lacks gets id 99, which matches no
    // demo object.
    Addressee group;
    group.kind = Addressee::Kind::group;
    group.name = "Все";
    for (const char* n : {"Юг", "Север", "Удаленный"}) {
        Addressee m;
        m.kind = Addressee::Kind::member;
        m.name = n;
        m.id = objects.indexOfName(n) >= 0 ? objects.at(objects.indexOfName(n))->ID : 99;
        group.members.push_back(m);
    }
    Addressee direct = objectAddressee(*objects.at(objects.indexOfName("Юг")));
    // Jug appears both directly and through the group, and still gets one copy.
    direct.name = "ЮГ";  // names compare without case
    // An addressee with only a name and no known object is the one passed to the unknown-name
    // callback.
    Addressee wrong;
    wrong.name = "Нет такого";
    o_msh msg;
    msg.setName("Сводка");
    std::vector<std::string> unknownSeen;
    QueueJob job = [](o_msh& m, const Destination& d, const std::string& a, int how, std::string& e) {
        return queueCopy(m, d, a, how, e);
    };
    // false marks a normal send, not a circular, so only the listed addressees are expanded. The
    // result is two copies: Jug and Sever.
    SendReport r = sendCopies(msg, {direct, group, wrong}, false, objects, "", queueNormal, job,
                              [&](const std::string& n) { unknownSeen.push_back(n); });
    EXPECT_EQ(r.written, 2);
    // The group member with id 99 adds no copy and is not reported through the callback.
    EXPECT_EQ(unknownSeen, std::vector<std::string>{"Нет такого"});
    EXPECT_EQ(queued(kDemoSouth).size(), 1u);
    EXPECT_EQ(queued(kDemoNorth).size(), 1u);
    EXPECT_TRUE(queued(kDemoEast).empty());
    // checkSendScan reports that a normal send raised the signal.
    EXPECT_TRUE(checkSendScan());
}

// The list is all objects minus the own one. With the circular flag set and no addressees,
// sendCopies writes one copy per object in list order.
TEST_F(ComposeSiteTest, ACircularGoesToEveryObjectOfTheListWithoutTheSignal) {
    o_trobList others;
    others.loadAll(true);
    others.deleteAt(others.indexOfID(kDemoOwn));
    o_msh msg;
    msg.destObj = "*";
    // The signal is read once beforehand, so a flag left by setup cannot be taken for one raised
    // by this send.
    checkSendScan();
    std::vector<std::string> order;
    // The hook records destObj as each copy is queued. The three entries show each copy is
    // readdressed from "*" to one object's name.
    QueueJob job = [&](o_msh& m, const Destination& d, const std::string& a, int how, std::string& e) {
        order.push_back(m.destObj);
        return queueCopy(m, d, a, how, e);
    };
    SendReport r = sendCopies(msg, {}, true, others, "", queueHold, job);
    EXPECT_EQ(r.written, 3);
    ASSERT_EQ(order.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(order[i], others.at(i)->name);
    for (int id : {kDemoNorth, kDemoSouth, kDemoEast}) {
        ASSERT_EQ(queued(id).size(), 1u);
        // queueHold gives every copy the .hold extension.
        EXPECT_EQ(extractFileExt(queued(id)[0]), ".hold");  // "Удержать"
    }
    // Held copies do not raise the send signal.
    EXPECT_FALSE(checkSendScan());
}

// ---------------------------------------------------------------- dialog rules

TEST(ComposeRulesTest, DeadlinesAreClampedAndStartThreeDaysAhead) {
    // Times are counted in days, so one minute is 1/1440. A deadline 10 minutes ahead is raised to
    // the 30-minute minimum; 31 minutes is kept.
    const TDateTime now = 46000.5;
    const TDateTime minute = 1.0 / 1440;
    EXPECT_DOUBLE_EQ(clampDeadline(now + 10 * minute, now), now + 30 * minute);
    EXPECT_DOUBLE_EQ(clampDeadline(now + 31 * minute, now), now + 31 * minute);
    bool ticked = true;
    // No deadline (0) starts three days ahead with the tick box off. A deadline closer than that
    // is also pushed to three days, but with the box on. Five days ahead is kept as it is.
    EXPECT_DOUBLE_EQ(initialDeadline(0, now, ticked), now + 3);
    EXPECT_FALSE(ticked);
    EXPECT_DOUBLE_EQ(initialDeadline(now + 1, now, ticked), now + 3);
    EXPECT_TRUE(ticked);
    EXPECT_DOUBLE_EQ(initialDeadline(now + 5, now, ticked), now + 5);
}

TEST(ComposeRulesTest, TextFilesUpTo65535BytesCanBeInserted) {
    TempDir dir;
    const std::string ok = joinPath(dir.path(), "ok.txt"), big = joinPath(dir.path(), "big.txt");
    // 65535 bytes is the largest file accepted; one byte more gets the 64 KB refusal.
    writeFile(ok, std::string(65535, 'a'));
    writeFile(big, std::string(65536, 'a'));
    std::string text, err;
    EXPECT_TRUE(loadTextFromFile(ok, text, err));
    EXPECT_EQ(text.size(), 65535u);
    EXPECT_FALSE(loadTextFromFile(big, text, err));
    EXPECT_EQ(err, "Размер файла не должен превышать 64 Кб");
    // A missing file reports its full path in quotes.
    EXPECT_FALSE(loadTextFromFile(joinPath(dir.path(), "none.txt"), text, err));
    EXPECT_EQ(err, "Ошибка открытия файла \"" + joinPath(dir.path(), "none.txt") + "\"");
}

// The first titles are fixed and stay in front. A newly noted title goes in right after them,
// newest first, and noting a title already present adds no second copy.
TEST(ComposeRulesTest, TitleHistoryKeepsTheFixedTitlesFirstAndHolds32) {
    std::vector<std::string> h;
    noteTitle(h, "Отчет");
    noteTitle(h, "Сводка");
    noteTitle(h, "Отчет");
    noteTitle(h, "Подтверждение");
    // Four notes of three distinct titles give five entries, and h[2] already holds
    // "Подтверждение". That fits only if it is one of the fixed titles, with Сводка and Отчет
    // after it, newest first.
    ASSERT_EQ(h.size(), 5u);
    EXPECT_EQ(h[2], "Подтверждение");
    EXPECT_EQ(h[3], "Сводка");
    EXPECT_EQ(h[4], "Отчет");
    for (int i = 0; i < 40; ++i) noteTitle(h, "Т" + std::to_string(i));
    // After 40 more titles the list is held at 32, with the newest, Т39, right after the fixed
    // ones at index 3.
    ASSERT_EQ(h.size(), 32u);
    EXPECT_EQ(h[0], "Шифртелеграмма");
    EXPECT_EQ(h[3], "Т39");
}

TEST(ComposeRulesTest, AttachmentsWithTheSameNameOrPathAreRefused) {
    TempDir dir;
    const std::string a = joinPath(dir.path(), "one/Отчет.doc");
    const std::string b = joinPath(dir.path(), "two/отчет.DOC");
    writeFile(a, "aaa");
    writeFile(b, "bb");
    std::vector<AttachItem> items = {attachItem(a)};
    // The exact path already listed is refused first.
    EXPECT_EQ(checkNewAttachment(items, a), "Файл уже есть в списке");
    // A file in another folder whose name differs only in case is refused as a name clash, quoting
    // the new file's name.
    EXPECT_EQ(checkNewAttachment(items, b), "Файл с таким именем уже есть в списке: \"отчет.doc\"");
    EXPECT_EQ(checkNewAttachment(items, joinPath(dir.path(), "x")), "Файл не найден");
    // Only the missing paths are listed, each after a \r.
    EXPECT_EQ(missingAttachmentsText({a, joinPath(dir.path(), "x"), joinPath(dir.path(), "y")}),
              "Не найдены прикрепляемые файлы:\r" + joinPath(dir.path(), "x") + "\r" +
                  joinPath(dir.path(), "y"));
    std::string warning;
    // The blank entry and the missing path are dropped. Only the missing one shows up in the
    // warning.
    EXPECT_EQ(keepExisting({a, " ", joinPath(dir.path(), "x")}, warning), std::vector<std::string>{a});
    EXPECT_EQ(warning, "файл не найден:\r" + joinPath(dir.path(), "x"));
    // 4096 of 10240 bytes is 40%, and sizes are shown in units of 1024 with one decimal: 4.0 and
    // 10.0.
    EXPECT_EQ(copyProgressText(4096, 10240), "Скопировано 40% (4.0Kб из 10.0Kб)");
}

TEST(ComposeRulesTest, AReplyQuotesTheOriginal) {
    o_msh m;
    m.setName("Сводка");
    m.sourObj = "Юг";
    m.senderKSA = "АРМ1";
    m.sender = "Петров";
    m.destObj = "Центр";
    m.tmSend = 46000.5;
    m.attachedName = "a.zip";
    m.attachedList = "a.doc;b.doc";
    m.unpackedSize = 1234;
    o_msh r;
    // The reply goes back to the original source object and sender. The text quotes the header:
    // sender with object\workstation, the deadline (" - " when none is set), and the attachment
    // list with archive name and size.
    prepareReply(m, r);
    EXPECT_EQ(r.destObj, "Юг");
    EXPECT_EQ(r.receiverKSA, "АРМ1");
    EXPECT_EQ(r.receiver, "Петров");
    EXPECT_EQ(r.name, "Ответ на: Сводка");
    EXPECT_NE(r.msgText.find("\r\nОтправитель : Петров (Юг\\АРМ1)\r\n"), std::string::npos);
    EXPECT_NE(r.msgText.find("\r\nКрайний срок:  - \r\n"), std::string::npos);
    EXPECT_NE(r.msgText.find("\r\nВложение    : a.doc;b.doc (a.zip)\r\nРазмер влож.: 1234\r\n"),
              std::string::npos);
}

// ---------------------------------------------------------------- zip

TEST(ZipArchiveTest, ThreeAttachmentsUnpackToTheSameBytes) {
    TempDir dir;
    std::vector<std::string> files;
    // A std::string built from a const char* stops at the first \0. contents[0] is therefore
    // rebuilt with an explicit length, so its embedded \0 is kept.
    std::vector<std::string> contents = {"", std::string(300000, 'z'), "двоичные\r\n\0данные"};
    contents[0] = std::string("\x00\x01\x02\r\n\x1a", 6);
    for (size_t i = 0; i < contents.size(); ++i) {
        // Each file sits in its own src folder. The archive names checked below are bare file
        // names, with the folders dropped.
        files.push_back(joinPath(dir.path(), "src" + std::to_string(i) + "/файл" + std::to_string(i) + ".bin"));
        writeFile(files.back(), contents[i]);
    }
    const std::string archive = joinPath(dir.path(), "pack.zip");
    ZipPacker packer;
    std::string err;
    ASSERT_TRUE(packer.StartZip(archive, files, err)) << err;
    // finish waits for the packer to complete, which is why running() is false and progress shows
    // done equal to total.
    ASSERT_TRUE(packer.finish(err)) << err;
    EXPECT_FALSE(packer.running());
    int64_t done = 0, total = 0, base = 0;
    packer.ZipProgress(done, total, base);
    EXPECT_EQ(done, total);
    std::vector<std::string> names;
    ASSERT_TRUE(zipEntryNames(archive, names, err));
    EXPECT_EQ(names, (std::vector<std::string>{"файл0.bin", "файл1.bin", "файл2.bin"}));
    const std::string out = joinPath(dir.path(), "out");
    for (size_t i = 0; i < files.size(); ++i) {
        std::string target, data;
        ASSERT_TRUE(UnzipEntry(archive, "файл" + std::to_string(i) + ".bin", out, target, err)) << err;
        ASSERT_TRUE(readWholeFile(target, data));
        EXPECT_EQ(data, contents[i]);
    }
}

TEST(ZipArchiveTest, StartRefusesBadListsAndEntriesOutsideTheFolderAreRefused) {
    TempDir dir;
    std::string err;
    ZipPacker packer;
    // Refusals in order: an empty list, a missing file, a list whose files are all empty, and a
    // missing target folder.
    EXPECT_FALSE(packer.StartZip(joinPath(dir.path(), "a.zip"), {}, err));
    EXPECT_EQ(err, "Список пуст");
    EXPECT_FALSE(packer.StartZip(joinPath(dir.path(), "a.zip"), {joinPath(dir.path(), "none")}, err));
    EXPECT_EQ(err, "Файл не найден: " + joinPath(dir.path(), "none"));
    writeFile(joinPath(dir.path(), "empty"), "");
    EXPECT_FALSE(packer.StartZip(joinPath(dir.path(), "a.zip"), {joinPath(dir.path(), "empty")}, err));
    EXPECT_EQ(err, "Файлы не найдены");
    writeFile(joinPath(dir.path(), "f"), "x");
    EXPECT_FALSE(packer.StartZip(joinPath(dir.path(), "no/a.zip"), {joinPath(dir.path(), "f")}, err));
    EXPECT_EQ(err, "Каталог не найден: " + joinPath(dir.path(), "no"));

    // An archive made elsewhere with hostile names.
    const std::string evil = joinPath(dir.path(), "evil.zip");
    int code = 0;
    // The archive is built directly with libzip so the hostile names are stored exactly as given.
    zip_t* za = zip_open(evil.c_str(), ZIP_CREATE, &code);
    ASSERT_NE(za, nullptr);
    for (const char* name : {"../x", "/etc/y", "a/../../z", "ok.txt"}) {
        // The buffer is not freed by libzip (last argument 0). It points at a string literal,
        // which lives for the whole program.
        zip_source_t* s = zip_source_buffer(za, "data", 4, 0);
        ASSERT_GE(zip_file_add(za, name, s, 0), 0) << name;
    }
    ASSERT_EQ(zip_close(za), 0);
    const std::string out = joinPath(dir.path(), "out/in");
    for (const char* name : {"../x", "/etc/y", "a/../../z"}) {
        std::string target;
        EXPECT_FALSE(UnzipEntry(evil, name, out, target, err)) << name;
    }
    // Nothing from the refused entries reached the parent folders.
    EXPECT_FALSE(fs::exists(joinPath(dir.path(), "out/x")));
    EXPECT_FALSE(fs::exists(joinPath(dir.path(), "z")));
    std::string target;
    EXPECT_TRUE(UnzipEntry(evil, "ok.txt", out, target, err)) << err;
    EXPECT_EQ(target, joinPath(out, "ok.txt"));
    struct Case { const char* name; bool ok; };
    // Besides "..", entryTarget also refuses backslash traversal, "." components, empty names,
    // folder entries ending in "/" and control characters.
    const Case cases[] = {{"a.txt", true}, {"sub/a.txt", true}, {"..", false}, {"a\\..\\b", false},
                          {"", false},     {"a/./b", false},    {"dir/", false}, {"x\x01", false}};
    for (const Case& k : cases) EXPECT_EQ(entryTarget("/t", k.name, target), k.ok) << k.name;
}

namespace {

// An archive made elsewhere: entries of the given names and contents, deflated.
void makeArchive(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries) {
    // ZIP_TRUNCATE replaces any older archive at the path, and names are flagged UTF-8. A failed
    // ASSERT here returns only from this helper; the failure is still recorded on the test.
    int code = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    ASSERT_NE(za, nullptr);
    for (const auto& [name, data] : entries) {
        // libzip reads the buffer at zip_close, so entries must outlive the close; the caller's
        // vector does.
        zip_source_t* s = zip_source_buffer(za, data.data(), data.size(), 0);
        ASSERT_GE(zip_file_add(za, name.c_str(), s, ZIP_FL_ENC_UTF_8), 0) << name;
    }
    ASSERT_EQ(zip_close(za), 0);
}

// Keeps the top byte of each step of a generator seeded with 12345, so the output is repeatable
// and varied. Unlike the zeros, r1.bin passes the ratio check.
std::string noise(size_t n) {
    std::string out(n, '\0');
    uint32_t x = 12345;
    for (char& c : out) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
    return out;
}

}  // namespace

// Names are taken exactly; an archive cannot write more than its budget nor unpack at a ratio
// only a bomb has; nothing is written through a link already in the target folder.
TEST(ZipArchiveTest, UnpackingIsBoundedExactAndStaysInTheFolder) {
    TempDir dir;
    const std::string archive = joinPath(dir.path(), "in.zip");
    // 20 MiB of zeros and 600 KiB of varied bytes.
    const std::string zeros(20 << 20, '\0'), random = noise(600 << 10);
    makeArchive(archive, {{"a.txt", "small"}, {"A.TXT", "CAPS"}, {"bomb.bin", zeros},
                          {"r1.bin", random}, {"r2.bin", random}, {"sub/x.txt", "x"},
                          {"link.txt", "new"}});
    const std::string out = joinPath(dir.path(), "out"), away = joinPath(dir.path(), "away");
    forceDirs(out);
    forceDirs(away);
    writeFile(joinPath(away, "keep.txt"), "keep");
    // Both links are placed in the target folder before unpacking: "sub" points to a folder
    // outside it, and "link.txt" points to a file outside it.
    fs::create_directory_symlink(away, joinPath(out, "sub"));
    fs::create_symlink(joinPath(away, "keep.txt"), joinPath(out, "link.txt"));

    struct Case {
        const char* entry;
        int64_t budget;  // bytes left before the entry
        bool ok;
        const char* content;  // what the folder then holds under the name (null: nothing)
    };
    const Case cases[] = {
        {"A.TXT", 1 << 20, true, "CAPS"},
        {"a.txt", 1 << 20, true, "small"},
        {"A.txt", 1 << 20, false, nullptr},
        {"bomb.bin", int64_t(1) << 30, false, nullptr},  // 20 MiB of zeros: a ratio near 1000
        {"r1.bin", 1 << 20, true, nullptr},
        {"r2.bin", 1 << 19, false, nullptr},             // more than the budget has left
        {"sub/x.txt", 1 << 20, false, nullptr},           // "sub" is a link out of the folder
        {"link.txt", 1 << 20, true, "new"},              // the link is replaced, not followed
    };
    for (const Case& c : cases) {
        // Each case gets a fresh budget, so only bytesLeft set from the table matters.
        UnzipBudget budget;
        budget.bytesLeft = c.budget;
        std::string target, err;
        EXPECT_EQ(UnzipEntry(archive, c.entry, out, target, err, &budget), c.ok) << c.entry << ": " << err;
        std::string data;
        if (c.content) {
            ASSERT_TRUE(readWholeFile(joinPath(out, c.entry), data)) << c.entry;
            EXPECT_EQ(data, c.content) << c.entry;
        } else if (!c.ok) {
            // symlink_status also counts a link, so a refused name must leave neither a file nor a
            // link behind.
            EXPECT_FALSE(fs::exists(fs::symlink_status(joinPath(out, c.entry)))) << c.entry;
        }
        // A successful entry lowers bytesLeft by exactly the size it wrote.
        if (c.ok) EXPECT_EQ(budget.bytesLeft, c.budget - int64_t(fs::file_size(joinPath(out, c.entry))));
    }
    std::string kept;
    ASSERT_TRUE(readWholeFile(joinPath(away, "keep.txt"), kept));
    EXPECT_EQ(kept, "keep");
    // The file outside the folder is untouched, and nothing was written through the "sub" link.
    EXPECT_FALSE(fs::exists(joinPath(away, "x.txt")));
}
