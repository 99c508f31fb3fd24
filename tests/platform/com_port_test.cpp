// The serial port layer on real pseudo-terminals: settings, the settings record, background
// writes, the missing modem lines of a pty and hang-ups.
#include "com_port.h"
#include "poll_set.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

namespace {

// A pty master whose slave the port under test opens.
struct PtyMaster {
    // If posix_openpt, grantpt or unlockpt fails, the constructor returns early and slave stays
    // empty. The tests check only fd.
    int fd = -1;
    std::string slave;
    PtyMaster() {
        fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0 || ::grantpt(fd) != 0 || ::unlockpt(fd) != 0) return;
        slave = ::ptsname(fd);
        // The master side is made raw too, so bytes written by the port arrive untranslated and
        // can be compared exactly.
        termios t{};
        ::tcgetattr(fd, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(fd, TCSANOW, &t);
    }
    ~PtyMaster() { closeNow(); }
    // Closing the master makes the slave side see a hang-up. Resetting fd to -1 lets the
    // destructor call this again without a second close.
    void closeNow() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    // Waits up to waitMs for the first chunk, then only 20 ms for each further one. It returns
    // what it has once the line stays quiet or read reports end or an error.
    std::string readAll(int waitMs = 200) {
        std::string out;
        char buf[4096];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, waitMs) <= 0 || !(p.revents & POLLIN)) return out;
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) return out;
            out.append(buf, size_t(n));
            waitMs = 20;
        }
    }
};

// Reads the termios of the slave descriptor the port holds open, so a test sees the settings the
// port applied.
termios slaveTermios(const pl_comPort& port) {
    termios t{};
    ::tcgetattr(port.fd(), &t);
    return t;
}

// A port opened with the default settings on the slave side of a fresh pseudo-terminal; the
// poll set outlives the port attached to it.
class ComPortOnPty : public ::testing::Test {
protected:
    void SetUp() override {
        // ASSERT in SetUp stops the test before its body runs when no pty could be made.
        ASSERT_GE(m.fd, 0);
        ASSERT_TRUE(port.open(m.slave, pl_comSettings{}, err)) << err;
    }
    // Members are destroyed in reverse order, so the port closes before the poll set and before
    // the master.
    PtyMaster m;
    pl_pollSet set;
    pl_comPort port;
    std::string err;
};

}  // namespace

TEST(ComPort, mapsEachSettingToTermios) {
    struct Case {
        const char* name;
        pl_comSettings s;
        bool lines;
        speed_t speed;
        tcflag_t cflagSet, cflagClear, iflagSet, iflagClear;
    };
    pl_comSettings even;
    even.baud = 9600;
    even.parity = 2;
    even.parityCheck = true;
    pl_comSettings odd7;
    odd7.baud = 57600;
    odd7.dataBits = 7;
    odd7.parity = 1;
    odd7.stopBits = 2;
    pl_comSettings flow;
    flow.ctsFlow = true;
    flow.xonXoffOut = true;
    flow.xonXoffIn = true;
    flow.carrierHangUp = true;
    pl_comSettings space;
    space.baud = 1200;
    space.parity = 4;
    space.dataBits = 5;
    space.stopBits = 1;
    space.carrierHangUp = true;
    const Case cases[] = {
        {"defaults", pl_comSettings{}, true, B115200, CS8 | CREAD | CLOCAL | HUPCL,
         PARENB | CSTOPB | CRTSCTS, 0, IXON | IXOFF | INPCK},
        {"even parity checked", even, true, B9600, PARENB, PARODD | CMSPAR, INPCK | IGNPAR, 0},
        {"7 odd 2, parity not checked", odd7, true, B57600, CS7 | PARENB | PARODD | CSTOPB,
         CMSPAR, 0, INPCK},
        {"flow control, carrier watched", flow, true, B115200, CRTSCTS, CLOCAL, IXON | IXOFF, 0},
        {"mark/space, 1.5 stop bits as two, no lines keep CLOCAL", space, false, B1200,
         CS5 | PARENB | CMSPAR | CSTOPB | CLOCAL, PARODD, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        termios t{};
        // The starting termios has canonical mode, echo, signals, parity and two stop bits set, to
        // show that the conversion clears what a case does not ask for.
        t.c_lflag = ICANON | ECHO | ISIG;
        t.c_cflag = PARENB | CSTOPB;
        std::string err;
        ASSERT_TRUE(comSettingsToTermios(c.s, c.lines, t, err)) << err;
        EXPECT_EQ(cfgetospeed(&t), c.speed);
        EXPECT_EQ(cfgetispeed(&t), c.speed);
        const tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
        // The expected data size is indexed by dataBits - 5; for example 7 bits gives index 2,
        // which is CS7.
        EXPECT_EQ(t.c_cflag & CSIZE, sizes[c.s.dataBits - 5]);
        EXPECT_EQ(t.c_cflag & c.cflagSet, c.cflagSet);
        EXPECT_EQ(t.c_cflag & c.cflagClear, 0u);
        EXPECT_EQ(t.c_iflag & c.iflagSet, c.iflagSet);
        EXPECT_EQ(t.c_iflag & c.iflagClear, 0u);
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u) << "raw";
        // VMIN 1 makes a read wait for at least one byte.
        EXPECT_EQ(t.c_cc[VMIN], 1);
        EXPECT_EQ(t.c_cc[VSTART], c.s.xonChar);
    }
}

TEST(ComPort, opensAPseudoTerminalRawWithTheSettingsItKeeps) {
    PtyMaster m;
    ASSERT_GE(m.fd, 0);
    pl_comSettings s;
    s.baud = 9600;
    s.stopBits = 2;
    s.xonXoffIn = true;
    pl_comPort port;
    std::string err;
    ASSERT_TRUE(port.open(m.slave, s, err)) << err;
    termios t = slaveTermios(port);
    EXPECT_EQ(cfgetospeed(&t), B9600);
    EXPECT_TRUE(t.c_cflag & CSTOPB);
    // CLOCAL is set even without carrier watching, since the default settings leave carrierHangUp
    // off.
    EXPECT_TRUE(t.c_cflag & CLOCAL);
    EXPECT_TRUE(t.c_iflag & IXOFF);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(port.settings().baud, 9600);
    pl_comSettings fast;
    fast.baud = 460800;
    // Changes the speed of the port while it is open; both the terminal and settings() report the
    // new rate.
    ASSERT_TRUE(port.applySettings(fast, err)) << err;
    t = slaveTermios(port);
    EXPECT_EQ(cfgetospeed(&t), B460800);
    EXPECT_EQ(port.settings().baud, 460800);
}

TEST(ComPort, reopensAPseudoTerminalWithAnyFrameSettings) {
    // A pty keeps only 8 bits without parity; asking again for what it dropped must not fail.
    pl_comSettings even;
    even.parity = 2;
    even.parityCheck = true;
    pl_comSettings seven;
    seven.dataBits = 7;
    seven.parity = 1;
    seven.ctsFlow = true;
    // Each frame setting is applied three times on the same pty, on a fresh port each round.
    for (const auto& s : {even, seven}) {
        PtyMaster m;
        for (int round = 0; round < 3; ++round) {
            pl_comPort port;
            std::string err;
            ASSERT_TRUE(port.open(m.slave, s, err)) << "round " << round << ": " << err;
            ASSERT_TRUE(port.applySettings(s, err)) << err;
            // settings() reports the parity that was asked for, not what the pty kept.
            EXPECT_EQ(port.settings().parity, s.parity);
        }
    }
}

TEST(ComPort, refusesRatesAndCodesTheTerminalCannotTake) {
    PtyMaster m;
    ASSERT_GE(m.fd, 0);
    pl_comSettings odd;
    odd.baud = 56000;  // no termios constant
    pl_comSettings bits;
    bits.dataBits = 9;
    pl_comSettings stop;
    stop.stopBits = 3;
    // 56000 baud, 9 data bits and stop bits code 3 are each refused. The port stays closed, and
    // the error names the device.
    for (const auto& s : {odd, bits, stop}) {
        pl_comPort port;
        std::string err;
        EXPECT_FALSE(port.open(m.slave, s, err));
        EXPECT_FALSE(port.isOpen());
        EXPECT_NE(err.find(m.slave), std::string::npos) << err;
    }
    pl_comPort port;
    std::string err;
    EXPECT_FALSE(port.open("/nonexistent/ttyS9", pl_comSettings{}, err));
    EXPECT_NE(err.find("/nonexistent/ttyS9"), std::string::npos) << err;
}

TEST(ComPort, settingsRecordRoundTripsAndMatchesTheBuiltInLayout) {
    pl_comSettings s;
    s.baud = 57600;
    s.ctsFlow = true;
    s.parity = 2;
    s.parityCheck = true;
    s.stopBits = 2;
    s.dataBits = 7;
    s.xonXoffIn = true;
    s.xonChar = 0x21;
    s.xoffChar = 0x23;
    auto rec = comSettingsRecord(s);
    ASSERT_EQ(rec.size(), 28u);
    // length 28, 57600 = 0x0000E100, fBinary|fParity|fOutxCtsFlow|DTR on|fInX|RTS handshake
    const uint8_t head[] = {28, 0, 0, 0, 0x00, 0xE1, 0, 0, 0x17, 0x22, 0, 0};
    EXPECT_EQ(0, std::memcmp(rec.data(), head, sizeof head));
    // Bytes 18 to 22 hold the data bits, parity, stop bits, XON char and XOFF char.
    EXPECT_EQ(rec[18], 7);
    EXPECT_EQ(rec[19], 2);
    EXPECT_EQ(rec[20], 2);
    EXPECT_EQ(rec[21], 0x21);
    EXPECT_EQ(rec[22], 0x23);
    pl_comSettings back;
    std::string err;
    ASSERT_TRUE(comSettingsFromRecord(rec.data(), rec.size(), back, err)) << err;
    // Encoding the decoded settings again gives the same 28 bytes.
    EXPECT_EQ(comSettingsRecord(back), rec);
    EXPECT_EQ(back.baud, 57600);
    EXPECT_TRUE(back.ctsFlow && back.parityCheck && back.xonXoffIn && back.dtrOn);
    EXPECT_FALSE(back.xonXoffOut || back.dsrFlow);

    // The built-in 115200 record: fBinary, fOutxCtsFlow, DTR enabled, RTS handshake.
    uint8_t builtIn[28] = {28, 0, 0, 0, 0x00, 0xC2, 0x01, 0, 0x15, 0x20, 0, 0, 0, 0,
                           10, 0, 10, 0, 8, 0, 0, 0x11, 0x13, 0, 0, 0, 0, 0};
    ASSERT_TRUE(comSettingsFromRecord(builtIn, 28, back, err)) << err;
    EXPECT_EQ(back.baud, 115200);
    EXPECT_TRUE(back.ctsFlow && back.dtrOn);
    EXPECT_EQ(back.dataBits, 8);
    EXPECT_EQ(back.parity, 0);
}

TEST(ComPort, refusesBadSettingsRecordsAndKeepsTheOldSettings) {
    const auto good = comSettingsRecord(pl_comSettings{});
    struct Case {
        const char* name;
        size_t offset;
        uint8_t value;
        size_t size;
    };
    const Case cases[] = {
        {"too short", 0, 28, 27},     {"length field", 0, 27, 28}, {"zero baud", 4, 0, 28},
        {"byte size 4", 18, 4, 28},   {"byte size 9", 18, 9, 28},  {"parity 5", 19, 5, 28},
        {"stop bits 3", 20, 3, 28},
    };
    // Each case changes one byte or cuts the size by one. The baud case also zeroes bytes 5 to 7,
    // so that the whole 32-bit rate reads zero.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto rec = good;
        rec[c.offset] = c.value;
        if (c.offset == 4) rec[5] = rec[6] = rec[7] = 0;
        pl_comSettings out;
        out.baud = 1234;
        std::string err;
        EXPECT_FALSE(comSettingsFromRecord(rec.data(), c.size, out, err));
        EXPECT_FALSE(err.empty());
        // A refused record leaves out untouched: the baud set before stays 1234.
        EXPECT_EQ(out.baud, 1234);
    }
    pl_comSettings out;
    std::string err;
    EXPECT_FALSE(comSettingsFromRecord(nullptr, 28, out, err));
    auto huge = good;
    huge[7] = 0x80;  // 2^31 and more
    EXPECT_FALSE(comSettingsFromRecord(huge.data(), 28, out, err));
}

TEST_F(ComPortOnPty, pseudoTerminalReportsNoModemLines) {
    pl_modemLines lines;
    lines.dcd = true;
    // A pty has no modem lines, so the result is none. dcd, set true beforehand, comes back false,
    // which shows the lines are cleared.
    EXPECT_EQ(port.modemLines(lines), pl_linesResult::none);
    EXPECT_FALSE(lines.dcd || lines.cts || lines.dsr || lines.ring);
    EXPECT_FALSE(port.hasModemLines());
    EXPECT_FALSE(port.setDTR(true));
    port.close();
    // After close, the query fails instead of reporting none.
    EXPECT_EQ(port.modemLines(lines), pl_linesResult::failed);
}

TEST_F(ComPortOnPty, readsWhatTheOtherEndWritesAndCountsIt) {
    uint8_t buf[64];
    // Nothing has been written yet, and read returns 0 at once instead of blocking.
    EXPECT_EQ(port.read(buf, sizeof buf), 0) << "nothing waiting";
    ASSERT_EQ(::write(m.fd, "AT\r\n\x00\xff", 6), 6);
    pollfd p{port.fd(), POLLIN, 0};
    // Waits until the bytes reach the slave before asking for the input count.
    ASSERT_EQ(::poll(&p, 1, 2000), 1);
    EXPECT_EQ(port.inputCount(), 6);
    ASSERT_EQ(port.read(buf, sizeof buf), 6);
    EXPECT_EQ(0, std::memcmp(buf, "AT\r\n\x00\xff", 6)) << "raw: no translation of CR, LF, NUL";
    EXPECT_FALSE(port.hungUp());
    ASSERT_TRUE(port.write(reinterpret_cast<const uint8_t*>("OK\r"), 3));
    EXPECT_EQ(m.readAll(), "OK\r") << "nothing echoed, nothing translated";
}

// A pty buffer is far smaller than 1 MiB, so the write goes on in the background while a thread
// drains the master.
TEST_F(ComPortOnPty, writesOneMegabyteInTheBackgroundAndTellsWhenHandedOver) {
    int txEmpty = 0;
    port.attach(set, nullptr, [&] { ++txEmpty; });

    std::vector<uint8_t> data(1 << 20);
    // The pattern i*7 + (i >> 11) changes every 2048 bytes, so a lost or repeated block does not
    // compare equal.
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + (i >> 11));
    std::atomic<bool> writerDone{false};
    std::string got;
    std::thread reader([&] {
        char buf[65536];
        // Reads until everything arrived, or the writer is done and the line stays quiet.
        while (got.size() < data.size()) {
            pollfd p{m.fd, POLLIN, 0};
            if (::poll(&p, 1, 2000) <= 0) {
                if (writerDone) break;
                continue;
            }
            ssize_t n = ::read(m.fd, buf, sizeof buf);
            if (n > 0) got.append(buf, size_t(n));
        }
    });
    ASSERT_TRUE(port.write(data.data(), data.size(), &err)) << err;
    EXPECT_FALSE(port.writeCompleted()) << "a pty takes far less than 1 MB at once";
    EXPECT_GT(port.outputCount(), 0);
    EXPECT_FALSE(port.write(data.data(), 10)) << "a second write waits for the first";
    // Waits at most 20000 × 50 ms for the transmit-empty callback.
    for (int i = 0; i < 20000 && txEmpty == 0; ++i) set.wait(50);
    writerDone = true;
    reader.join();
    EXPECT_EQ(txEmpty, 1);
    EXPECT_TRUE(port.writeCompleted());
    ASSERT_EQ(got.size(), data.size());
    EXPECT_EQ(0, std::memcmp(got.data(), data.data(), data.size()));
    set.wait(0);
    // A further wait does not call it again: it is called once for each write.
    EXPECT_EQ(txEmpty, 1) << "told once per write";
    EXPECT_TRUE(port.drain(1000));
}

TEST_F(ComPortOnPty, smallWriteTellsTransmitEmptyFromThePollSetNotFromWrite) {
    int txEmpty = 0;
    port.attach(set, nullptr, [&] { ++txEmpty; });
    ASSERT_TRUE(port.write(reinterpret_cast<const uint8_t*>("x"), 1));
    // Even a one-byte write does not call the callback from inside write; it is called only from
    // the poll set's wait.
    EXPECT_EQ(txEmpty, 0);
    set.wait(1000);
    EXPECT_EQ(txEmpty, 1);
}

TEST_F(ComPortOnPty, otherEndClosingIsAHangUpSeenByReadAndByThePollSet) {
    int rx = 0;
    int32_t lastRead = 0;
    // The receive callback reads at once, so the hang-up shows as a read result of -1.
    port.attach(set, [&] {
        ++rx;
        uint8_t buf[16];
        lastRead = port.read(buf, sizeof buf);
    }, nullptr);
    EXPECT_EQ(set.wait(0), 0);
    m.closeNow();
    // One event is handled after the master closes.
    EXPECT_EQ(set.wait(1000), 1);
    EXPECT_EQ(rx, 1);
    EXPECT_EQ(lastRead, -1);
    EXPECT_TRUE(port.hungUp());
    EXPECT_EQ(set.size(), 0u) << "a hung-up port leaves the set instead of spinning it";
    EXPECT_FALSE(port.write(reinterpret_cast<const uint8_t*>("x"), 1, &err));
    EXPECT_NE(err.find("hung up"), std::string::npos) << err;

    // Without a poll set the read itself notices.
    PtyMaster m2;
    pl_comPort port2;
    ASSERT_TRUE(port2.open(m2.slave, pl_comSettings{}, err)) << err;
    m2.closeNow();
    uint8_t buf[8];
    // A port with no poll set notices the hang-up on its own read.
    EXPECT_EQ(port2.read(buf, sizeof buf, &err), -1);
    EXPECT_TRUE(port2.hungUp());
}

TEST(ComPort, reopeningRegistersAgainAndClearsTheHangUp) {
    PtyMaster m;
    pl_pollSet set;
    pl_comPort port;
    std::string err;
    int rx = 0;
    port.attach(set, [&] {
        ++rx;
        uint8_t buf[16];
        port.read(buf, sizeof buf);
    }, nullptr);
    // A port that is attached but not open does not register with the set; open registers it,
    // close removes it, and reopening registers it again.
    EXPECT_EQ(set.size(), 0u);
    ASSERT_TRUE(port.open(m.slave, pl_comSettings{}, err)) << err;
    EXPECT_EQ(set.size(), 1u);
    port.close();
    EXPECT_EQ(set.size(), 0u);
    EXPECT_FALSE(port.isOpen());
    ASSERT_TRUE(port.open(m.slave, pl_comSettings{}, err)) << err;
    ASSERT_EQ(::write(m.fd, "R", 1), 1);
    set.wait(1000);
    EXPECT_EQ(rx, 1);
    // detach takes the open port out of the set.
    port.detach();
    EXPECT_EQ(set.size(), 0u);
}
