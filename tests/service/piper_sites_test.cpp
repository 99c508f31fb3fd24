// The dispatcher between two sites in one process: a program at one site calls a handler at the
// other over TCP and both streams arrive whole while a message shares the link; a second call to
// the connected site takes the same link without dialling; calls of another slot stay out of
// reach. On the emulated telephone exchange: a switched line that carries only files is broken
// for a call to an object with a phone number, and none is broken for an object without one.
#include <gtest/gtest.h>

#include "common/file_helpers.h"
#include "engine_pair.h"
#include "hayes_emu.h"
#include "link/pipe_channel.h"
#include "model/channel_config.h"
#include "pipe_program.h"
#include "piper_sites.h"
#include "service/modem_channels.h"

namespace {


// A local program: its service pipe connection, and the data pipe of its current call.
struct Program {
    o_piperClient service;
    PipeProgram data;
    std::vector<o_pipeReq> replies;

    bool connect(const std::string& dir) {
        std::string err;
        return service.connect(dir, err);
    }
    void ask(const o_pipeReq& r) {
        std::string err;
        service.send(r, err);
    }
    void pump() {
        o_pipeReq r;
        while (service.take(r)) replies.push_back(r);
        data.pump();
    }
    // Takes the oldest reply, if one came.
    bool next(o_pipeReq& r) {
        if (replies.empty()) return false;
        r = replies.front();
        replies.erase(replies.begin());
        return true;
    }
    bool attach(const std::string& dir, const std::string& pipeName) {
        std::string err;
        data.sock = o_OverPipe::create(dir, pipeName, err, 0, false, false);
        return data.sock != nullptr;
    }
};

class PiperSitesTest : public ::testing::Test {
protected:
    bool logHas(const std::string& text) const { return sandbox.logText().find(text) != std::string::npos; }
    size_t logCount(const std::string& text) const {
        const std::string all = sandbox.logText();
        size_t n = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size())) ++n;
        return n;
    }
    bool run(const std::vector<PiperSite*>& sites, const std::vector<Program*>& programs,
             const std::function<bool()>& done, int passes = 6000) {
        return runPiperSites(
            clock, set, sites,
            [&] {
                for (auto* p : programs) p->pump();
            },
            done, passes);
    }
    // Asks and runs until the reply is there.
    bool ask(const std::vector<PiperSite*>& sites, const std::vector<Program*>& programs, Program& p,
             const o_pipeReq& req, o_pipeReq& reply) {
        p.ask(req);
        return run(sites, programs, [&] { return p.next(reply); }, 500);
    }

    TestClock clock;
    SiteSandbox sandbox{{.logLevel = 14, .programDir = "bin", .mainLog = "test.log"}};
    pl_pollSet set;
};

}  // namespace

TEST_F(PiperSitesTest, ACallCarriesBothStreamsWholeBesideAMessageAndASecondCallTakesTheSameLink) {
    PiperSite b(sandbox.path(), "BETA", 2, set);
    ASSERT_TRUE(b.start());
    PiperSite a(sandbox.path(), "ALPHA", 1, set);
    a.site.addObject("Beta", 3, b.site.address());
    ASSERT_TRUE(a.start());
    a.setNumber("Beta", 5);
    const std::vector<PiperSite*> sites{&a, &b};

    a.tick();  // the first tick creates the service pipe
    b.tick();
    Program caller, echo, other;
    ASSERT_TRUE(echo.connect(b.pipes()));
    ASSERT_TRUE(caller.connect(a.pipes()));
    ASSERT_TRUE(other.connect(a.pipes()));
    const std::vector<Program*> programs{&caller, &echo, &other};
    o_pipeReq reply;
    ASSERT_TRUE(ask(sites, programs, echo, pipeRequest(prq_register, "ECHO", 8192), reply));
    ASSERT_TRUE(ask(sites, programs, caller, pipeRequest(prq_register, "CALLER", 8192), reply));
    ASSERT_TRUE(ask(sites, programs, other, pipeRequest(prq_register, "OTHER", 8192), reply));

    // The call: the free TCP channel calls Beta (number 5 x 100 + 7).
    ASSERT_TRUE(ask(sites, programs, caller, pipeRequest(prq_call, "ECHO", 3, 507), reply));
    ASSERT_EQ(reply.type(), prq_done) << reply.valStr;
    const int32_t callID = reply.chID;
    EXPECT_EQ(reply.valStr.rfind("pipe144_5403_data_CALLER507_", 0), 0u) << reply.valStr;
    ASSERT_TRUE(caller.attach(a.pipes(), reply.valStr));
    EXPECT_TRUE(logHas("Исходящий вызов по номеру 507. hPipe=" + std::to_string(callID) + ", valInt=3"));

    // A message shares the link with the call.
    const std::string attachment = makeDataFile(sandbox.path() + "/out", "big.bin", 300000, 5);
    ASSERT_TRUE(a.queue("Beta", "вложение", attachment));

    // The callee's handler takes the incoming call once it is there.
    ASSERT_TRUE(run(sites, programs, [&] { return !b.piper.slot(0).incoming.empty(); }, 3000));
    o_pipeReq in;
    ASSERT_TRUE(ask(sites, programs, echo, pipeRequest(prq_incoming), in));
    ASSERT_NE(in.chID, 0);
    EXPECT_EQ(in.type(), prq_done);
    EXPECT_EQ(in.valInt, 3);      // the caller's value
    EXPECT_EQ(in.valDWord, 507u);  // the number the caller gave
    ASSERT_TRUE(echo.attach(b.pipes(), in.valStr));

    caller.data.toSend = randomBytes(400000, 1);
    echo.data.toSend = randomBytes(300000, 2);
    ASSERT_TRUE(run(sites, programs, [&] {
        return caller.data.got.size() >= echo.data.toSend.size() && echo.data.got.size() >= caller.data.toSend.size();
    }, 30000));
    EXPECT_TRUE(echo.data.got == caller.data.toSend);
    EXPECT_TRUE(caller.data.got == echo.data.toSend);
    const auto ownFiles = [&] {
        b.site.use();
        std::error_code ec;
        size_t n = 0;
        for (auto& e : std::filesystem::directory_iterator(msgDir(b.site.own->ID), ec)) n += e.is_regular_file(ec);
        return n;
    };
    ASSERT_TRUE(run(sites, programs, [&] { return ownFiles() > 0; }, 6000));

    // Its state, asked by its own program and by another one.
    ASSERT_TRUE(ask(sites, programs, caller, pipeRequest(prq_state, "", 0, 0, callID), reply));
    EXPECT_EQ(reply.type(), prq_done);
    EXPECT_EQ(reply.valInt, pcs_working);
    EXPECT_EQ(reply.valDWord, 0u);
    EXPECT_EQ(reply.valStr, "ECHO");
    ASSERT_TRUE(ask(sites, programs, other, pipeRequest(prq_state, "", 0, 0, callID), reply));
    EXPECT_EQ(reply.type(), prq_error);
    EXPECT_EQ(reply.valStr, "указанный канал не найден");
    ASSERT_TRUE(ask(sites, programs, other, pipeRequest(prq_close, "", 0, 0, callID), reply));
    EXPECT_EQ(reply.type(), prq_error);

    // A second call to the connected object takes the same engine: no second dialling. (One
    // link carries one call to a remote handler name at a time: the engine refuses a second.)
    const size_t dialled = logCount("вызов Beta");
    ASSERT_TRUE(ask(sites, programs, other, pipeRequest(prq_call, "ECHO", 1, 501), reply));
    EXPECT_EQ(reply.type(), prq_error);
    EXPECT_NE(reply.valStr.find("дублирующееся имя на отсылку"), std::string::npos) << reply.valStr;
    ASSERT_TRUE(ask(sites, programs, other, pipeRequest(prq_call, "ECHO2", 1, 501), reply));
    EXPECT_EQ(reply.type(), prq_done) << reply.valStr;
    EXPECT_EQ(logCount("вызов Beta"), dialled);
    ASSERT_EQ(a.piper.slot(1).calls.size(), 1u);
    EXPECT_EQ(a.piper.slot(1).calls[0]->pair->dev, a.site.client()->device());

    // The caller ends: the callee reads the end of the stream; closing the call frees it.
    caller.data.sock->shutdownWrite();
    ASSERT_TRUE(run(sites, programs, [&] { return echo.data.eof; }, 3000));
    ASSERT_TRUE(ask(sites, programs, caller, pipeRequest(prq_close, "", 0, 0, callID), reply));
    EXPECT_EQ(reply.type(), prq_done);
    EXPECT_TRUE(a.piper.slot(0).calls.empty());
    EXPECT_TRUE(logHas("Закрытие вызова по hPipe=" + std::to_string(callID)));
    EXPECT_EQ(a.restarts + b.restarts, 0);
}

TEST_F(PiperSitesTest, AnIncomingCallForNoRegisteredHandlerIsRefused) {
    PiperSite b(sandbox.path(), "BETA", 2, set);
    ASSERT_TRUE(b.start());
    PiperSite a(sandbox.path(), "ALPHA", 1, set);
    a.site.addObject("Beta", 3, b.site.address());
    ASSERT_TRUE(a.start());
    a.setNumber("Beta", 5);
    a.tick();
    Program caller;
    ASSERT_TRUE(caller.connect(a.pipes()));
    o_pipeReq reply;
    ASSERT_TRUE(ask({&a, &b}, {&caller}, caller, pipeRequest(prq_register, "CALLER", 8192), reply));
    ASSERT_TRUE(ask({&a, &b}, {&caller}, caller, pipeRequest(prq_call, "NOBODY", 3, 500), reply));
    ASSERT_EQ(reply.type(), prq_done);
    ASSERT_TRUE(run({&a, &b}, {&caller}, [&] { return logHas("указанный обработчик не зарегистрирован"); }));
    EXPECT_TRUE(logHas("Входящий запрос для обработчика NOBODY, 3->500"));
}

// Both sites dial each other at once, each with a message for the other: one of the two
// connections is given up, and its engine may keep the other site's number. A call placed then
// goes onto the link that is up, and echoes.
TEST_F(PiperSitesTest, SitesThatDialledEachOtherAtOnceCarryACallOnTheLinkThatIsUp) {
    PiperSite b(sandbox.path(), "BETA", 2, set);
    b.site.addObject("Alpha", 4);
    ASSERT_TRUE(b.start());
    PiperSite a(sandbox.path(), "ALPHA", 1, set);
    a.site.addObject("Beta", 3, b.site.address());
    ASSERT_TRUE(a.start());
    {
        b.site.use();
        o_TrobLocal* alpha = b.site.list.at(b.site.list.indexOfNameCI("Alpha"));
        alpha->ipAddr = a.site.address();
        alpha->ipAllowed = true;
    }
    a.setNumber("Beta", 5);
    b.setNumber("Alpha", 6);
    const std::vector<PiperSite*> sites{&a, &b};
    ASSERT_TRUE(a.queue("Beta", "к бете", makeDataFile(sandbox.path() + "/out", "ab.bin", 20000, 1)));
    ASSERT_TRUE(b.queue("Alpha", "к альфе", makeDataFile(sandbox.path() + "/out", "ba.bin", 20000, 2)));
    const auto filed = [](PiperSite& s) {
        s.site.use();
        std::error_code ec;
        size_t n = 0;
        for (auto& e : std::filesystem::directory_iterator(msgDir(s.site.own->ID), ec)) n += e.is_regular_file(ec);
        return n;
    };
    ASSERT_TRUE(run(sites, {}, [&] { return filed(a) > 0 && filed(b) > 0; }, 6000));
    a.tick();
    b.tick();
    Program caller, echo;
    ASSERT_TRUE(echo.connect(b.pipes()));
    ASSERT_TRUE(caller.connect(a.pipes()));
    const std::vector<Program*> programs{&caller, &echo};
    o_pipeReq reply;
    ASSERT_TRUE(ask(sites, programs, echo, pipeRequest(prq_register, "ECHO", 8192), reply));
    ASSERT_TRUE(ask(sites, programs, caller, pipeRequest(prq_register, "CALLER", 8192), reply));
    ASSERT_TRUE(ask(sites, programs, caller, pipeRequest(prq_call, "ECHO", 0, 500), reply));
    ASSERT_EQ(reply.type(), prq_done) << reply.valStr;
    ASSERT_TRUE(caller.attach(a.pipes(), reply.valStr));
    ASSERT_TRUE(run(sites, programs, [&] { return !b.piper.slot(0).incoming.empty(); }, 3000)) << sandbox.logText();
    o_pipeReq in;
    ASSERT_TRUE(ask(sites, programs, echo, pipeRequest(prq_incoming), in));
    ASSERT_TRUE(echo.attach(b.pipes(), in.valStr));
    caller.data.toSend = randomBytes(100000, 3);
    ASSERT_TRUE(run(sites, programs, [&] {
        if (echo.data.got.size() > echo.data.toSend.size()) echo.data.toSend = echo.data.got;
        return caller.data.got.size() >= caller.data.toSend.size();
    }, 30000));
    EXPECT_TRUE(caller.data.got == caller.data.toSend);
}

namespace {

// ALPHA's switched channel on modem "101" carries a message to BETA on modem "202".
class PiperModemTest : public PiperSitesTest {
protected:
    static HayesEmuOptions exchange() {
        HayesEmuOptions o;
        o.ringIntervalMs = 100;
        o.carrierDropMs = 200;
        return o;
    }
    void SetUp() override {
        std::string err;
        ASSERT_TRUE(emu.addModem("101", sandbox.path() + "/modem101", err)) << err;
        ASSERT_TRUE(emu.addModem("202", sandbox.path() + "/modem202", err)) << err;
        ASSERT_TRUE(emu.start(err)) << err;
        setModemMessageLog("");
        o_tm2List day;
        auto el = std::make_unique<o_chRec1>();
        el->tmFrom = 0;
        el->tmTill = 23.99 / 24;
        el->mode = chMode::both;
        day.add(std::move(el));
        a.site.mapPort(1, emu.path("101"));
        a.site.addObject("BETA", 3, {}, "202");
        a.site.addObject("GAMMA", 5, {}, "303");
        a.site.addObject("DELTA", 7);
        a.site.loadList();
        a.setNumber("BETA", 2);
        a.setNumber("GAMMA", 7);
        a.setNumber("DELTA", 8);
        a.site.channels.add(std::make_unique<o_mdmComm>(1, a.site.ctx, true, "ATE0", day));
        a.piper.addDevice(a.site.channels.item(0)->device(), err);
        b.site.mapPort(1, emu.path("202"));
        b.site.addObject("ALPHA", 4, {}, "101");
        b.site.loadList();
        b.site.channels.add(std::make_unique<o_mdmComm>(1, b.site.ctx, true, "ATE0", day));
    }
    void TearDown() override {
        a.piper.clearDevices();
        a.site.channels.clear();
        b.site.channels.clear();
        emu.stop();
        resetModemMessageLog();
    }

    HayesEmu emu{exchange()};
    PiperSite a{sandbox.path(), "ALPHA", 1, set, true};
    PiperSite b{sandbox.path(), "BETA", 2, set};
};

}  // namespace

TEST_F(PiperModemTest, ALineCarryingOnlyFilesIsBrokenForAnObjectWithAPhoneNumberOnly) {
    const std::string attachment = makeDataFile(sandbox.path() + "/out", "big.bin", 2000000, 7);
    ASSERT_TRUE(a.queue("BETA", "файл", attachment));
    o_mdmAny* line = a.site.channels.item(0);
    ASSERT_TRUE(run({&a, &b}, {}, [&] {
        return line->sendUnblocked && line->device()->channelCounts().files > 0;
    }, 20000));
    Program p;
    ASSERT_TRUE(p.connect(a.pipes()));
    o_pipeReq reply;
    ASSERT_TRUE(ask({&a, &b}, {&p}, p, pipeRequest(prq_register, "CHAT", 1024), reply));

    // DELTA has no phone number: nothing is broken for it.
    ASSERT_TRUE(ask({&a, &b}, {&p}, p, pipeRequest(prq_call, "X", 1, 801), reply));
    EXPECT_EQ(reply.type(), prq_error);
    EXPECT_EQ(reply.chID, 0);
    EXPECT_EQ(line->device()->connState(), cst_connected);
    EXPECT_FALSE(logHas("разрыв для более приоритетного соединения"));

    // GAMMA has one: the line that carries only files is broken, the caller is told to wait.
    ASSERT_TRUE(ask({&a, &b}, {&p}, p, pipeRequest(prq_call, "X", 1, 701), reply));
    EXPECT_EQ(reply.type(), prq_error);
    EXPECT_EQ(reply.chID, 1);
    EXPECT_EQ(reply.valStr, "Отложено создание физического канала по номеру 701");
    EXPECT_TRUE(logHas("Нет свободных каналов, поиск доступного для освобождения..."));
    EXPECT_TRUE(logHas(" - разрыв для более приоритетного соединения"));
    ASSERT_EQ(a.services.requests().count(), 1);
    EXPECT_EQ(a.services.requests().entries()[0].target, "GAMMA");
    EXPECT_EQ(a.services.requests().entries()[0].clients, std::vector<std::string>{"CHAT"});

    // Withdrawing the wait drops the request.
    p.ask(pipeRequest(prq_withdraw, "", 0, 701));
    ASSERT_TRUE(run({&a, &b}, {&p}, [&] { return a.services.requests().count() == 0; }, 100));
    EXPECT_TRUE(logHas("снято ожидание соединения с GAMMA, клиент: CHAT"));
}
