// File channels on their own: ordering of received data, resumption records, repeat check,
// unique and safe names, and how an outgoing channel takes receipts.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "common/file_helpers.h"
#include "engine_pair.h"
#include "link/file_channel.h"

namespace fs = std::filesystem;

namespace {

// Gives each in-channel test a temporary folder and a manual clock that starts at the system time
// and moves only when a test advances it, as the gap test does to get past its 500 ms window. It
// also gives three paths under that folder: temp takes ordinary receptions, svc takes service
// streams (the repeat test finds its service stream there), and inp is the folder that moveToInput
// files into.
struct InFixture {
    ManualClock clock{systemClock().now()};
    TempDir dir;
    std::string temp = dir.path() + "/inTemp", svc = dir.path() + "/inTemp_X", inp = dir.path() + "/inp";

    // Builds a head with the given length and file time, packing the name with the fixed extra
    // text "extra", then opens the incoming channel on temp and svc under the given stream number.
    // A failed construction is reported as a test failure, but the channel is still returned.
    // Because time and number have defaults, repeated opens of one name, length and time present
    // the same identity, and the resumption tests rely on that.
    std::unique_ptr<o_bChanInFile> open(const std::string& name, int32_t length, TDateTime time = 45000.5,
                                        uint8_t number = 12) {
        o_headInfo h;
        h.length = length;
        h.fileTime = time;
        h.name = buildFileHeadName(name, "extra");
        std::string err;
        bool ok = false;
        auto ch = std::make_unique<o_bChanInFile>(err, ok, h, temp, svc, number, 0);
        EXPECT_TRUE(ok) << err;
        return ch;
    }
    // Wraps the bytes in a block addressed to the channel's own number at position pos and returns
    // the channel's reply code. The block only points into the caller's string, so that string
    // must live through the call. The trailing 4 and 500 are the block count and milliseconds that
    // the gap test's comments refer to.
    static uint8_t feed(o_bChanInFile& ch, int32_t pos, const std::string& bytes, uint8_t type = snd_StrmNext,
                        int32_t answeredNo = 1, int32_t own = 1) {
        o_inBlock b;
        b.sndType = type;
        b.sndStrmID = ch.number;
        b.sndPos = pos;
        b.content = reinterpret_cast<const uint8_t*>(bytes.data());
        b.contentSize = static_cast<int32_t>(bytes.size());
        std::string text;
        return ch.ChanInFromMemBlock(own, answeredNo, text, b, 4, 500);
    }
};

// One letter repeated, so the final file shows which block each byte range came from.
std::string chunk(char c, size_t n) { return std::string(n, c); }

TEST(ChanInFile, blocksArrivingThirdFirstSecondAreWrittenInOrder) {
    InFixture f;
    auto ch = f.open("order.bin", 3000);
    // The block at 2000 cannot be written while position is 0, so it is held (one held block) and
    // the gap is asked for.
    EXPECT_EQ(InFixture::feed(*ch, 2000, chunk('c', 1000)), rep_ReqPos);
    EXPECT_EQ(ch->nextBlockCount(), 1u);
    EXPECT_EQ(ch->position, 0);
    // Block 0 moves position to 1000, but 2000 is still not contiguous, so the held block keeps
    // waiting.
    EXPECT_EQ(InFixture::feed(*ch, 0, chunk('a', 1000)), rep_OKpos);
    EXPECT_EQ(ch->position, 1000);
    EXPECT_EQ(ch->nextBlockCount(), 1u);
    // Block 1000 makes the held block contiguous: position runs 1000 → 2000 → 3000, reaches the
    // length, and the reply is end of stream with nothing left held.
    EXPECT_EQ(InFixture::feed(*ch, 1000, chunk('b', 1000)), rep_OKendStrm);
    EXPECT_EQ(ch->position, 3000);
    EXPECT_EQ(ch->state(), chs_done);
    EXPECT_EQ(ch->nextBlockCount(), 0u);
    std::string data;
    ASSERT_TRUE(readWholeFile(ch->dataPath(), data));
    EXPECT_EQ(data, chunk('a', 1000) + chunk('b', 1000) + chunk('c', 1000));
}

TEST(ChanInFile, repeatsAreConfirmedMissingEndsAreAskedForAndReRequestsAreDamped) {
    InFixture f;
    auto ch = f.open("gap.bin", 5000);
    InFixture::feed(*ch, 0, chunk('a', 1000));
    // A repetition answers with the current position.
    EXPECT_EQ(InFixture::feed(*ch, 0, chunk('a', 500)), rep_OKpos);
    EXPECT_EQ(ch->position, 1000);
    // Data ahead asks for the gap once; more data ahead within 500 ms and 4 blocks waits.
    EXPECT_EQ(InFixture::feed(*ch, 2000, chunk('c', 500), snd_StrmNext, 10, 10), rep_ReqPos);
    EXPECT_EQ(InFixture::feed(*ch, 2500, chunk('c', 500), snd_StrmNext, 11, 11), rep_OKpos);
    f.clock.advanceMs(600);
    // 600 ms have passed since the ask made for the block at 2000, so the time damping no longer
    // holds back a new ask for the gap.
    EXPECT_EQ(InFixture::feed(*ch, 3000, chunk('c', 500), snd_StrmNext, 12, 12), rep_ReqPos);
    EXPECT_EQ(InFixture::feed(*ch, 3500, chunk('c', 500), snd_StrmNext, 17, 13), rep_ReqPos);  // 4 blocks on
    // The end arriving while data is missing asks for the position where it is missing.
    f.clock.advanceMs(600);
    // The position stays at 1000 because the gap from 1000 to 2000 is still open, so the end
    // marker at 5000 is answered with a request.
    EXPECT_EQ(InFixture::feed(*ch, 5000, "", snd_StrmEnd, 30, 30), rep_ReqPos);
    EXPECT_EQ(ch->position, 1000);
    // The gap closes: everything held ahead is used.
    EXPECT_EQ(InFixture::feed(*ch, 1000, chunk('b', 1000)), rep_OKpos);
    // Block 1000..2000 joins the held blocks 2000..4000, so position jumps straight to 4000.
    EXPECT_EQ(ch->position, 4000);
    EXPECT_EQ(InFixture::feed(*ch, 4000, chunk('d', 1000), snd_StrmEnd), rep_OKendStrm);
}

TEST(ChanInFile, aBrokenReceptionResumesOnlyForTheSameLengthAndTimeAndStaleHeadersGo) {
    InFixture f;
    std::string firstData;
    {
        // The scope destroys the channel and leaves a partial reception of 4000 bytes on disk,
        // which the later opens try to match.
        auto ch = f.open("doc.txt", 10000, 45000.5);
        InFixture::feed(*ch, 0, chunk('x', 4000));
        firstData = ch->dataPath();
    }
    EXPECT_EQ(fileSize(firstData), 4000);
    // Another file of the same name but another time gets its own pair of files.
    auto other = f.open("doc.txt", 10000, 45001.5);
    EXPECT_FALSE(other->resumed);
    EXPECT_EQ(fileNameOf(other->headerPath()), "doc.txt-000000.kbh");
    EXPECT_EQ(fileNameOf(other->dataPath()), "doc.txt-000000.kbf");
    other.reset();
    // Same name, length and time, so the reception resumes on the old data file at its size.
    auto again = f.open("doc.txt", 10000, 45000.5);
    EXPECT_TRUE(again->resumed);
    EXPECT_EQ(again->position, 4000);
    EXPECT_EQ(again->dataPath(), firstData);
    again.reset();

    // Old unmatched headers are cleared during the search; a matching old one is still used.
    const std::string stale = f.temp + "/doc.txt-000000.kbh";
    ASSERT_TRUE(fileExists(stale));
    struct utimbuf old {};
    // Both headers are aged 20 days. The numbered one matches nothing and is deleted while the
    // folder is searched, but the plain one, though just as old, still matches and is resumed.
    old.actime = old.modtime = ::time(nullptr) - 20 * 86400;
    ::utime(stale.c_str(), &old);
    ::utime((f.temp + "/doc.txt.kbh").c_str(), &old);
    auto late = f.open("doc.txt", 10000, 45000.5);
    EXPECT_TRUE(late->resumed);
    EXPECT_FALSE(fileExists(stale));
}

// Receptions of one name that completed leave holes among the numbered variants; a partial
// reception behind a long run of them is still found and resumed.
TEST(ChanInFile, aPartialReceptionBehindManyCompletedOnesOfItsNameResumes) {
    InFixture f;
    std::vector<std::unique_ptr<o_bChanInFile>> open;
    // Twenty-one opens of one name that differ only in time, so each one takes a new name variant.
    for (int i = 0; i <= 20; ++i) open.push_back(f.open("gap.bin", 1000, 45000.5 + i));
    EXPECT_EQ(fileNameOf(open.back()->dataPath()), "gap.bin-000013.kbf");
    InFixture::feed(*open.back(), 0, chunk('g', 400));
    // Emptied channels give up their files, which leaves holes in the numbering before the only
    // reception holding data.
    for (int i = 0; i < 20; ++i) open[i]->discardIfEmpty();
    const std::string data = open.back()->dataPath();
    open.clear();

    // Reopening the last identity has to search past all those holes to find its header and resume
    // at the 400 bytes written.
    auto again = f.open("gap.bin", 1000, 45000.5 + 20);
    EXPECT_TRUE(again->resumed);
    EXPECT_EQ(again->position, 400);
    EXPECT_EQ(again->dataPath(), data);
}

// The header identifies the stream and never changes during a reception: it is written when the
// reception opens, not after every block; the link going down renews it (its time keeps the
// partial reception from the ten-day sweep), and a reception cut without that (a crash) still
// resumes from the data alone.
TEST(ChanInFile, theHeaderIsWrittenOncePerReceptionAndACutReceptionResumesFromTheData) {
    InFixture f;
    const time_t old = ::time(nullptr) - 3 * 86400;
    const auto headerTime = [](const std::string& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? st.st_mtime : time_t{-1};
    };
    auto ch = f.open("once.bin", 3000);
    const std::string header = ch->headerPath();
    std::string headerBytes;
    ASSERT_TRUE(readWholeFile(header, headerBytes));
    struct utimbuf aged {};
    aged.actime = aged.modtime = old;
    // The header is aged three days, so any rewrite shows up as a newer modification time.
    ASSERT_EQ(::utime(header.c_str(), &aged), 0);
    EXPECT_EQ(InFixture::feed(*ch, 0, chunk('a', 1000)), rep_OKpos);
    EXPECT_EQ(InFixture::feed(*ch, 1000, chunk('b', 1000)), rep_OKpos);
    EXPECT_EQ(headerTime(header), old) << "the header was rewritten for a block";
    std::string err;
    // With false, fflush renews the header's time while leaving its bytes exactly as first
    // written, as the next lines check.
    EXPECT_TRUE(ch->fflush(err, false)) << err;  // what the engine does when the link goes down
    EXPECT_GT(headerTime(header), old);
    std::string after;
    ASSERT_TRUE(readWholeFile(header, after));
    EXPECT_EQ(after, headerBytes);

    // Cut after one more block without the link-down step: the next offer resumes at 2500.
    EXPECT_EQ(InFixture::feed(*ch, 2000, chunk('c', 500)), rep_OKpos);
    ch.reset();
    // No flush came after the block at 2000, yet the resumed position is 2500: it comes from the
    // data file's size, not from the header.
    auto again = f.open("once.bin", 3000);
    EXPECT_TRUE(again->resumed);
    EXPECT_EQ(again->position, 2500);
    EXPECT_EQ(InFixture::feed(*again, 2500, chunk('d', 500)), rep_OKendStrm);
    ASSERT_TRUE(again->moveToInput(f.inp, err)) << err;
    std::string got;
    ASSERT_TRUE(readWholeFile(f.inp + "/once.bin", got));
    EXPECT_EQ(got, chunk('a', 1000) + chunk('b', 1000) + chunk('c', 500) + chunk('d', 500));
}

TEST(ChanInFile, aFileTheRepeatHookKnowsEndsEarlyAndIsFiledWithTheRepeatPrefix) {
    InFixture f;
    int asked = 0;
    // The hook reports a repeat once it has been given at least 2048 bytes. The first block (1500)
    // stays below that and the second brings the count to 3000, so the hook is asked exactly
    // twice.
    setRepeatCheckHook([&](const std::string& name, int32_t count, const uint8_t*, std::string&, int32_t length) {
        ++asked;
        EXPECT_EQ(name, "again.bin");
        EXPECT_EQ(length, 100000);
        return count >= 2048 ? 1 : 0;
    });
    auto ch = f.open("again.bin", 100000);
    EXPECT_EQ(InFixture::feed(*ch, 0, chunk('r', 1500)), rep_OKpos);
    EXPECT_EQ(ch->repeatResult, 0);
    EXPECT_EQ(InFixture::feed(*ch, 1500, chunk('r', 1500)), rep_OKpos);
    EXPECT_EQ(ch->repeatResult, 1);
    // A known repeat jumps position to the full length, so the next block at 3000 ends the stream
    // without the rest being sent.
    EXPECT_EQ(ch->position, 100000);
    EXPECT_EQ(InFixture::feed(*ch, 3000, chunk('r', 1500)), rep_OKendStrm);
    std::string err;
    ASSERT_TRUE(ch->moveToInput(f.inp, err)) << err;
    EXPECT_EQ(ch->dataPath(), f.inp + "/-dagain.bin");
    EXPECT_TRUE(fileExists(f.inp + "/-dagain.bin.kbh"));
    EXPECT_EQ(asked, 2);
    // The hook is global, so it is cleared here to keep it from reaching other tests.
    setRepeatCheckHook(nullptr);

    // Service streams are never checked.
    auto svc = f.open("-card", 3000, 45000.5, 3);
    InFixture::feed(*svc, 0, chunk('s', 2000));
    EXPECT_EQ(svc->repeatResult, -2);
    EXPECT_EQ(fs::path(svc->dataPath()).parent_path(), fs::path(f.svc));
}

TEST(ChanInFile, twoFilesOfOneNameGetUniqueNamesInTheInputFolder) {
    InFixture f;
    for (int i = 0; i < 2; ++i) {
        auto ch = f.open("same.txt", 3, 45000.5 + i);
        InFixture::feed(*ch, 0, "abc", snd_StrmEnd);
        std::string err;
        ASSERT_TRUE(ch->moveToInput(f.inp, err)) << err;
    }
    // The second file keeps its extension, takes the variant number before it, and its header lies
    // beside it with .kbh appended.
    EXPECT_TRUE(fileExists(f.inp + "/same.txt"));
    EXPECT_TRUE(fileExists(f.inp + "/same-000000.txt"));
    EXPECT_TRUE(fileExists(f.inp + "/same-000000.txt.kbh"));
}

TEST(ChanInFile, namesFromTheRemoteSideAreMadeSafeForOneFolder) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"plain.txt", "plain.txt"},
        {"-", "-"},
        {"-!", "-!"},
        {"/etc/passwd", "_etc_passwd"},
        {"..", "__"},
        {"../x", "___x"},
        {"a\\b:c*d?e", "a_b_c_d_e"},
        {"con", "_con"},
        {"LPT1.txt", "_LPT1.txt"},
        {"tab\there", "tab_here"},
        {"", "_"},
        {"Отчёт.doc", "Отчёт.doc"},
    };
    // The cases show the rules: path separators, dots that would climb up, reserved device names
    // and control characters are replaced or prefixed with an underscore, an empty name becomes
    // "_", and non-ASCII letters are kept.
    for (auto& c : cases) EXPECT_EQ(safeIncomingName(c.in), c.out) << c.in;
    const std::string longName = std::string(300, 'n') + ".dat";
    const std::string cut = safeIncomingName(longName);
    // A 304-byte name is cut to at most 200 bytes, and the cut keeps the extension.
    EXPECT_LE(cut.size(), 200u);
    EXPECT_EQ(extractFileExt(cut), ".dat");
}

TEST(ChanOutFile, receiptsMoveTheSendingPositionAndDecideTheChannelState) {
    ManualClock clock;
    TempDir dir;
    const std::string src = makeDataFile(dir.path(), "out.bin", 10000, 4);
    std::string err;
    bool ok = false;
    o_bChanOutFile ch("k", nullptr, err, ok, src, 150, 0, "x");
    ASSERT_TRUE(ok) << err;
    EXPECT_EQ(ch.length, 10000);
    o_inRep acc;
    acc.repType = rep_ReqPos;
    acc.sndType = snd_extRepInfo;
    acc.sndPos = 4000;
    // A position request that carries extended report info moves both the sending and the
    // confirmed position to 4000 before anything is sent.
    ch.getRep(acc, 1);
    EXPECT_EQ(ch.position, 4000);
    EXPECT_EQ(ch.repPos, 4000);

    uint8_t buf[3000];
    std::string text;
    int32_t pos = 0, size = 0;
    // A 3000-byte buffer takes 4000..7000, and position advances past it.
    ASSERT_TRUE(ch.ChanOutToDev(buf, sizeof buf, text, false, pos, size));
    EXPECT_EQ(pos, 4000);
    EXPECT_EQ(size, 3000);
    EXPECT_EQ(ch.position, 7000);
    // A confirmation ahead of what was sent moves the position forward.
    o_inRep okPos;
    okPos.repType = rep_OKpos;
    okPos.repPos = 8000;
    ch.getRep(okPos, 2);
    EXPECT_EQ(ch.position, 8000);
    // A checksum error notice goes back to the confirmed position.
    ch.setCurPos(9500);
    // Position was moved to 9500 and the last confirmation was 8000, so backToConfirmed returns to
    // 8000.
    ch.backToConfirmed();
    EXPECT_EQ(ch.position, 8000);
    // The receiver calling the stream finished while data is missing fails it at the fourth time.
    o_inRep end;
    end.repType = rep_OKendStrm;
    end.repPos = 8000;
    // The file is 10000 bytes long but the end is claimed at 8000. The first three such receipts
    // leave the channel open, and the fourth fails it.
    for (int i = 0; i < 3; ++i) ch.getRep(end, 3);
    EXPECT_EQ(ch.state(), chs_open);
    ch.getRep(end, 3);
    EXPECT_EQ(ch.state(), chs_failed);
}

TEST(ChanOutFile, theEndIsConfirmedOnlyOnceEverythingWasSentAndAnEmptyEndFollowsAfterASecond) {
    ManualClock clock;
    std::string err;
    bool ok = false;
    // Content given in memory has no file path, and the length comes from the ten bytes.
    o_bChanOutFile ch("m", std::make_shared<const std::string>("0123456789"), err, ok, "mem.txt", 150, 0, "");
    ASSERT_TRUE(ok);
    EXPECT_TRUE(ch.filePath().empty());
    uint8_t buf[64];
    std::string text;
    int32_t pos = 0, size = 0;
    ASSERT_TRUE(ch.ChanOutToDev(buf, 64, text, false, pos, size));
    EXPECT_EQ(size, 10);
    // All ten bytes are out, so the next call sends nothing and returns false until a second has
    // passed.
    EXPECT_FALSE(ch.ChanOutToDev(buf, 64, text, false, pos, size));
    EXPECT_EQ(size, 0);
    clock.advanceMs(1000);
    // After 1000 ms the call succeeds with size -1, which marks the empty end block.
    EXPECT_TRUE(ch.ChanOutToDev(buf, 64, text, false, pos, size));
    EXPECT_EQ(size, -1);
    o_inRep end;
    end.repType = rep_OKendStrm;
    end.repPos = 10;
    // The end confirmed at 10 equals the length, so the channel is done.
    ch.getRep(end, 1);
    EXPECT_EQ(ch.state(), chs_done);
}

TEST(ChanOutFile, headNamesAreCutToFitTheNameField) {
    // Name and extra together exceed the field, so both are cut: extra to 126 bytes and name to
    // the 127 bytes left from 253, keeping the raw value within 255.
    const std::string raw = buildFileHeadName(std::string(250, 'f'), std::string(200, 'e'));
    EXPECT_LE(raw.size(), 255u);
    std::string name, extra;
    splitFileHeadName(raw, name, extra);
    EXPECT_EQ(extra.size(), 126u);
    EXPECT_EQ(name.size(), 253u - 126u);
    splitFileHeadName(buildFileHeadName("a.txt", "hi"), name, extra);
    EXPECT_EQ(name, "a.txt");
    EXPECT_EQ(extra, "hi");
}

TEST(EnginePriority, queuedFilesAreShiftedByLengthAgainstTheBlockSize) {
    // The pair runs with a block size of 1024, the size that the file lengths in the table are
    // measured against.
    EnginePair p(1024);
    const struct {
        size_t length;
        int32_t given, expected;
    } cases[] = {
        {100, 5, 150}, {20 * 1024, 5, 154}, {300 * 1024, 5, 159}, {100, 0, 100}, {100, -1, 150},
        {100, 250, 196}, {100, 12, 12},
    };
    int i = 0;
    for (auto& c : cases) {
        const std::string src = makeDataFile(p.root() + "/out", "p" + std::to_string(i++), c.length, 1);
        std::string err;
        ASSERT_TRUE(p.a().sendStream(src, "", nullptr, err, src, c.given)) << err;
        int32_t got = -1;
        // The queued priority is read from the status rows of kind 3 whose key is the source path.
        for (auto& r : p.a().statusSnapshot().rows)
            if (r.rowKind == 3 && r.key == src) got = r.priority;
        // In the table, given values 0 and 12 are kept as given, 5 and -1 land on the same base of
        // 150, and longer files shift that base upward.
        EXPECT_EQ(got, c.expected) << c.length << " " << c.given;
    }
    EXPECT_EQ(mapPriority(9), 194);
    EXPECT_EQ(priorityClass(154), 5);
    EXPECT_EQ(priorityClass(14), 0);
}

}  // namespace
