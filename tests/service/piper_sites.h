// Sites with the remote call dispatcher attached, as the service host attaches it: the real
// delivery logic behind the channels, every engine registered with the dispatcher when its
// channel is made (incoming TCP connections too) and removed when it goes, and the dispatcher's
// tick in every pass of the loop. Local programs talk to it through o_piperClient.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/data_tree.h"
#include "link_sites.h"
#include "model/messages.h"
#include "service/piper.h"
#include "service/piper_client.h"
#include "service/piper_services.h"

class PiperSite {
public:
    PiperSite(const std::string& root, const std::string& name, int32_t ownID, pl_pollSet& set,
              bool breakFileForPipe = false)
        : site(root, name, ownID, set),
          services(site.ctx),
          piper(&set, site.channels, site.ctx.trobList, services.requests(), settingsOf(site, breakFileForPipe)),
          hostView(piper) {
        site.ctx.services = &services;
        services.dispatcher = &hostView;
    }
    ~PiperSite() {
        site.use();
        std::string err;
        piper.clearDevices();
        site.channels.clear();
    }

    // Loads the list and starts TCP as the host does: every engine is registered.
    bool start() {
        site.loadList();
        std::string err;
        const bool ok = site.module.startTCP(
            nullptr, "TCP исх.", site.own->name,
            [this](const std::shared_ptr<o_devTCP>& d) {
                std::string e;
                piper.removeDevice(d.get(), e);
                if (o_mdmAny* c = site.channels.item(site.channels.indexOfDevice(d.get()))) c->terminated = true;
            },
            [this](const std::shared_ptr<o_devTCP>& d) {
                site.use();
                site.channels.add(std::make_unique<o_mdmTCP>(site.channels.nextChNo(), site.ctx, d));
                std::string e;
                piper.addDevice(d.get(), e);
            },
            0, "TCP вх.", inpTmpDir(), inpDir(), 64000, err);
        site.channels.add(std::make_unique<o_mdmTCP>(1, site.ctx, site.module.clientDevice(0)));
        piper.addDevice(site.module.clientDevice(0).get(), err);
        return ok;
    }
    // Sets the lclID2 of an object of the list (numbers of calls name objects by it).
    void setNumber(const std::string& object, int32_t lclID2) {
        const int i = site.list.indexOfNameCI(object);
        if (i >= 0) site.list.at(i)->lclID2 = lclID2;
    }
    void tick() {
        site.use();
        bool restart = false;
        piper.tick(restart);
        restarts += restart ? 1 : 0;
    }
    std::string pipes() const {
        site.use();
        return pipesDir();
    }
    // Queues a message with an attachment for the object named dest.
    bool queue(const std::string& dest, const std::string& title, const std::string& attachment) {
        site.use();
        const int i = site.list.indexOfNameCI(dest);
        if (i < 0) return false;
        o_msh msg;
        msg.setName(title);
        msg.msgText = "текст " + title;
        msg.sourObj = site.own->name;
        msg.destObj = dest;
        msg.tmSend = nowDateTime();
        std::string err;
        return queueMessage(msg, site.list.at(i)->ID, 0, err, {}, attachment, queueNormal);
    }

    LinkSite site;
    o_hostServices services;
    o52_piper piper;
    o_piperHostDispatcher hostView;
    int restarts = 0;

private:
    static o_piperSettings settingsOf(LinkSite& s, bool breakFileForPipe) {
        s.use();
        return {pipesDir(), breakFileForPipe};
    }
};

// Runs the sites as the worker loop does: socket events, the dispatcher's tick and the small
// steps every pass, full steps every 300 ms of the clock; pump runs every pass (the local
// programs). Stops when done() holds.
inline bool runPiperSites(TestClock& clock, pl_pollSet& set, const std::vector<PiperSite*>& sites,
                          const std::function<void()>& pump, const std::function<bool()>& done, int passes = 6000) {
    uint32_t sinceFull = 0;
    for (int i = 0; i < passes; ++i) {
        if (done()) return true;
        set.wait(1);
        for (auto* s : sites) {
            s->tick();
            s->site.small();
        }
        if (pump) pump();
        clock.advanceMs(10);
        sinceFull += 10;
        if (sinceFull >= 300) {
            sinceFull = 0;
            for (auto* s : sites) s->site.step();
        }
    }
    return done();
}
