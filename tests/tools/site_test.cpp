// siteCtl init, objects and object against temporary data trees.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "file_helpers.h"
#include "siteCtl.h"
#include "site_sandbox.h"
#include "data_tree.h"
#include "channel_config.h"
#include "transport_objects.h"

namespace fs = std::filesystem;

namespace {

// Exit code and the text of both streams from one siteCtlMain call.
struct CtlResult {
    int code;
    std::string out, err;
};

// The program folder is Soft/Bin under the sandbox root and no main log is written; tests that
// need an existing site call initSite first.
class SiteCtlSiteTest : public ::testing::Test {
protected:
    CtlResult run(const CtlArgs& args) {
        std::ostringstream out, err;
        int code = siteCtlMain(args, out, err);
        return {code, out.str(), err.str()};
    }
    void initSite() {
        // Creates Центр as a transit site numbered 100. checkReconfigure then consumes any pending
        // reconfigure signal, so a later check sees only what the test's own command raised.
        CtlResult r = run({"init", "Центр", "--number", "100", "--transit"});
        ASSERT_EQ(r.code, 0) << r.err;
        checkReconfigure();
    }
    // Loads the stored record of object id from its folder and returns its one-line description; a
    // load failure is reported but the description is still returned.
    std::string describeStored(int32_t id) {
        o_TrobLocal o;
        std::string err;
        EXPECT_TRUE(o.loadFromFolder(trobDir(id), err)) << err;
        return o.describe();
    }
    // Every file below root that lies outside the data tree and the program folder.
    std::vector<std::string> strayFiles() {
        std::vector<std::string> stray;
        const std::string tree = trRootDir(), bin = programDir();
        for (auto& e : fs::recursive_directory_iterator(sandbox.root())) {
            std::string p = e.path().string();
            // Matching is by path prefix. Soft itself is skipped because it only holds the tree
            // (Soft/tsMdm) and the program folder (Soft/Bin).
            if (p.rfind(tree, 0) == 0 || p.rfind(bin, 0) == 0 ||
                p == (sandbox.root() / "Soft").string())
                continue;
            if (p.rfind(baseDir() + "/Журнал", 0) == 0) continue;  // the site journal
            if (p.rfind(journalDir(), 0) == 0) continue;            // the event journals
            stray.push_back(p);
        }
        return stray;
    }
    SiteSandbox sandbox{{.programDir = "Soft/Bin", .mainLog = ""}};
};

}  // namespace

TEST_F(SiteCtlSiteTest, InitCreatesTheTreeTheOwnObjectAndTheDefaultChannel) {
    CtlResult r = run({"init", "Центр", "--id", "3", "--number", "100", "--phone", "495 1234"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("Центр"), std::string::npos);
    // With the program in Soft/Bin, init places the tree beside it as Soft/tsMdm, and every
    // working folder exists afterwards, the queue of own ID 3 included.
    EXPECT_EQ(sandbox.root() / "Soft" / "tsMdm", fs::path(trRootDir()));
    EXPECT_EQ(readSelfID(), 3);
    for (const std::string& dir : {inpDir(), inpTmpDir(), sentDir(), statDir(), cmdDir(), msgDir(3), errDir(), kwitDir()})
        EXPECT_TRUE(dirExists(dir)) << dir;

    o_trobList list;
    ASSERT_TRUE(list.loadAll(true));
    ASSERT_NE(list.own(), nullptr);
    EXPECT_EQ(list.own()->name, "Центр");
    // --number is kept as lclID2 and the phone as phone; the published copy carries the same
    // values as id2 and initstr.
    EXPECT_EQ(list.own()->lclID2, 100);
    EXPECT_EQ(list.own()->phone, "495 1234");
    // The record the site publishes carries its number and telephone.
    EXPECT_EQ(list.own()->recordKind, recKind::direct);
    EXPECT_EQ(list.own()->id2, 100);
    EXPECT_EQ(list.own()->initstr, "495 1234");

    o_ioList channels;
    std::string err;
    // wasEmpty starts true so the check proves loadChannels cleared it. Init writes one channel,
    // on port 14459 when no --tcp-port is given.
    bool wasEmpty = true;
    ASSERT_TRUE(loadChannels(channelCfgFile(), channels, err, wasEmpty)) << err;
    EXPECT_FALSE(wasEmpty);
    ASSERT_EQ(channels.count(), 1);
    EXPECT_EQ(dynamic_cast<o_chDescription*>(channels.item(0))->portNo, 14459);
    // Init writes nothing outside the places strayFiles skips.
    EXPECT_TRUE(strayFiles().empty());
}

TEST_F(SiteCtlSiteTest, InitNeverOverwritesAnExistingSite) {
    initSite();
    std::string before;
    readWholeFile(selfFile(), before);
    // A second init with another name and ID exits 1, leaves the self file byte for byte unchanged
    // and makes no folder for ID 9.
    CtlResult r = run({"init", "Другой", "--id", "9"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("already exists"), std::string::npos) << r.err;
    std::string after;
    readWholeFile(selfFile(), after);
    EXPECT_EQ(before, after);
    EXPECT_FALSE(dirExists(trobDir(9)));
}

TEST_F(SiteCtlSiteTest, MisuseIsRefusedWithExitCodeTwo) {
    // Each case must exit 2 with a message: missing, extra or blank names; ID 0 or no ID; unknown
    // options or actions; a dashed phone; port 99999; an address with a space; port list 0; hour
    // 25; --via with --ip; --name on add; --phone on remove.
    const CtlArgs cases[] = {
        {"init"},
        {"init", "a", "b"},
        {"init", "   "},
        {"init", "x", "--id", "0"},
        {"init", "x", "--id"},
        {"init", "x", "--bogus"},
        {"init", "x", "--phone", "12-34"},
        {"objects", "extra"},
        {"object"},
        {"object", "rename", "x"},
        {"object", "add"},
        {"object", "add", "Юг", "--ip", "10.0.0.1:99999"},
        {"object", "add", "Юг", "--ip", "a b"},
        {"object", "add", "Юг", "--ports", "0"},
        {"object", "add", "Юг", "--schedule", "25:00-26:00"},
        {"object", "add", "Юг", "--via", "Центр", "--ip", "1.2.3.4"},
        {"object", "add", "Юг", "--name", "x"},
        {"object", "remove", "Юг", "--phone", "1"},
    };
    initSite();
    for (const auto& args : cases) {
        CtlResult r = run(args);
        std::string joined;
        for (const auto& a : args) joined += a + " ";
        EXPECT_EQ(r.code, 2) << joined << "\n" << r.err;
        EXPECT_FALSE(r.err.empty()) << joined;
    }
    o_trobList list;
    list.loadAll(true);
    EXPECT_EQ(list.count(), 1);  // nothing was added by the refused commands
}

TEST_F(SiteCtlSiteTest, EverySubcommandExplainsItself) {
    // Help is reached with --help and, for object remove, with -h; each exits 0 and prints usage
    // first.
    for (const CtlArgs& args : {CtlArgs{"init", "--help"}, CtlArgs{"objects", "--help"}, CtlArgs{"object", "--help"},
                                CtlArgs{"object", "add", "--help"}, CtlArgs{"object", "remove", "-h"}}) {
        CtlResult r = run(args);
        EXPECT_EQ(r.code, 0) << args[0];
        EXPECT_EQ(r.out.rfind("usage: siteCtl ", 0), 0u) << args[0];
    }
    CtlResult r = run({"--help"});
    EXPECT_NE(r.out.find("init"), std::string::npos);
    EXPECT_NE(r.out.find("objects"), std::string::npos);
}

TEST_F(SiteCtlSiteTest, CommandsWithoutASiteFail) {
    // Without init, each command exits 1 and its message points to siteCtl init.
    for (const CtlArgs& args : {CtlArgs{"objects"}, CtlArgs{"object", "add", "Юг"}, CtlArgs{"object", "remove", "Юг"}}) {
        CtlResult r = run(args);
        EXPECT_EQ(r.code, 1) << args[0];
        EXPECT_NE(r.err.find("siteCtl init"), std::string::npos) << r.err;
    }
}

TEST_F(SiteCtlSiteTest, AddedObjectsAreWrittenListedAndSignalled) {
    initSite();
    // Юг gets an address with port, a phone, COM ports 1 and 3, a schedule, a dedicated window,
    // number 7 and transit; Север is reached through Юг and hidden.
    CtlResult r = run({"object", "add", "Юг", "--ip", "10.0.0.7:15000", "--phone", "8w495", "--ports", "1,3",
                 "--schedule", "08:00-17:00", "--dedicated", "20:00-21:00", "--number", "7", "--transit"});
    ASSERT_EQ(r.code, 0) << r.err;
    // The add raises the reconfigure signal that initSite consumed earlier.
    EXPECT_TRUE(checkReconfigure());
    r = run({"object", "add", "Север", "--via", "Юг", "--hidden"});
    ASSERT_EQ(r.code, 0) << r.err;

    o_trobList list;
    ASSERT_TRUE(list.loadAll(true));
    o_TrobLocal* south = list.at(list.indexOfName("Юг"));
    ASSERT_NE(south, nullptr);
    EXPECT_EQ(south->ID % 2, 1);  // objects made here have odd IDs
    // orderNo is twice the ID.
    EXPECT_EQ(south->orderNo, 2 * south->ID);
    EXPECT_EQ(south->describe(), "IP=10.0.0.7:15000, Тел=8w495, СОМ-порты: 1, 3");
    // Only the --schedule window appears after выдел.; the --dedicated window is not shown in this
    // text.
    EXPECT_EQ(south->scheduleText(), "выдел., 08:00-17:00");
    EXPECT_EQ(south->lclID2, 7);
    EXPECT_TRUE(south->useForTransit);
    o_TrobLocal* north = list.at(list.indexOfName("Север"));
    ASSERT_NE(north, nullptr);
    EXPECT_EQ(north->describe(), "транзит через Юг");
    EXPECT_FALSE(north->showInList);

    // The own (transit) site now offers transit to the objects it reaches by address.
    ASSERT_NE(list.own(), nullptr);

    // The listing marks the own site with сам and shows Север's route and Юг's address, sorted so
    // Север comes before Юг.
    r = run({"objects"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("сам"), std::string::npos);
    EXPECT_NE(r.out.find("транзит через Юг"), std::string::npos);
    EXPECT_NE(r.out.find("IP=10.0.0.7:15000"), std::string::npos);
    EXPECT_LT(r.out.find("Север"), r.out.find("Юг"));  // sorted by name
    EXPECT_TRUE(strayFiles().empty());
}

TEST_F(SiteCtlSiteTest, AddRefusesDuplicateNamesAndUnknownOrPlainTransitObjects) {
    initSite();
    ASSERT_EQ(run({"object", "add", "Юг", "--ip", "10.0.0.1"}).code, 0);
    // Names compare without regard to case, so юГ duplicates Юг and exits 1.
    CtlResult r = run({"object", "add", "юГ"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("Дублирующееся имя объекта"), std::string::npos);
    // --via fails for an unknown object and for one added without --transit, and the second error
    // names that option.
    r = run({"object", "add", "Север", "--via", "Нигде"});
    EXPECT_EQ(r.code, 1);
    r = run({"object", "add", "Север", "--via", "Юг"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("--transit"), std::string::npos) << r.err;
}

TEST_F(SiteCtlSiteTest, SetChangesFieldsAndKeepsWhatWasNotNamed) {
    initSite();
    ASSERT_EQ(run({"object", "add", "Юг", "--phone", "123", "--schedule", "08:00-09:00", "--dedicated", "20:00-21:00"}).code, 0);
    // set finds юг without regard to case and changes only the schedule, name and address, so the
    // phone 123 survives.
    CtlResult r = run({"object", "set", "юг", "--schedule", "10:00-11:00", "--name", "Юг-2", "--ip", "host.example:14460"});
    ASSERT_EQ(r.code, 0) << r.err;
    o_trobList list;
    list.loadAll(true);
    o_TrobLocal* o = list.at(list.indexOfName("Юг-2"));
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->phone, "123");
    EXPECT_EQ(o->ipAddr, "host.example:14460");
    EXPECT_EQ(o->scheduleText(), "выдел., 10:00-11:00");

    // An empty --phone clears the phone, so Тел drops out of the stored description.
    ASSERT_EQ(run({"object", "set", "Юг-2", "--phone", ""}).code, 0);
    EXPECT_EQ(describeStored(o->ID), "IP=host.example:14460, Выделенная линия, СОМ-порты: любой порт");

    // The own object has no address of its own.
    r = run({"object", "set", "Центр", "--ip", "1.2.3.4"});
    // An address on the own object is misuse (2); an unknown object, or a new name already taken
    // by Центр in another case, fails with 1.
    EXPECT_EQ(r.code, 2);
    r = run({"object", "set", "Нет такого", "--phone", "1"});
    EXPECT_EQ(r.code, 1);
    // A name taken by another object.
    r = run({"object", "set", "Юг-2", "--name", "центр"});
    EXPECT_EQ(r.code, 1);
}

TEST_F(SiteCtlSiteTest, RemoveKeepsTheOwnObjectAndParksTheQueueInErr) {
    initSite();
    ASSERT_EQ(run({"object", "add", "Юг", "--ip", "10.0.0.1"}).code, 0);
    o_trobList list;
    list.loadAll(true);
    const int32_t id = list.at(list.indexOfName("Юг"))->ID;
    // A file in queue form is placed in Юг's queue before removal.
    forceDirs(msgDir(id));
    std::ofstream(msgDir(id) + "/41x#100-1-240101000000-1.msh") << "queued";

    CtlResult r = run({"object", "remove", "Центр"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("Нельзя удалять собственный объект"), std::string::npos);

    // Removal by numeric ID deletes the object and queue folders and moves the one queued file,
    // under the same name, to the error folder; a second removal by name then exits 1.
    r = run({"object", "remove", std::to_string(id)});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("Объект Юг удален"), std::string::npos);
    EXPECT_NE(r.out.find("сообщения перемещены в каталог ошибочных: 1 шт."), std::string::npos);
    EXPECT_FALSE(dirExists(trobDir(id)));
    EXPECT_FALSE(dirExists(msgDir(id)));
    EXPECT_TRUE(fileExists(errDir() + "/41x#100-1-240101000000-1.msh"));
    EXPECT_EQ(run({"object", "remove", "Юг"}).code, 1);
}

TEST_F(SiteCtlSiteTest, HostileNamesNeverBuildPaths) {
    initSite();
    for (const char* name : {"../../../evil", "/etc/passwd", "a/b", ".."}) {
        // Each name is accepted as an object name; strayFiles staying empty shows that none of
        // them became a path outside the tree.
        CtlResult r = run({"object", "add", name, "--ip", "10.0.0.2"});
        ASSERT_EQ(r.code, 0) << name << r.err;
    }
    EXPECT_TRUE(strayFiles().empty());
    // Removing one of them by name succeeds and leaves the tree folder in place.
    CtlResult r = run({"object", "remove", "../../../evil"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(strayFiles().empty());
    EXPECT_TRUE(dirExists(trRootDir()));
    o_trobList list;
    list.loadAll(true);
    EXPECT_EQ(list.count(), 4);  // the own object and three of the four
}

TEST_F(SiteCtlSiteTest, ChannelsAreAddedListedAndRemovedWithTheEditorsRules) {
    // --tcp-port makes init's TCP channel use port 15001; it stays first in the list.
    ASSERT_EQ(run({"init", "Центр", "--tcp-port", "15001"}).code, 0);
    checkReconfigure();
    // A dial-up channel on COM3 with an init string, pulse dialling and a two-part schedule; a
    // direct channel on port 4 follows.
    CtlResult r = run({"channel", "add", "dialup", "COM3", "--init", "ATZ", "--pulse", "--schedule",
                       "08:00-18:00=both, 18:00-23:59=in"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(checkReconfigure());
    ASSERT_EQ(run({"channel", "add", "direct", "4"}).code, 0);

    o_ioList channels;
    std::string err;
    bool wasEmpty = false;
    ASSERT_TRUE(loadChannels(channelCfgFile(), channels, err, wasEmpty)) << err;
    // Channels keep the order they were added. --pulse clears toneDial, and a direct channel
    // without --schedule gets the whole day in both directions.
    ASSERT_EQ(channels.count(), 3);
    auto* tcp = dynamic_cast<o_chDescription*>(channels.item(0));
    auto* dial = dynamic_cast<o_chDescription*>(channels.item(1));
    auto* direct = dynamic_cast<o_chDescription*>(channels.item(2));
    EXPECT_EQ(tcp->kind, chKind::tcp);
    EXPECT_EQ(tcp->portNo, 15001);
    EXPECT_EQ(dial->kind, chKind::dialUp);
    EXPECT_EQ(dial->portNo, 3);
    EXPECT_FALSE(dial->toneDial);
    EXPECT_EQ(dial->initstr, "ATZ");
    EXPECT_EQ(dial->schedule.captions(), "08:00-18:00 исх.и вход., 18:00-23:59 входящие");
    EXPECT_EQ(direct->kind, chKind::direct);
    EXPECT_EQ(direct->schedule.captions(), "00:00-23:59 исх.и вход.");

    // With no action, channel lists every channel, showing the TCP port and the pulse dialling.
    r = run({"channel"});
    ASSERT_EQ(r.code, 0);
    EXPECT_NE(r.out.find("port 15001"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("импульсный"), std::string::npos) << r.out;

    // The editor's refusals, one line each on the terminal.
    struct Refusal {
        CtlArgs args;
        int code;
        const char* text;
    };
    // Conflicts exit 1: a COM port in use, a second TCP channel, a missing channel. Bad arguments
    // exit 2: port 256 outside 1 to 255, an unknown kind, a malformed schedule element, --pulse on
    // a direct channel, an unknown action.
    const Refusal refusals[] = {
        {{"channel", "add", "direct", "COM3"}, 1, "Указанный СОМ-порт уже используется"},
        {{"channel", "add", "tcp"}, 1, "at most one"},
        {{"channel", "add", "direct", "256"}, 2, "COM-порта, должно быть целое число в диапазоне от 1 до 255"},
        {{"channel", "add", "modem", "5"}, 2, "unknown kind"},
        {{"channel", "add", "direct", "5", "--schedule", "8-9=in"}, 2, "bad schedule element"},
        {{"channel", "add", "direct", "5", "--pulse"}, 2, "--pulse"},
        {{"channel", "remove", "COM9"}, 1, "no channel COM9"},
        {{"channel", "rename"}, 2, "unknown action"},
    };
    for (const auto& c : refusals) {
        r = run(c.args);
        EXPECT_EQ(r.code, c.code) << c.args[2];
        EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
    }
    // Channels are removed by port name or by tcp, leaving only the direct one.
    ASSERT_EQ(run({"channel", "remove", "COM3"}).code, 0);
    ASSERT_EQ(run({"channel", "remove", "tcp"}).code, 0);
    ASSERT_TRUE(loadChannels(channelCfgFile(), channels, err, wasEmpty)) << err;
    ASSERT_EQ(channels.count(), 1);
    EXPECT_EQ(dynamic_cast<o_chDescription*>(channels.item(0))->kind, chKind::direct);
}

TEST_F(SiteCtlSiteTest, AChannelAddedWithoutAPortTakesTheSmallestFreeOne) {
    ASSERT_EQ(run({"init", "Центр"}).code, 0);
    ASSERT_EQ(run({"channel", "add", "direct", "COM1"}).code, 0);
    ASSERT_EQ(run({"channel", "add", "direct", "COM3"}).code, 0);
    // With COM1 and COM3 taken, a dial-up channel without a port gets COM2, the smallest free one,
    // and the next channel gets COM4.
    CtlResult r = run({"channel", "add", "dialup"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("channel COM2 added"), std::string::npos) << r.out;
    r = run({"channel", "add", "dedicated-at"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("channel COM4 added"), std::string::npos) << r.out;
}

TEST_F(SiteCtlSiteTest, InitRefusesATcpPortOutsideTheEditorsRange) {
    // The TCP port must be 1000 to 65535. 999 exits 2 before anything is written, so no self file
    // exists.
    CtlResult r = run({"init", "Центр", "--tcp-port", "999"});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("от 1000 до 65535"), std::string::npos) << r.err;
    EXPECT_FALSE(fileExists(selfFile()));
}
