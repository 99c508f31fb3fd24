// Streams: exact transfers, field helpers, file streams and the block copy.
#include "streams.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

// Caps the total bytes the stream will take at limit. A write that crosses the cap is cut short,
// and later writes take nothing. For example, with limit 70000 at position 65536, a 65536-byte
// write stores 4464 bytes.
class ShortWriter : public o_memStream {
  public:
    explicit ShortWriter(int64_t limit) : limit_(limit) {}
    int64_t write(const void* b, int64_t n) override {
        // max with 0 keeps the allowed count from going negative once the position is past the
        // limit.
        return o_memStream::write(b, std::min(n, std::max<int64_t>(0, limit_ - position())));
    }

  private:
    int64_t limit_;
};

TEST(Stream, ShortReadIsAFailureNotAPartialValue) {
    o_memStream m(std::vector<uint8_t>{1, 2, 3});
    int32_t v = 77;
    // Three bytes cannot fill a 32-bit field, so the read must report failure. Only the return
    // value is checked.
    EXPECT_FALSE(readI32(m, v));
    uint16_t w;
    m.seek(0);
    ASSERT_TRUE(readU16(m, w));
    // Bytes 1, 2 read as 0x0201, so the low byte comes first.
    EXPECT_EQ(w, 0x0201);
    std::string s;
    // The length prefix claims 5 bytes but only 2 follow.
    o_memStream shortStr(std::vector<uint8_t>{5, 'a', 'b'});
    EXPECT_FALSE(readShortStr(shortStr, s));
    // At offset 2 only one byte is left, fewer than the two-byte length prefix of a Str16.
    m.seek(2);
    EXPECT_FALSE(readStr16(m, s));
}

TEST(Stream, FieldsAreLittleEndianAndStringsCarryTheirLength) {
    o_memStream m;
    ASSERT_TRUE(writeI32(m, -2) && writeU16(m, 0x1234) && writeShortStr(m, "ab") &&
                writeStr16(m, "xyz") && writeTextLine(m, "ok") && writeF64(m, 1.5));
    // Expected layout: -2 as FE FF FF FF; 0x1234 as 34 12; the short string with a one-byte
    // length; the Str16 with a two-byte length; the text line ended by 13 10; 1.5 as a
    // little-endian double ending F8 3F.
    const std::vector<uint8_t> expected = {0xFE, 0xFF, 0xFF, 0xFF, 0x34, 0x12, 2,    'a', 'b',
                                           3,    0,    'x',  'y',  'z',  'o',  'k',  13,  10,
                                           0,    0,    0,    0,    0,    0,    0xF8, 0x3F};
    EXPECT_EQ(m.data(), expected);
    std::string big(300, 'q');
    o_memStream s;
    ASSERT_TRUE(writeShortStr(s, big));
    // The 300 characters are cut to 255, plus the one length byte, giving 256.
    EXPECT_EQ(s.size(), 256);
}

TEST(Stream, FileStreamReadsWritesAndSeeksBack) {
    // mkdtemp replaces the XXXXXX in tmpl in place, so tmpl must be a writable array.
    char tmpl[] = "/tmp/lw_strm_testXXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::string path = dir + "/f.bin";
    o_fileStream f;
    std::string err;
    ASSERT_TRUE(f.open(path, o_fileStream::createNew, err)) << err;
    std::vector<uint8_t> data(200000);
    // With the pattern i*7 taken mod 256, neighbouring offsets hold different bytes, so reading
    // from a wrong position shows up.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
    ASSERT_TRUE(writeExact(f, data.data(), static_cast<int64_t>(data.size())));
    ASSERT_TRUE(f.close());

    ASSERT_TRUE(f.open(path, o_fileStream::readOnly, err));
    EXPECT_EQ(f.size(), 200000);
    int32_t v;
    ASSERT_TRUE(f.seek(70000) && readI32(f, v));
    // After reading forward from 70000, the test seeks back one byte before that point and checks
    // it gets exactly that byte.
    ASSERT_TRUE(f.seek(69999));
    uint8_t b;
    ASSERT_TRUE(readU8(f, b));
    EXPECT_EQ(b, data[69999]);
    std::vector<uint8_t> back(data.size());
    ASSERT_TRUE(f.seek(0) && readExact(f, back.data(), static_cast<int64_t>(back.size())));
    EXPECT_EQ(back, data);
    // The whole file has been read, so one more byte must fail.
    EXPECT_FALSE(readU8(f, b));
    EXPECT_FALSE(f.open(dir + "/missing", o_fileStream::readOnly, err));
    EXPECT_FALSE(err.empty());
    std::filesystem::remove_all(dir);
}

TEST(Stream, CopyGoesInBlocksAndReportsWhyItStopped) {
    std::vector<uint8_t> src(150000, 9);
    struct Case {
        int64_t count;
        int64_t writeLimit;
        int stopAfterCalls;  // 0: never stop
        int64_t result;
        const char* error;
    };
    // Copies go in blocks of 65536. A stop on the second progress call leaves 131072 done. The
    // 70000-byte writer fails on the second block after 65536. Asking for 200000 runs out at
    // 150000. Each failure returns the bytes already done as a negative number.
    const Case cases[] = {
        {-1, 1 << 30, 0, 150000, ""},
        {100, 1 << 30, 0, 100, ""},
        {-1, 1 << 30, 2, -131072, "копирование прекращено"},
        {-1, 70000, 0, -65536, "ошибка записи"},
        {200000, 1 << 30, 0, -150000, "ошибка при копировании: неожиданный конец данных"},
    };
    for (const auto& c : cases) {
        o_memStream in(src);
        ShortWriter out(c.writeLimit);
        std::vector<int64_t> calls;
        std::string err;
        int64_t r = copyStream(
            in, out, c.count,
            [&](int64_t done) {
                calls.push_back(done);
                // The callback returns false on its stopAfterCalls-th call, which tells copyStream
                // to stop.
                return c.stopAfterCalls == 0 || static_cast<int>(calls.size()) < c.stopAfterCalls;
            },
            err);
        EXPECT_EQ(r, c.result) << c.count << " " << c.writeLimit;
        EXPECT_EQ(err, c.error);
        // Only the full copy checks the progress values: one per block, then the final total.
        if (c.result == 150000) {
            EXPECT_EQ(calls, (std::vector<int64_t>{65536, 131072, 150000}));
        }
    }
}

}  // namespace
