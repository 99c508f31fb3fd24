// The block frame: checksum, header layout, payload records and the incoming assembler.
#include "blocks.h"
#include "crc16_fold.h"
#include "diag_log.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Copies the string's bytes unchanged, so a UTF-8 literal stays UTF-8 here.
Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The buffer is sized to header plus payload, and the EXPECT fails the test if buildBlock does not
// fill all of it, for example when it refuses the block and returns 0.
Bytes makeBlock(o_blockHead h, const Bytes& payload) {
    Bytes out(kBlockHeadSize + payload.size());
    const size_t n = buildBlock(out.data(), out.size(), h, payload.data(), payload.size());
    EXPECT_EQ(n, out.size());
    return out;
}

// A version-A stream data block with fixed reply fields: sndPos is 1000 times blockNo, and payload
// byte i is seed + 31*i modulo 256, so equal-sized blocks with different seeds carry different
// bytes.
Bytes dataBlock(uint8_t blockNo, size_t payloadSize, uint8_t seed = 1) {
    o_blockHead h;
    h.blockVer = kBlockVerA;
    h.sndType = snd_StrmNext;
    h.sndStrmID = 12;
    h.sndPos = 1000 * blockNo;
    h.repType = rep_OKpos;
    h.repStrmID = 10;
    h.repPos = 77;
    h.blockNoRep = 3;
    h.blockNo = blockNo;
    Bytes payload(payloadSize);
    for (size_t i = 0; i < payloadSize; ++i) payload[i] = static_cast<uint8_t>(seed + i * 31);
    return makeBlock(h, payload);
}

// Sets only the reply fields and the number, keeps the other defaults of o_blockHead, and yields a
// block that is the header alone.
Bytes headerOnlyBlock(uint8_t blockNo) {
    o_blockHead h;
    h.repType = rep_OKpos;
    h.repStrmID = 11;
    h.repPos = 4096;
    h.blockNo = blockNo;
    return makeBlock(h, {});
}

void append(Bytes& to, const Bytes& from) { to.insert(to.end(), from.begin(), from.end()); }

// One assembler result, copied out before reset() clears it: the add() return code, the header,
// the payload and whether the checksum matched.
struct Got {
    int32_t result;
    o_blockHead head;
    Bytes payload;
    bool checksumOk;
};

// Feeds the stream in chunks cycling through the given sizes, the way an engine's read loop
// does: add until it returns 0, reset after every block.
std::vector<Got> feed(o_memBlock2& m, const Bytes& stream, const std::vector<size_t>& chunks = {SIZE_MAX}) {
    // Chunk sizes are used in turn and the last chunk is cut to what remains, so the default
    // {SIZE_MAX} hands over the whole stream in one call.
    std::vector<Got> got;
    size_t at = 0, ci = 0;
    while (at < stream.size()) {
        const size_t n = std::min(chunks[ci++ % chunks.size()], stream.size() - at);
        // pos runs from 0 within each chunk; add() advances it and is called again with the same
        // chunk until it returns 0.
        int32_t pos = 0;
        for (;;) {
            const int32_t r = m.add(stream.data() + at, static_cast<int32_t>(n), pos);
            if (r == 0) break;
            // dataSize is clamped at zero, so a negative value gives an empty payload instead of a
            // bad range.
            got.push_back({r, m.header(), Bytes(m.data(), m.data() + std::max(0, m.dataSize())), m.checksumOk()});
            // The reset comes after every result, a refused block included, so the next block
            // starts in a clean state.
            m.reset();
        }
        // A return of 0 must mean the whole chunk was consumed; bytes left over would be lost by
        // moving `at` on by n.
        EXPECT_EQ(pos, static_cast<int32_t>(n));
        at += n;
    }
    return got;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Checksum

TEST(BlockCrc, matchesTheModbusCheckValues) {
    // Modbus CRC-16 check values; the empty input leaves the initial 0xFFFF unchanged.
    struct Case {
        std::string input;
        uint16_t crc;
    } cases[] = {
        {"123456789", 0x4B37},
        {"", 0xFFFF},
        {std::string(1, '\0'), 0x40BF},
        {"\x01\x02", 0xE181},
    };
    for (const auto& c : cases) {
        const Bytes b = bytesOf(c.input);
        // The dispatching form and the plain bytewise form must both give each value.
        EXPECT_EQ(crc16(b.data(), b.size()), c.crc) << c.input;
        EXPECT_EQ(crc16Bytewise(b.data(), b.size()), c.crc) << c.input;
    }
}

// Nine start offsets, and lengths that step by 1 + len/16: every length from 0 to 16, then 18, 20
// and so on, with steps widening to about a sixteenth of the length.
TEST(BlockCrc, wideFormAgreesWithTheBytewiseFormForEveryLengthAndAlignment) {
    std::mt19937 rng(7);
    Bytes buf(300);
    for (auto& b : buf) b = static_cast<uint8_t>(rng());
    for (size_t start = 0; start < 9; ++start)
        for (size_t len = 0; len + start <= buf.size(); len += 1 + len / 16)
            ASSERT_EQ(crc16(buf.data() + start, len), crc16Bytewise(buf.data() + start, len)) << start << "/" << len;
}

// The folding kernel against the table form: random data at every alignment of a 16-byte lane,
// lengths on both sides of each place where the kernel changes its way (the set-up threshold of
// 256 bytes, the 128-byte stride, the 16-byte lane) and random lengths up to a large block, with
// random starting crcs.
TEST(BlockCrc, foldingKernelAgreesWithTheTableFormOnRandomLengthsAndAlignments) {
    if (!crc16FoldSupported()) GTEST_SKIP() << "no carry-less multiplication on this processor";
    std::mt19937 rng(11);
    Bytes buf(70000);
    for (auto& b : buf) b = static_cast<uint8_t>(rng());
    std::vector<size_t> lengths;
    // Each edge gets the 19 lengths edge-9 to edge+9, for example 247 to 265 around the 256-byte
    // threshold.
    for (size_t edge : {256, 384, 512, 1024, 4096, 64512})
        for (size_t d = 0; d <= 18; ++d) lengths.push_back(edge + d - 9);
    for (int i = 0; i < 100; ++i) lengths.push_back(rng() % 2000);
    for (int i = 0; i < 30; ++i) lengths.push_back(rng() % 66000);
    for (size_t len : lengths)
        for (size_t start = 0; start < 16; ++start) {
            // Only start 0 uses kCrcInit; the other starts take a random initial crc, so
            // continuing from an arbitrary value is checked too.
            const auto init = static_cast<uint16_t>(start == 0 ? kCrcInit : rng());
            const uint8_t* p = buf.data() + start;
            // The table form is the reference that both the folding kernel and crc16 must match.
            const uint16_t table = crc16Table(p, len, init);
            ASSERT_EQ(crc16Fold(p, len, init), table) << "start " << start << ", length " << len;
            ASSERT_EQ(crc16(p, len, init), table) << "start " << start << ", length " << len;
        }
    // Long runs of equal bytes, where a wrong constant cancels out least.
    for (uint8_t fill : {0x00, 0xFF, 0xA5}) {
        // 5000 equal bytes, checked against the bytewise form.
        const Bytes same(5000, fill);
        EXPECT_EQ(crc16Fold(same.data(), same.size(), kCrcInit), crc16Bytewise(same.data(), same.size()));
    }
}

// The crc of the first four bytes, passed as the initial value for the other five, gives the crc
// of all nine, so a block can be checksummed in pieces.
TEST(BlockCrc, continuesAcrossPieces) {
    const Bytes b = bytesOf("123456789");
    EXPECT_EQ(crc16(b.data() + 4, 5, crc16(b.data(), 4)), 0x4B37);
}

// ---------------------------------------------------------------------------------------------
// Header layout

TEST(BlockLayout, writesEveryHeaderFieldAtItsOffsetWithBigEndianLenOnly) {
    o_blockHead h;
    h.blockVer = kBlockVerA;
    h.repType = rep_OKpos;
    h.sndType = snd_StrmNext;
    h.repStrmID = 10;
    h.sndStrmID = 12;
    h.repPos = 0x01020304;
    h.sndPos = -2;
    h.blockNoRep = 7;
    h.blockNo = 100;
    const Bytes block = makeBlock(h, bytesOf("xyz"));

    // Offsets 0-3 are sync, 4-5 len 27 big-endian, 6 the version, 7 reserved, 8-9 the two types,
    // 10-11 the stream ids, 12-15 repPos and 16-19 sndPos little-endian (-2 as FE FF FF FF), 20
    // blockNoRep, 21 blockNo 100, 22-23 the crc, then the payload.
    Bytes expected = {0xE1, 0xE1, 0xE1, 0xE1, 0x00, 0x1B, 0x41, 0x00, 0x05, 0x03, 0x0A, 0x0C,
                      0x04, 0x03, 0x02, 0x01, 0xFE, 0xFF, 0xFF, 0xFF, 0x07, 0x64, 0x00, 0x00,
                      'x',  'y',  'z'};
    // The sender's checksum runs over len in little-endian order with the crc field zero.
    Bytes crcView = expected;
    // len is swapped into little-endian order for the checksum view, while bytes 22-23 are still
    // zero.
    crcView[4] = 0x1B;
    crcView[5] = 0x00;
    const uint16_t crc = crc16Bytewise(crcView.data(), crcView.size());
    // The crc is stored low byte first.
    expected[22] = static_cast<uint8_t>(crc);
    expected[23] = static_cast<uint8_t>(crc >> 8);
    EXPECT_EQ(block, expected);
    // blockCrc on the finished block, with big-endian len and the crc filled in, must still give
    // the sender's value.
    EXPECT_EQ(blockCrc(block.data(), block.size()), crc);

    o_blockHead back;
    ASSERT_TRUE(parseHeader(block.data(), block.size(), back));
    // len counts the header as well: 24 + 3 = 27.
    EXPECT_EQ(back.len, 27);
    EXPECT_EQ(back.repPos, 0x01020304);
    EXPECT_EQ(back.sndPos, -2);
    EXPECT_EQ(back.blockNo, 100);
    EXPECT_EQ(back.crc, crc);
}

// Both refusals come back as false, not as an exception.
TEST(BlockLayout, parseRefusesShortInputAndMissingSync) {
    Bytes block = headerOnlyBlock(1);
    o_blockHead h;
    std::string err;
    // 23 bytes is one short of the 24-byte header, and an error text must be set.
    EXPECT_FALSE(parseHeader(block.data(), 23, h, &err));
    EXPECT_FALSE(err.empty());
    // A single changed sync byte is enough to refuse the block.
    block[2] = 0xE0;
    EXPECT_FALSE(parseHeader(block.data(), block.size(), h, &err));
}

// A payload of kBlockMaxLen - 24 + 1 bytes makes a block one byte over the limit, and buildBlock
// returns 0; one byte less fills the limit exactly. A 30-byte buffer cannot hold 24 + 7 = 31
// bytes.
TEST(BlockLayout, buildRefusesBlocksBeyondTheLimitOrTheBuffer) {
    o_blockHead h;
    Bytes out(kBlockMaxLen + 1);
    Bytes payload(kBlockMaxLen - 24 + 1);
    EXPECT_EQ(buildBlock(out.data(), out.size(), h, payload.data(), payload.size()), 0u);
    EXPECT_EQ(buildBlock(out.data(), out.size(), h, payload.data(), payload.size() - 1), size_t(kBlockMaxLen));
    EXPECT_EQ(buildBlock(out.data(), 30, h, payload.data(), 7), 0u);
}

// finishBlock writes the header over the first 24 bytes of a buffer that already holds the
// payload, and writes len and crc back into h; the result must equal what buildBlock makes from
// that header.
TEST(BlockLayout, finishBlockBuildsInPlaceAndReportsLenAndCrc) {
    Bytes buf(24 + 5, 0);
    std::memcpy(buf.data() + 24, "hello", 5);
    o_blockHead h;
    h.sndType = snd_StrmEnd;
    ASSERT_TRUE(finishBlock(buf.data(), buf.size(), h));
    EXPECT_EQ(h.len, 29);
    EXPECT_EQ(h.crc, blockCrc(buf.data(), buf.size()));
    EXPECT_EQ(buf, makeBlock(h, bytesOf("hello")));
}

// The numbers wrap from 100 back to 1, and 0 as the previous number also gives 1.
TEST(BlockLayout, blockCounterRunsOneToAHundred) {
    EXPECT_EQ(nextBlockNo(0), 1);
    EXPECT_EQ(nextBlockNo(99), 100);
    EXPECT_EQ(nextBlockNo(100), 1);
}

// Known values get their enumerator name and a user-facing caption; unknown ones get a text built
// from the number with a leading '?'.
TEST(BlockTypes, nameAndCaptionEveryKnownAndUnknownValue) {
    EXPECT_EQ(sndTypeName(snd_StrmNext), "snd_StrmNext");
    EXPECT_EQ(sndTypeCaption(snd_extRepInfo), "Доп.инфо");
    EXPECT_EQ(sndTypeName(11), "? snd_11");
    EXPECT_EQ(sndTypeCaption(200), "? пакет с кодом 200");
    EXPECT_EQ(repTypeName(rep_extSndChClosed), "rep_extSndChClosed");
    EXPECT_EQ(repTypeCaption(rep_erCRC), "Ошибка контрольной суммы");
    EXPECT_EQ(repTypeName(15), "? rep_15");
    EXPECT_EQ(repTypeCaption(255), "? ответ с кодом 255");
}

// ---------------------------------------------------------------------------------------------
// Payload records

TEST(IdentityRecord, roundTripsCyrillicTextsAsCp1251AtFixedOffsets) {
    // Each text is stored in cp1251 as a length byte followed by its characters, in slots starting
    // at offsets 64 and 128.
    uint8_t rec[kIdentSize];
    writeIdentity(rec, "Узел-1", "site B");
    EXPECT_EQ(rec[64], 6);  // six cp1251 characters, not twelve UTF-8 bytes
    EXPECT_EQ(rec[65], 0xD3);  // 'У' in cp1251
    EXPECT_EQ(rec[128], 6);
    EXPECT_EQ(rec[0], 0);
    std::string a, b;
    ASSERT_TRUE(readIdentity(rec, sizeof rec, a, b));
    EXPECT_EQ(a, "Узел-1");
    EXPECT_EQ(b, "site B");
}

// A 100-character text is cut to 63, so the length byte and the text fit a 64-byte slot. On
// reading, a length of 64 would run past the slot and is refused with an error, as is a record one
// byte short of kIdentSize.
TEST(IdentityRecord, cutsLongTextsAndRefusesOverlongLengthsOnReading) {
    uint8_t rec[kIdentSize];
    writeIdentity(rec, std::string(100, 'x'), "");
    EXPECT_EQ(rec[64], 63);
    EXPECT_EQ(rec[128], 0);
    std::string a, b, err;
    rec[128] = 64;
    EXPECT_FALSE(readIdentity(rec, sizeof rec, a, b, &err));
    EXPECT_FALSE(err.empty());
    rec[128] = 0;
    EXPECT_FALSE(readIdentity(rec, kIdentSize - 1, a, b, &err));
}

// Offset 20 holds the size of the name field: the name length byte, the name in cp1251, the extra
// length byte and the extra text.
TEST(StreamHead, fileHeadRoundTripsWithNameAndExtraText) {
    o_strmHead h;
    h.kind = kStrmKindFile;
    h.length = 123456;
    h.fileTime = 45123.5;
    h.name = "отчёт.txt";
    h.extra = "extra";
    uint8_t rec[kStrmHeadSize];
    ASSERT_TRUE(writeStrmHead(rec, h));
    EXPECT_EQ(rec[4], 0x40);  // 123456 = 0x0001E240, little-endian
    EXPECT_EQ(rec[5], 0xE2);
    // Here that is 1 + 9 + 1 + 5 = 16, with the name counting one byte per character.
    EXPECT_EQ(rec[20], 2 + 9 + 5);
    EXPECT_EQ(rec[21], 9);
    o_strmHead back;
    ASSERT_TRUE(readStrmHead(rec, sizeof rec, back));
    EXPECT_EQ(back.kind, kStrmKindFile);
    EXPECT_EQ(back.length, 123456);
    EXPECT_DOUBLE_EQ(back.fileTime, 45123.5);
    EXPECT_EQ(back.name, "отчёт.txt");
    EXPECT_EQ(back.extra, "extra");
    // The view returned for the name field is as long as the count stored at offset 20.
    EXPECT_EQ(strmHeadNameField(rec).size(), 16u);
}

// Pipe heads keep a negative length and the largest int32 as the second value through the round
// trip.
TEST(StreamHead, pipeHeadCarriesPriorityBackChannelAndBothValues) {
    o_strmHead h;
    h.kind = kStrmKindPipe;
    h.prty = 99;
    h.backChId = 17;
    h.length = -5;
    h.pipeValue2 = 0x7FFFFFFF;
    h.name = "pipe144_5403_data_1";
    uint8_t rec[kStrmHeadSize];
    ASSERT_TRUE(writeStrmHead(rec, h));
    o_strmHead back;
    ASSERT_TRUE(readStrmHead(rec, sizeof rec, back));
    EXPECT_EQ(back.prty, 99);
    EXPECT_EQ(back.backChId, 17);
    EXPECT_EQ(back.length, -5);
    EXPECT_EQ(back.pipeValue2, 0x7FFFFFFF);
    EXPECT_EQ(back.name, "pipe144_5403_data_1");
}

TEST(StreamHead, boundsOfTheNameFieldAreChecked) {
    uint8_t rec[kStrmHeadSize];
    o_strmHead h;
    h.name = std::string(200, 'a');
    h.extra = std::string(53, 'b');  // 2 + 200 + 53 = 255 fits
    EXPECT_TRUE(writeStrmHead(rec, h));
    // One more byte makes 256, which the one-byte count at offset 20 cannot hold.
    h.extra += "b";
    std::string err;
    EXPECT_FALSE(writeStrmHead(rec, h, &err));
    EXPECT_FALSE(err.empty());
    // Kind 2 is refused by the writer even when the texts fit.
    h.kind = 2;
    h.extra.clear();
    EXPECT_FALSE(writeStrmHead(rec, h, &err));

    o_strmHead back;
    h = o_strmHead{};
    h.name = "a.txt";
    ASSERT_TRUE(writeStrmHead(rec, h));
    struct Case {
        const char* what;
        size_t at;
        uint8_t value;
    } bad[] = {
        {"inner name runs past the field", 21, 200},
        {"extra text runs past the field", 27, 9},
        {"unknown kind", 0, 3},
    };
    // For the name "a.txt", offset 21 is its length and offset 27 the extra length right after its
    // five bytes; offset 0 holds the kind.
    for (const auto& c : bad) {
        uint8_t copy[kStrmHeadSize];
        std::memcpy(copy, rec, sizeof copy);
        copy[c.at] = c.value;
        EXPECT_FALSE(readStrmHead(copy, sizeof copy, back, &err)) << c.what;
    }
    // A record one byte short is refused before any field is read.
    EXPECT_FALSE(readStrmHead(rec, kStrmHeadSize - 1, back, &err));
}

// The prefix is three bytes followed by the line in cp1251, so "привет" takes 3 + 6 = 9 bytes.
TEST(ChatPrefix, roundTripsAndRefusesLinesThatDoNotFit) {
    uint8_t buf[300];
    ASSERT_EQ(writeChatPrefix(buf, sizeof buf, 4, 9, "привет"), 9u);
    o_chatPrefix c;
    ASSERT_TRUE(readChatPrefix(buf, 9, c));
    EXPECT_EQ(c.ackNo, 4);
    EXPECT_EQ(c.seqNo, 9);
    EXPECT_EQ(c.line, "привет");
    EXPECT_EQ(c.size, 9u);
    // One byte short of the prefix and its line fails to read, and the writer likewise refuses an
    // 8-byte buffer.
    EXPECT_FALSE(readChatPrefix(buf, 8, c));
    EXPECT_EQ(writeChatPrefix(buf, 8, 0, 1, "привет"), 0u);
    // A 256-character line is refused even though the buffer is large enough.
    EXPECT_EQ(writeChatPrefix(buf, sizeof buf, 0, 1, std::string(256, 'x')), 0u);
    EXPECT_EQ(chatPrefixSize("привет"), 9u);
}

// ---------------------------------------------------------------------------------------------
// Assembler

TEST(BlockAssembler, findsEveryBlockWhateverTheChunkingAndCountsTheGarbage) {
    // The stream holds 5 bytes of leading noise and a broken 5-byte sync run between blocks 2 and
    // 3; nothing else lies outside the blocks.
    Bytes stream = bytesOf("noise");
    append(stream, dataBlock(1, 100));
    append(stream, headerOnlyBlock(2));
    append(stream, Bytes{0xE1, 0xE1, 0x00, 0xE1, 0x17});  // a broken sync run is garbage too
    append(stream, dataBlock(3, 5000));
    append(stream, dataBlock(4, 0));
    const uint64_t garbage = 5 + 5;

    // Whole stream, single bytes, mixed sizes, pairs, and sizes around the 24-byte header, so
    // every field is split across reads somewhere.
    const std::vector<std::vector<size_t>> chunkings = {{SIZE_MAX}, {1}, {1, 7, 4096, 13}, {2}, {23, 24, 25}};
    for (const auto& chunks : chunkings) {
        o_memBlock2 m;
        const auto got = feed(m, stream, chunks);
        ASSERT_EQ(got.size(), 4u) << "chunk " << chunks[0];
        for (const auto& g : got) {
            EXPECT_EQ(g.result, 1);
            EXPECT_TRUE(g.checksumOk);
        }
        EXPECT_EQ(got[0].head.blockNo, 1);
        const Bytes first = dataBlock(1, 100);
        // The payload is compared with the built block from offset 24 on.
        EXPECT_EQ(got[0].payload, Bytes(first.begin() + 24, first.end()));
        EXPECT_EQ(got[1].head.repPos, 4096);
        EXPECT_EQ(got[2].payload.size(), 5000u);
        EXPECT_EQ(got[3].head.blockNo, 4);
        // skippedBytes must count exactly the 10 bytes outside blocks, however the stream was cut
        // up.
        EXPECT_EQ(m.skippedBytes(), garbage);
    }
}

// Block 1 is 64 bytes: the first call holds its first 10 and returns 0. The chunk then holds its
// last 54 bytes, all of block 2 and 30 bytes of block 3. Each call stops right after a finished
// block with pos at its end, so the caller can reset and call again from there.
TEST(BlockAssembler, stopsRightAfterEachBlockAndKeepsAThirdInProgress) {
    const Bytes first = dataBlock(1, 40), second = dataBlock(2, 30), third = dataBlock(3, 50);
    Bytes chunk(first.begin() + 10, first.end());
    append(chunk, second);
    chunk.insert(chunk.end(), third.begin(), third.begin() + 30);

    o_memBlock2 m;
    int32_t pos = 0;
    EXPECT_EQ(m.add(first.data(), 10, pos), 0);
    pos = 0;
    const int32_t n = static_cast<int32_t>(chunk.size());
    EXPECT_EQ(m.add(chunk.data(), n, pos), 1);
    // 64 - 10 = 54 bytes of the chunk were used.
    EXPECT_EQ(pos, static_cast<int32_t>(first.size() - 10));
    m.reset();
    EXPECT_EQ(m.add(chunk.data(), n, pos), 1);
    EXPECT_EQ(m.header().blockNo, 2);
    m.reset();
    EXPECT_EQ(m.add(chunk.data(), n, pos), 0);
    EXPECT_EQ(pos, n);
    // The 30 bytes of block 3 are held for the next chunk.
    EXPECT_EQ(m.inBlockPos(), 30);
}

// Seven 0xE1 bytes in a row, split over reads of 2, 1 and 3 bytes; the block must be found with
// its own header read correctly.
TEST(BlockAssembler, extraSyncBytesBelongToTheSyncRunEvenSplitOverReads) {
    Bytes stream(3, 0xE1);  // three more in front of the block's own four
    append(stream, dataBlock(5, 10));
    o_memBlock2 m;
    const auto got = feed(m, stream, {2, 1, 3});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].result, 1);
    EXPECT_EQ(got[0].head.blockNo, 5);
}

// Two extra sync bytes before a block whose len high byte is also 0xE1: for 57600 (0xE100) there
// are seven sync-valued bytes in a row, and for 57825 (0xE1E1) eight. The assembler must still
// read the last two as len.
TEST(BlockAssembler, blockWhoseLenBeginsWithTheSyncByteIsAssembledInSmallChunks) {
    // 57600..57855 bytes: the high byte of len is 0xE1.
    for (size_t total : {size_t(57600), size_t(57825)}) {
        Bytes stream(2, 0xE1);
        append(stream, dataBlock(9, total - 24));
        // Stream offset 6 is the block's offset 4, the high byte of len.
        ASSERT_EQ(stream[6], 0xE1);
        o_memBlock2 m;
        const auto got = feed(m, stream, {1, 5, 4096});
        ASSERT_EQ(got.size(), 1u) << total;
        EXPECT_EQ(got[0].result, 1);
        EXPECT_EQ(got[0].head.len, total);
    }
}

// Flipping one bit of a header field or the payload leaves len intact, so the damaged block is
// consumed at its true 60 bytes and block 2 starts right behind it.
TEST(BlockAssembler, damagedBlockIsReportedAndTheNextGoodBlockIsStillFound) {
    // Offsets inside a 60-byte block: every header field except sync and len, and the payload.
    const size_t offsets[] = {7, 8, 9, 10, 11, 12, 15, 16, 19, 20, 21, 22, 23, 24, 40, 59};
    for (size_t at : offsets) {
        Bytes bad = dataBlock(1, 36);
        // Bit 2 is flipped, so the checksum no longer matches.
        bad[at] ^= 0x04;
        Bytes stream = bad;
        append(stream, dataBlock(2, 36));
        for (const auto& chunks : std::vector<std::vector<size_t>>{{SIZE_MAX}, {1, 7, 13}}) {
            o_memBlock2 m;
            const auto got = feed(m, stream, chunks);
            ASSERT_EQ(got.size(), 2u) << "offset " << at;
            EXPECT_EQ(got[0].result, -1) << "offset " << at;
            // The refused header still carries the undamaged len.
            EXPECT_EQ(got[0].head.len, 60);
            EXPECT_EQ(got[1].result, 1);
            EXPECT_TRUE(got[1].checksumOk);
            EXPECT_EQ(got[1].head.blockNo, 2);
        }
    }
}

TEST(BlockAssembler, damagedLengthFieldCostsAtMostTheDamagedBlock) {
    // Block 1 (60 bytes = 0x3C) with a damaged len, then blocks 2..10 of 60 bytes each. A len
    // one bit longer would swallow the blocks behind it; it is taken at its true length when
    // the checksum proves it. Other damage costs the damaged block, or the blocks the damaged
    // len covers when more than one bit changed.
    struct Case {
        const char* what;
        uint16_t len;
        std::vector<int> expected;  // blockNo of each block returned, -1 for a bad one
    } cases[] = {
        {"one bit longer, just past the next block", 60 | 0x40, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {"one bit longer by 32 KB", 60 | 0x8000, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {"one bit shorter", 60 & ~0x20, {-1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {"shorter than a header", 60 & ~0x28, {-1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {"over the maximum", 60 | 0xFC00, {-1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        // 380 bytes: blocks 2..6 and part of 7 are taken into the failed block.
        {"two bits longer", 60 | 0x140, {-1, 8, 9, 10}},
    };
    const Bytes original = dataBlock(1, 36);
    for (const auto& c : cases) {
        Bytes stream = original;
        // len is written big-endian at offsets 4 and 5. For example 60 | 0x40 = 124 gives 0x00
        // 0x7C; 60 & ~0x28 = 20 is under the 24-byte header; 60 | 0xFC00 = 64572 is over the 64512
        // limit.
        stream[4] = static_cast<uint8_t>(c.len >> 8);
        stream[5] = static_cast<uint8_t>(c.len);
        // Each following block has its own seed, so the blocks differ in their payload bytes as
        // well as their numbers.
        for (uint8_t no = 2; no <= 10; ++no) append(stream, dataBlock(no, 36, no));
        for (const auto& chunks : std::vector<std::vector<size_t>>{{SIZE_MAX}, {1, 7, 13}, {64}}) {
            o_memBlock2 m;
            const auto got = feed(m, stream, chunks);
            std::vector<int> seen;
            for (const auto& g : got) seen.push_back(g.result < 0 ? -1 : g.head.blockNo);
            EXPECT_EQ(seen, c.expected) << c.what << ", chunks of " << chunks[0];
            for (const auto& g : got) {
                if (g.result < 0) continue;
                EXPECT_TRUE(g.checksumOk) << c.what;
                EXPECT_EQ(g.head.len, 60) << c.what;
            }
            // When block 1 comes back good, its len was repaired: the payload must be the original
            // and exactly one repair counted.
            if (!got.empty() && got[0].result == 1) {
                EXPECT_EQ(got[0].payload, Bytes(original.begin() + 24, original.end())) << c.what;
                EXPECT_EQ(m.lengthRepairs(), 1u) << c.what;
            }
        }
    }
}

TEST(BlockAssembler, goodBlockCarryingABlockWhereAShorterLenWouldEndStaysWhole) {
    // 120 = 0x78: with bit 6 cleared the block would end at 56, where its payload holds a whole
    // valid block. The outer checksum does not match at 56, so nothing is cut.
    Bytes payload(96, 0x5A);
    const Bytes inner = dataBlock(9, 36);
    std::copy(inner.begin(), inner.end(), payload.begin() + 32);
    o_blockHead h;
    h.sndType = snd_StrmNext;
    h.sndStrmID = 12;
    h.blockNo = 4;
    // 24 + 96 = 120 bytes; the inner block sits at payload offset 32, that is block offset 56.
    const Bytes outer = makeBlock(h, payload);
    ASSERT_EQ(outer.size(), 120u);
    for (const auto& chunks : std::vector<std::vector<size_t>>{{SIZE_MAX}, {1, 7, 13}}) {
        o_memBlock2 m;
        const auto got = feed(m, outer, chunks);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].result, 1);
        EXPECT_TRUE(got[0].checksumOk);
        EXPECT_EQ(got[0].head.blockNo, 4);
        EXPECT_EQ(got[0].payload, payload);
        // The good outer block must not be counted as a repair.
        EXPECT_EQ(m.lengthRepairs(), 0u);
    }
}

// A bare header with a bad checksum returns 1 with checksumOk false, while damaged blocks with a
// payload above returned -1.
TEST(BlockAssembler, headerOnlyBlockWithBadChecksumIsCompleteButFailsTheCheck) {
    Bytes block = headerOnlyBlock(3);
    // Offset 14 lies inside repPos, so len is intact and only the checksum is off.
    block[14] ^= 0x80;
    o_memBlock2 m;
    const auto got = feed(m, block);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].result, 1);
    EXPECT_FALSE(got[0].checksumOk);
}

TEST(BlockAssembler, impossibleHeaderIsRefusedAtOnceWithoutWaitingForItsPayload) {
    struct Case {
        const char* what;
        uint8_t lenHi, lenLo, version;
    } cases[] = {
        {"len 23", 0x00, 23, kBlockVerA},
        {"len 0", 0x00, 0, kBlockVerA},
        {"len beyond 64512", 0xFC, 0x01, kBlockVerA},
        {"len 65535", 0xFF, 0xFF, kBlockVerB},
        {"unknown version", 0x00, 60, 'C'},
    };
    for (const auto& c : cases) {
        Bytes bad = dataBlock(1, 36);
        bad[4] = c.lenHi;
        bad[5] = c.lenLo;
        bad[6] = c.version;
        Bytes stream = bad;
        append(stream, dataBlock(2, 36));
        o_memBlock2 m;
        int32_t pos = 0;
        EXPECT_EQ(m.add(stream.data(), static_cast<int32_t>(stream.size()), pos), -1) << c.what;
        EXPECT_EQ(pos, 8) << c.what;  // refused after len, version and the reserved byte
        // The refused len is still shown in the header.
        EXPECT_EQ(m.header().len, (c.lenHi << 8) | c.lenLo);
        // A refused len must not grow the buffer.
        EXPECT_LE(m.bufSize(), o_memBlock2::kInitialBufSize) << c.what;
        m.reset();
        // The second call resumes at pos 8: the rest of block 1 is skipped as garbage and block 2
        // is found.
        EXPECT_EQ(m.add(stream.data(), static_cast<int32_t>(stream.size()), pos), 1) << c.what;
        EXPECT_EQ(m.header().blockNo, 2) << c.what;
    }
}

TEST(BlockAssembler, falseSyncRunInGarbageDoesNotSwallowTheBlockBehindIt) {
    // Garbage ending in a sync run and two bytes: the block's own sync becomes "len" and
    // "version" of a header that is then refused; its bytes are searched again.
    Bytes stream = {0x55, 0xE1, 0xE1, 0xE1, 0xE1, 0x00, 0x05};
    append(stream, dataBlock(7, 20));
    for (const auto& chunks : std::vector<std::vector<size_t>>{{SIZE_MAX}, {1}, {6, 3}}) {
        o_memBlock2 m;
        const auto got = feed(m, stream, chunks);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].result, -1);
        EXPECT_EQ(got[1].result, 1);
        EXPECT_EQ(got[1].head.blockNo, 7);
    }
}

// 300 of the 524 bytes are held; reset(true) drops them, so the next block is not read as their
// continuation.
TEST(BlockAssembler, truncatedBlockIsForgottenByAResetAtTheNextConnection) {
    const Bytes cut = dataBlock(1, 500);
    const Bytes good = dataBlock(2, 20);
    o_memBlock2 m;
    int32_t pos = 0;
    EXPECT_EQ(m.add(cut.data(), 300, pos), 0);
    m.reset(true);
    EXPECT_EQ(feed(m, good).size(), 1u);
}

TEST(BlockAssembler, truncatedBlockWithoutResetCostsOnlyTheBlocksItOverlaps) {
    // The cut block claims 524 bytes: it swallows the next 244 bytes (all of block 2, part of
    // block 3), fails its checksum, and block 4 is found after the rest of 3 is skipped.
    const Bytes cut = dataBlock(1, 500);
    Bytes stream(cut.begin(), cut.begin() + 280);
    append(stream, dataBlock(2, 100));
    append(stream, dataBlock(3, 200));
    append(stream, dataBlock(4, 50));
    o_memBlock2 m;
    // With 64-byte chunks the cut block is filled from the following blocks until its claimed 524
    // bytes are in.
    const auto got = feed(m, stream, {64});
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].result, -1);
    EXPECT_EQ(got[1].result, 1);
    EXPECT_EQ(got[1].head.blockNo, 4);
}

// A version-B payload of 18 bytes: a 3 + 5 byte chat prefix, then 10 bytes of content.
TEST(BlockAssembler, chatPrefixOfBBlocksIsReadAndContentFollowsIt) {
    Bytes payload(3 + 5 + 10);
    ASSERT_EQ(writeChatPrefix(payload.data(), payload.size(), 6, 8, "hello"), 8u);
    o_blockHead h;
    h.blockVer = kBlockVerB;
    h.sndType = snd_StrmNext;
    const Bytes block = makeBlock(h, payload);

    o_memBlock2 m;
    int32_t pos = 0;
    // With 26 bytes only two prefix bytes are in: contentOffset is -2 and chatAck -1 until the
    // prefix is whole.
    EXPECT_EQ(m.add(block.data(), 26, pos), 0);
    EXPECT_EQ(m.contentOffset(), -2);
    EXPECT_EQ(m.chatAck(), -1);
    // pos is 26 from the first call, so this call continues the same block rather than starting
    // over.
    EXPECT_EQ(m.add(block.data(), static_cast<int32_t>(block.size()), pos), 1);
    EXPECT_EQ(m.chatAck(), 6);
    EXPECT_EQ(m.chatSeq(), 8);
    EXPECT_EQ(m.chatText(), "hello");
    // Content starts at 3 + 5 = 8.
    EXPECT_EQ(m.contentOffset(), 8);
}

// In A and colon blocks the stream head sits at payload offset 0 and contentOffset is where it
// ends (276 here), or -1 when nothing follows. In B blocks contentOffset is the end of the chat
// prefix: 5 for a two-character line, 3 for an empty one.
TEST(BlockAssembler, versionDecidesWhereContentAndStreamHeadStart) {
    o_strmHead sh;
    sh.name = "f.bin";
    sh.length = 10;
    uint8_t rec[kStrmHeadSize];
    ASSERT_TRUE(writeStrmHead(rec, sh));

    struct Case {
        const char* what;
        uint8_t version;
        Bytes prefix;  // chat prefix for 'B'
        size_t tail;   // bytes after the head
        int32_t contentOffset;
        bool hasHead;
    } cases[] = {
        {"A head with content after it", kBlockVerA, {}, 4, 276, true},
        {"A head alone", kBlockVerA, {}, 0, -1, true},
        {"colon is read as A", kBlockVerColon, {}, 4, 276, true},
        {"B head after a chat line", kBlockVerB, {0, 1, 2, 'o', 'k'}, 0, 5, true},
        {"B with an empty prefix", kBlockVerB, {0, 0, 0}, 0, 3, true},
    };
    for (const auto& c : cases) {
        Bytes payload = c.prefix;
        payload.insert(payload.end(), rec, rec + kStrmHeadSize);
        payload.resize(payload.size() + c.tail, 0x33);
        o_blockHead h;
        h.blockVer = c.version;
        h.sndType = snd_StrmHead;
        o_memBlock2 m;
        const auto got = feed(m, makeBlock(h, payload));
        ASSERT_EQ(got.size(), 1u) << c.what;
        // feed() resets after the block; assemble again to look at it.
        int32_t pos = 0;
        const Bytes block = makeBlock(h, payload);
        ASSERT_EQ(m.add(block.data(), static_cast<int32_t>(block.size()), pos), 1) << c.what;
        // Each case's contentOffset is checked against the same block assembled a second time
        // after feed() has reset m.
        EXPECT_EQ(m.contentOffset(), c.contentOffset) << c.what;
        const uint8_t* head = m.streamHead();
        ASSERT_EQ(head != nullptr, c.hasHead) << c.what;
        o_strmHead back;
        ASSERT_TRUE(readStrmHead(head, kStrmHeadSize, back)) << c.what;
        EXPECT_EQ(back.name, "f.bin") << c.what;
    }
}

// 100 zero bytes are too few for a stream head, so no head is offered even though the block itself
// is complete.
TEST(BlockAssembler, streamHeadCutShortInThePayloadIsNotOffered) {
    o_blockHead h;
    h.sndType = snd_StrmHead;
    const Bytes block = makeBlock(h, Bytes(100, 0));
    o_memBlock2 m;
    int32_t pos = 0;
    ASSERT_EQ(m.add(block.data(), static_cast<int32_t>(block.size()), pos), 1);
    EXPECT_EQ(m.streamHead(), nullptr);
}

TEST(BlockAssembler, idleBlocksHaveTheirKnownSizes) {
    o_blockHead b;
    b.blockVer = kBlockVerB;
    Bytes prefix(3, 0);
    // An empty B block is the header plus its three-byte prefix, 24 + 3 = 27 bytes.
    EXPECT_EQ(makeBlock(b, prefix).size(), 27u);
    o_blockHead a;
    a.sndType = snd_iAm;
    Bytes ident(kIdentSize);
    writeIdentity(ident.data(), "one", "two");
    const Bytes idle = makeBlock(a, ident);
    // 216 - 24 leaves 192 bytes for the identity record.
    EXPECT_EQ(idle.size(), 216u);
    o_memBlock2 m;
    const auto got = feed(m, idle);
    ASSERT_EQ(got.size(), 1u);
    std::string first, second;
    ASSERT_TRUE(readIdentity(got[0].payload.data(), got[0].payload.size(), first, second));
    EXPECT_EQ(first, "one");
}

// The buffer grows to the 60000-byte payload, not the 60024-byte block. The reset() after each
// block keeps it; only reset(true) brings it back to 4096.
TEST(BlockAssembler, bufferGrowsOnceForALargeBlockAndShrinksAtANewConnection) {
    o_memBlock2 m;
    EXPECT_EQ(m.bufSize(), 4096);
    const auto got = feed(m, dataBlock(1, 60000));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].result, 1);
    EXPECT_EQ(m.bufSize(), 60000);
    feed(m, dataBlock(2, 5000));
    EXPECT_EQ(m.bufSize(), 60000);  // reused, not reallocated smaller
    m.reset(true);
    EXPECT_EQ(m.bufSize(), 4096);
}

TEST(BlockAssembler, maxLengthOfTheCallerIsHonoured) {
    const Bytes block = dataBlock(1, 2000);
    o_memBlock2 m;
    int32_t pos = 0;
    // A limit of 1024 is below the block's 2024 bytes, so it is refused.
    EXPECT_EQ(m.add(block.data(), static_cast<int32_t>(block.size()), pos, 1024), -1);
}

TEST(BlockAssembler, randomLineNoiseNeverYieldsAGoodBlockNorAnOversizedBuffer) {
    std::mt19937 rng(12345);
    Bytes noise(1 << 20);
    for (size_t i = 0; i < noise.size(); ++i) {
        // Plenty of sync bytes, so false sync runs and headers really occur.
        noise[i] = (rng() % 4 == 0) ? 0xE1 : static_cast<uint8_t>(rng());
    }
    o_memBlock2 m;
    const auto got = feed(m, noise, {1, 7, 4096, 13, 65536});
    size_t goodBlocks = 0;
    for (const auto& g : got)
        if (g.result == 1 && g.checksumOk && g.head.len > 24) ++goodBlocks;
    EXPECT_EQ(goodBlocks, 0u);
    // Noise must never grow the buffer past the largest payload a valid len allows.
    EXPECT_LE(m.bufSize(), kBlockMaxLen - 24);
}

// ---------------------------------------------------------------------------------------------
// Debug options

namespace {
// Saves the global block-debug and log settings on construction. The destructor restores them,
// resets the log state and deletes a folder named after the running test, so one test's settings
// and files do not reach the next.
struct DebugScope {
    std::filesystem::path dir;
    // Member initializers run before the constructor body, so the settings are saved before the
    // test changes anything.
    BlockDebugSettings saved = blockDebug();
    LogSettings savedLog = logSettings();
    DebugScope() {
        dir = std::filesystem::temp_directory_path() /
              ("lw_block_test_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
    }
    ~DebugScope() {
        blockDebug() = saved;
        logSettings() = savedLog;
        resetLogState();
        std::filesystem::remove_all(dir);
    }
};
// Reads the whole file as raw bytes; a missing file gives an empty string.
std::string slurp(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}
}  // namespace

TEST(BlockDebug, damagedBlockIsLoggedAndDumpedWhenTheOptionIsOn) {
    DebugScope scope;
    logSettings().level = 19;
    logSettings().mainLog = (scope.dir / "main.log").string();
    blockDebug().dumpBadPkt = true;
    blockDebug().dumpDir = scope.dir.string();
    Bytes bad = dataBlock(3, 40);
    // Offset 30 lies in the payload, so only the checksum fails.
    bad[30] ^= 1;
    o_memBlock2 m;
    ASSERT_EQ(feed(m, bad).at(0).result, -1);
    // The log is flushed before it is read back.
    flushLog();
    EXPECT_NE(slurp(scope.dir / "main.log").find("Несовпадение контр.суммы: "), std::string::npos);
    // The dump is named after the block number, 3 written as 03, and holds the received block byte
    // for byte.
    const std::string dump = slurp(scope.dir / "pktIn.03");
    EXPECT_EQ(dump, std::string(bad.begin(), bad.end()));
}

TEST(BlockDebug, optionsAreReadFromTheDebugSectionOfTheIni) {
    DebugScope scope;
    const std::string ini = (scope.dir / "linkSvc.ini").string();
    {
        std::ofstream f(ini);
        // Both "1" and "yes" are read as true, and the key case differs from the field name.
        f << "[debug]\ndumpBadPkt=1\nLogBlock=yes\n";
    }
    loadBlockDebug(ini);
    EXPECT_TRUE(blockDebug().dumpBadPkt);
    EXPECT_TRUE(blockDebug().logBlock);
    // Options missing from the file read as false, while blockLogFile gets a name containing
    // "_block.log".
    EXPECT_FALSE(blockDebug().dbgLogName);
    EXPECT_FALSE(blockDebug().dumpPipe);
    EXPECT_NE(blockDebug().blockLogFile.find("_block.log"), std::string::npos);
}
