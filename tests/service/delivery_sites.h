// Sites with the real delivery logic for the delivery tests: a link site whose channels call the
// delivery of their own data tree, messages queued as the workstation queues them, and a look at
// what lies in a site's folders.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/data_tree.h"
#include "common/file_helpers.h"
#include "link/file_channel.h"
#include "link_sites.h"
#include "model/messages.h"
#include "service/delivery.h"

// A message this site ("ALPHA") sent to Beta, lying in the sent folder as "44sent.msh" and waiting
// for its receipt; empty when it could not be written.
inline std::string sentToBeta(o_msh& sent) {
    sent.setName("ушло");
    sent.sourObj = "ALPHA";
    sent.destObj = "Beta";
    sent.sender = "оператор";
    sent.regNo = 12;
    sent.tmSend = nowDateTime();
    forceDirs(sentDir());
    const std::string path = joinPath(sentDir(), "44sent.msh");
    std::string err;
    return writeMessageFile(sent, path, {}, err) ? path : std::string();
}

class DeliverySite {
public:
    DeliverySite(const std::string& root, const std::string& name, int32_t ownID, pl_pollSet& set)
        : site(root, name, ownID, set), delivery(site.ctx) {
        site.ctx.services = &delivery;
        sites()[site.programDir()] = this;
        // One hook for the process: it asks the delivery of the site whose tree is in use.
        setRepeatCheckHook([](const std::string& n, int32_t count, const uint8_t* data, std::string& text,
                              int32_t length) {
            const char* dir = ::getenv(kProgramDirEnv);
            auto it = sites().find(dir ? dir : "");
            return it == sites().end() ? 0 : it->second->delivery.repeatCheck(n, count, data, text, length);
        });
    }
    ~DeliverySite() {
        site.use();
        site.channels.clear();  // the channels call the delivery while they close
        sites().erase(site.programDir());
        if (sites().empty()) setRepeatCheckHook({});
    }

    // Queues a message for the object named dest (of this site's list) with an optional
    // attachment; the queued path.
    std::string queue(const std::string& dest, const std::string& title, const std::string& attachment = {},
                      int urgency = kNonUrgent, int how = queueNormal, const std::string& destObj = {}) {
        site.use();
        const int i = site.list.indexOfNameCI(dest);
        if (i < 0) return {};
        o_msh msg;
        msg.setName(title);
        msg.msgText = "текст " + title;
        msg.urgency = static_cast<uint8_t>(urgency);
        msg.sourObj = site.own->name;
        msg.destObj = destObj.empty() ? dest : destObj;
        msg.tmSend = nowDateTime();
        std::string err;
        if (!queueMessage(msg, site.list.at(i)->ID, 0, err, {}, attachment, how)) return {};
        return msg.fileName;
    }
    // The plain files of one of this site's folders, names only, sorted.
    std::vector<std::string> files(const std::string& dir) const {
        site.use();
        std::vector<std::string> names;
        std::error_code ec;
        for (auto& e : std::filesystem::directory_iterator(dir, ec))
            if (e.is_regular_file(ec)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string nowFolder(const std::string& object) const {
        site.use();
        const int i = site.list.indexOfNameCI(object);
        return i < 0 ? std::string() : msgNowDir(site.list.at(i)->ID);
    }
    std::string ownFolder() const {
        site.use();
        return msgDir(site.own->ID);
    }

    LinkSite site;
    o_delivery delivery;

private:
    static std::map<std::string, DeliverySite*>& sites() {
        static std::map<std::string, DeliverySite*> all;
        return all;
    }
};
