// siteCtl status, command and traffic on a small data tree with status files, command files
// and daily counters written by the same code the service uses.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "link/block_engine.h"
#include "file_helpers.h"
#include "date_time.h"
#include "siteCtl.h"
#include "site_sandbox.h"
#include "test_clock.h"
#include "data_tree.h"
#include "channel_status.h"

namespace fs = std::filesystem;

namespace {

// Outcome of one in-process `siteCtlMain` call: its return code and everything it wrote to
// standard output and standard error.
struct CtlRun {
    int code;
    std::string out, err;
};

// Counts matches that may overlap, because each search restarts one character after the previous
// hit: "aa" occurs twice in "aaa".
size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Each test gets a fresh sandboxed site and a test clock fixed at 12:00:00 on 13.12.2026, so the
// "link status at" header and the traffic months are predictable.
class SiteCtlStatusTest : public ::testing::Test {
  protected:
    // Runs siteCtl in this process with its streams captured, so exit codes come back as return
    // values rather than process exits.
    CtlRun run(const CtlArgs& args) {
        std::ostringstream out, err;
        int code = siteCtlMain(args, out, err);
        return {code, out.str(), err.str()};
    }
    // A TCP channel 2 connected to "Центр" with a card being sent and a file waiting, and a
    // switched channel 5 that is free.
    void writeChannels() {
        o_chStatSource tcp;
        tcp.deviceName = "TCP-клиент 2";
        tcp.chType = 3;
        tcp.stateSince = encodeDateTime(2026, 12, 13, 11, 58, 0);
        tcp.effMode = 3;
        tcp.mode = 5;
        tcp.statusText = "Обмен с Центр";
        tcp.remoteSiteId = 42;
        tcp.peerName = "Центр";
        tcp.tcpInterval = 5;
        tcp.tcpBlockCount = 4;
        tcp.avgOutRate = 2048;
        tcp.maxFileBlock = 64000;
        // Row 0 is the channel's own line (state and connect time), row 1 is the card being sent
        // (active, number 3) and row 2 is the file waiting to go (waiting, number -4).
        std::vector<o_chStat> rows(3);
        rows[0].key = "TCP-клиент 2";
        rows[0].state = cst_connected;
        rows[0].created = encodeDateTime(2026, 12, 13, 11, 58, 30);
        rows[0].size = 32768;
        rows[1].rowKind = rk_active;
        rows[1].number = 3;
        rows[1].key = "-";
        rows[1].content = 2;
        rows[1].priority = rows[1].initPriority = 104;
        rows[1].size = 120;
        rows[1].created = encodeDateTime(2026, 12, 13, 11, 59, 0);
        rows[2].rowKind = rk_waiting;
        rows[2].number = -4;
        rows[2].key = "4msg#1-1-261213115900-77.msh";
        rows[2].priority = rows[2].initPriority = 154;
        rows[2].size = 300000;
        std::string err;
        // A failed ASSERT here returns only from writeChannels, and the calling test goes on to
        // run siteCtl.
        ASSERT_TRUE(writeStatus(2, buildStatusRecord(tcp), rows, err)) << err;
        o_chStatSource modem;
        modem.deviceName = "COM3";
        modem.chType = 0;
        modem.statusText = "Свободен";
        modem.cts = modem.dsr = true;
        modem.lineSpeed1 = 33600;
        std::vector<o_chStat> summary(1);
        summary[0].key = "COM3";
        summary[0].state = cst_free;
        ASSERT_TRUE(writeStatus(5, buildStatusRecord(modem), summary, err)) << err;
    }
    SiteSandbox sandbox{{.mainLog = ""}};
    // The status header and the traffic code both take "now" from this clock, so traffic tests
    // move it by setting `clock.t`.
    TestClock clock{encodeDateTime(2026, 12, 13, 12, 0, 0)};
};

TEST_F(SiteCtlStatusTest, statusShowsEveryChannelInTheWorkstationsWords) {
    writeChannels();
    CtlRun r = run({"status"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("link status at 13.12.2026 12:00:00"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("channel 2  TCP-канал  TCP-клиент 2"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("channel 5  коммутируемый  COM3"), std::string::npos);
    // Channels are listed in port order, not in the order their files were written.
    EXPECT_LT(r.out.find("channel 2"), r.out.find("channel 5"));
    for (const char* piece :
         {"line          подключен", "line          свободен", "state         Обмен с Центр",
          "since         13.12.2026 11:58:00", "mode          исх.и вход. (set: по расписанию)",
          "peer          Центр (42)", "exchange      out 2.00 kB/s",
          "TCP           interval 5, blocks 4", "connected at  13.12.2026 11:58:30",
          "modem lines   CTS 1  DSR 1", "line speeds   33600 / 0", "визитная карточка",
          "4msg#1-1-261213115900-77.msh", "отправка", "ожидание отправки", "no virtual channels"})
        EXPECT_NE(r.out.find(piece), std::string::npos) << piece << "\n" << r.out;
    // Marks, ids and the priority class of each row.
    EXPECT_NE(r.out.find("  >>   3     отправка"), std::string::npos) << r.out;
    // The waiting row gets a different mark from the active one, and its negative id is printed as
    // it is.
    EXPECT_NE(r.out.find("  .>   -4    ожидание отправки"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("5/5"), std::string::npos);
}

// Naming a port limits the output to that channel. A port with no status file and an argument that
// is not a port number in range are both refused with exit code 1; an unknown option is a usage
// error with code 2.
TEST_F(SiteCtlStatusTest, statusOfOneChannelAndItsRefusals) {
    writeChannels();
    CtlRun r = run({"status", "5"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("channel 5"), std::string::npos);
    EXPECT_EQ(r.out.find("channel 2"), std::string::npos);

    const struct {
        const char* arg;
        const char* error;
    } refused[] = {{"3", "порт не подключен: 3"},
                   {"0", "ошибочный номер порта: 0"},
                   {"257", "ошибочный номер порта: 257"},
                   {"x", "ошибочный номер порта: x"}};
    for (auto& c : refused) {
        r = run({"status", c.arg});
        EXPECT_EQ(r.code, 1) << c.arg;
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    }
    EXPECT_EQ(run({"status", "--bogus"}).code, 2);
}

// Cuts channel 2's file short so that the card row can still be read but the waiting file's row
// cannot. The status command prints what it read plus a read error and exits with 1, and channel 5
// is still shown.
TEST_F(SiteCtlStatusTest, statusOfATornFileShowsWhatWasReadAndTheError) {
    writeChannels();
    std::string whole;
    ASSERT_TRUE(readWholeFile(statFile(2), whole));
    ASSERT_TRUE(writeWholeFile(statFile(2), whole.substr(0, 245 + 151 + 151 + 20)));
    CtlRun r = run({"status"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find("визитная карточка"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("4msg#"), std::string::npos);
    EXPECT_NE(r.out.find("ошибка чтения данных"), std::string::npos);
    EXPECT_NE(r.out.find("channel 5"), std::string::npos);
}

// No channel files are written here, so the data tree has no status files at all.
TEST_F(SiteCtlStatusTest, statusWithoutChannelsSaysSo) {
    CtlRun r = run({"status"});
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out.find("no channel status files"), std::string::npos) << r.out;
}

// Interval 0 redraws with no pause, so three redraws give three headers. A count of 0 and an
// interval that is not a number are both usage errors.
TEST_F(SiteCtlStatusTest, watchRedrawsUntilItsCountIsReached) {
    writeChannels();
    CtlRun r = run({"status", "2", "--watch", "--interval", "0", "--count", "3"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(occurrences(r.out, "link status at"), 3u);
    EXPECT_EQ(occurrences(r.out, "channel 2"), 3u);
    EXPECT_EQ(run({"status", "--watch", "--count", "0"}).code, 2);
    EXPECT_EQ(run({"status", "--watch", "--interval", "soon"}).code, 2);
}

// The command file name is the two-digit port, a dash, the parameter (empty when none is given)
// and then "." followed by the command number, e.g. port 7, command 8, parameter 15 gives
// "07-15.8".
TEST_F(SiteCtlStatusTest, commandWritesTheFileTheServiceTakes) {
    CtlRun r = run({"command", "7", "1"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("\"Входящие и исходящие\""), std::string::npos) << r.out;
    EXPECT_TRUE(fileExists(cmdDir() + "/07-.1"));
    r = run({"command", "7", "8", "15"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("\"Снять с передачи\" (15)"), std::string::npos) << r.out;
    EXPECT_TRUE(fileExists(cmdDir() + "/07-15.8"));

    const struct {
        CtlArgs args;
        const char* error;
    } refused[] = {{{"command", "300", "1"}, "ошибочный номер порта: 300"},
                   {{"command", "x", "1"}, "ошибочный номер порта: x"},
                   {{"command", "7", "12"}, "ошибочная команда: 12"},
                   {{"command", "7", "reset"}, "ошибочная команда: reset"},
                   {{"command", "7", "8", "a/b"}, "ошибочный параметр команды: a/b"}};
    for (auto& c : refused) {
        r = run(c.args);
        EXPECT_EQ(r.code, 1) << c.error;
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    }
    // A missing command number is a usage error with code 2, not a refusal with code 1.
    EXPECT_EQ(run({"command", "7"}).code, 2);
    // Only the two accepted commands may have left files, so none of the refused or malformed runs
    // wrote one.
    int files = 0;
    for (auto& e : fs::directory_iterator(cmdDir())) files += e.is_regular_file();
    EXPECT_EQ(files, 2);
}

// The first run happens before any counter is saved. Counting is then done with the clock on
// 31.12.2025 and then on 02.01.2026, and the clock stays on 2 January so that January is "this
// month" and December is "last month".
TEST_F(SiteCtlStatusTest, trafficShowsThisMonthAndLastMonthByDay) {
    EXPECT_NE(run({"traffic"}).out.find("no daily counters yet"), std::string::npos);
    o_trafficDay service;
    std::string err;
    clock.t = encodeDateTime(2025, 12, 31, 23, 0, 0);
    service.countTraffic(trafficCounter::ownSent);
    service.countTraffic(trafficCounter::ownSent);
    clock.t = encodeDateTime(2026, 1, 2, 9, 0, 0);
    service.countTraffic(trafficCounter::transitPassed);
    service.countTraffic(trafficCounter::received);
    ASSERT_TRUE(service.saveTraffic(err)) << err;

    CtlRun r = run({"traffic"});
    EXPECT_EQ(r.code, 0) << r.err;
    // Each row is searched from its own month's heading, so a day's row is matched under the month
    // it belongs to.
    const size_t dec = r.out.find("12.2025"), jan = r.out.find("01.2026");
    ASSERT_NE(dec, std::string::npos) << r.out;
    ASSERT_NE(jan, std::string::npos) << r.out;
    EXPECT_NE(r.out.find("own sent"), std::string::npos);
    EXPECT_NE(r.out.find("passed on"), std::string::npos);
    //   day      own sent      received  transit sent     passed on
    EXPECT_NE(r.out.find("   31             2             0             0             0", dec),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("    2             0             1             0             1", jan),
              std::string::npos)
        << r.out;
    // This month runs up to today.
    EXPECT_EQ(r.out.find("    3 ", jan), std::string::npos);
    // traffic takes no arguments, and an extra one is a usage error.
    EXPECT_EQ(run({"traffic", "extra"}).code, 2);
}

}  // namespace
