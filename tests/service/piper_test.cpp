// The remote call dispatcher on its own: the request record's bytes, the data pipe names, and
// the service pipe's requests and replies with clients that send what they like (short, broken
// and lying records, floods, replies never read, a ninth client, a second handler of one name).
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "common/file_helpers.h"
#include "common/text.h"
#include "fake_link.h"
#include "link/pipe_channel.h"
#include "platform/local_socket.h"
#include "platform/poll_set.h"
#include "service/piper.h"
#include "service/piper_client.h"
#include "site_sandbox.h"
#include "test_clock.h"

namespace {

// Assembles four bytes low byte first, so the checks on the encoded record hold on any host byte
// order; for example, the bytes 03 54 00 00 give 0x5403.
uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// Writes v low byte first, the inverse of le32. The tests use it to overwrite the sign and length
// fields of an already encoded record.
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}


// One dispatcher over the directory dir, with no service loop of its own. Each test moves it by
// calling tick and moves time by advancing clock, so every step the dispatcher takes is one the
// test chose.
class PiperTest : public ::testing::Test {
protected:
    // A pass of the service loop: what the sockets report, then the dispatcher.
    void tick() {
        // A zero wait only collects what the sockets report without blocking. It has to come
        // before piper.tick so that the dispatcher acts on this pass's readiness.
        set.wait(0);
        bool restart = false;
        // The dispatcher sets restart when it wants the service restarted. None of these tests
        // should ever cause that.
        piper.tick(restart);
        EXPECT_FALSE(restart);
    }
    // There is a pass before the connect and one after it, so the dispatcher has already seen the
    // new connection when the client is returned.
    std::unique_ptr<o_piperClient> client() {
        tick();
        auto c = std::make_unique<o_piperClient>();
        std::string err;
        EXPECT_TRUE(c->connect(dir, err)) << err;
        tick();
        return c;
    }
    // Sends the request and runs the dispatcher until the reply arrives (a few ticks at most).
    bool ask(o_piperClient& c, const o_pipeReq& req, o_pipeReq& reply) {
        std::string err;
        // send returns zero when nothing was written, so a failed send shows up here together with
        // its error text.
        EXPECT_NE(c.send(req, err), 0u) << err;
        // Five passes is the limit. An unanswered request (empty, withdraw, unknown type) makes
        // ask return false, and the table test relies on that.
        for (int i = 0; i < 5; ++i) {
            tick();
            if (c.take(reply)) return true;
        }
        return false;
    }
    bool logHas(const std::string& text) const { return sandbox.logText().find(text) != std::string::npos; }

    TestClock clock;
    SiteSandbox sandbox{{.logLevel = 16, .programDir = "bin", .mainLog = "test.log"}};
    pl_pollSet set;
    // dir is a member declared before piper, so it is built first and already holds the path when
    // piper is constructed.
    std::string dir = sandbox.path() + "/p";
    o_bPiper piper{&set, {dir, false}};
};

}  // namespace

// The layout checked below: sign at 0, length at 4, chID at 8, reqID at 12, type at 16, the double
// tm at 20–27, valInt at 28, valDWord at 32, text length at 36, and text from 37 to the end of the
// 292-byte record.
TEST(PiperRecord, IsWrittenFieldByFieldLittleEndianWithACp1251Text) {
    o_pipeReq r;
    r.chID = 0x01020304;
    r.reqID = 0xA0B0C0D0;
    r.reqType = prq_call;
    r.tm = 46000.5;
    r.valInt = -7;
    r.valDWord = 0xFFFFFFFE;
    r.valStr = "ЭХО";
    uint8_t b[kPipeReqSize];
    encodePipeReq(r, b);
    EXPECT_EQ(le32(b + 0), 0x5403u);
    EXPECT_EQ(le32(b + 4), 292u);
    EXPECT_EQ(le32(b + 8), 0x01020304u);
    EXPECT_EQ(le32(b + 12), 0xA0B0C0D0u);
    EXPECT_EQ(le32(b + 16), 4u);
    double tm = 0;
    uint64_t bits = 0;
    // Builds the 64-bit pattern from the eight stored bytes, low byte first, then reinterprets it
    // as a double.
    for (int i = 7; i >= 0; --i) bits = (bits << 8) | b[20 + i];
    std::memcpy(&tm, &bits, 8);
    EXPECT_EQ(tm, 46000.5);
    EXPECT_EQ(static_cast<int32_t>(le32(b + 28)), -7);
    EXPECT_EQ(le32(b + 32), 0xFFFFFFFEu);
    // The three Cyrillic letters take six bytes in UTF-8 but one byte each in cp1251, so the
    // length byte is 3.
    EXPECT_EQ(b[36], 3);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b + 37), 3), toCp1251("ЭХО"));
    // Everything after the text, from byte 40 to the end of the record, must be zero padding.
    for (size_t i = 40; i < kPipeReqSize; ++i) ASSERT_EQ(b[i], 0) << i;

    // Decoding the whole record turns the cp1251 text back into UTF-8, so the round trip compares
    // equal to the original string.
    const o_pipeReq back = decodePipeReq(b, sizeof b);
    EXPECT_TRUE(pipeReqValid(back, sizeof b));
    EXPECT_EQ(back.chID, r.chID);
    EXPECT_EQ(back.reqID, r.reqID);
    EXPECT_EQ(back.valInt, -7);
    EXPECT_EQ(back.valDWord, r.valDWord);
    EXPECT_EQ(back.valStr, "ЭХО");

    // A text longer than 255 characters is cut; a zero reqID becomes a new one.
    r.valStr = std::string(300, 'x');
    r.reqID = 0;
    encodePipeReq(r, b);
    // There are 292 − 37 = 255 bytes of room for text, which is also the largest value the length
    // byte can hold, so 300 characters become 255.
    EXPECT_EQ(b[36], 255);
    EXPECT_NE(le32(b + 12), 0u);
}

TEST(PiperRecord, ShortOrBrokenRecordsAreReadOnlyAsFarAsTheyGo) {
    uint8_t b[kPipeReqSize];
    encodePipeReq(pipeRequest(prq_register, "NAME", 100), b);
    // With n = 100 the record has only 63 text bytes, so a length byte of 200 asks for more than
    // is there.
    b[36] = 200;  // a text length that runs past a short record
    struct Case {
        const char* what;
        size_t n;
        uint32_t sign, len;
        bool valid;
    };
    const Case cases[] = {
        {"whole", 292, 0x5403, 292, true},
        {"short, length matches", 100, 0x5403, 100, true},
        {"short, length lies", 100, 0x5403, 292, false},
        {"only the fixed fields", 36, 0x5403, 36, false},
        {"one text byte", 37, 0x5403, 37, true},
        {"wrong sign", 292, 0x5404, 292, false},
        {"length beyond the record", 292, 0x5403, 1000, false},
        {"negative length", 292, 0x5403, 0xFFFFFFFF, false},
    };
    for (const Case& c : cases) {
        // The same buffer serves every case, and each case rewrites both the sign and the length
        // before decoding.
        put32(b + 0, c.sign);
        put32(b + 4, c.len);
        const o_pipeReq r = decodePipeReq(b, c.n);
        EXPECT_EQ(pipeReqValid(r, c.n), c.valid) << c.what;
        // The text never goes past the bytes that are present. With n = 100 that is at most 63
        // bytes despite the 200 in the length byte, and with n at or below 37 it is empty.
        EXPECT_LE(toCp1251(r.valStr).size(), c.n > 37 ? c.n - 37 : 0) << c.what;
    }
    EXPECT_EQ(pipeReqTypeWord(8), "регистрация обработчика с доп.параметрами");
    // An unknown code is named with a question mark and its decimal value, so 0x1E reads as 30.
    EXPECT_EQ(pipeReqTypeWord(0x1E), "? запрос с кодом 30");
    EXPECT_EQ(pipeCallStateWord(4), "канал в работе");
    EXPECT_EQ(pipeCallStateWord(9), "? состояние с кодом 9");
}

TEST(PiperDataPipeNames, AreSafeFitTheSocketPathAndNeverCollide) {
    const std::string dir = "/srv/site/tsMdm/Pipes";
    EXPECT_EQ(piperDataPipeName(dir, "ECHO", 701, 1), "pipe144_5403_data_ECHO701_1");
    // Bytes a pipe name cannot hold become "_".
    EXPECT_EQ(piperDataPipeName(dir, "a/b\x01..c", 5, 2), "pipe144_5403_data_a_b_._c5_2");
    // A long handler name is cut on a character boundary; the counter stays whole.
    const std::string longName(40, 'z');
    // The 45-character directory leaves too little room, so the name is cut until the full socket
    // path is exactly kLocalSockPathMax long.
    const std::string deep = "/srv/" + std::string(40, 'd');
    std::set<std::string> seen;
    // The counters run from 1 to 10 digits; 4000000000 still fits in uint32_t.
    for (uint32_t counter : {7u, 77u, 777u, 4000000000u}) {
        const std::string n = piperDataPipeName(deep, "Обработчик" + longName, 123456789, counter);
        std::string path, err;
        EXPECT_TRUE(lsSocketPath(deep, n, path, err)) << err;
        EXPECT_EQ(path.size(), kLocalSockPathMax) << n;
        EXPECT_TRUE(isValidUtf8(n)) << n;
        // Whatever is cut, the name ends in "_" followed by every digit of the counter.
        EXPECT_EQ(n.substr(n.size() - std::to_string(counter).size() - 1), "_" + std::to_string(counter));
        seen.insert(n);
    }
    EXPECT_EQ(seen.size(), 4u);
    // Names that differ only in the part that is cut stay apart through the counter.
    EXPECT_NE(piperDataPipeName(deep, longName + "A", 1, 10), piperDataPipeName(deep, longName + "B", 1, 11));
}

TEST_F(PiperTest, RequestTypesAreAnsweredAsTheTableSays) {
    struct Case {
        const char* what;
        o_pipeReq req;
        bool answered;
        int32_t type, chID;
        std::string text;  // the beginning of valStr
    };
    const Case cases[] = {
        {"register", pipeRequest(prq_register, "ECHO", 4096), true, prq_done, 0, ""},
        {"register with extras", pipeRequest(prq_registerEx, "ECHO2", 4096, 3), true, prq_done, 0, ""},
        {"register without a name", pipeRequest(prq_register, "", 4096), true, prq_error, 0, "не указано имя обработчика"},
        {"close an unknown call", pipeRequest(prq_close, "", 0, 0, 4321), true, prq_error, 4321,
         "указанный канал не найден"},
        {"state of an unknown call", pipeRequest(prq_state, "", 0, 0, 4321), true, prq_error, 4321,
         "указанный канал не найден"},
        {"incoming, none waiting", pipeRequest(prq_incoming), true, prq_done, 0, ""},
        {"call without any link", pipeRequest(prq_call, "ECHO", 5, 701), true, prq_error, 0,
         "Ошибка: нет возможности создания физического канала по номеру 701: "},
        {"empty", pipeRequest(prq_empty), false, 0, 0, ""},
        {"a reply sent to the service", pipeRequest(prq_done), false, 0, 0, ""},
        {"withdraw", pipeRequest(prq_withdraw, "", 0, 701), false, 0, 0, ""},
        {"unknown type", pipeRequest(0x3E), false, 0, 0, ""},
    };
    for (const Case& c : cases) {
        // A fresh client for each case. The previous one is destroyed at the end of its iteration,
        // and the two registration log lines below both name slot 0, so the freed slot is taken
        // again.
        auto cl = client();
        o_pipeReq reply;
        const bool got = ask(*cl, c.req, reply);
        ASSERT_EQ(got, c.answered) << c.what;
        if (got) {
            EXPECT_EQ(reply.type(), c.type) << c.what;
            EXPECT_EQ(reply.chID, c.chID) << c.what;
            // Only a prefix is compared, since the call error goes on after its colon with further
            // text.
            EXPECT_EQ(reply.valStr.substr(0, c.text.size()), c.text) << c.what << ": " << reply.valStr;
            EXPECT_NE(reply.reqID, 0u);
        } else {
            // Unanswered, yet the stream stays in step: the next request is answered.
            ASSERT_TRUE(ask(*cl, pipeRequest(prq_incoming), reply)) << c.what;
            EXPECT_EQ(reply.type(), prq_done);
        }
    }
    EXPECT_TRUE(logHas("Зарегистрирован обработчик 0: ECHO, максимальный размер блока: 4096"));
    EXPECT_TRUE(logHas("Зарегистрирован обработчик 0: ECHO2, макс.блок: 4096, доп.параметры: без перезапросов по "
                       "TCP;без перезапросов по COM"));
    EXPECT_TRUE(logHas("Ошибка: закрытия вызова по неизвестному каналу 4321"));
    EXPECT_TRUE(logHas("Ошибка: получения информации по неизвестному каналу 4321"));
    // The received request is logged with the sign as eight hex digits and the type by its word.
    EXPECT_TRUE(logHas("Получен запрос: sign=00005403, len=292, chID=0, reqType=регистрация обработчика, valInt=4096"));
}

TEST_F(PiperTest, RegisteringAnswersWithTheSlotAndUnregisteringFreesIt) {
    auto first = client();
    auto second = client();
    o_pipeReq reply;
    ASSERT_TRUE(ask(*second, pipeRequest(prq_register, "B", 512), reply));
    // first holds slot 0 although it never registers, so the slot index follows the connection and
    // not the registration.
    EXPECT_EQ(reply.valInt, 1);  // the second connection took the second slot
    EXPECT_EQ(reply.tm, clock.t);
    EXPECT_EQ(piper.slot(1).name, "B");
    std::string err;
    // Unregistering gets no reply; the slot drops its client instead.
    second->send(pipeRequest(prq_unregister), err);
    for (int i = 0; i < 3; ++i) tick();
    EXPECT_FALSE(second->take(reply));
    EXPECT_TRUE(second->gone());  // the slot let its client go
    EXPECT_FALSE(piper.slot(1).connected());
    EXPECT_TRUE(logHas("Отключился обработчик 1: B"));
    auto third = client();
    // The third connection is given slot 1 again, because first still occupies slot 0.
    ASSERT_TRUE(ask(*third, pipeRequest(prq_register, "C", 512), reply));
    EXPECT_EQ(reply.valInt, 1);
}

TEST_F(PiperTest, AnIncomingCallIsTakenOnlyFromAnIdentifiedPeerThatTheHandlerAllows) {
    auto limited = client();
    auto open = client();
    o_pipeReq reply;
    // The allow list is sent before registering and is matched without regard to case, so "gamma"
    // passes and "Delta" does not.
    ASSERT_TRUE(ask(*limited, pipeRequest(prq_allowFrom, "Beta, GAMMA"), reply));
    EXPECT_EQ(reply.type(), prq_done);
    ASSERT_TRUE(ask(*limited, pipeRequest(prq_register, "SH", 4096), reply));
    ASSERT_TRUE(ask(*open, pipeRequest(prq_register, "ANY", 4096), reply));
    // dev is declared after the clients, so it would be destroyed before them at the end of the
    // scope; that is why the clients are reset by hand below.
    FakeDevice dev(sandbox.path());
    const struct {
        const char* caller;  // the peer the link accepted ("": none)
        const char* handler;
        bool taken;
        std::string why;
    } cases[] = {
        {"", "ANY", false, "вызов от неопознанного объекта отвергнут"},
        {"", "SH", false, "вызов от неопознанного объекта отвергнут"},
        {"Delta", "SH", false, "объекту Delta не разрешен вызов обработчика SH"},
        {"gamma", "SH", true, ""},
        {"Delta", "ANY", true, ""},
    };
    // Each pair gets its own number, so the five pairs are distinct.
    uint8_t number = 10;
    for (const auto& c : cases) {
        dev.acceptPeer(c.caller, false);
        auto pair = std::make_shared<o_bChanPipe2>(&dev, 4096, 0, 1, 2, false, c.handler, c.handler, number++, nullptr);
        int32_t maxBlock = 0;
        std::string err;
        // incomingPipe reports whether a slot took the call and leaves the reason for a refusal in
        // err. The two accepted cases put one call in each slot.
        EXPECT_EQ(piper.incomingPipe(&dev, c.handler, maxBlock, err, pair, 2, 1), c.taken) << c.caller << "/" << c.handler;
        EXPECT_EQ(err, c.why) << c.caller << "/" << c.handler;
    }
    EXPECT_EQ(piper.slot(0).incoming.size(), 1u);
    EXPECT_EQ(piper.slot(1).incoming.size(), 1u);
    EXPECT_TRUE(logHas("Обработчик 0  принимает вызовы объектов Beta, GAMMA"));
    // The clients go first: their slots close the calls while the link is still there.
    limited.reset();
    open.reset();
    for (int i = 0; i < 3; ++i) tick();
}

TEST_F(PiperTest, AShortRecordIsTakenOnlyAfterItHasWaitedMoreThanASecond) {
    auto c = client();
    uint8_t b[kPipeReqSize];
    encodePipeReq(pipeRequest(prq_register, "SHORT", 100), b);
    // The length field agrees with the 60 bytes sent, so this is a short record that is consistent
    // with itself.
    put32(b + 4, 60);
    std::string err;
    ASSERT_TRUE(c->sendRaw(b, 60, err));
    o_pipeReq reply;
    tick();
    EXPECT_FALSE(c->take(reply));
    // After 950 ms it has not waited a full second, so it is still held.
    clock.advanceMs(950);
    tick();
    EXPECT_FALSE(c->take(reply));
    // At 1050 ms in total the wait exceeds a second, and the record is taken and answered.
    clock.advanceMs(100);
    tick();
    ASSERT_TRUE(c->take(reply));
    EXPECT_EQ(reply.type(), prq_done);
    EXPECT_EQ(piper.slot(0).name, "SHORT");
}

TEST_F(PiperTest, WrongSignsAndLyingLengthsAreDroppedAndTheSlotGoesOn) {
    auto c = client();
    std::string err;
    uint8_t b[kPipeReqSize];
    encodePipeReq(pipeRequest(prq_register, "BAD1"), b);
    put32(b, 0x5404);
    ASSERT_TRUE(c->sendRaw(b, sizeof b, err));  // wrong sign
    encodePipeReq(pipeRequest(prq_register, "BAD2"), b);
    put32(b + 4, 100000);
    ASSERT_TRUE(c->sendRaw(b, sizeof b, err));  // a length the record does not reach
    // A short record announcing less than its header: it still costs its header only.
    encodePipeReq(pipeRequest(prq_register, "BAD3"), b);
    // An 8-byte send with the length −5 read as unsigned.
    put32(b + 4, static_cast<uint32_t>(-5));
    ASSERT_TRUE(c->sendRaw(b, 8, err));
    o_pipeReq reply;
    for (int i = 0; i < 3; ++i) tick();
    // Moves past the one-second hold for short records, so the 8-byte fragment is settled too.
    clock.advanceMs(1100);
    tick();
    EXPECT_FALSE(c->take(reply));
    EXPECT_FALSE(piper.slot(0).registered());
    // A good request after the three bad ones is answered, so the slot is back on a record
    // boundary.
    ASSERT_TRUE(ask(*c, pipeRequest(prq_register, "GOOD"), reply));
    EXPECT_EQ(reply.type(), prq_done);
    EXPECT_EQ(piper.slot(0).name, "GOOD");
    EXPECT_TRUE(logHas("Отброшен ошибочный запрос обработчика 0 (292 байт): запрос: sign=00005404"));
}

TEST_F(PiperTest, ANinthClientIsToldWhyItIsRefused) {
    std::vector<std::unique_ptr<o_piperClient>> eight;
    // kPiperSlots clients fill every slot; the refusal text below counts 8.
    for (int i = 0; i < kPiperSlots; ++i) eight.push_back(client());
    auto ninth = client();
    o_pipeReq reply;
    // The ninth client gets an error reply without asking anything and is then disconnected.
    ASSERT_TRUE(ninth->take(reply));
    EXPECT_EQ(reply.type(), prq_error);
    EXPECT_NE(reply.valStr.find("все 8 каналов служебной трубы заняты"), std::string::npos) << reply.valStr;
    EXPECT_FALSE(ninth->take(reply));
    EXPECT_TRUE(ninth->gone());
    // Once one of the eight has gone, the next client is served.
    eight[3]->close();
    tick();
    auto next = client();
    ASSERT_TRUE(ask(*next, pipeRequest(prq_register, "NEXT"), reply));
    // Slot 3 is the only free one after eight[3] closes, so the next client registers there.
    EXPECT_EQ(reply.valInt, 3);
}

TEST_F(PiperTest, ASecondHandlerOfOneNameKeepsOnlyTheOneUsedLast) {
    auto older = client();
    auto newer = client();
    o_pipeReq reply;
    ASSERT_TRUE(ask(*older, pipeRequest(prq_register, "SAME"), reply));
    // The two registrations are 500 ms apart.
    clock.advanceMs(500);
    ASSERT_TRUE(ask(*newer, pipeRequest(prq_register, "SAME"), reply));
    EXPECT_TRUE(logHas("Возник дублирующий обработчик SAME, более ранний обработчик будет отключен"));
    EXPECT_FALSE(piper.slot(0).registered());
    EXPECT_EQ(piper.slot(1).name, "SAME");
    tick();
    EXPECT_FALSE(older->take(reply));
    EXPECT_TRUE(older->gone());
}

TEST_F(PiperTest, AFloodingClientThatNeverReadsHoldsUpOnlyItself) {
    auto flood = client();
    auto other = client();
    std::string err;
    constexpr int kFlood = 2000;
    std::vector<uint8_t> many;
    for (int i = 0; i < kFlood; ++i) {
        uint8_t b[kPipeReqSize];
        encodePipeReq(pipeRequest(prq_incoming), b);
        many.insert(many.end(), b, b + kPipeReqSize);
    }
    // 2000 records of 292 bytes each are sent in one go, and the client never reads the replies.
    ASSERT_TRUE(flood->sendRaw(many.data(), many.size(), err));
    // Each tick serves the other slot at once, whatever the flood.
    for (int round = 0; round < 20; ++round) {
        o_pipeReq reply;
        ASSERT_TRUE(ask(*other, pipeRequest(prq_incoming), reply)) << round;
        EXPECT_EQ(reply.type(), prq_done);
    }
    // The flood's replies wait, bounded, until its client reads; none is lost.
    int replies = 0;
    // Reads after every pass, for up to 2000 passes, until all 2000 replies have arrived.
    for (int i = 0; i < 2000 && replies < kFlood; ++i) {
        tick();
        o_pipeReq reply;
        while (flood->take(reply)) ++replies;
    }
    EXPECT_EQ(replies, kFlood);
}
