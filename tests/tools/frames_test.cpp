// siteCtl frames: decoding a captured link byte stream.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "blocks.h"
#include "siteCtl.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Exit code and the text of both streams from one siteCtlMain run.
struct CtlRun {
    int code;
    std::string out, err;
};

CtlRun frames(const CtlArgs& args) {
    std::ostringstream out, err;
    const int code = siteCtlMain(args, out, err);
    return {code, out.str(), err.str()};
}

// The buffer is 24 header bytes plus the payload, so frames prints a length 24 above the payload:
// a 100-byte payload gives len=124, and the identity block's len=216 means kIdentSize is 192.
Bytes block(o_blockHead h, const Bytes& payload) {
    Bytes b(24 + payload.size());
    buildBlock(b.data(), b.size(), h, payload.data(), payload.size());
    return b;
}

void append(Bytes& to, const Bytes& from) { to.insert(to.end(), from.begin(), from.end()); }

class FramesTest : public ::testing::Test {
protected:
    // The folder name joins the run's random seed and the current test's name, so tests in one run
    // never share a folder.
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("frames_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    // Each call rewrites capture.bin in the test's folder and returns its path.
    std::string write(const Bytes& data) {
        const auto path = dir_ / "capture.bin";
        std::ofstream f(path, std::ios::binary);
        f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
        return path.string();
    }
    std::filesystem::path dir_;
};

}  // namespace

TEST_F(FramesTest, decodesEveryKindOfBlockAndReportsGarbageBetweenThem) {
    // Offsets traced: 3 garbage bytes put the identity block at @3; it is 216 bytes long, so the
    // stream-head block starts at @3 + 216 = @219.
    Bytes capture = {'x', 'y', 'z'};

    o_blockHead idle;
    idle.sndType = snd_iAm;
    idle.blockNo = 1;
    Bytes ident(kIdentSize);
    writeIdentity(ident.data(), "Узел А", "второй");
    append(capture, block(idle, ident));  // @3, 216 bytes

    o_blockHead head;
    head.blockVer = kBlockVerB;
    head.sndType = snd_StrmHead;
    head.blockNo = 2;
    // The chat prefix takes 3 bytes plus the 5 of "hello"; the stream-head record is appended
    // after it in the same payload.
    Bytes payload(3 + 5);
    writeChatPrefix(payload.data(), payload.size(), 0, 1, "hello");
    Bytes rec(kStrmHeadSize);
    o_strmHead sh;
    sh.name = "msg.msh";
    sh.extra = "x1";
    sh.length = 1234;
    writeStrmHead(rec.data(), sh);
    append(payload, rec);
    append(capture, block(head, payload));  // @219

    // Two zero bytes between blocks must be reported as skipped, not taken as a block start.
    capture.push_back(0);
    capture.push_back(0);
    o_blockHead data;
    data.sndType = snd_StrmNext;
    data.sndStrmID = 12;
    data.sndPos = 4096;
    data.repType = rep_OKpos;
    data.repStrmID = 10;
    data.repPos = 777;
    data.blockNoRep = 9;
    data.blockNo = 3;
    Bytes damaged = block(data, Bytes(100, 0x5A));
    // Byte 60 lies past the 24 header bytes, inside the payload, so the block is still found with
    // len=124 but its crc is reported BAD.
    damaged[60] ^= 1;
    const size_t damagedAt = capture.size();
    append(capture, damaged);

    const CtlRun r = frames({"frames", write(capture)});
    EXPECT_EQ(r.code, 0) << r.err;
    const std::string& o = r.out;
    EXPECT_NE(o.find("@0 skipped 3 bytes"), std::string::npos) << o;
    EXPECT_NE(o.find("@3 block ver=A len=216 blockNo=0/1 rep=rep_none id=0 pos=0 snd=snd_iAm"), std::string::npos) << o;
    EXPECT_NE(o.find("identity: \"Узел А\" / \"второй\""), std::string::npos) << o;
    EXPECT_NE(o.find("@219 block ver=B"), std::string::npos) << o;
    EXPECT_NE(o.find("chat: ack=0 seq=1 \"hello\""), std::string::npos) << o;
    EXPECT_NE(o.find("head: file \"msg.msh\" extra \"x1\" length=1234"), std::string::npos) << o;
    EXPECT_NE(o.find("skipped 2 bytes"), std::string::npos) << o;
    EXPECT_NE(o.find("@" + std::to_string(damagedAt) +
                     " block ver=A len=124 blockNo=9/3 rep=rep_OKpos id=10 pos=777 snd=snd_StrmNext id=12 pos=4096 "
                     "payload=100 crc=BAD"),
              std::string::npos)
        << o;
    // Totals: three blocks, of which only the flipped one is damaged, and 3 + 2 = 5 bytes skipped.
    EXPECT_NE(o.find("3 blocks (2 good, 1 damaged), 5 bytes skipped"), std::string::npos) << o;
}

TEST_F(FramesTest, reportsABlockCutShortAtTheEndOfTheCapture) {
    o_blockHead h;
    h.sndType = snd_StrmNext;
    const Bytes b = block(h, Bytes(200, 1));
    // Only the first 50 of the block's 24 + 200 = 224 bytes are written; the decoder reports the
    // block as incomplete and still exits 0.
    const CtlRun r = frames({"frames", write(Bytes(b.begin(), b.begin() + 50))});
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out.find("@0 incomplete block: 50 bytes of 224"), std::string::npos) << r.out;
}

// Option misuse exits 2, and input that cannot be read, whether it is a missing file or a
// directory, exits 1 with cannot read.
TEST_F(FramesTest, misuseAndUnreadableInputFailWithAClearMessage) {
    struct Case {
        CtlArgs args;
        int code;
        const char* message;
    } cases[] = {
        {{"frames", "--bogus"}, 2, "unknown option"},
        {{"frames", "a", "b"}, 2, "only one capture file"},
        {{"frames", (dir_ / "missing.bin").string()}, 1, "cannot read"},
        {{"frames", dir_.string()}, 1, "cannot read"},
    };
    for (const auto& c : cases) {
        const CtlRun r = frames(c.args);
        EXPECT_EQ(r.code, c.code) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    // --help alone exits 0 and prints usage on out.
    const CtlRun help = frames({"frames", "--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_NE(help.out.find("usage: siteCtl frames"), std::string::npos);
}
