// What reached a site run as real programs (SiteProcess): the messages filed in its own folder,
// whether an attachment arrived unchanged, and whether its sender sees the delivery.
#pragma once

#include <string>
#include <vector>

#include "common/data_tree.h"
#include "common/file_helpers.h"
#include "model/messages.h"
#include "model/transport_objects.h"
#include "site_process.h"

// The messages (not receipts) filed in a site's own folder.
inline std::vector<o_msh> receivedMessages(const SiteProcess& s) {
    std::vector<o_msh> out;
    const std::string dir = s.path([] { return msgDir(readSelfID()); });
    for (const auto& n : SiteProcess::files(dir)) {
        o_msh m;
        std::string err;
        if (m.load(joinPath(dir, n), err) && !m.isReceipt()) out.push_back(m);
    }
    return out;
}

// True when the message's attachment, extracted to scratch, equals the original file.
inline bool attachmentEquals(const o_msh& m, const std::string& original, const std::string& scratch) {
    std::string err, got, want;
    if (!extractAttachment(m, scratch, {}, err)) return false;
    readWholeFile(scratch, got);
    readWholeFile(original, want);
    return got == want;
}

// Every file queued at a site for other objects (their "now" folders apart): the paths.
inline std::vector<std::string> queuedFiles(const SiteProcess& s) {
    std::vector<std::string> out;
    std::error_code ec;
    const std::string own = s.path([] { return msgDir(readSelfID()); });
    for (auto& d : std::filesystem::directory_iterator(s.path([] { return msgsDir(); }), ec)) {
        if (d.path().string() == own) continue;
        for (const auto& n : SiteProcess::files(d.path().string())) out.push_back(d.path().string() + "/" + n);
    }
    return out;
}

// True when the sender's list of sent messages shows one delivered to its destination.
inline bool deliveredAt(const SiteProcess& sender) {
    std::string out;
    sender.ctl({"sent"}, &out);
    return out.find("доставлено до узла назначения") != std::string::npos;
}
