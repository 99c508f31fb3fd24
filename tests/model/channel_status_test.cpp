// Channel status files, command files and the daily counters on a temporary data tree; the
// engine's status rows as a real engine pair produces them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "streams.h"
#include "engine_pair.h"
#include "file_helpers.h"
#include "text.h"
#include "date_time.h"
#include "site_sandbox.h"
#include "test_clock.h"
#include "data_tree.h"
#include "channel_status.h"

namespace fs = std::filesystem;

namespace {

// Builds texts longer than a field. Ж and п are one byte each in cp1251, so the counts below are
// field lengths.
std::string repeated(const std::string& piece, int times) {
    std::string s;
    for (int i = 0; i < times; ++i) s += piece;
    return s;
}

// Reads four bytes at off as a little-endian int, with the byte at off+3 the most significant. So
// F5 00 00 00 gives 245, and four FF bytes give -1 through the signed cast.
int32_t i32At(const std::string& b, size_t off) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[off + i]);
    return static_cast<int32_t>(v);
}
// Works like i32At for eight bytes, then copies the bits unchanged into a double, so the
// comparisons below are exact.
double f64At(const std::string& b, size_t off) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[off + i]);
    double d;
    std::memcpy(&d, &v, 8);
    return d;
}
// The length byte and the cp1251 characters of a string field.
std::string strAt(const std::string& b, size_t off) {
    // The first byte is the length and the characters follow it. fromCp1251 converts them for
    // comparison with the literal texts.
    return fromCp1251(b.substr(off + 1, static_cast<uint8_t>(b[off])));
}

class StatFiles : public ::testing::Test {
  protected:
    // Whole file content, for byte-for-byte comparisons.
    static std::string bytes(const std::string& path) {
        std::string data;
        readWholeFile(path, data);
        return data;
    }
    // Sets the modification time, so "oldest first" does not depend on the file system's
    // time resolution.
    static void setAge(const std::string& path, int seconds) {
        fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(seconds));
    }
    // The log is left alone: a written log file would count among the tree's files.
    SiteSandbox sandbox{{.programDir = "Soft/Bin", .mainLog = ""}};
};

// Every field gets a distinct value where it can, so an offset check matches only its own field.
// Times are day numbers with fractions.
o_chStatRec sampleRecord() {
    o_chStatRec r;
    r.deviceName = "Модем COM3";
    r.written = 46000.25;
    r.stateSince = 45999.5;
    r.chType = 0;
    r.cts = 1;
    r.dsr = 1;
    r.dcd = 0;
    r.ring = 1;
    r.lineSpeed1 = 33600;
    r.lineSpeed2 = 28800;
    r.outRate = 1200;
    r.inRate = 300;
    r.effMode = 3;
    r.mode = 5;
    r.statusText = "подключен";
    r.hold = 1;
    r.holdByRemote = 0;
    r.peerNo = 42;
    r.peerName = "Центр";
    r.maxBlock = 4096;
    r.tcpInterval = 7;
    r.tcpBlockCount = 3;
    return r;
}

// position 8192 lies above startPos 4096. The cut test lowers it to see the row raise it again.
o_chStat sampleRow(int32_t number, const std::string& key, uint8_t kind) {
    o_chStat r;
    r.number = number;
    r.key = key;
    r.created = 46000.125;
    r.rowKind = kind;
    r.content = 1;
    r.initPriority = 154;
    r.priority = 144;
    r.size = 300000;
    r.position = 8192;
    r.state = 5;
    r.stateTime = 46000.2;
    r.speed = 1.5;
    r.stateReason = "завершен";
    r.startPos = 4096;
    return r;
}

TEST(StatLayout, statusRecordFieldsLieAtTheirOffsets) {
    o_memStream m;
    ASSERT_TRUE(writeStatRecord(m, sampleRecord()));
    const std::string b(m.view());
    // The record is 245 bytes, and its first int is that size. Each string is a length byte plus
    // fixed room. deviceName at 4..67 and statusText at 115..178 hold 63 characters, and peerName
    // at 185..216 holds 31, since the next field starts right after each.
    ASSERT_EQ(b.size(), 245u);
    const struct {
        size_t off;
        int32_t value;
    } ints[] = {{0, 245},  {89, 33600}, {93, 28800}, {97, 1200},  {101, 300},
                {105, -1}, {109, -1},   {181, 42},   {217, 4096}, {221, -1},
                {225, -1}, {229, -1},   {233, -1},   {237, 7},    {241, 3}};
    // Fields sampleRecord leaves unset come out as -1, at 105, 109 and 221 to 233.
    for (auto& c : ints) EXPECT_EQ(i32At(b, c.off), c.value) << "offset " << c.off;
    const struct {
        size_t off;
        uint8_t value;
    } u8s[] = {{84, 0}, {85, 1}, {86, 1}, {87, 0}, {88, 1}, {113, 3}, {114, 5}, {179, 1}, {180, 0}};
    // Bytes 84..88 hold chType and the four line signals as single bytes. 113 and 114 hold effMode
    // 3 and mode 5, and 179 and 180 hold hold and holdByRemote.
    for (auto& c : u8s) EXPECT_EQ(static_cast<uint8_t>(b[c.off]), c.value) << "offset " << c.off;
    EXPECT_EQ(f64At(b, 68), 46000.25);
    EXPECT_EQ(f64At(b, 76), 45999.5);
    EXPECT_EQ(strAt(b, 4), "Модем COM3");
    EXPECT_EQ(static_cast<uint8_t>(b[4]), 10);  // cp1251: one byte a letter
    EXPECT_EQ(strAt(b, 115), "подключен");
    EXPECT_EQ(strAt(b, 185), "Центр");
    // Unused string bytes are zero.
    EXPECT_EQ(b.substr(185 + 1 + 5, 26), std::string(26, '\0'));

    // Reading the same bytes back restores strings and numbers, so write and read agree on the
    // layout.
    o_memStream in(b.data(), b.size());
    o_chStatRec back;
    ASSERT_TRUE(readStatRecord(in, back));
    EXPECT_EQ(back.deviceName, "Модем COM3");
    EXPECT_EQ(back.peerName, "Центр");
    EXPECT_EQ(back.mode, 5);
    EXPECT_EQ(back.tcpBlockCount, 3);
}

TEST(StatLayout, channelRowFieldsLieAtTheirOffsets) {
    o_memStream m;
    ASSERT_TRUE(writeChStat(m, sampleRow(-7, "1msg#5-1-260101120000-9.msh", rk_waiting)));
    const std::string b(m.view());
    // A row is 151 bytes. It holds its size at 0, number at 4, and key at 8 with room for 31
    // characters up to 39. Then come created at 40, kind and content bytes at 48 and 49,
    // priorities, size and position from 50, the state byte at 66, doubles at 67 and 75, the
    // reason string at 83..146, and startPos at 147.
    ASSERT_EQ(b.size(), 151u);
    const struct {
        size_t off;
        int32_t value;
    } ints[] = {{0, 151}, {4, -7}, {50, 154}, {54, 144}, {58, 300000}, {62, 8192}, {147, 4096}};
    for (auto& c : ints) EXPECT_EQ(i32At(b, c.off), c.value) << "offset " << c.off;
    EXPECT_EQ(strAt(b, 8), "1msg#5-1-260101120000-9.msh");
    EXPECT_EQ(f64At(b, 40), 46000.125);
    EXPECT_EQ(b[48], rk_waiting);
    EXPECT_EQ(b[49], 1);
    EXPECT_EQ(b[66], 5);
    EXPECT_EQ(f64At(b, 67), 46000.2);
    EXPECT_EQ(f64At(b, 75), 1.5);
    EXPECT_EQ(strAt(b, 83), "завершен");
}

TEST(StatLayout, textsAreCutToTheirFieldsAndLengthBytesAreBoundedOnRead) {
    o_chStat row = sampleRow(1, repeated("Ж", 40), rk_active);
    row.position = 100;  // below the resume point: shown at the resume point
    o_memStream m;
    ASSERT_TRUE(writeChStat(m, row));
    std::string b(m.view());
    // A 40-character key keeps its first 31, the room of the field. The written position is raised
    // to startPos 4096.
    EXPECT_EQ(static_cast<uint8_t>(b[8]), 31);
    EXPECT_EQ(strAt(b, 8), repeated("Ж", 31));
    EXPECT_EQ(i32At(b, 62), 4096);
    // A length byte beyond the field's capacity reads as the whole field, nothing more.
    b[8] = static_cast<char>(200);
    o_memStream in(b.data(), b.size());
    o_chStat back;
    ASSERT_TRUE(readChStat(in, back));
    EXPECT_EQ(cp1251Length(back.key), 31u);
    EXPECT_EQ(back.startPos, 4096);
    // A row whose size field is not 151 is not a row.
    b[0] = 100;
    o_memStream bad(b.data(), b.size());
    EXPECT_FALSE(readChStat(bad, back));
}

TEST(StatLayout, theRecordShowsLineFieldsOnlyWhereTheLineHasThem) {
    TestClock clock(46000.5);
    // Type 0 shows all four signals and both speeds, type 2 the signals and the first speed, and
    // types 1 and 3 none. Every other field is handled the same for each type.
    const struct {
        uint8_t type;
        bool lines, secondSpeed;
    } cases[] = {{0, true, true}, {1, false, false}, {2, true, false}, {3, false, false}};
    for (auto& c : cases) {
        o_chStatSource s;
        s.deviceName = std::string(70, 'x');
        s.chType = c.type;
        s.cts = s.dsr = s.dcd = s.ring = true;
        s.lineSpeed1 = 9600;
        s.lineSpeed2 = 4800;
        s.remoteSiteId = 17;
        s.peerName = repeated("п", 40);
        s.avgOutRate = 1023.6;
        s.maxFileBlock = 2048;
        // The record's written time is the clock's. 70 device characters are cut to 63 and 40 peer
        // characters to 31. remoteSiteId becomes peerNo, and the average rate 1023.6 rounds to
        // 1024.
        const o_chStatRec r = buildStatusRecord(s);
        EXPECT_EQ(r.cts + r.dsr + r.dcd + r.ring, c.lines ? 4 : 0) << int(c.type);
        EXPECT_EQ(r.lineSpeed1, c.lines ? 9600 : 0) << int(c.type);
        EXPECT_EQ(r.lineSpeed2, c.secondSpeed ? 4800 : 0) << int(c.type);
        EXPECT_EQ(r.written, 46000.5);
        EXPECT_EQ(r.deviceName.size(), 63u);
        EXPECT_EQ(cp1251Length(r.peerName), 31u);
        EXPECT_EQ(r.peerNo, 17);
        EXPECT_EQ(r.outRate, 1024);
        EXPECT_EQ(r.maxBlock, 2048);
    }
}

TEST_F(StatFiles, aStatusFileReadsBackWithItsRowsAndNoTemporaryIsLeft) {
    std::vector<o_chStat> rows = {sampleRow(0, "A", rk_summary), sampleRow(3, "-", rk_active),
                                  sampleRow(0, "-hold", rk_pending)};
    std::string err;
    ASSERT_TRUE(writeStatus(4, sampleRecord(), rows, err)) << err;
    // The file is the 245-byte record followed by 151 bytes for each row, here 245 + 453 = 698.
    EXPECT_EQ(fileSize(statFile(4)), 245 + 3 * 151);
    EXPECT_FALSE(fileExists(statFile(4) + ".tmp"));
    // Written again with fewer rows: the file is replaced, not overwritten in place.
    rows.pop_back();
    ASSERT_TRUE(writeStatus(4, sampleRecord(), rows, err)) << err;
    EXPECT_EQ(fileSize(statFile(4)), 245 + 2 * 151);

    o_chStatRec rec;
    std::vector<o_chStat> back;
    // The second argument says whether rows are read: true gives the two rows, and false below
    // leaves the list empty.
    ASSERT_TRUE(readStatus(4, true, rec, back, err)) << err;
    EXPECT_EQ(rec.deviceName, "Модем COM3");
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[1].key, "-");
    // statKeyText names the special keys and passes an ordinary file name through.
    EXPECT_EQ(statKeyText(back[1].key), "визитная карточка");
    EXPECT_EQ(statKeyText("-!"), "подтверждение визитной карточки");
    EXPECT_EQ(statKeyText("-hold"), "запрос удержания линии");
    EXPECT_EQ(statKeyText("file.msh"), "file.msh");
    ASSERT_TRUE(readStatus(4, false, rec, back, err)) << err;
    EXPECT_TRUE(back.empty());
}

TEST_F(StatFiles, theLinkProtectionFileLiesBesideTheStatusFileAndLeavesItAndItsReadersAlone) {
    std::string err;
    ASSERT_TRUE(writeStatus(5, sampleRecord(), {sampleRow(0, "A", rk_summary)}, err)) << err;
    const std::string before = bytes(statFile(5));
    EXPECT_EQ(readLinkSecurity(5), "") << "no file: in clear";
    const std::string fp = "0011:2233:4455:6677:8899:AABB:CCDD:EEFF:0011:2233:4455:6677:8899:AABB:CCDD:EEFF";
    ASSERT_TRUE(writeLinkSecurity(5, fp, err)) << err;
    EXPECT_EQ(readLinkSecurity(5), fp);
    EXPECT_EQ(readLinkSecurity(6), "");
    // Writing the fingerprint leaves the status file's bytes unchanged. statusChannels still lists
    // channel 5 once, and readStatus still reads it.
    EXPECT_EQ(bytes(statFile(5)), before);
    EXPECT_EQ(statusChannels(), std::vector<int>{5});
    o_chStatRec rec;
    std::vector<o_chStat> rows;
    EXPECT_TRUE(readStatus(5, true, rec, rows, err)) << err;
    // An empty fingerprint removes the file, and removing it again still succeeds.
    ASSERT_TRUE(writeLinkSecurity(5, "", err)) << err;
    EXPECT_FALSE(fileExists(linkSecurityFile(5)));
    EXPECT_TRUE(writeLinkSecurity(5, "", err)) << "already gone is no error";
}

// A channel publishes its state on every full step; the file is rewritten only when what it
// shows changed, at most every quarter of a second, and at least every 30 s so that the
// workstation never takes a live channel for stale. A change held back by the quarter second is
// written by the first publication after it: the last state is never lost.
TEST_F(StatFiles, aPublisherRewritesTheFileOnChangesAtMostFourTimesASecondAndKeepsItFresh) {
    TestClock clock;
    struct Step {
        uint32_t afterMs;     // since the previous step
        const char* text;     // the state published
        const char* inFile;   // the state the file shows afterwards
        bool rewritten;       // the moment of writing moved
    };
    const Step steps[] = {
        {0, "Свободен", "Свободен", true},          // the first publication writes
        {300, "Свободен", "Свободен", false},       // nothing changed
        {300, "Подключение...", "Подключение...", true},
        {20, "подключен", "Подключение...", false},  // too soon after the last write
        {20, "подключен", "Подключение...", false},
        {300, "подключен", "подключен", true},      // the held change, at the next chance
        {29000, "подключен", "подключен", false},
        {1000, "подключен", "подключен", true},     // 30 s without a write: refreshed
    };
    o_statusPublisher publisher;
    std::vector<o_chStat> rows(1);
    // Starts at 0, so the first publication's write counts as a rewrite.
    TDateTime lastWritten = 0;
    int n = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(++n);
        clock.advanceMs(s.afterMs);
        o_chStatRec rec = sampleRecord();
        // Each step stamps the record with the clock. A rewrite therefore moves the written time,
        // and a skipped write leaves the old one in the file.
        rec.written = clock.t;
        rec.statusText = s.text;
        rows[0].key = s.text;
        std::string err;
        ASSERT_TRUE(publisher.publish(5, rec, rows, err)) << err;
        o_chStatRec got;
        std::vector<o_chStat> gotRows;
        ASSERT_TRUE(readStatus(5, true, got, gotRows, err)) << err;
        EXPECT_EQ(got.statusText, s.inFile);
        ASSERT_EQ(gotRows.size(), 1u);
        EXPECT_EQ(gotRows[0].key, s.inFile);
        EXPECT_EQ(got.written != lastWritten, s.rewritten);
        lastWritten = got.written;
    }
    // A file the publisher removed is written again by the next publication, however soon.
    std::string err;
    ASSERT_TRUE(publisher.remove(5, err)) << err;
    EXPECT_FALSE(fileExists(statFile(5)));
    clock.advanceMs(10);
    o_chStatRec rec = sampleRecord();
    rec.statusText = "подключен";
    // Only 10 ms passed since the last publication, less than the quarter second, yet the removed
    // file is written again.
    ASSERT_TRUE(publisher.publish(5, rec, rows, err)) << err;
    EXPECT_TRUE(fileExists(statFile(5)));
}

TEST_F(StatFiles, aTornStatusFileKeepsTheWholeRowsReadSoFar) {
    std::string err;
    std::vector<o_chStat> rows = {sampleRow(0, "A", rk_summary), sampleRow(3, "f1", rk_active),
                                  sampleRow(-4, "f2", rk_waiting)};
    ASSERT_TRUE(writeStatus(2, sampleRecord(), rows, err)) << err;
    const std::string whole = bytes(statFile(2));
    o_chStatRec rec;
    std::vector<o_chStat> back;

    // The file is cut 70 bytes into the third row. The record and the two whole rows are kept,
    // while the load reports the read error.
    writeWholeFile(statFile(2), whole.substr(0, 245 + 151 + 151 + 70));
    EXPECT_FALSE(readStatus(2, true, rec, back, err));
    EXPECT_EQ(err, "ошибка чтения данных");
    EXPECT_EQ(rec.peerName, "Центр");
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[1].key, "f1");

    // The file is cut at 200, inside the 245-byte record. The record comes back cleared, with
    // recSize 0 and no peer name, and there are no rows.
    writeWholeFile(statFile(2), whole.substr(0, 200));
    EXPECT_FALSE(readStatus(2, true, rec, back, err));
    EXPECT_EQ(err, "ошибка чтения данных");
    EXPECT_EQ(rec.recSize, 0);
    EXPECT_TRUE(rec.peerName.empty());
    EXPECT_TRUE(back.empty());
}

TEST_F(StatFiles, statusOperationsRefuseBadChannelsAndMissingFiles) {
    std::string err;
    o_chStatRec rec;
    std::vector<o_chStat> rows;
    // Channels outside the range are refused with the number in the message, as with 257 and -1.
    // Channel 0 can be written but not read, and a channel without a file reads as not connected.
    EXPECT_FALSE(writeStatus(257, rec, rows, err));
    EXPECT_EQ(err, "ошибочный номер порта: 257");
    EXPECT_FALSE(writeStatus(-1, rec, rows, err));
    EXPECT_EQ(err, "ошибочный номер порта: -1");
    EXPECT_TRUE(writeStatus(0, rec, rows, err)) << err;  // 0 may be written, never read
    EXPECT_FALSE(readStatus(0, true, rec, rows, err));
    EXPECT_EQ(err, "ошибочный номер порта: 0");
    EXPECT_FALSE(readStatus(5, true, rec, rows, err));
    EXPECT_EQ(err, "порт не подключен: 5");
    EXPECT_TRUE(deleteStatus(5, err)) << err;  // missing is fine
}

TEST_F(StatFiles, listingAndClearingTheStatusFolderHandleTemporaries) {
    std::string err;
    // Channels 12, 3 and 0 get status files, and channel 7 only a temporary. The listing gives 3
    // and 12 in ascending order: channel 0 and the temporary are left out, and the odd name adds
    // no entry.
    for (int n : {12, 3, 0}) ASSERT_TRUE(writeStatus(n, o_chStatRec{}, {}, err)) << err;
    writeWholeFile(statFile(7) + ".tmp", "half");
    writeWholeFile(statDir() + "/03.st", "odd name");
    EXPECT_EQ(statusChannels(), (std::vector<int>{3, 12}));
    ASSERT_TRUE(deleteStatus(12, err)) << err;
    EXPECT_EQ(statusChannels(), (std::vector<int>{3}));
    // clearStatus removes every file, temporaries included, and leaves the folder empty.
    ASSERT_TRUE(clearStatus(err)) << err;
    EXPECT_TRUE(fs::is_empty(statDir()));
}

TEST_F(StatFiles, commandFilesAreNamedByChannelParameterAndCode) {
    // A name is the channel in at least two digits, a dash, the parameter, a dot and the code.
    // Channel 7, code 8, parameter 12 gives 07-12.8, and 123 keeps its three digits.
    EXPECT_EQ(commandFileName(7, 1, ""), "07-.1");
    EXPECT_EQ(commandFileName(7, 8, "12"), "07-12.8");
    EXPECT_EQ(commandFileName(123, 0, ""), "123-.0");
    std::string err;
    ASSERT_TRUE(writeCommand(7, 1, "", err)) << err;
    const std::string path = cmdDir() + "/07-.1";
    // The file holds a single byte, the code.
    EXPECT_EQ(bytes(path), std::string(1, '\x01'));
    EXPECT_EQ(fileNameOf(path).size(), 5u);

    const struct {
        int channel, code;
        const char* parameter;
        const char* error;
    } refused[] = {
        {257, 1, "", "ошибочный номер порта: 257"},
        {-3, 1, "", "ошибочный номер порта: -3"},
        {7, 12, "", "ошибочная команда: 12"},
        {7, -1, "", "ошибочная команда: -1"},
        {7, 8, "../../x", "ошибочный параметр команды: ../../x"},
        {7, 8, "a\nb", "ошибочный параметр команды: a\nb"},
    };
    for (auto& c : refused) {
        EXPECT_FALSE(writeCommand(c.channel, c.code, c.parameter, err));
        EXPECT_EQ(err, c.error);
    }
    // Channels 257 and -3, codes 12 and -1, and parameters with a path or a line break are all
    // refused. None of them leaves a file, so 07-.1 is the only one in the sandbox.
    int files = 0;
    for (auto& e : fs::recursive_directory_iterator(sandbox.path())) files += e.is_regular_file();
    EXPECT_EQ(files, 1);
}

TEST_F(StatFiles, takingCommandsGivesOnePerCallOldestFirstAndDeletesTheFile) {
    std::string err, parameter;
    int code = -1;
    // With no command file the take fails but sets no error, which tells an empty folder apart
    // from a failure.
    EXPECT_FALSE(takeCommand(7, code, parameter, err));
    EXPECT_TRUE(err.empty());

    ASSERT_TRUE(writeCommand(7, 8, "15", err)) << err;
    ASSERT_TRUE(writeCommand(7, 4, "", err)) << err;
    // 07-.4 is made the older one although it was written second, so it is taken first. Each take
    // deletes its file.
    setAge(cmdDir() + "/07-15.8", 5);
    setAge(cmdDir() + "/07-.4", 10);
    ASSERT_TRUE(takeCommand(7, code, parameter, err)) << err;
    EXPECT_EQ(code, 4);
    EXPECT_EQ(parameter, "");
    ASSERT_TRUE(takeCommand(7, code, parameter, err)) << err;
    EXPECT_EQ(code, 8);
    EXPECT_EQ(parameter, "15");
    EXPECT_FALSE(takeCommand(7, code, parameter, err));

    // An extension that is not a number: taken, deleted, and invalid.
    writeWholeFile(cmdDir() + "/07-x.abc", "\x05");
    ASSERT_TRUE(takeCommand(7, code, parameter, err)) << err;
    EXPECT_EQ(code, chCmd::invalid);
    EXPECT_EQ(parameter, "x");
    EXPECT_FALSE(fileExists(cmdDir() + "/07-x.abc"));

    // Channel 10 leaves channel 100's commands alone; channel 0's are taken but not valid.
    ASSERT_TRUE(writeCommand(100, 2, "", err)) << err;
    EXPECT_FALSE(takeCommand(10, code, parameter, err));
    ASSERT_TRUE(takeCommand(100, code, parameter, err));
    EXPECT_EQ(code, 2);
    ASSERT_TRUE(writeCommand(0, 1, "", err)) << err;
    EXPECT_FALSE(takeCommand(0, code, parameter, err));
    EXPECT_TRUE(fs::is_empty(cmdDir()));

    // A folder that has not changed for a while is not listed on every step; a command given
    // afterwards is still found at once, also beside another channel's.
    ASSERT_TRUE(writeCommand(9, 1, "", err)) << err;
    // Backdating the folder makes it look unchanged for a minute. The two takes that find nothing
    // must not hide the command written next.
    setAge(cmdDir(), 60);
    EXPECT_FALSE(takeCommand(7, code, parameter, err));
    EXPECT_FALSE(takeCommand(7, code, parameter, err));
    ASSERT_TRUE(writeCommand(7, 3, "", err)) << err;
    ASSERT_TRUE(takeCommand(7, code, parameter, err)) << err;
    EXPECT_EQ(code, 3);
    ASSERT_TRUE(takeCommand(9, code, parameter, err)) << err;
    EXPECT_EQ(code, 1);
}

TEST_F(StatFiles, aTemporaryCommandFileIsNeverTaken) {
    forceDirs(cmdDir());
    writeWholeFile(cmdDir() + "/~07-.1", "\x01");
    std::string err, parameter;
    int code = -1;
    EXPECT_FALSE(takeCommand(7, code, parameter, err));
    EXPECT_TRUE(fileExists(cmdDir() + "/~07-.1"));
}

TEST(StatWords, commandRowKindTypeAndModeWords) {
    EXPECT_EQ(commandWord(0), "Сброс");
    EXPECT_EQ(commandWord(9), "Ответ модема");
    EXPECT_EQ(commandWord(10), "Команда с кодом 10");
    const struct {
        int kind;
        const char *word, *mark;
    } kinds[] = {{0, "", ""},
                 {1, "отправка", ">>"},
                 {2, "инициализация отправки", "||>"},
                 {3, "ожидание отправки", ".>"},
                 {4, "прием", "<<"},
                 {5, "прием завершен", "<."},
                 {9, "? состояние с кодом 9", "?"}};
    for (auto& k : kinds) {
        EXPECT_EQ(rowKindWord(k.kind), k.word);
        EXPECT_EQ(rowKindMark(k.kind), k.mark);
    }
    EXPECT_EQ(chTypeText(3), "TCP-канал");
    EXPECT_EQ(chTypeText(7), "?канал типа 7");
    EXPECT_EQ(chModeText(3), "исх.и вход.");
    EXPECT_EQ(chModeText(5), "?режим с кодом 5");
    EXPECT_EQ(priorityShown(154), 5);
    EXPECT_EQ(priorityShown(99), 0);
    EXPECT_EQ(priorityShown(14), 0);
}

// ---------------------------------------------------------------- daily counters

class TrafficTest : public StatFiles {
  protected:
    // Sets the clock to noon of the given day, counts the counter that many times, and saves. The
    // file holds the count after each call.
    void countOn(int year, int month, int day, int counter, int times = 1) {
        clock.t = encodeDateTime(year, month, day, 12);
        for (int i = 0; i < times; ++i) service.countTraffic(counter);
        std::string err;
        ASSERT_TRUE(service.saveTraffic(err)) << err;
    }
    TestClock clock;
    o_trafficDay service;
};

TEST_F(TrafficTest, theFileHoldsTwoYearBlocksWithTheYearIn30February) {
    // transitSent is counter 2, as count(2026, 3, 5, 2) below shows.
    countOn(2026, 3, 5, trafficCounter::transitSent, 3);
    const std::string b = bytes(trafficFile());
    // The file is two blocks of 11904 bytes, the current year first. 11904 = 12 × 31 × 32, one
    // 32-byte day of eight four-byte counters for each month and day number. Counter k of day d of
    // month m lies at ((m−1)·31 + d−1)·32 + 4k, so 5 March, counter 2 gives 66·32 + 8 = 2120.
    ASSERT_EQ(b.size(), 2u * 11904);
    // The year sits in the slot of 30 February, (1·31 + 29)·32 = 1920, a day no date uses. The
    // second block holds year 0 because no earlier year was counted.
    EXPECT_EQ(i32At(b, 1920), 2026);
    EXPECT_EQ(i32At(b, ((2 * 31) + 4) * 32 + 2 * 4), 3);
    EXPECT_EQ(i32At(b, 11904 + 1920), 0);
    EXPECT_EQ(service.count(2026, 3, 5, 2), 3);
    // Indices outside 0..7 are ignored.
    service.countTraffic(8);
    service.countTraffic(-1);
    EXPECT_FALSE(service.pending());
    EXPECT_EQ(bytes(trafficFile()), b);
}

TEST_F(TrafficTest, countsAreKeptInMemoryUntilSavedAndASaveWithoutNewsWritesNothing) {
    countOn(2026, 4, 1, trafficCounter::received);
    const std::string written = bytes(trafficFile());
    struct stat before {};
    ASSERT_EQ(::stat(trafficFile().c_str(), &before), 0);
    // Counting changes memory only: the file keeps its inode and its bytes until saveTraffic.
    for (int i = 0; i < 100; ++i) service.countTraffic(trafficCounter::received);
    EXPECT_TRUE(service.pending());
    EXPECT_EQ(service.count(2026, 4, 1, trafficCounter::received), 101);
    struct stat now {};
    ASSERT_EQ(::stat(trafficFile().c_str(), &now), 0);
    EXPECT_EQ(now.st_ino, before.st_ino) << "the file was replaced for a count";
    EXPECT_EQ(bytes(trafficFile()), written);

    std::string err;
    ASSERT_TRUE(service.saveTraffic(err)) << err;
    EXPECT_FALSE(service.pending());
    // A second instance that loads the file sees all 101 counts.
    o_trafficDay desk;
    ASSERT_TRUE(desk.loadTraffic(err)) << err;
    EXPECT_EQ(desk.count(2026, 4, 1, trafficCounter::received), 101);
    ASSERT_EQ(::stat(trafficFile().c_str(), &before), 0);
    ASSERT_TRUE(service.saveTraffic(err)) << err;
    ASSERT_EQ(::stat(trafficFile().c_str(), &now), 0);
    EXPECT_EQ(now.st_ino, before.st_ino) << "a save with nothing new replaced the file";
}

TEST_F(TrafficTest, theYearChangeMovesClearsOrStartsTheBlocks) {
    // The first year ever: nothing to move.
    countOn(2025, 12, 31, trafficCounter::ownSent, 2);
    EXPECT_EQ(service.year(), 2025);
    // The next year: last year's block becomes the previous one.
    countOn(2026, 1, 1, trafficCounter::received);
    EXPECT_EQ(service.year(), 2026);
    // value takes the block first, 0 for the current year and 1 for the previous one. count takes
    // a date and finds 2025 in the previous block.
    EXPECT_EQ(service.value(1, 12, 31, 0), 2);
    EXPECT_EQ(service.value(0, 12, 31, 0), 0);
    EXPECT_EQ(service.value(0, 1, 1, 1), 1);
    EXPECT_EQ(service.count(2025, 12, 31, 0), 2);
    const std::string b = bytes(trafficFile());
    EXPECT_EQ(i32At(b, 11904 + 1920), 2025);
    // 31 December of the previous year, counter 0, lies at 11904 + (11·31 + 30)·32 = 11904 +
    // 11872.
    EXPECT_EQ(i32At(b, 11904 + (11 * 31 + 30) * 32), 2);
    // A gap of more than one year clears both.
    countOn(2028, 6, 1, trafficCounter::transitPassed);
    EXPECT_EQ(service.year(), 2028);
    EXPECT_EQ(service.value(1, 12, 31, 0), 0);
    EXPECT_EQ(service.value(0, 1, 1, 1), 0);
    EXPECT_EQ(service.value(0, 6, 1, 3), 1);
    // A clock set back clears both as well.
    countOn(2027, 6, 1, trafficCounter::transitPassed);
    EXPECT_EQ(service.year(), 2027);
    EXPECT_EQ(service.value(0, 6, 1, 3), 1);
    EXPECT_EQ(service.value(1, 6, 1, 3), 0);
}

// loadTraffic picks up the file again after it changed, giving 4 and then 5.
TEST_F(TrafficTest, aReaderLoadsTheCountersWhenTheFileChanged) {
    countOn(2026, 2, 10, trafficCounter::ownSent, 4);
    o_trafficDay desk;
    std::string err;
    ASSERT_TRUE(desk.loadTraffic(err)) << err;
    EXPECT_EQ(desk.count(2026, 2, 10, 0), 4);
    countOn(2026, 2, 10, trafficCounter::ownSent);
    ASSERT_TRUE(desk.loadTraffic(err)) << err;
    EXPECT_EQ(desk.count(2026, 2, 10, 0), 5);

    // The service starts with cleared counters and takes up the file's.
    o_trafficDay restarted;
    // A cleared instance that loads the file goes on from 5, so counting once more gives 6.
    restarted.clear();
    ASSERT_TRUE(restarted.loadTraffic(err)) << err;
    clock.t = encodeDateTime(2026, 2, 10, 13);
    restarted.countTraffic(0);
    EXPECT_EQ(restarted.count(2026, 2, 10, 0), 6);
    ASSERT_TRUE(restarted.saveTraffic(err)) << err;

    // A short file is read as far as it goes and reported.
    writeWholeFile(trafficFile(), bytes(trafficFile()).substr(0, 11904 + 10));
    EXPECT_FALSE(desk.loadTraffic(err));
    EXPECT_EQ(err, "ошибка чтения данных");
    EXPECT_EQ(desk.count(2026, 2, 10, 0), 6);
}

// ---------------------------------------------------------------- engine rows

int rowsOf(const o_engineStatus& s, uint8_t kind) {
    int n = 0;
    for (auto& r : s.rows) n += r.rowKind == kind;
    return n;
}

// True when the summary row comes first and nowhere else, and the kinds never decrease after it.
bool kindsInOrder(const o_engineStatus& s) {
    if (s.rows.empty() || s.rows[0].rowKind != rk_summary) return false;
    for (size_t i = 1; i < s.rows.size(); ++i)
        if (s.rows[i].rowKind < s.rows[i - 1].rowKind || s.rows[i].rowKind == rk_summary)
            return false;
    return true;
}

TEST(EngineStatusRows, anEngineSendingFilesDeliversItsRowsInTheStatusFileOrder) {
    EnginePair p(4096);
    BackToBackLine line;
    p.connect(line.a(), line.b());
    const std::string big = makeDataFile(p.root() + "/out", "big.bin", 400000, 1);
    const std::string w1 = makeDataFile(p.root() + "/out", "w1.bin", 5000, 2);
    const std::string w2 = makeDataFile(p.root() + "/out", "w2.bin", 5000, 3);
    std::string err;
    ASSERT_TRUE(p.a().sendStream("big", "", nullptr, err, big, 3)) << err;
    // big must be active before w1 and w2 are added, so those two show as waiting while it runs.
    ASSERT_TRUE(p.runUntil([&] { return rowsOf(p.a().statusSnapshot(), rk_active) == 1; }));
    ASSERT_TRUE(p.a().sendStream("w1", "", nullptr, err, w1, 5)) << err;
    ASSERT_TRUE(p.a().sendStream("w2", "", nullptr, err, w2, 5)) << err;

    o_engineStatus a = p.a().statusSnapshot();
    EXPECT_TRUE(kindsInOrder(a));
    EXPECT_EQ(a.rows[0].key, "A");
    // The summary row's key names the side, A here. Its size is the engine's largest block, and
    // its state is the connection state.
    EXPECT_EQ(a.rows[0].size, p.a().maxBlockSize(true));
    EXPECT_EQ(a.rows[0].state, cst_connected);
    ASSERT_EQ(rowsOf(a, rk_waiting), 2);
    // Waiting rows carry negative numbers and pending rows 0. The active file big carries a
    // positive number, its full size and content 0.
    for (auto& r : a.rows) {
        if (r.rowKind == rk_waiting) {
            EXPECT_LT(r.number, 0) << r.key;
        }
        if (r.rowKind == rk_pending) {
            EXPECT_EQ(r.number, 0) << r.key;
        }
        if (r.rowKind == rk_active && r.key == "big") {
            EXPECT_GT(r.number, 0);
            EXPECT_EQ(r.size, 400000);
            EXPECT_EQ(r.content, 0);
        }
    }
    // The receiver shows the file in its incoming table while it arrives ...
    ASSERT_TRUE(p.runUntil([&] { return rowsOf(p.b().statusSnapshot(), rk_incoming) >= 1; }));
    o_engineStatus b = p.b().statusSnapshot();
    EXPECT_TRUE(kindsInOrder(b));
    EXPECT_EQ(b.rows[0].key, "B");
    // ... and among the received files once complete, until taken.
    ASSERT_TRUE(p.runUntil([&] { return p.b().doneRecv.size() == 3; }));
    b = p.b().statusSnapshot();
    EXPECT_EQ(rowsOf(b, rk_received), 3);
    EXPECT_TRUE(kindsInOrder(b));

    // The rows go through the status file unchanged (within the field capacities).
    std::string keyOf;
    // Keys of the received rows in order, to compare after the round trip through the file.
    for (auto& r : b.rows)
        if (r.rowKind == rk_received) keyOf += r.key + ",";
    o_chStatRec rec;
    std::vector<o_chStat> back;
    {
        // A separate sandbox for this block, so the status file does not lie in the engines' tree.
        SiteSandbox tree{{.programDir = "Soft/Bin", .mainLog = ""}};
        o_chStatSource src;
        src.deviceName = "B";
        src.maxFileBlock = b.maxFileBlock;
        ASSERT_TRUE(writeStatus(1, buildStatusRecord(src), b.rows, err)) << err;
        ASSERT_TRUE(readStatus(1, true, rec, back, err)) << err;
    }
    ASSERT_EQ(back.size(), b.rows.size());
    std::string backKeys;
    for (auto& r : back)
        if (r.rowKind == rk_received) backKeys += r.key + ",";
    EXPECT_EQ(backKeys, keyOf);
    // maxBlock comes from maxFileBlock through buildStatusRecord.
    EXPECT_EQ(rec.maxBlock, b.maxFileBlock);
}

}  // namespace
