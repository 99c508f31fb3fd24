// Sites for the link channel tests: each with its own program folder (and so its own data tree),
// its object list with the own object taken out, a TCP module on 127.0.0.1 and a delivery stand-in
// that records what the channels asked of it. The environment names the program folder of the
// site whose code runs, as a service process would see it.
#pragma once

#include <stdlib.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/data_tree.h"
#include "common/file_helpers.h"
#include "common/ini_file.h"
#include "devices/tcp_module.h"
#include "model/transport_objects.h"
#include "service/link_channel.h"
#include "service/tcp_channel.h"
#include "site_sandbox.h"
#include "test_clock.h"

// Records the delivery calls; sendNext queues whatever the test put in `toSend`.
struct RecordingServices : o_linkServices {
    bool sendNext(o_mdmAny& ch) override {
        sendNextPeers.push_back(ch.peerName);
        if (toSend.empty()) return false;
        std::string err;
        const std::string file = toSend.front();
        toSend.erase(toSend.begin());
        return ch.device()->sendStream(fileNameOf(file), "", nullptr, err, file, 3);
    }
    void takeReceived(o_mdmAny& ch, const o_receivedStream& s) override {
        received.push_back(s);
        if (onReceived) onReceived(s);
    }
    o_callChoice chooseTarget(o_mdmAny& ch) override {
        o_callChoice c;
        c.index = callIndex;
        callIndex = -1;
        return c;
    }
    bool hasSendableFile(o_TrobLocal& o) override { return sendable; }
    bool registerDevice(o_blockDev2&, std::string&) override {
        ++registered;
        return true;
    }
    bool unregisterDevice(o_blockDev2&, std::string&) override {
        ++unregistered;
        return true;
    }
    std::vector<std::string> sendNextPeers, toSend;
    std::vector<o_receivedStream> received;
    // Called after a reception is recorded (a test queues its answer here, as delivery queues a
    // receipt for a message).
    std::function<void(const o_receivedStream&)> onReceived;
    int callIndex = -1;
    bool sendable = false;
    int registered = 0, unregistered = 0;  // dispatcher calls
};

class LinkSite {
public:
    LinkSite(const std::string& root, const std::string& name, int32_t ownID, pl_pollSet& set)
        : dir_(root + "/" + name + "/bin"), module(set) {
        std::filesystem::create_directories(dir_);
        use();
        own = std::make_unique<o_TrobLocal>();
        own->setName(name);
        own->ID = ownID;
        own->time = 45000;
        std::string err;
        own->saveLocal("", err);
        writeSelfID(ownID, err);
        ctx.services = &services;
        ctx.pollSet = &set;
        ctx.inputDir = inpDir();
        ctx.inputTempDir = inpTmpDir();
        ctx.tcp = &module;
    }
    // Makes the environment point at this site.
    void use() const { ::setenv(kProgramDirEnv, dir_.c_str(), 1); }
    // An object of this site's list.
    void addObject(const std::string& name, int32_t id, const std::string& ip = {}, const std::string& phone = {}) {
        use();
        o_TrobLocal o;
        o.setName(name);
        o.ID = id;
        o.time = 45000;
        o.ipAddr = ip;
        o.ipAllowed = !ip.empty();
        o.phone = phone;
        std::string err;
        o.saveLocal("", err);
    }
    // Maps the serial port "COM" + n of this site to a device path (its program ini file).
    void mapPort(int n, const std::string& path) const {
        use();
        IniFile ini(programIniPath());
        ini.load();
        ini.writeValue("ports", "COM" + std::to_string(n), path);
        ini.save();
    }
    // Loads the list and takes the own object out: the context is ready for channels.
    void loadList() {
        use();
        list.loadAll(true);
        const int i = list.indexOfID(own->ID);
        if (i >= 0) list.deleteAt(i);
        ctx.trobList = &list;
        ctx.own = own.get();
    }
    // Loads the list and starts TCP; the first client slot becomes channel 1.
    bool start() {
        loadList();
        std::string err;
        const bool ok = module.startTCP(
            nullptr, "TCP исх.", own->name,
            [this](const std::shared_ptr<o_devTCP>& d) {
                const int k = channels.indexOfDevice(d.get());
                if (o_mdmAny* c = channels.item(k)) c->terminated = true;
            },
            [this](const std::shared_ptr<o_devTCP>& d) {
                use();
                channels.add(std::make_unique<o_mdmTCP>(channels.nextChNo(), ctx, d));
            },
            0, "TCP вх.", inpTmpDir(), inpDir(), 64000, err);
        channels.add(std::make_unique<o_mdmTCP>(1, ctx, module.clientDevice(0)));
        return ok;
    }
    // One full step of the site: the TCP step when due, then every channel's full tick.
    void step() {
        use();
        module.stepIfDue();
        for (int i = channels.count() - 1; i >= 0; --i) {
            o_mdmAny* c = channels.item(i);
            bool restart = false;
            if (c->terminated && c->chType == chTCP && c->chNo != 1) {
                channels.removeAt(i);
                continue;
            }
            if (c->tick(restart) == 2) channels.removeAt(i);
        }
    }
    void small() {
        use();
        for (int i = channels.count() - 1; i >= 0; --i) channels.item(i)->tickSmall();
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(module.serverPort()); }
    o_mdmTCP* client() { return static_cast<o_mdmTCP*>(channels.item(0)); }
    // The channel of the first accepted connection, or null.
    o_mdmTCP* served() { return static_cast<o_mdmTCP*>(channels.item(1)); }
    const std::string& programDir() const { return dir_; }

    std::string dir_;
    std::unique_ptr<o_TrobLocal> own;
    o_trobList list;
    TDM_dTCP module;
    RecordingServices services;
    o_linkContext ctx;
    o_mdmList channels;
};

// Runs the sites as the service loop does: socket events, then every pass the small step and the
// TCP step when due, and a full step every fullStepMs of the clock (0: never, as between two full
// steps).
inline bool runAsService(TestClock& clock, pl_pollSet& set, const std::vector<LinkSite*>& sites,
                         const std::function<bool()>& done, uint32_t fullStepMs, int passes = 2000,
                         uint32_t stepMs = 2) {
    uint32_t sinceFull = 0;
    for (int i = 0; i < passes; ++i) {
        if (done()) return true;
        set.wait(1);
        for (auto* s : sites) {
            s->small();
            s->module.stepIfDue();
        }
        clock.advanceMs(stepMs);
        sinceFull += stepMs;
        if (fullStepMs > 0 && sinceFull >= fullStepMs) {
            sinceFull = 0;
            for (auto* s : sites) s->step();
        }
    }
    return done();
}

// Runs the sites: socket events, small steps every pass, full steps every 300 ms of the clock.
inline bool runSites(TestClock& clock, pl_pollSet& set, const std::vector<LinkSite*>& sites,
                     const std::function<bool()>& done, int passes = 4000, uint32_t stepMs = 10) {
    uint32_t sinceFull = 0;
    for (int i = 0; i < passes; ++i) {
        if (done()) return true;
        set.wait(1);
        for (auto* s : sites) s->small();
        clock.advanceMs(stepMs);
        sinceFull += stepMs;
        if (sinceFull >= 300) {
            sinceFull = 0;
            for (auto* s : sites) s->step();
        }
    }
    return done();
}
