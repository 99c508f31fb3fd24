// Channel records, the channel list file, its rules and the service settings.
#include "channel_config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <string>

#include "ini_file.h"
#include "file_helpers.h"
#include "site_sandbox.h"
#include "data_tree.h"

namespace {

// Channel classes are registered before each test. The sandbox gives every test its own site tree
// under tmp, with no main log.
class ChCfgTest : public ::testing::Test {
protected:
    void SetUp() override { registerChannelClasses(); }
    SiteSandbox sandbox{{.programDir = "Soft/Bin", .mainLog = ""}};
    const std::string tmp = sandbox.path();
};

// Reads a key of section common straight from the file on disk. This shows what the file holds,
// not the clamped value readChannelSettings returns.
std::string iniValue(const std::string& path, const char* key) {
    IniFile ini(path);
    ini.load();
    std::string v;
    ini.readValue("common", key, v);
    return v;
}

}  // namespace

TEST_F(ChCfgTest, NewIntervalRunsAllDayBothWays) {
    o_chRec1 el;
    EXPECT_EQ(el.caption(), "00:00-23:59 исх.и вход.");
    // getName is the time range followed by the mode code. Here that code is 3, whose mode name is
    // исх.и вход., which gives 00:00-23:593.
    EXPECT_EQ(el.getName(), "00:00-23:593");
    EXPECT_EQ(el.name, "00:00-23:59 исх.и вход.");
    EXPECT_EQ(el.initstr, "hn");
    el.mode = chMode::incoming;
    EXPECT_EQ(el.caption(), "00:00-23:59 входящие");
}

TEST_F(ChCfgTest, NamesOfKindsModesDialAndPorts) {
    const std::pair<int, const char*> kinds[] = {{0, "коммутируемый"}, {1, "выделенный (AT)"}, {2, "выделенный"},
                                                 {3, "TCP-канал"}, {7, "?канал типа 7"}};
    for (auto [k, text] : kinds) EXPECT_EQ(chKindName(k), text);
    const std::pair<int, const char*> modes[] = {{0, "отключен"}, {1, "входящие"}, {2, "исходящие"},
                                                 {3, "исх.и вход."}, {4, "ошибка"}, {9, "?режим с кодом 9"}};
    for (auto [m, text] : modes) EXPECT_EQ(modeName(m), text);
    EXPECT_EQ(modeEditorName(0), "Модем отключен");
    EXPECT_EQ(modeEditorName(3), "Входящие и исходящие");

    o_chDescription c;
    c.portNo = 3;
    // getName pads the port number to three digits, so port 3 gives 003.
    EXPECT_EQ(c.getName(), "003");
    EXPECT_EQ(portName(c), "COM3");
    EXPECT_EQ(dialName(c), "импульсный");
    c.toneDial = true;
    EXPECT_EQ(dialName(c), "тоновый");
    c.kind = chKind::direct;
    EXPECT_EQ(dialName(c), "");
    c.kind = chKind::tcp;
    EXPECT_EQ(portName(c), "TCP-канал");
    // portName writes an unknown kind as ? канал типа 9, with a space after the mark. chKindName
    // writes ?канал типа 7 without one.
    c.kind = 9;
    EXPECT_EQ(portName(c), "? канал типа 9");
}

TEST_F(ChCfgTest, ChannelListSurvivesTheFileWithEveryField) {
    o_ioList list;
    auto modem = std::make_unique<o_chDescription>();
    modem->portNo = 2;
    modem->toneDial = true;
    modem->initstr = "ATZ&F";
    auto night = std::make_unique<o_chRec1>();
    // Times of day are fractions of a day: 22/24 is 22:00 and 6/24 is 06:00. This interval wraps
    // past midnight and reads back as 22:00-06:00.
    night->tmFrom = 22.0 / 24;
    night->tmTill = 6.0 / 24;
    night->mode = chMode::outgoing;
    modem->schedule.add(std::move(night));
    list.add(std::move(modem));
    auto line = std::make_unique<o_chDescription>();
    line->portNo = 5;
    line->kind = chKind::dedicatedAT;
    line->blockSize = 1024;
    list.add(std::move(line));
    std::string err;
    ASSERT_TRUE(saveChannels(channelCfgFile(), list, err)) << err;

    o_ioList back;
    bool wasEmpty = true;
    ASSERT_TRUE(loadChannels(channelCfgFile(), back, err, wasEmpty)) << err;
    EXPECT_FALSE(wasEmpty);
    ASSERT_EQ(back.count(), 2);
    auto* a = dynamic_cast<o_chDescription*>(back.item(0));
    auto* b = dynamic_cast<o_chDescription*>(back.item(1));
    ASSERT_TRUE(a && b);
    // The first channel's kind was never set and comes back as dialUp. The second channel's
    // toneDial, also unset, comes back false.
    EXPECT_EQ(a->portNo, 2);
    EXPECT_TRUE(a->toneDial);
    EXPECT_EQ(a->kind, chKind::dialUp);
    EXPECT_EQ(a->initstr, "ATZ&F");
    ASSERT_EQ(a->schedule.count(), 1);
    EXPECT_EQ(a->schedule.at(0)->caption(), "22:00-06:00 исходящие");
    EXPECT_EQ(b->kind, chKind::dedicatedAT);
    EXPECT_EQ(b->blockSize, 1024);
    EXPECT_FALSE(b->toneDial);
}

// A missing file and a saved empty list both load as one default TCP channel: port 14459, blocks
// of 64000 and one schedule entry. That default is saved, so the next load no longer reports
// wasEmpty.
TEST_F(ChCfgTest, EmptyOrMissingListBecomesTheSavedDefaultTcpChannel) {
    for (bool emptyFile : {false, true}) {
        // Removing Soft under the sandbox removes the file the previous pass saved, so the
        // missing-file pass starts without one.
        deleteTree(tmp + "/Soft");
        if (emptyFile) {
            o_ioList none;
            std::string err;
            ASSERT_TRUE(saveChannels(channelCfgFile(), none, err));
        }
        o_ioList list;
        std::string err;
        bool wasEmpty = false;
        ASSERT_TRUE(loadChannels(channelCfgFile(), list, err, wasEmpty)) << err;
        EXPECT_TRUE(wasEmpty);
        ASSERT_EQ(list.count(), 1);
        auto* c = dynamic_cast<o_chDescription*>(list.item(0));
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->kind, chKind::tcp);
        EXPECT_EQ(c->portNo, 14459);
        EXPECT_EQ(c->blockSize, 64000);
        EXPECT_EQ(c->schedule.count(), 1);

        o_ioList again;
        ASSERT_TRUE(loadChannels(channelCfgFile(), again, err, wasEmpty));
        EXPECT_FALSE(wasEmpty);  // it was saved
        EXPECT_EQ(again.count(), 1);
    }
}

TEST_F(ChCfgTest, UnreadableListIsReportedAndNeverReplaced) {
    forceDirs(selfDir());
    // A file that does not parse as a list makes the load fail with a message. The file is left
    // byte for byte, not overwritten by the default.
    std::ofstream(channelCfgFile(), std::ios::binary) << "this is no list";
    o_ioList list;
    std::string err;
    bool wasEmpty = false;
    EXPECT_FALSE(loadChannels(channelCfgFile(), list, err, wasEmpty));
    EXPECT_FALSE(err.empty());
    EXPECT_FALSE(wasEmpty);
    std::string content;
    readWholeFile(channelCfgFile(), content);
    EXPECT_EQ(content, "this is no list");
}

TEST_F(ChCfgTest, TypedValuesAreCheckedAgainstTheirRanges) {
    using Check = bool (*)(const std::string&, int32_t&, std::string&);
    const std::string com = "Указано недопустимое значение для COM-порта,\rдолжно быть целое число в диапазоне от 1 до 255";
    const std::string tcp = "Указано недопустимое значение для TCP-порта,\rдолжно быть целое число в диапазоне от 1000 до 65535";
    const std::string block = "Указано недопустимое значение для размера блока,\rдолжно быть целое число в диапазоне от 64 до 65536";
    struct Case {
        Check check;
        const char* text;
        bool ok;
        const std::string* message;
    } cases[] = {
        {checkComPort, "1", true, &com},       {checkComPort, "255", true, &com},
        {checkComPort, "0", false, &com},      {checkComPort, "256", false, &com},
        {checkComPort, "3a", false, &com},     {checkComPort, "", false, &com},
        {checkTcpPort, "999", false, &tcp},    {checkTcpPort, "1000", true, &tcp},
        {checkTcpPort, "65535", true, &tcp},   {checkTcpPort, "65536", false, &tcp},
        {checkBlockSize, "63", false, &block}, {checkBlockSize, "64", true, &block},
        {checkBlockSize, "65536", true, &block}, {checkBlockSize, "65537", false, &block},
        {checkBlockSize, "-64", false, &block},
    };
    // Each range is tried at both bounds and one step past them: COM 1..255, TCP 1000..65535,
    // block 64..65536. Text, empty and negative input are tried too. A success must store the
    // parsed number; a failure must give the range message with its \r line break.
    for (const auto& c : cases) {
        int32_t value = -1;
        std::string message;
        EXPECT_EQ(c.check(c.text, value, message), c.ok) << c.text;
        if (c.ok) EXPECT_EQ(value, std::stoi(c.text));
        else EXPECT_EQ(message, *c.message) << c.text;
    }
}

TEST_F(ChCfgTest, PortsAndTheTcpChannelAreCheckedAgainstTheOtherChannels) {
    o_ioList list;
    for (auto [port, kind] : {std::pair{1, chKind::dialUp}, std::pair{2, chKind::direct}, std::pair{14459, chKind::tcp}}) {
        auto c = std::make_unique<o_chDescription>();
        c->portNo = port;
        c->kind = kind;
        list.add(std::move(c));
    }
    // The second argument is the index of the channel being edited, and that channel is skipped.
    // Port 2 belongs to index 1, so it clashes when editing index 0 but not index 1; -1 skips
    // none.
    EXPECT_TRUE(portInUse(2, 0, list));
    EXPECT_FALSE(portInUse(2, 1, list));  // the channel being edited itself
    EXPECT_FALSE(portInUse(3, -1, list));
    // hasTcpChannel skips an index the same way. The TCP channel is index 2, so excluding it
    // leaves none.
    EXPECT_TRUE(hasTcpChannel(-1, list));
    EXPECT_FALSE(hasTcpChannel(2, list));
    EXPECT_FALSE(hasDuplicatePorts(list));
    auto dup = std::make_unique<o_chDescription>();
    dup->portNo = 1;
    dup->kind = chKind::dedicatedAT;
    // A second channel on port 1 counts as a duplicate even though its kind differs from the
    // dial-up channel's.
    list.add(std::move(dup));
    EXPECT_TRUE(hasDuplicatePorts(list));
}

TEST_F(ChCfgTest, SettingsAreClampedButTheFileKeepsWhatWasRead) {
    const std::string cfg = commonCfgFile();
    ASSERT_TRUE(iniWriteInt(cfg, "common", "TCPClientCount", 9));
    ASSERT_TRUE(iniWriteInt(cfg, "common", "sec wait chan to close", 1));
    ChannelSettings s = readChannelSettings();
    // Values are clamped on read. 9 clients become 4, a 1 s wait to close becomes 2, and the
    // missing secWaitATD comes back as 120. The file keeps 9 and 1 as written and gains the
    // missing key.
    EXPECT_EQ(s.tcpClientCount, 4);
    EXPECT_EQ(s.secWaitClose, 2);
    EXPECT_EQ(s.secWaitATD, 120);
    EXPECT_FALSE(s.breakFileForPipe);
    EXPECT_FALSE(s.highPriority);
    EXPECT_EQ(iniValue(cfg, "TCPClientCount"), "9");
    EXPECT_EQ(iniValue(cfg, "sec wait chan to close"), "1");
    EXPECT_EQ(iniValue(cfg, "secWaitATD"), "120");  // missing keys are written back

    ASSERT_TRUE(iniWriteInt(cfg, "common", "TCPClientCount", 0));
    EXPECT_EQ(readChannelSettings().tcpClientCount, 1);

    s.tcpClientCount = 3;
    s.breakFileForPipe = true;
    s.secWaitATD = 30;  // not one of the settings the workstation writes
    ASSERT_TRUE(writeChannelSettings(s));
    ChannelSettings back = readChannelSettings();
    EXPECT_EQ(back.tcpClientCount, 3);
    EXPECT_TRUE(back.breakFileForPipe);
    // secWaitATD is not written, so the file's 120 comes back, while the two settings that are
    // written do come back.
    EXPECT_EQ(back.secWaitATD, 120);
}
