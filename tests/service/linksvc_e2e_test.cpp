// linkSvc end to end: real service processes, each with its own data tree set up by siteCtl,
// talking over loopback TCP: messages both ways with receipts, a transit site, a receiver killed
// in the middle of a large file, a connection cut by a relay, the restart switch after a
// reconfiguration, a stop that puts every file being sent back into its queue, and the unit
// file of the service manager.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <cstring>

#include <fstream>
#include <map>
#include <random>
#include <set>

#include "common/data_tree.h"
#include "common/file_helpers.h"
#include "common/ini_file.h"
#include "full_disk.h"
#include "link/file_channel.h"
#include "model/messages.h"
#include "model/transport_objects.h"
#include "platform/process.h"
#include "service/delivery.h"
#include "service/queue_files.h"
#include "service/service_host.h"
#include "prometheus_text.h"
#include "site_deliveries.h"
#include "site_process.h"
#include "site_sandbox.h"
#include "tcp_relay.h"

namespace {

constexpr int kDeliveryMs = 90000;  // generous: sanitizer builds on a loaded machine

class LinkSvcTest : public ::testing::Test {
protected:
    // A site with its own object, its TCP port and the objects it knows ("NAME=address", the
    // address may be empty).
    std::unique_ptr<SiteProcess> site(const std::string& name, int id, int port,
                                      const std::vector<std::pair<std::string, std::string>>& objects,
                                      bool transit = false) {
        auto s = std::make_unique<SiteProcess>(sandbox.path(), name);
        std::vector<std::string> init{"init", name, "--id", std::to_string(id), "--tcp-port", std::to_string(port)};
        if (transit) init.push_back("--transit");
        std::string out;
        EXPECT_EQ(s->ctl(init, &out), 0) << out;
        for (const auto& [object, address] : objects) {
            std::vector<std::string> add{"object", "add", object};
            if (address.rfind("via ", 0) == 0) {
                add.push_back("--via");
                add.push_back(address.substr(4));
            } else if (!address.empty()) {
                add.push_back("--ip");
                add.push_back(address);
            }
            EXPECT_EQ(s->ctl(add, &out), 0) << out;
        }
        return s;
    }
    std::string data(const std::string& name, size_t size) {
        std::string path = sandbox.path() + "/" + name;
        std::ofstream f(path, std::ios::binary);
        uint32_t x = static_cast<uint32_t>(size) * 2654435761u;
        for (size_t i = 0; i < size; ++i) {
            x = x * 1103515245u + 12345u;
            f.put(static_cast<char>(x >> 24));
        }
        return path;
    }
    // Every file queued at a site for other objects (their "now" folders apart): the paths.
    static std::vector<std::string> queued(const SiteProcess& s) { return queuedFiles(s); }
    // As when the receiver confirmed the file and died before filing it: the copy lies in the
    // receiver's input folder, the sender's own in its sent folder.
    static void confirmedButNotFiled(const SiteProcess& from, const SiteProcess& into) {
        const std::string input = into.path([] { return inpDir(); }), sent = from.path([] { return sentDir(); });
        std::filesystem::create_directories(input);
        std::filesystem::create_directories(sent);
        for (const std::string& file : queued(from)) {
            std::filesystem::copy_file(file, input + "/" + fileNameOf(file));
            std::filesystem::rename(file, sent + "/" + fileNameOf(file));
        }
    }
    // Whether a reception has written data into the temporary input folder.
    static bool receptionUnderWay(const std::string& tmp) {
        for (const auto& n : SiteProcess::files(tmp))
            if (n.size() > 4 && n.compare(n.size() - 4, 4, ".kbf") == 0 && fileSize(tmp + "/" + n) > 0) return true;
        return false;
    }
    static size_t deliveredCount(const SiteProcess& s) {
        std::string out;
        s.ctl({"sent"}, &out);
        size_t n = 0;
        for (size_t at = out.find("доставлено до узла назначения"); at != std::string::npos;
             at = out.find("доставлено до узла назначения", at + 1))
            ++n;
        return n;
    }
    SiteSandbox sandbox{{.logLevel = 0, .programDir = "test", .mainLog = ""}};
};

}  // namespace

TEST_F(LinkSvcTest, TwoServicesDeliverMessagesBothWaysWithReceipts) {
    const int pa = SiteProcess::freePort(), pb = SiteProcess::freePort();
    auto a = site("ALPHA", 1, pa, {{"BETA", "127.0.0.1:" + std::to_string(pb)}});
    auto b = site("BETA", 2, pb, {{"ALPHA", "127.0.0.1:" + std::to_string(pa)}});
    const std::string fa = data("a.bin", 700000), fb = data("b.bin", 90000);
    ASSERT_EQ(a->ctl({"send", "--to", "BETA", "--title", "От альфы", fa}), 0);
    ASSERT_EQ(b->ctl({"send", "--to", "ALPHA", "--title", "От беты", fb}), 0);
    ASSERT_TRUE(a->start());
    ASSERT_TRUE(b->start());

    ASSERT_TRUE(waitFor([&] { return deliveredAt(*a) && deliveredAt(*b); }, kDeliveryMs)) << a->log() << b->log();
    auto atB = receivedMessages(*b), atA = receivedMessages(*a);
    ASSERT_EQ(atB.size(), 1u);
    ASSERT_EQ(atA.size(), 1u);
    EXPECT_TRUE(attachmentEquals(atB[0], fa, sandbox.path() + "/x1"));
    EXPECT_TRUE(attachmentEquals(atA[0], fb, sandbox.path() + "/x2"));
    EXPECT_EQ(a->stop(), 0);
    EXPECT_EQ(b->stop(), 0);
    EXPECT_NE(a->log().find("Останов работы"), std::string::npos);
}

TEST_F(LinkSvcTest, ATransitServiceCarriesAMessageAndItsReceiptBetweenTheOtherTwo) {
    const int pa = SiteProcess::freePort(), pb = SiteProcess::freePort(), pc = SiteProcess::freePort();
    // A site is a machine: a service refuses to call an address it already serves, so the
    // sites answer at different loopback addresses.
    auto a = site("ALPHA", 1, pa, {{"BETA", "127.0.0.2:" + std::to_string(pb)}});
    ASSERT_EQ(a->ctl({"object", "set", "BETA", "--transit"}), 0);
    ASSERT_EQ(a->ctl({"object", "add", "GAMMA", "--via", "BETA"}), 0);
    auto b = site("BETA", 2, pb,
                  {{"ALPHA", "127.0.0.1:" + std::to_string(pa)}, {"GAMMA", "127.0.0.3:" + std::to_string(pc)}},
                  true);
    auto c = site("GAMMA", 3, pc, {{"BETA", ""}});
    const std::string f = data("t.bin", 50000);
    ASSERT_EQ(a->ctl({"send", "--to", "GAMMA", "--title", "Через узел", f}), 0);
    ASSERT_TRUE(a->start());
    ASSERT_TRUE(b->start());
    ASSERT_TRUE(c->start());

    ASSERT_TRUE(waitFor([&] { return deliveredAt(*a) && receivedMessages(*c).size() == 1; }, kDeliveryMs))
        << a->log() << b->log() << c->log();
    auto atC = receivedMessages(*c);
    EXPECT_EQ(atC[0].sourObj, "ALPHA");
    EXPECT_TRUE(attachmentEquals(atC[0], f, sandbox.path() + "/x"));
    EXPECT_TRUE(receivedMessages(*b).empty());
    for (auto* s : {a.get(), b.get(), c.get()}) EXPECT_EQ(s->stop(), 0);
}

TEST_F(LinkSvcTest, AReceiverKilledInTheMiddleResumesAndFilesTheMessageOnce) {
    const int pa = SiteProcess::freePort(), pb = SiteProcess::freePort();
    auto a = site("ALPHA", 1, pa, {{"BETA", "127.0.0.1:" + std::to_string(pb)}});
    auto b = site("BETA", 2, pb, {{"ALPHA", ""}});
    const std::string f = data("big.bin", 20 * 1024 * 1024);
    ASSERT_EQ(a->ctl({"send", "--to", "BETA", "--title", "Большой", f}), 0);
    ASSERT_TRUE(b->start());
    ASSERT_TRUE(a->start());

    // Half of it in B's partial reception, then B dies without a word.
    const std::string tmp = b->path([] { return inpTmpDir(); });
    auto partial = [&] {
        int64_t most = 0;
        for (const auto& n : SiteProcess::files(tmp))
            if (n.size() > 4 && n.compare(n.size() - 4, 4, ".kbf") == 0) most = std::max(most, fileSize(tmp + "/" + n));
        return most;
    };
    ASSERT_TRUE(waitFor([&] { return partial() >= 10 * 1024 * 1024; }, kDeliveryMs)) << b->log();
    EXPECT_EQ(b->stop(SIGKILL), 128 + SIGKILL);
    const int64_t held = partial();
    ASSERT_GT(held, 0);
    ASSERT_TRUE(b->start());

    ASSERT_TRUE(waitFor([&] { return deliveredAt(*a); }, kDeliveryMs)) << a->log() << b->log();
    auto atB = receivedMessages(*b);
    ASSERT_EQ(atB.size(), 1u);
    EXPECT_TRUE(attachmentEquals(atB[0], f, sandbox.path() + "/x"));
    // The second connection went on from what B held, not from the start.
    const std::string log = b->log();
    const size_t resumed = log.find("возобновление с поз=");
    ASSERT_NE(resumed, std::string::npos) << log;
    EXPECT_NE(log.compare(resumed, 21, "возобновление с поз=0"), 0);
    EXPECT_EQ(a->stop(), 0);
    EXPECT_EQ(b->stop(), 0);
}

TEST_F(LinkSvcTest, ACutConnectionResumesOnTheNextCall) {
    const int pa = SiteProcess::freePort(), pb = SiteProcess::freePort();
    TcpRelay relay(pb);
    relay.cutAfter(3 * 1024 * 1024);
    auto a = site("ALPHA", 1, pa, {{"BETA", "127.0.0.1:" + std::to_string(relay.port())}});
    auto b = site("BETA", 2, pb, {{"ALPHA", ""}});
    const std::string f = data("cut.bin", 8 * 1024 * 1024);
    ASSERT_EQ(a->ctl({"send", "--to", "BETA", "--title", "Обрыв", f}), 0);
    ASSERT_TRUE(b->start());
    ASSERT_TRUE(a->start());

    ASSERT_TRUE(waitFor([&] { return deliveredAt(*a); }, kDeliveryMs)) << a->log() << b->log();
    EXPECT_EQ(relay.cuts(), 1);
    EXPECT_GE(relay.connections(), 2);
    auto atB = receivedMessages(*b);
    ASSERT_EQ(atB.size(), 1u);
    EXPECT_TRUE(attachmentEquals(atB[0], f, sandbox.path() + "/x"));
    EXPECT_NE(b->log().find("возобновление с поз="), std::string::npos);
    EXPECT_EQ(a->stop(), 0);
    EXPECT_EQ(b->stop(), 0);
}

TEST_F(LinkSvcTest, ANewSiteCallingInAndANewObjectAreTakenWithoutCuttingTheRunningTransfer) {
    const int pa = SiteProcess::freePort(), pb = SiteProcess::freePort(), pc = SiteProcess::freePort();
    // The hub BETA sends a large file to ALPHA; GAMMA, which BETA never met, calls in meanwhile.
    auto a = site("ALPHA", 1, pa, {{"BETA", ""}});
    auto b = site("BETA", 2, pb, {{"ALPHA", "127.0.0.2:" + std::to_string(pa)}});
    auto c = site("GAMMA", 3, pc, {{"BETA", "127.0.0.1:" + std::to_string(pb)}});
    const std::string big = data("hub.bin", 20 * 1024 * 1024), small = data("new.bin", 2000);
    ASSERT_EQ(b->ctl({"send", "--to", "ALPHA", "--title", "Большой", big}), 0);
    ASSERT_EQ(c->ctl({"send", "--to", "BETA", "--title", "Новый", small}), 0);
    ASSERT_TRUE(a->start());
    ASSERT_TRUE(b->start());
    const std::string tmp = a->path([] { return inpTmpDir(); });
    auto receiving = [&] { return receptionUnderWay(tmp); };
    ASSERT_TRUE(waitFor(receiving, kDeliveryMs)) << b->log();
    ASSERT_TRUE(c->start());
    ASSERT_TRUE(waitFor([&] { return receivedMessages(*b).size() == 1; }, kDeliveryMs)) << b->log() << c->log();
    // An object added by the operator is taken the same way. (Two signals before the service
    // looks are one: the second waits for the first reload.)
    ASSERT_TRUE(waitFor([&] { return b->log().find("список объектов обновлен без перезапуска") != std::string::npos; },
                        kDeliveryMs)) << b->log();
    ASSERT_EQ(b->ctl({"object", "add", "DELTA"}), 0);
    ASSERT_TRUE(waitFor([&] { return deliveredAt(*b) && deliveredAt(*c); }, kDeliveryMs)) << b->log();
    ASSERT_TRUE(waitFor([&] {
        const std::string log = b->log();
        const size_t first = log.find("список объектов обновлен без перезапуска");
        return first != std::string::npos && log.find("список объектов обновлен без перезапуска", first + 1) != std::string::npos;
    }, kDeliveryMs)) << b->log();
    auto atA = receivedMessages(*a);
    ASSERT_EQ(atA.size(), 1u);
    EXPECT_TRUE(attachmentEquals(atA[0], big, sandbox.path() + "/x"));
    const std::string hubLog = b->log();
    EXPECT_EQ(hubLog.find("Останов на перезапуск сервиса"), std::string::npos) << hubLog;
    EXPECT_EQ(hubLog.find("Включено ожидание перезапуска"), std::string::npos) << hubLog;
    // The large file went over one connection: nothing had to be resumed.
    EXPECT_EQ(a->log().find("возобновление с поз="), std::string::npos) << a->log();
    for (auto* s : {a.get(), b.get(), c.get()}) EXPECT_EQ(s->stop(), 0);
}

TEST_F(LinkSvcTest, TwoSitesBehindOneAddressAreConnectedAtOnce) {
    const int pa = SiteProcess::freePort(), pb = SiteProcess::freePort(), pc = SiteProcess::freePort();
    // ALPHA and GAMMA both call the hub from 127.0.0.1; a large file keeps ALPHA's link up while
    // GAMMA's message goes.
    auto a = site("ALPHA", 1, pa, {{"BETA", "127.0.0.1:" + std::to_string(pb)}});
    auto b = site("BETA", 2, pb, {{"ALPHA", ""}, {"GAMMA", ""}});
    auto c = site("GAMMA", 3, pc, {{"BETA", "127.0.0.1:" + std::to_string(pb)}});
    const std::string big = data("nat.bin", 20 * 1024 * 1024), small = data("nat2.bin", 2000);
    ASSERT_EQ(a->ctl({"send", "--to", "BETA", "--title", "Большой", big}), 0);
    ASSERT_EQ(c->ctl({"send", "--to", "BETA", "--title", "Малый", small}), 0);
    ASSERT_TRUE(b->start());
    ASSERT_TRUE(a->start());
    const std::string tmp = b->path([] { return inpTmpDir(); });
    auto receiving = [&] { return receptionUnderWay(tmp); };
    ASSERT_TRUE(waitFor(receiving, kDeliveryMs)) << b->log();
    ASSERT_TRUE(c->start());
    ASSERT_TRUE(waitFor([&] { return deliveredAt(*a) && deliveredAt(*c); }, kDeliveryMs)) << b->log() << c->log();
    EXPECT_EQ(receivedMessages(*b).size(), 2u);
    const std::string hubLog = b->log();
    EXPECT_EQ(hubLog.find("этот адрес уже обслуживается"), std::string::npos) << hubLog;
    // ALPHA's file went over one connection, not cut for GAMMA's.
    EXPECT_EQ(hubLog.find("возобновление с поз="), std::string::npos) << hubLog;
    for (auto* s : {a.get(), b.get(), c.get()}) EXPECT_EQ(s->stop(), 0);
}

TEST_F(LinkSvcTest, TheRestartSwitchBringsTheServiceBackWithTheNewChannels) {
    auto a = site("ALPHA", 1, SiteProcess::freePort(), {});
    ASSERT_TRUE(a->start());
    ASSERT_TRUE(waitFor([&] { return a->log().find("Начало работы") != std::string::npos; }, kDeliveryMs));
    // A new channel: the reconfiguration ends the service, which starts afresh on its own and
    // builds the channel set anew.
    ASSERT_EQ(a->ctl({"channel", "add", "direct", "9"}), 0);
    ASSERT_TRUE(waitFor([&] { return a->log().find("-- создание выделенного канала на СОМ9") != std::string::npos; },
                        kDeliveryMs))
        << a->log();
    const std::string log = a->log();
    EXPECT_NE(log.find("Получен сигнал на реконфигурацию"), std::string::npos);
    EXPECT_NE(log.find("Останов на перезапуск сервиса"), std::string::npos);
    EXPECT_LT(log.find("Останов на перезапуск сервиса"), log.find("-- создание выделенного канала на СОМ9"));
    int code = 0;
    EXPECT_FALSE(a->exited(code)) << "the process must have started afresh, not ended";
    EXPECT_EQ(a->stop(), 0);
}

TEST_F(LinkSvcTest, AStopRequestPutsEveryFileBeingSentBackIntoItsQueue) {
    const int pa = SiteProcess::freePort(), pb = SiteProcess::freePort();
    auto a = site("ALPHA", 1, pa, {{"BETA", "127.0.0.1:" + std::to_string(pb)}});
    auto b = site("BETA", 2, pb, {{"ALPHA", ""}});
    ASSERT_EQ(a->ctl({"send", "--to", "BETA", "--title", "Долгий", data("long.bin", 64 * 1024 * 1024)}), 0);
    ASSERT_TRUE(b->start());
    ASSERT_TRUE(a->start());
    const std::string queue = a->path([] { return msgDir(3); });  // BETA is object 3 at A
    ASSERT_TRUE(waitFor([&] { return SiteProcess::files(queue + "/now").size() == 1; }, kDeliveryMs)) << a->log();

    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(a->stop(SIGTERM), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(10));
    EXPECT_TRUE(SiteProcess::files(queue + "/now").empty());
    EXPECT_EQ(SiteProcess::files(queue).size(), 1u);
    EXPECT_NE(a->log().find("Завершение работы"), std::string::npos);
    EXPECT_EQ(b->stop(), 0);
}

TEST_F(LinkSvcTest, TheServiceUnitIsWrittenEnabledAndRemoved) {
    auto a = site("ALPHA", 1, SiteProcess::freePort(), {});
    // A stand-in for systemctl that records its arguments.
    const std::string units = sandbox.path() + "/units", calls = sandbox.path() + "/calls";
    std::filesystem::create_directories(units);
    const std::string fake = sandbox.path() + "/systemctl";
    std::ofstream(fake) << "#!/bin/sh\necho \"$@\" >> " << calls << "\n";
    ::chmod(fake.c_str(), 0755);
    ::setenv("SITENET_UNIT_DIR", units.c_str(), 1);
    ::setenv("SITENET_SYSTEMCTL", fake.c_str(), 1);
    // Not as root unless asked by name.
    ASSERT_TRUE(a->start({"/install"}));
    EXPECT_EQ(a->stop(0, 20000), 1);
    EXPECT_FALSE(fileExists(units + "/sv144_mdmDialer.service"));
    EXPECT_NE(a->log().find("Ошибка установки службы: не указан пользователь службы"), std::string::npos);
    ASSERT_TRUE(a->start({"/install", "/user=root"}));
    EXPECT_EQ(a->stop(0, 20000), 0);
    const std::string unit = SiteProcess::read(units + "/sv144_mdmDialer.service");
    EXPECT_NE(unit.find("\nUser=root\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("\nUMask=0027\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("Description=Cлужба модема для q17"), std::string::npos) << unit;
    EXPECT_NE(unit.find("Restart=always"), std::string::npos);
    // Readiness, the watchdog and the sandbox: writable is the site folder alone.
    for (const std::string line : {"Type=notify", "WatchdogSec=120", "NoNewPrivileges=yes", "ProtectSystem=strict",
                                   "ProtectHome=yes", "PrivateTmp=yes", "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6",
                                   "SupplementaryGroups=dialout", "CapabilityBoundingSet="})
        EXPECT_NE(unit.find("\n" + line + "\n"), std::string::npos) << line;
    EXPECT_NE(unit.find("\nReadWritePaths=\"" + std::filesystem::path(a->programDir()).parent_path().string() + "\"\n"),
              std::string::npos)
        << unit;
    EXPECT_NE(unit.find("ExecStart=\"" + std::filesystem::canonical(SiteProcess::program("linkSvc")).string() + "\""),
              std::string::npos)
        << unit;
    EXPECT_NE(unit.find("Environment=\"SITENET_PROGRAM_DIR=" + a->programDir() + "\""), std::string::npos) << unit;
    EXPECT_NE(SiteProcess::read(calls).find("enable sv144_mdmDialer.service"), std::string::npos);
    EXPECT_NE(a->log().find("Служба модема для q29 установлена, версия: 12.316-16.307-19.507"), std::string::npos);

    ASSERT_TRUE(a->start({"/uninstall"}));
    EXPECT_EQ(a->stop(0, 20000), 0);
    EXPECT_FALSE(fileExists(units + "/sv144_mdmDialer.service"));
    EXPECT_NE(SiteProcess::read(calls).find("disable --now sv144_mdmDialer.service"), std::string::npos);
    EXPECT_NE(a->log().find("Служба модема для q29 удалена"), std::string::npos);
    ::unsetenv("SITENET_UNIT_DIR");
    ::unsetenv("SITENET_SYSTEMCTL");
}

// Streaming sites, with a streaming and with a paced peer: small messages one way and a large
// one the other, each filed once and confirmed back to its sender.
TEST_F(LinkSvcTest, StreamingSitesDeliverToStreamingAndPacedPeers) {
    struct Case {
        const char* streamA;
        const char* streamB;
    };
    int round = 0;
    for (const Case c : {Case{"yes", "yes"}, Case{"yes", "no"}}) {
        SCOPED_TRACE(std::string("A streams: ") + c.streamA + ", B streams: " + c.streamB);
        const std::string r = std::to_string(++round);
        const int pa = SiteProcess::freePort(), pb = SiteProcess::freePort();
        auto a = site("ALPHA" + r, 1, pa, {{"BETA" + r, "127.0.0.1:" + std::to_string(pb)}});
        auto b = site("BETA" + r, 2, pb, {{"ALPHA" + r, "127.0.0.1:" + std::to_string(pa)}});
        for (auto [s, on] : {std::pair{a.get(), c.streamA}, std::pair{b.get(), c.streamB}}) {
            IniFile ini(s->programDir() + "/linkSvc.ini");
            ASSERT_TRUE(ini.load());
            ini.writeValue("common", "tcpStreaming", on);
            ASSERT_TRUE(ini.save());
        }
        constexpr int kSmall = 12;
        std::set<std::string> names;
        for (int k = 0; k < kSmall; ++k) {
            const std::string f = data("s" + r + "_" + std::to_string(k) + ".bin", 3000 + 100 * k);
            names.insert(fileNameOf(f));
            ASSERT_EQ(a->ctl({"send", "--to", "BETA" + r, "--title", "малое " + std::to_string(k), f}), 0);
        }
        const std::string big = data("big" + r + ".bin", 600000);
        ASSERT_EQ(b->ctl({"send", "--to", "ALPHA" + r, "--title", "большое", big}), 0);
        ASSERT_TRUE(a->start());
        ASSERT_TRUE(b->start());
        auto delivered = [](const SiteProcess& s) {
            std::string out;
            s.ctl({"sent"}, &out);
            size_t n = 0;
            for (size_t at = out.find("доставлено до узла назначения"); at != std::string::npos;
                 at = out.find("доставлено до узла назначения", at + 1))
                ++n;
            return n;
        };
        ASSERT_TRUE(waitFor([&] { return delivered(*a) == kSmall && delivered(*b) == 1; }, kDeliveryMs))
            << a->log() << b->log();
        const auto atB = receivedMessages(*b), atA = receivedMessages(*a);
        ASSERT_EQ(atB.size(), size_t(kSmall));
        std::set<std::string> got;
        for (const o_msh& m : atB) got.insert(m.attachedName);
        EXPECT_EQ(got, names);
        ASSERT_EQ(atA.size(), 1u);
        EXPECT_TRUE(attachmentEquals(atA[0], big, sandbox.path() + "/x" + r));
        EXPECT_EQ(a->stop(), 0);
        EXPECT_EQ(b->stop(), 0);
    }
}

// A receiver killed after confirming files and before filing them finds them in its input
// folder at the next start: its own message, a transit message and a receipt are filed,
// answered, relayed and accounted once the objects are known; a file for an object nobody
// knows goes to the error folder.
TEST_F(LinkSvcTest, FilesLeftInTheInputFolderBeforeStartAreFiledRelayedAndAccounted) {
    const int pa = SiteProcess::freePort(), pb = SiteProcess::freePort(), pc = SiteProcess::freePort();
    auto a = site("ALPHA", 1, pa, {{"BETA", "127.0.0.2:" + std::to_string(pb)}});
    ASSERT_EQ(a->ctl({"object", "set", "BETA", "--transit"}), 0);
    ASSERT_EQ(a->ctl({"object", "add", "GAMMA", "--via", "BETA"}), 0);
    auto b = site("BETA", 2, pb,
                  {{"ALPHA", "127.0.0.1:" + std::to_string(pa)}, {"GAMMA", "127.0.0.3:" + std::to_string(pc)}},
                  true);
    auto c = site("GAMMA", 3, pc, {{"BETA", ""}});
    const std::string own = data("own.bin", 20000), transit = data("transit.bin", 30000);
    ASSERT_EQ(a->ctl({"send", "--to", "BETA", "--title", "Для беты", own}), 0);
    ASSERT_EQ(a->ctl({"send", "--to", "GAMMA", "--title", "Через бету", transit}), 0);
    confirmedButNotFiled(*a, *b);
    // B's own message, confirmed by A, whose receipt B received and did not file.
    ASSERT_EQ(b->ctl({"send", "--to", "ALPHA", "--title", "Для альфы", data("back.bin", 1000)}), 0);
    const std::string input = b->path([] { return inpDir(); });
    {
        const auto files = queued(*b);
        ASSERT_EQ(files.size(), 1u);
        o_msh msg;
        std::string err;
        ASSERT_TRUE(msg.load(files[0], err)) << err;
        auto receipt = makeReceipt(msg, receiptKind::delivered, {}, "ALPHA");
        ASSERT_TRUE(receipt);
        ASSERT_TRUE(receipt->save(input + "/" + receiptFileName(receipt->urgency, fileNameOf(files[0])), "mshkwit"));
        const std::string sent = b->path([] { return sentDir(); });
        std::filesystem::create_directories(sent);
        std::filesystem::rename(files[0], sent + "/" + fileNameOf(files[0]));
        // And one for an object neither side knows, from a sender nobody knows.
        msg.sourObj = "ZETA";
        msg.destObj = "OMEGA";
        ASSERT_TRUE(msg.save(input + "/9zz_unknown.msh", "msh"));
    }
    ASSERT_EQ(SiteProcess::files(input).size(), 4u);
    // As the reception left them: each with the identified peer that delivered it.
    for (const std::string& file : SiteProcess::files(input)) {
        std::string err;
        ASSERT_TRUE(writeDeliveredBy(input + "/" + file, {"ALPHA", false}, err)) << err;
    }
    for (auto* s : {b.get(), a.get(), c.get()}) ASSERT_TRUE(s->start());

    ASSERT_TRUE(waitFor([&] { return deliveredCount(*a) == 2 && deliveredCount(*b) == 1; }, kDeliveryMs))
        << a->log() << b->log() << c->log();
    const auto atB = receivedMessages(*b), atC = receivedMessages(*c);
    ASSERT_EQ(atB.size(), 1u);
    EXPECT_TRUE(attachmentEquals(atB[0], own, sandbox.path() + "/x1"));
    ASSERT_EQ(atC.size(), 1u);
    EXPECT_TRUE(attachmentEquals(atC[0], transit, sandbox.path() + "/x2"));
    EXPECT_TRUE(SiteProcess::files(input).empty());
    EXPECT_EQ(SiteProcess::files(b->path([] { return inpErrDir(); })), std::vector<std::string>{"9zz_unknown.msh"});
    for (auto* s : {a.get(), b.get(), c.get()}) EXPECT_EQ(s->stop(), 0);
}

// The disk of the receiver's temporary input folder is full when a reception starts: the header
// of the incoming file cannot be written. The service goes on answering (it stops on SIGTERM,
// and refuses receptions while the disk is full), and takes the file once there is room.
TEST_F(LinkSvcTest, AFullDiskAtTheStartOfAReceptionLeavesTheServiceAnsweringAndReceivingOnceThereIsRoom) {
    const int pa = SiteProcess::freePort(), pb = SiteProcess::freePort();
    auto a = site("ALPHA", 1, pa, {{"BETA", "127.0.0.1:" + std::to_string(pb)}});
    auto b = site("BETA", 2, pb, {{"ALPHA", ""}});
    FullDisk disk(b->path([] { return inpTmpDir(); }), 2 << 20);
    if (!disk.real()) GTEST_SKIP() << "a small file system of its own needs root";
    disk.fill();
    const std::string f = data("full.bin", 300000);
    ASSERT_EQ(a->ctl({"send", "--to", "BETA", "--title", "На полный диск", f}), 0);
    ASSERT_TRUE(b->start());
    ASSERT_TRUE(a->start());
    const std::string failed = "файла-заголовка";
    auto failures = [&] {
        const std::string log = b->log();
        size_t n = 0;
        for (size_t at = log.find(failed); at != std::string::npos; at = log.find(failed, at + 1)) ++n;
        return n;
    };
    ASSERT_TRUE(waitFor([&] { return failures() > 0; }, kDeliveryMs)) << a->log() << b->log();
    EXPECT_EQ(b->stop(SIGTERM), 0) << b->log();

    // Started again on the full disk: it refuses, and receives once there is room.
    const size_t before = failures();
    ASSERT_TRUE(b->start());
    ASSERT_TRUE(waitFor([&] { return failures() > before; }, kDeliveryMs)) << a->log() << b->log();
    EXPECT_NE(b->log().find("прием файлов приостановлен"), std::string::npos) << b->log();
    disk.release();
    ASSERT_TRUE(waitFor([&] { return deliveredAt(*a); }, kDeliveryMs)) << a->log() << b->log();
    auto atB = receivedMessages(*b);
    ASSERT_EQ(atB.size(), 1u);
    EXPECT_TRUE(attachmentEquals(atB[0], f, sandbox.path() + "/x"));
    EXPECT_EQ(b->stop(SIGTERM), 0);
    EXPECT_EQ(a->stop(SIGTERM), 0);
}

// The receiver is killed (SIGKILL) at a random moment while messages are being delivered, and
// started again: every message is filed exactly once, whole, and every sender copy is
// confirmed. A handful of seeds here; bench/kill_trial.sh runs many (SITENET_KILL_SEEDS and
// SITENET_KILL_FIRST_SEED choose them).
TEST_F(LinkSvcTest, AReceiverKilledAtARandomMomentFilesEveryMessageExactlyOnce) {
    auto env = [](const char* name, int fallback) {
        const char* v = std::getenv(name);
        return v && *v ? std::atoi(v) : fallback;
    };
    const int first = env("SITENET_KILL_FIRST_SEED", 1), seeds = env("SITENET_KILL_SEEDS", 3);
    constexpr int kMessages = 4;
    for (int seed = first; seed < first + seeds; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(static_cast<uint32_t>(seed));
        const std::string r = std::to_string(seed);
        const int pa = SiteProcess::freePort(), pb = SiteProcess::freePort();
        auto a = site("ALPHA" + r, 1, pa, {{"BETA" + r, "127.0.0.1:" + std::to_string(pb)}});
        // BETA can call ALPHA: a receipt written just before the kill goes with the next link, and
        // with every message already sent ALPHA would have no reason to call again.
        auto b = site("BETA" + r, 2, pb, {{"ALPHA" + r, "127.0.0.1:" + std::to_string(pa)}});
        std::map<std::string, std::string> sent;  // title -> attachment
        for (int k = 0; k < kMessages; ++k) {
            const std::string title = "сообщение " + std::to_string(k);
            sent[title] = data("k" + r + "_" + std::to_string(k) + ".bin", 20000 + rng() % 400000);
            ASSERT_EQ(a->ctl({"send", "--to", "BETA" + r, "--title", title, sent[title]}), 0);
        }
        ASSERT_TRUE(b->start());
        ASSERT_TRUE(a->start());
        std::this_thread::sleep_for(std::chrono::milliseconds(200 + rng() % 1500));
        EXPECT_EQ(b->stop(SIGKILL), 128 + SIGKILL);
        ASSERT_TRUE(b->start());

        ASSERT_TRUE(waitFor([&] { return deliveredCount(*a) == kMessages; }, kDeliveryMs)) << a->log() << b->log();
        std::map<std::string, int> filed;
        for (const o_msh& m : receivedMessages(*b)) {
            ++filed[m.name];
            ASSERT_TRUE(sent.count(m.name)) << m.name;
            EXPECT_TRUE(attachmentEquals(m, sent[m.name], sandbox.path() + "/x" + r)) << m.name;
        }
        EXPECT_EQ(filed.size(), sent.size());
        for (const auto& [title, n] : filed) EXPECT_EQ(n, 1) << title;
        EXPECT_TRUE(queued(*a).empty());
        EXPECT_TRUE(SiteProcess::files(b->path([] { return inpDir(); })).empty());
        EXPECT_EQ(a->stop(), 0);
        EXPECT_EQ(b->stop(), 0);
        if (HasFailure()) break;
    }
}

// Under the service manager: "ready" once the channel set is up, the watchdog fed from the worker
// loop (so a loop that stands still feeds it no more), "stopping" at the end, and the site
// journal's lines on the journal stream with their priority.
TEST_F(LinkSvcTest, UnderTheServiceManagerItReportsReadinessFeedsTheWatchdogOnlyWhileItsLoopRunsAndWritesTheJournal) {
    auto a = site("ALPHA", 1, SiteProcess::freePort(), {});
    const std::string socketPath = sandbox.path() + "/notify";
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::vector<std::string> got;
    auto receive = [&] {
        char buf[512];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.emplace_back(buf, static_cast<size_t>(n));
    };
    auto count = [&](const std::string& what) {
        receive();
        return std::count_if(got.begin(), got.end(), [&](const std::string& g) { return g.find(what) != std::string::npos; });
    };
    // Standard error goes to linkSvc.out: that file plays the journal stream.
    const std::string out = sandbox.path() + "/ALPHA/linkSvc.out";
    std::ofstream(out).put('\n');
    struct stat st {};
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    const std::string stream = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    ::setenv("NOTIFY_SOCKET", socketPath.c_str(), 1);
    ::setenv("WATCHDOG_USEC", "200000", 1);
    ::setenv("JOURNAL_STREAM", stream.c_str(), 1);
    ASSERT_TRUE(a->start({}));
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("WATCHDOG_USEC");
    ::unsetenv("JOURNAL_STREAM");

    ASSERT_TRUE(waitFor([&] { return count("READY=1") == 1; }, kDeliveryMs)) << a->log();
    EXPECT_NE(a->log().find("-- создание ТСР-каналов, порт"), std::string::npos) << "ready before the channel set";
    EXPECT_NE(got.front().find("STATUS=каналов: "), std::string::npos) << got.front();
    ASSERT_TRUE(waitFor([&] { return count("WATCHDOG=1") >= 3; }, kDeliveryMs));

    // The loop stands still: not one ping while it does, however long.
    ASSERT_EQ(::kill(a->pid(), SIGSTOP), 0);
    ASSERT_TRUE(waitFor([&] { return SiteProcess::read("/proc/" + std::to_string(a->pid()) + "/stat").find(") T ") != std::string::npos; }, 5000));
    receive();
    const auto before = count("WATCHDOG=1");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(count("WATCHDOG=1"), before);
    ASSERT_EQ(::kill(a->pid(), SIGCONT), 0);
    EXPECT_TRUE(waitFor([&] { return count("WATCHDOG=1") > before; }, kDeliveryMs));

    EXPECT_EQ(a->stop(), 0);
    EXPECT_EQ(count("STOPPING=1"), 1);
    ::close(fd);
    const std::string journal = SiteProcess::read(out);
    EXPECT_NE(journal.find("<6>Начало работы, ver "), std::string::npos) << journal;
    EXPECT_NE(journal.find("<6>Завершение работы"), std::string::npos) << journal;
}

// After one message from ALPHA to BETA, each service's metrics file (and siteCtl metrics) tells
// it: the message and its bytes at both ends, the receipt at the sender, the links.
TEST_F(LinkSvcTest, TheMetricsFileCountsAMessageItsBytesAndItsReceiptAtBothEnds) {
    const int pa = SiteProcess::freePort(), pb = SiteProcess::freePort();
    auto a = site("ALPHA", 1, pa, {{"BETA", "127.0.0.1:" + std::to_string(pb)}});
    auto b = site("BETA", 2, pb, {{"ALPHA", ""}});
    for (auto* s : {a.get(), b.get()})
        std::ofstream(s->programDir() + "/linkSvc.ini", std::ios::app)
            << "\n[metrics]\ntextfile=" << s->programDir() << "/../sitenet.prom\ninterval seconds=1\n";
    std::string out;
    EXPECT_EQ(a->ctl({"metrics"}, &out), 1);
    EXPECT_NE(out.find("nothing written yet"), std::string::npos) << out;
    ASSERT_EQ(a->ctl({"send", "--to", "BETA", "--title", "Счет", data("m.bin", 5000)}), 0);
    ASSERT_TRUE(b->start());
    ASSERT_TRUE(a->start());
    ASSERT_TRUE(waitFor([&] { return deliveredAt(*a); }, kDeliveryMs)) << a->log() << b->log();
    const auto atB = receivedMessages(*b);
    ASSERT_EQ(atB.size(), 1u);
    const double size = static_cast<double>(fileSize(atB[0].fileName));
    EXPECT_EQ(a->stop(), 0);
    EXPECT_EQ(b->stop(), 0);

    auto samplesOf = [](SiteProcess& s) {
        std::string text;
        EXPECT_EQ(s.ctl({"metrics"}, &text), 0) << text;
        std::map<std::string, double> samples;
        std::string error;
        EXPECT_TRUE(parsePrometheusText(text, samples, error)) << error << "\n" << text;
        return samples;
    };
    auto sa = samplesOf(*a), sb = samplesOf(*b);
    EXPECT_EQ(sb["sitenet_messages_received_total{object=\"ALPHA\"}"], 1);
    EXPECT_EQ(sb["sitenet_received_bytes_total{object=\"ALPHA\"}"], size);
    EXPECT_EQ(sa["sitenet_sent_bytes_total{object=\"BETA\"}"], size);
    EXPECT_EQ(sa["sitenet_receipts_received_total{state=\"delivered\"}"], 1);
    EXPECT_GE(sa["sitenet_link_connects_total{object=\"BETA\"}"], 1);
    EXPECT_EQ(sa["sitenet_queue_files{object=\"BETA\"}"], 0);
    EXPECT_EQ(sa.count("sitenet_links_up"), 1u);
}

// The package installs the unit that `/install` would write for the packaged layout.
TEST(PackagedUnit, IsTheUnitTheServiceWritesForThePackagedLayout) {
    ServiceUnit unit;
    unit.name = Tsv144_mdmDialer::kServiceName;
    unit.description = Tsv144_mdmDialer::kDisplayName;
    unit.execStart = "/usr/lib/sitenet/linkSvc";
    unit.workingDir = "/var/lib/sitenet/Bin";
    unit.user = "sitenet";
    unit.environment = {"SITENET_PROGRAM_DIR=/var/lib/sitenet/Bin"};
    unit.writablePath = "/var/lib/sitenet";
    EXPECT_EQ(SiteProcess::read(std::string(SITENET_SOURCE_DIR) + "/packaging/sv144_mdmDialer.service"),
              serviceUnitText(unit));
}
