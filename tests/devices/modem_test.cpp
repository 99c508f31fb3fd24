// The modem device: result codes and dial numbers, the command side against a scripted modem on
// a pseudo-terminal.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "devices/modem.h"
#include "link/blocks.h"
#include "modem_pty.h"

namespace {

// Reads the whole file as bytes. A file that cannot be opened gives an empty string, so a log
// search on it fails instead of throwing.
std::string fileText(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

}  // namespace

// Each row feeds one line to parseModemReply. One number after CONNECT fills both speeds (33600
// gives 33600/33600). A slash or a space splits two speeds, and text after a second slash is
// ignored. Spaces around the line are trimmed. A bare CONNECT has speeds 0. An echoed command or
// an empty line is none.
TEST(ModemReplies, ResultCodesDecodeToTheirKindAndSpeeds) {
    struct Case {
        const char* line;
        o_modemReply::Kind kind;
        int32_t speed1, speed2;
    };
    const Case cases[] = {
        {"CONNECT 33600/31200", o_modemReply::connect, 33600, 31200},
        {"CONNECT 33600", o_modemReply::connect, 33600, 33600},
        {"CONNECT 26400 24000", o_modemReply::connect, 26400, 24000},
        {"CONNECT 115200/ARQ/V34", o_modemReply::connect, 115200, 115200},
        {"CONNECT", o_modemReply::connect, 0, 0},
        {"  CONNECT 9600  ", o_modemReply::connect, 9600, 9600},
        {"BUSY", o_modemReply::busy, 0, 0},
        {"NO DIALTONE", o_modemReply::noDialTone, 0, 0},
        {"NO DIAL TONE", o_modemReply::noDialTone, 0, 0},
        {"NO CARRIER", o_modemReply::noCarrier, 0, 0},
        {"ERROR", o_modemReply::error, 0, 0},
        {"RING", o_modemReply::ring, 0, 0},
        {"OK", o_modemReply::ok, 0, 0},
        {"CALLER'S NUMBER: 4951234567", o_modemReply::callerId, 0, 0},
        {"ATDT123", o_modemReply::none, 0, 0},
        {"", o_modemReply::none, 0, 0},
    };
    for (const auto& c : cases) {
        const o_modemReply r = parseModemReply(c.line);
        EXPECT_EQ(r.kind, c.kind) << c.line;
        EXPECT_EQ(r.speed1, c.speed1) << c.line;
        EXPECT_EQ(r.speed2, c.speed2) << c.line;
    }
    // The caller number is taken after the colon, with the spaces on both sides trimmed.
    EXPECT_EQ(parseModemReply("CALLER'S NUMBER:  4951234567 ").caller, "4951234567");
}

// Spaces and dashes go, and the Cyrillic words go. Digits, parentheses, W, the comma and the dot
// stay. A carriage return is dropped too, so a number cannot end the dial command and smuggle in
// "ATH".
TEST(ModemReplies, DialNumbersKeepOnlyWhatTheModemShouldDial) {
    const std::pair<const char*, const char*> cases[] = {
        {"8-495-123 45 67", "84951234567"},
        {"8 (495) 123-45-67 доб.12", "8(495)1234567.12"},
        {"W9,123", "W9,123"},
        {"123\rATH", "123ATH"},  // a line end would start a command of its own
        {"Иванов", ""},
        {" - ", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(cleanDialNumber(in), out) << in;
}

// Both built-in records are decoded through comSettingsFromRecord. Kind 1 is 115200 baud and kind
// 2 is 57600. Both use CTS flow without DSR flow, 8 data bits, parity 0 and stop bits 0.
TEST(ModemReplies, BuiltInPortSettingsDifferOnlyInTheRate) {
    const auto k1 = o_devMdm::builtInSettings(1);
    const auto k2 = o_devMdm::builtInSettings(2);
    pl_comSettings s1, s2;
    std::string err;
    ASSERT_TRUE(comSettingsFromRecord(k1.data(), k1.size(), s1, err)) << err;
    ASSERT_TRUE(comSettingsFromRecord(k2.data(), k2.size(), s2, err)) << err;
    EXPECT_EQ(s1.baud, 115200);
    EXPECT_EQ(s2.baud, 57600);
    EXPECT_TRUE(s1.ctsFlow);
    EXPECT_FALSE(s1.dsrFlow);
    EXPECT_EQ(s1.dataBits, 8);
    EXPECT_EQ(s1.parity, 0);
    EXPECT_EQ(s1.stopBits, 0);
    // From byte 8 on the records are equal. Only the first eight bytes may differ, and per the
    // kind-0 test below these hold the length and the rate.
    EXPECT_EQ(std::vector<uint8_t>(k1.begin() + 8, k1.end()), std::vector<uint8_t>(k2.begin() + 8, k2.end()));
}

// One modem device on COM7, which is the slave of a scripted pseudo-terminal.
class ModemOnPty : public ::testing::Test {
protected:
    // The pty must exist before its slave path is written as COM7 in the ini file. The message log
    // is redirected before the device is built, so everything the device writes lands in this
    // test's modem.log.
    void SetUp() override {
        ASSERT_TRUE(modem.ok());
        prog.mapPort(7, modem.slavePath());
        setModemMessageLog(prog.tmp() + "/modem.log");
        dev = std::make_unique<o_devMdm>(set, prog.tmp() + "/inTemp", prog.tmp() + "/inp", "", true, "near-2",
                                         "near-1", "COM7");
    }
    // The device is destroyed while the message log still points at the test file; only then is
    // the log reset.
    void TearDown() override {
        dev.reset();
        resetModemMessageLog();
    }
    // Opens COM7 with settings kind 1 (the 115200 record) and no record bytes of its own.
    bool open(std::string* err = nullptr) {
        std::string e;
        const bool ok = dev->openPort(7, 1, {}, e);
        if (err) *err = e;
        return ok;
    }
    // Ticks the device after each wait. 300 passes of at most 10 ms each bound a test to about
    // three seconds.
    bool run(const std::function<bool()>& done, int steps = 300) {
        return runLoop(set, [&] { dev->tick(); }, done, steps);
    }
    // The reply is framed in CR LF as a modem sends it. True once the device has left
    // cst_connecting, whatever state it reached.
    bool dialAndHear(const std::string& reply) {
        std::string err;
        if (!dev->dial("123", err)) return false;
        modem.send("\r\n" + reply + "\r\n");
        return run([&] { return dev->connState() != cst_connecting; });
    }

    ProgramFolder prog;
    ScriptedPty modem;
    pl_pollSet set;
    std::unique_ptr<o_devMdm> dev;
};

// The default reply answers both commands with OK. The recorded lines show that opening sends a
// bare "AT" first, then the init string.
TEST_F(ModemOnPty, OpensWhenTheModemAnswersOkToAtAndTheInitString) {
    dev->setInitString("ATZ E0");
    std::string err;
    ASSERT_TRUE(open(&err)) << err;
    EXPECT_EQ(dev->connState(), cst_free);
    EXPECT_TRUE(dev->okReceived());
    EXPECT_GT(dev->lastOkTime(), 0);
    EXPECT_EQ(modem.lines(), (std::vector<std::string>{"AT", "ATZ E0"}));
}

// The worked example for kind 0: the 8 head bytes of record 1 are copied over the kind-2 record
// left from the last open. Since the rest is equal, the result is exactly record 1.
TEST_F(ModemOnPty, ThePortSettingsKindChoosesTheRecord) {
    std::string err;
    ASSERT_TRUE(dev->openPort(7, 2, {}, err)) << err;
    EXPECT_EQ(dev->settingsRecord(), o_devMdm::builtInSettings(2));
    dev->hangUp("next");
    // Kind 0 copies what it is given over the record; here only the length and the rate.
    std::vector<uint8_t> head = o_devMdm::builtInSettings(1);
    head.resize(8);
    ASSERT_TRUE(dev->openPort(7, 0, head, err)) << err;
    EXPECT_EQ(dev->settingsRecord(), o_devMdm::builtInSettings(1));
    dev->hangUp("next");
    // Port 0 and an unknown kind 9 leave the previous port and record in place.
    ASSERT_TRUE(dev->openPort(0, 9, {}, err)) << err;  // keeps the record and the port
    EXPECT_EQ(dev->settingsRecord(), o_devMdm::builtInSettings(1));
    EXPECT_EQ(dev->portNo(), 7);
}

// Every line gets an empty answer, so AT goes unanswered and the open ends in cst_error.
TEST_F(ModemOnPty, ASilentModemIsAnErrorAndTheNextOpenTriesAgain) {
    modem.setReply([](const std::string&) { return std::string(); });
    std::string err;
    EXPECT_FALSE(open(&err));
    EXPECT_EQ(dev->connState(), cst_error);
    EXPECT_EQ(err, "COM7: ошибка: нет ответа от модема на АТ");
    EXPECT_EQ(dev->lastError(), err);

    dev->setInitString("AT&F");
    // AT now passes but the init string gets ERROR, so the error text names the init string.
    modem.setReply([](const std::string& l) { return l == "AT" ? std::string("OK") : std::string("ERROR"); });
    EXPECT_FALSE(open(&err));
    EXPECT_EQ(err, "COM7: ошибка: нет ответа от модема на initStr AT&F");

    // An empty reply function makes the pty fall back to defaultReply, so the third open succeeds.
    modem.setReply(nullptr);
    EXPECT_TRUE(open(&err)) << err;
    EXPECT_EQ(dev->connState(), cst_free);
}

TEST_F(ModemOnPty, AMissingPortIsAnError) {
    prog.mapPort(7, prog.tmp() + "/no-such-tty");
    std::string err;
    EXPECT_FALSE(open(&err));
    EXPECT_EQ(dev->connState(), cst_error);
    // rfind at position 0 checks only that the error starts with the open-failure prefix; the
    // system's text follows it.
    EXPECT_EQ(err.rfind("COM7: ошибка открытия COM: ", 0), 0u) << err;
}

TEST_F(ModemOnPty, DialsTheCleanedNumberAndPublishesTheCall) {
    ASSERT_TRUE(open());
    std::string err;
    ASSERT_TRUE(dev->dial("8-495 123 45 67 доб", err)) << err;
    EXPECT_EQ(dev->connState(), cst_connecting);
    ASSERT_TRUE(run([&] { return modem.lines().size() >= 2; }));
    EXPECT_EQ(modem.lines()[1], "ATDT84951234567");
    EXPECT_EQ(dev->lastPublished(), "Вызов: ATDT84951234567");
    EXPECT_NE(fileText(prog.tmp() + "/modem.log").find("COM7: Вызов: ATDT84951234567"), std::string::npos);

    // Already calling: connect does not dial again.
    EXPECT_TRUE(dev->connect("999", err));
    dev->hangUp("test");
    dev->setToneDial(false);
    ASSERT_TRUE(dev->dial("555", err)) << err;  // opens the closed port on its own
    ASSERT_TRUE(run([&] { return modem.lines().size() >= 4; }));
    EXPECT_EQ(modem.lines()[3], "ATDP555");
    // "- -" cleans to nothing, so there is no number to dial.
    EXPECT_FALSE(dev->dial("- -", err));
}

TEST_F(ModemOnPty, CallResultCodesSetTheConnectionState) {
    const std::pair<const char*, uint8_t> cases[] = {
        {"BUSY", cst_busy},          {"NO DIALTONE", cst_noDialTone}, {"NO DIAL TONE", cst_noDialTone},
        {"NO CARRIER", cst_noCarrier}, {"ERROR", cst_error},
    };
    // Each case reopens the port, because the hang-up at its end leaves the state cst_closed.
    for (const auto& [code, state] : cases) {
        ASSERT_TRUE(open()) << code;
        EXPECT_TRUE(dialAndHear(code)) << code;
        EXPECT_EQ(dev->connState(), state) << code;
        EXPECT_EQ(dev->lastModemMessage(), code);
        EXPECT_FALSE(dev->dataMode());
        dev->hangUp("next case");
        EXPECT_EQ(dev->connState(), cst_closed);
    }
}

TEST_F(ModemOnPty, ConnectEntersDataModeWithBothSpeedsAndPassesTheFollowingBlockToTheEngine) {
    ASSERT_TRUE(open());
    std::string err;
    ASSERT_TRUE(dev->dial("123", err));
    // The identity block follows CONNECT in the same write. The device must switch to data mode in
    // the middle of the buffer and hand the rest to the engine, which yields the peer's two
    // identities.
    modem.send("\r\nCONNECT 33600/31200\r\n" + identityBlock("far-1", "far-2"));
    ASSERT_TRUE(run([&] { return !dev->peerIdent1().empty(); }));
    EXPECT_EQ(dev->connState(), cst_connected);
    EXPECT_TRUE(dev->dataMode());
    EXPECT_EQ(dev->speed1(), 33600);
    EXPECT_EQ(dev->speed2(), 31200);
    EXPECT_EQ(dev->peerIdent1(), "far-1");
    EXPECT_EQ(dev->peerIdent2(), "far-2");
    // Connected, the engine speaks: its own identity block goes out to the far side.
    ASSERT_TRUE(run([&] { return modem.received().find("near-1") != std::string::npos; }));

    // A hang-up clears the data mode and both speeds.
    dev->hangUp("test");
    EXPECT_EQ(dev->connState(), cst_closed);
    EXPECT_FALSE(dev->dataMode());
    EXPECT_EQ(dev->speed1(), 0);
    EXPECT_EQ(dev->speed2(), 0);
}

TEST_F(ModemOnPty, ConnectWithoutANumberConnectsWithoutSpeeds) {
    ASSERT_TRUE(open());
    ASSERT_TRUE(dialAndHear("CONNECT"));
    EXPECT_EQ(dev->connState(), cst_connected);
    EXPECT_EQ(dev->speed1(), 0);
    EXPECT_EQ(dev->speed2(), 0);
}

TEST_F(ModemOnPty, ABlockSyncRunInCommandModeIsReportedAsABlockFragmentAndDropped) {
    ASSERT_TRUE(open());
    std::string err;
    ASSERT_TRUE(dev->dial("123", err));
    // "BU" starts a line that is never finished, and four equal bytes follow it. The device
    // reports the run as a block fragment and stays in cst_connecting.
    modem.send("BU" + std::string(4, '\xE1') + "xx");
    ASSERT_TRUE(run([&] { return dev->lastPublished() == "..[фрагмент блока].."; }));
    EXPECT_EQ(dev->connState(), cst_connecting);
    // The half line before the run went with it: the next code is read on its own.
    modem.send("\r\nBUSY\r\n");
    ASSERT_TRUE(run([&] { return dev->connState() == cst_busy; }));
}

TEST_F(ModemOnPty, RingAndCallerNumberAreNotedForTheChannel) {
    ASSERT_TRUE(open());
    // CALLER'S NUMBER and RING both go to the log and set the ring flag, but the idle state
    // cst_free stays.
    modem.send("\r\nCALLER'S NUMBER: 4951234567\r\nRING\r\n");
    ASSERT_TRUE(run([&] { return dev->ring(); }));
    EXPECT_GT(dev->lastRingTime(), 0);
    EXPECT_EQ(dev->connState(), cst_free);
    const std::string log = fileText(prog.tmp() + "/modem.log");
    EXPECT_NE(log.find("COM7: CALLER'S NUMBER: 4951234567"), std::string::npos);
    EXPECT_NE(log.find("COM7: RING"), std::string::npos);

    std::string err;
    ASSERT_TRUE(dev->answer(err)) << err;
    EXPECT_EQ(dev->connState(), cst_connecting);
    ASSERT_TRUE(run([&] { return modem.lines().size() >= 2; }));
    EXPECT_EQ(modem.lines()[1], "ATA");
    modem.send("\r\nCONNECT 31200\r\n");
    ASSERT_TRUE(run([&] { return dev->connState() == cst_connected; }));
}

TEST_F(ModemOnPty, APartialLineWithAColonIsPublished) {
    ASSERT_TRUE(open());
    // No carriage return ends this line. The device publishes the part it has because it holds a
    // colon.
    modem.send("\r\nCALLER'S NUMBER: 49");
    ASSERT_TRUE(run([&] { return dev->lastPublished() == "CALLER'S NUMBER: 49"; }));
}

TEST_F(ModemOnPty, OriginateOnADedicatedLineWaitsForTheCall) {
    ASSERT_TRUE(open());
    std::string err;
    // originate sends a bare ATD with no number and enters cst_ATD, not cst_connecting.
    ASSERT_TRUE(dev->originate(err)) << err;
    EXPECT_EQ(dev->connState(), cst_ATD);
    ASSERT_TRUE(run([&] { return modem.lines().size() >= 2; }));
    EXPECT_EQ(modem.lines()[1], "ATD");
}

TEST_F(ModemOnPty, WithoutModemLinesTheCallEndsWhenTheModemSaysNoCarrier) {
    ASSERT_TRUE(open());
    ASSERT_TRUE(dialAndHear("CONNECT 33600"));
    ASSERT_EQ(dev->connState(), cst_connected);
    // Five idle passes whose condition never holds show that a connected call without modem status
    // lines is not dropped by ticking alone.
    run([] { return false; }, 5);
    EXPECT_EQ(dev->connState(), cst_connected);
    EXPECT_TRUE(dev->noModemLines());
    // In data mode the modem's NO CARRIER ends the call as cst_lostCarrier.
    modem.send("\r\nNO CARRIER\r\n");
    ASSERT_TRUE(run([&] { return dev->connState() == cst_lostCarrier; }));
}

TEST_F(ModemOnPty, WithoutModemLinesTheCallEndsWhenTheLineGoesAway) {
    ASSERT_TRUE(open());
    ASSERT_TRUE(dialAndHear("CONNECT 33600"));
    // Closing the master makes the device's slave side hang up, which ends the call like a lost
    // carrier.
    modem.closeMaster();
    ASSERT_TRUE(run([&] { return dev->connState() == cst_lostCarrier; }));
    dev->hangUp("lost");
    EXPECT_EQ(dev->connState(), cst_closed);
}

TEST_F(ModemOnPty, AModemThatGoesAwayWhileIdleEndsInNoCarrierSoThePortIsReopened) {
    ASSERT_TRUE(open());
    // While idle the same hang-up ends in cst_noCarrier rather than cst_lostCarrier.
    modem.closeMaster();
    ASSERT_TRUE(run([&] { return dev->connState() == cst_noCarrier; }));
}

// The program folder is built first, so the device's folders lie in the sandbox; the port is never
// opened. maxBlockSize(false) drops from 8192 to 1024 once pipe-client reduction is on, while
// maxBlockSize(true) stays 8192.
TEST(ModemBlockSize, FilesShrinkWhilePipeClientsAreServed) {
    ProgramFolder prog;
    pl_pollSet set;
    o_devMdm dev(set, prog.tmp() + "/t", prog.tmp() + "/i", "", true, "a", "b", "COM1");
    EXPECT_EQ(dev.maxBlockSize(false), 8192);
    dev.setPipeClientReduction(true);
    EXPECT_EQ(dev.maxBlockSize(false), 1024);
    EXPECT_EQ(dev.maxBlockSize(true), 8192);
}
