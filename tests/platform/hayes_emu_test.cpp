// The Hayes modem emulator: commands, calls through its exchange, data mode, hang-ups.
#include "hayes_emu.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <memory>

#include "serial_test_util.h"
#include "temp_dir.h"

namespace {

// An exchange with modems 100, 200 and 300, driven by a test clock.
struct Exchange {
    TempDir dir;
    // The emulator's time comes only from this counter through nowMs, so ring intervals and
    // time-outs move only when advance() is called; it is atomic because the emulator reads it
    // while the test thread adds to it.
    std::atomic<uint64_t> clock{1000000};
    std::unique_ptr<HayesEmu> emu;
    // nowMs is overwritten here whatever the caller passed, and all three modems are added before
    // start(), each on its own path under the temporary directory.
    explicit Exchange(HayesEmuOptions o = {}) {
        o.nowMs = [this] { return clock.load(); };
        emu = std::make_unique<HayesEmu>(o);
        std::string err;
        for (const char* n : {"100", "200", "300"})
            EXPECT_TRUE(emu->addModem(n, dir.path() + "/modem" + n, err)) << err;
        EXPECT_TRUE(emu->start(err)) << err;
    }
    bool open(pl_comPort& port, const std::string& number) {
        std::string err;
        bool ok = port.open(emu->path(number), pl_comSettings{}, err);
        EXPECT_TRUE(ok) << err;
        return ok;
    }
    void advance(int ms) { clock += uint64_t(ms); }
    // Polls the state every 10 ms, 300 times (about three seconds), because the emulator changes
    // state on its own rather than inside the test's calls.
    bool waitState(const std::string& number, HayesEmu::State s) {
        for (int i = 0; i < 300; ++i) {
            if (emu->state(number) == s) return true;
            ::usleep(10000);
        }
        return false;
    }
    // Dials from a to b and answers there; both ports see the connect text.
    void connect(pl_comPort& a, pl_comPort& b, const std::string& number = "200") {
        ASSERT_TRUE(writeAll(a, "ATDT" + number + "\r"));
        ASSERT_NE(readUntil(b, "RING\r\n").find("RING"), std::string::npos);
        ASSERT_TRUE(writeAll(b, "ATA\r"));
        for (pl_comPort* p : {&b, &a}) {
            std::string got = readUntil(*p, "CONNECT");
            ASSERT_NE(got.find("CONNECT"), std::string::npos);
            // The read may stop right after "CONNECT" with the rest of the line still pending;
            // reading on to the line end means later reads see only data.
            if (got.compare(got.size() - 2, 2, "\r\n") != 0) readUntil(*p, "\r\n");
        }
    }
};

}  // namespace

TEST(HayesEmu, answersAtCommandsWithOkAndIgnoresOtherLines) {
    Exchange ex;
    pl_comPort a;
    ASSERT_TRUE(ex.open(a, "100"));
    ASSERT_TRUE(writeAll(a, "AT\r"));
    EXPECT_EQ(readUntil(a, "OK\r\n"), "\r\nOK\r\n");
    // Four lines follow: "hello" ends in CR, the ATZ line in CR LF, "at" in LF. Only the two AT
    // lines are answered, and lower-case "at" counts.
    ASSERT_TRUE(writeAll(a, "hello\rATZ&F E0 V1 S0=0\r\nat\n"));
    EXPECT_EQ(readUntil(a, "OK\r\n\r\nOK\r\n"), "\r\nOK\r\n\r\nOK\r\n");
    EXPECT_EQ(readUntil(a, "", 100), "") << "no answer to a line without AT";
    // Every line is recorded, answered or not, and the CR LF pair does not yield an extra empty
    // entry: "AT", "hello", the ATZ line and "at" make four.
    auto cmds = ex.emu->commands("100");
    ASSERT_EQ(cmds.size(), 4u);
    EXPECT_EQ(cmds[1], "hello");
}

TEST(HayesEmu, dialRingsTheCalleeAndAnswerConnectsBothWithDataBothWays) {
    HayesEmuOptions o;
    o.callerId = true;
    o.connectText = "CONNECT 33600/31200";
    o.ringIntervalMs = 5000;
    Exchange ex(o);
    pl_comPort a, b;
    ASSERT_TRUE(ex.open(a, "100") && ex.open(b, "200"));
    // The blank and the dash in "2-00" are skipped, so this dials 200.
    ASSERT_TRUE(writeAll(a, "ATDT 2-00\r\n"));
    EXPECT_EQ(readUntil(b, "RING\r\n"), "\r\nCALLER'S NUMBER: 100\r\n\r\nRING\r\n");
    EXPECT_EQ(ex.emu->state("100"), HayesEmu::State::dialing);
    // With the clock stopped, no second ring comes until 5000 ms of test time have passed.
    EXPECT_EQ(readUntil(b, "", 100), "") << "the next ring waits for the interval";
    ex.advance(5000);
    EXPECT_EQ(readUntil(b, "RING\r\n"), "\r\nCALLER'S NUMBER: 100\r\n\r\nRING\r\n");
    EXPECT_EQ(readUntil(a, "", 50), "") << "the caller hears nothing until the answer";
    ASSERT_TRUE(writeAll(b, "ATA\r"));
    EXPECT_EQ(readUntil(b, "31200\r\n"), "\r\nCONNECT 33600/31200\r\n");
    EXPECT_EQ(readUntil(a, "31200\r\n"), "\r\nCONNECT 33600/31200\r\n");
    EXPECT_EQ(ex.emu->state("100"), HayesEmu::State::online);
    EXPECT_EQ(ex.emu->state("200"), HayesEmu::State::online);

    // Once online, "AT\r", bytes 0xE1 and a NUL are passed through as data rather than read as a
    // command.
    ASSERT_TRUE(writeAll(a, std::string("AT\r\xE1\xE1\0x", 6)));
    EXPECT_EQ(readBytes(b, 6), std::string("AT\r\xE1\xE1\0x", 6)) << "no commands in data mode";
    std::string all;
    for (int i = 0; i < 256; ++i) all += char(i);
    ASSERT_TRUE(writeAll(b, all));
    EXPECT_EQ(readBytes(a, 256), all);
    // dataFrom counts the bytes each modem sent in data mode: 6 from 100 and 256 from 200.
    EXPECT_EQ(ex.emu->dataFrom("100"), 6u);
    EXPECT_EQ(ex.emu->dataFrom("200"), 256u);
}

TEST(HayesEmu, busyCalleesAnswerBusy) {
    Exchange ex;
    pl_comPort a, b, c;
    ASSERT_TRUE(ex.open(a, "100") && ex.open(b, "200") && ex.open(c, "300"));
    const auto dialGetsBusy = [&](const std::string& command) {
        SCOPED_TRACE(command);
        ASSERT_TRUE(writeAll(a, command + "\r"));
        EXPECT_EQ(readUntil(a, "BUSY\r\n"), "\r\nBUSY\r\n");
    };
    // Dialing oneself, a callee marked busy, a callee being rung, a callee in a call.
    dialGetsBusy("ATD100");
    // 300 is reachable, but marked busy it refuses the call.
    ex.emu->setBusy("300", true);
    dialGetsBusy("ATDP300");
    ex.emu->setBusy("300", false);
    // Modem 300 dials 200 so that 200 is ringing when 100 tries it; once 200 answers, 300 is in a
    // call and refuses too.
    ASSERT_TRUE(writeAll(c, "ATD200\r"));
    ASSERT_TRUE(ex.waitState("200", HayesEmu::State::ringing));
    dialGetsBusy("ATD200");
    ASSERT_TRUE(writeAll(b, "ATA\r"));
    ASSERT_TRUE(ex.waitState("300", HayesEmu::State::online));
    dialGetsBusy("ATD300");
    // After each BUSY the caller is back in command mode, ready for the next dial.
    EXPECT_EQ(ex.emu->state("100"), HayesEmu::State::command);
}

TEST(HayesEmu, unansweredAndUnknownNumbersGiveNoCarrierAfterTheTimeOut) {
    HayesEmuOptions o;
    o.noAnswerMs = 60000;
    Exchange ex(o);
    pl_comPort a, b;
    ASSERT_TRUE(ex.open(a, "100") && ex.open(b, "200"));
    // A modem that never answers, a number that does not exist and an empty number all leave the
    // caller dialing until the same time-out.
    for (const char* number : {"200", "999", ""}) {
        SCOPED_TRACE(number);
        ASSERT_TRUE(writeAll(a, std::string("ATD") + number + "\r"));
        ASSERT_TRUE(ex.waitState("100", HayesEmu::State::dialing));
        EXPECT_EQ(readUntil(a, "", 50), "");
        // 59000 ms is 1000 short of noAnswerMs, so nothing yet; the next 1000 makes exactly 60000
        // and the time-out fires.
        ex.advance(59000);
        EXPECT_EQ(readUntil(a, "", 50), "");
        ex.advance(1000);
        EXPECT_EQ(readUntil(a, "NO CARRIER\r\n"), "\r\nNO CARRIER\r\n");
        EXPECT_EQ(ex.emu->state("200"), HayesEmu::State::command) << "the ringing stops";
        readUntil(b, "", 50);
        ASSERT_TRUE(writeAll(b, "ATA\r"));
        // ATA with no call ringing has nobody to connect to and gives NO CARRIER.
        EXPECT_EQ(readUntil(b, "NO CARRIER\r\n"), "\r\nNO CARRIER\r\n") << "nobody to answer";
    }
}

TEST(HayesEmu, noDialToneModeRefusesEveryDial) {
    HayesEmuOptions o;
    o.noDialTone = true;
    Exchange ex(o);
    pl_comPort a;
    ASSERT_TRUE(ex.open(a, "100"));
    ASSERT_TRUE(writeAll(a, "ATDT200\r"));
    // Reading up to "DIALTONE\r\n" collects the whole "NO DIALTONE" line; the callee is never
    // rung.
    EXPECT_EQ(readUntil(a, "DIALTONE\r\n"), "\r\nNO DIALTONE\r\n");
    EXPECT_EQ(ex.emu->state("200"), HayesEmu::State::command);
}

TEST(HayesEmu, callerHangingUpOrAKeyBeforeTheAnswerStopsTheRinging) {
    Exchange ex;
    pl_comPort a, b;
    ASSERT_TRUE(ex.open(a, "100") && ex.open(b, "200"));
    ASSERT_TRUE(writeAll(a, "ATD200\r"));
    ASSERT_TRUE(ex.waitState("200", HayesEmu::State::ringing));
    // Closing the caller's port ends the call it was placing: the callee stops ringing and both
    // return to command mode.
    a.close();
    ASSERT_TRUE(ex.waitState("200", HayesEmu::State::command));
    EXPECT_EQ(ex.emu->state("100"), HayesEmu::State::command);

    ASSERT_TRUE(ex.open(a, "100"));
    ASSERT_TRUE(writeAll(a, "ATD200\r"));
    ASSERT_TRUE(ex.waitState("200", HayesEmu::State::ringing));
    // Any byte from the caller while the callee rings cancels the dial with NO CARRIER.
    ASSERT_TRUE(writeAll(a, "x"));
    EXPECT_EQ(readUntil(a, "NO CARRIER\r\n"), "\r\nNO CARRIER\r\n");
    EXPECT_EQ(ex.emu->state("200"), HayesEmu::State::command);
}

TEST(HayesEmu, hangUpInDataModeGivesNoCarrierThenDropsTheOtherSidesCarrier) {
    Exchange ex;
    pl_comPort a, b;
    ASSERT_TRUE(ex.open(a, "100") && ex.open(b, "200"));
    ex.connect(a, b);
    // Closing right after writing: the last bytes still arrive, before the result.
    ASSERT_TRUE(writeAll(a, "last"));
    a.close();
    EXPECT_EQ(readUntil(b, "NO CARRIER\r\n"), "last\r\nNO CARRIER\r\n");
    EXPECT_TRUE(waitHangUp(b)) << "no DCD on a pty: the port hangs up instead";
    // carrierDrops counts per modem; only the side that did not hang up loses its carrier, here
    // once.
    EXPECT_EQ(ex.emu->carrierDrops("200"), 1);
    EXPECT_EQ(ex.emu->carrierDrops("100"), 0) << "the side that hung up keeps its pty";
    // Both reopen by path and call again.
    ASSERT_TRUE(ex.open(b, "200") && ex.open(a, "100"));
    ASSERT_TRUE(writeAll(b, "AT\r"));
    EXPECT_EQ(readUntil(b, "OK\r\n"), "\r\nOK\r\n");
    ex.connect(b, a, "100");
    ASSERT_TRUE(writeAll(b, "ok"));
    EXPECT_EQ(readBytes(a, 2), "ok");
}

TEST(HayesEmu, throttlePassesBytesAtTheConnectSpeedInOrder) {
    HayesEmuOptions o;
    o.connectText = "CONNECT 2400";  // 240 bytes a second, at most a second's worth at once
    o.throttle = true;
    Exchange ex(o);
    pl_comPort a, b;
    ASSERT_TRUE(ex.open(a, "100") && ex.open(b, "200"));
    ex.connect(a, b);
    std::string data;
    for (int i = 0; i < 2000; ++i) data += char('A' + i % 26);
    // The 2000 bytes are handed over without waiting for them to drain; at a stopped clock only
    // part of them pass.
    ASSERT_TRUE(a.write(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
    // The clock stands still: one second's worth passes, then nothing.
    std::string got = readBytes(b, 240);
    EXPECT_EQ(readUntil(b, "", 100), "");
    // 240 bytes a second for 500 ms is 120 bytes.
    ex.advance(500);
    got += readBytes(b, 120);
    EXPECT_EQ(readUntil(b, "", 100), "");
    ex.advance(60000);  // a long pause does not save up more than a second
    got += readBytes(b, 240);
    EXPECT_EQ(readUntil(b, "", 100), "");
    // 240 + 120 + 240 = 600 bytes got through, and they are exactly the first 600 written, in
    // order.
    EXPECT_EQ(got, data.substr(0, 600));
    // dataFrom counts what passed the throttle, 600, not the 2000 written.
    EXPECT_EQ(ex.emu->dataFrom("100"), 600u);
}

TEST(HayesEmu, bitErrorsFlipBitsButKeepEveryByte) {
    HayesEmuOptions o;
    o.bitErrorRate = 0.001;
    // A fixed seed makes the flipped bits the same on every run.
    o.seed = 7;
    Exchange ex(o);
    pl_comPort a, b;
    ASSERT_TRUE(ex.open(a, "100") && ex.open(b, "200"));
    ex.connect(a, b);
    // 20000 bytes are 160000 bits; at one error in a thousand, 160 flips are expected.
    std::string data(20000, '\x55');
    // transfer reads while writing because 20000 bytes do not fit the line at once.
    std::string got = transfer(a, b, data);
    ASSERT_EQ(got.size(), data.size());
    uint64_t flipped = 0;
    for (size_t i = 0; i < got.size(); ++i)
        flipped += std::popcount(uint8_t(got[i] ^ data[i]));
    EXPECT_GT(flipped, 0u);
    EXPECT_LT(flipped, 1000u) << "about one bit in a thousand (160 expected)";
    // flippedTo counts the bits flipped on the way to a modem; nothing was sent to 100, so it
    // stays 0.
    EXPECT_EQ(flipped, ex.emu->flippedTo("200"));
    EXPECT_EQ(ex.emu->flippedTo("100"), 0u);
}

TEST(HayesEmu, dedicatedLineConnectsOriginateAndAnswerInEitherOrder) {
    HayesEmuOptions o;
    o.noAnswerMs = 60000;
    Exchange ex(o);
    std::string err;
    // A leased line pairs 100 and 200; pairing a modem with itself is refused.
    ASSERT_TRUE(ex.emu->setLeasedLine("100", "200", err)) << err;
    EXPECT_FALSE(ex.emu->setLeasedLine("100", "100", err));
    pl_comPort a, b;
    ASSERT_TRUE(ex.open(a, "100") && ex.open(b, "200"));
    struct Order {
        pl_comPort* first;
        const char* firstCmd;
        pl_comPort* second;
        const char* secondCmd;
    };
    // Answer first then originate, and originate first then answer; both orders must connect.
    for (const Order& order : {Order{&a, "ATA\r", &b, "ATD\r"}, Order{&a, "ATD\r", &b, "ATA\r"}}) {
        SCOPED_TRACE(order.firstCmd);
        ASSERT_TRUE(writeAll(*order.first, order.firstCmd));
        // firstCmd[2] is 'A' for ATA and 'D' for ATD, which selects the waiting state modem 100
        // must reach.
        ASSERT_TRUE(ex.waitState("100", order.firstCmd[2] == 'A' ? HayesEmu::State::answering
                                                                 : HayesEmu::State::dialing));
        // The first side hears nothing until the other side issues its command.
        EXPECT_EQ(readUntil(*order.first, "", 50), "");
        ASSERT_TRUE(writeAll(*order.second, order.secondCmd));
        // The connect text is "CONNECT 33600" here because these options leave connectText unset.
        EXPECT_EQ(readUntil(a, "CONNECT 33600\r\n"), "\r\nCONNECT 33600\r\n");
        EXPECT_EQ(readUntil(b, "CONNECT 33600\r\n"), "\r\nCONNECT 33600\r\n");
        ASSERT_TRUE(writeAll(a, "over the line"));
        EXPECT_EQ(readBytes(b, 13), "over the line");
        // The answering side hangs up; the originating side loses carrier and comes back.
        b.close();
        EXPECT_NE(readUntil(a, "NO CARRIER\r\n").find("NO CARRIER"), std::string::npos);
        EXPECT_TRUE(waitHangUp(a));
        // Both ports are reopened so the next order starts from command mode on both.
        ASSERT_TRUE(ex.open(a, "100") && ex.open(b, "200"));
    }
    // A side left waiting gives up.
    ASSERT_TRUE(writeAll(b, "ATA\r"));
    ASSERT_TRUE(ex.waitState("200", HayesEmu::State::answering));
    // 60000 ms equals noAnswerMs, so the waiting answerer gives up.
    ex.advance(60000);
    EXPECT_EQ(readUntil(b, "NO CARRIER\r\n"), "\r\nNO CARRIER\r\n");
    EXPECT_EQ(ex.emu->state("200"), HayesEmu::State::command);
}
