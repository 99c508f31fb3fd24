// Which queue folders of the objects hold files, and which files (name and time), kept in memory
// so that neither an idle service nor the choice of the next file lists folders while nothing
// changes. Each folder is listed once when it is added and then kept by the folder notices of the
// system: they report the files other programs write (temporary name, then rename), and equally
// the service's own queueing, receipts, files moved back from "now" and files sent or deleted,
// since the kernel queues a notice during the rename or unlink itself. Pending notices are read
// before each look, so the index is as fresh as a listing would be.
//
// A folder is "known" while its watch is live and no notice was lost since its last listing (or
// while it does not exist and the folder above it is watched). Every other folder is unknown and
// is listed whenever it is looked at, exactly as without the index: the notices unavailable, the
// watch limit reached, a lost notice (queue overflow: every folder becomes unknown until listed
// again), a folder moved or deleted, a notice nobody expects. A listing with a live watch makes
// the folder known again. A file named by the index that is gone is dropped, and the next taken.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/folder_watch.h"
#include "queue_files.h"

class pl_pollSet;

class o_queueIndex {
public:
    o_queueIndex();
    ~o_queueIndex();
    o_queueIndex(const o_queueIndex&) = delete;
    o_queueIndex& operator=(const o_queueIndex&) = delete;

    // Takes the notices through the poll set (a given watch instead of the system's own, for the
    // tests). False when the system gives none: every folder then stays unknown, and later calls
    // do not try again.
    bool start(pl_pollSet& set, std::unique_ptr<pl_folderWatch> watch = nullptr);
    // The queue folders of these objects (object ID, folder): others are forgotten, new ones
    // watched and listed once.
    void setFolders(const std::vector<std::pair<int32_t, std::string>>& folders);
    // Reads the notices pending now.
    void catchUp();

    // The object's folder is indexed and known (looked at without a listing).
    bool known(int32_t id) const;
    // The path of the best file under the rule, empty when none: from the index when the folder
    // is known, else by listing it. A folder not indexed is listed (msgDir of the ID). known, when
    // given, tells whether the folder is known after the look.
    std::string best(int32_t id, QueueRule rule, bool* known = nullptr);
    // Every indexed folder is known and holds no file that may cause a call: a scan of all
    // objects would find nothing. Costs in proportion to the folders that hold files.
    bool nothingToCall();
    // The paths of the folder's candidate files, in name order.
    std::vector<std::string> files(int32_t id);
    // How many folders are indexed, and how many of them are known.
    size_t size() const { return folders_.size(); }
    size_t knownCount() const;
    // The files waiting in the known folders (what the service manager's status line shows).
    size_t queuedFiles() const;

private:
    struct Folder {
        std::string dir;
        int watch = -1;
        bool known = false;
        o_queueFiles files;
    };
    Folder* folder(int32_t id);
    // Lists the folder (watching it first when it is not watched): known when the watch is live.
    void fill(Folder& f, int32_t id);
    void watchFolder(Folder& f, int32_t id);
    void forgetWatch(Folder& f);
    void onNotice(const pl_folderEvent& e);
    void onParentNotice(const pl_folderEvent& e);
    // Every folder is unknown until it is listed again.
    void distrustAll(const std::string& why);

    std::unique_ptr<pl_folderWatch> watch_;
    std::unordered_map<int32_t, Folder> folders_;
    std::unordered_map<int, int32_t> byWatch_;
    // The folder above the queues (all of them share one): its notice of a queue folder created
    // starts that folder's watch, so a folder that does not exist yet is known to be empty.
    std::string parent_;
    int parentWatch_ = -1;
    std::unordered_map<std::string, int32_t> byName_;  // folder name in parent_ -> object ID
    // Folders that may hold files or are unknown (a superset: the known empty ones are dropped
    // when nothingToCall passes them).
    std::unordered_set<int32_t> busy_;
    bool limitLogged_ = false;
    bool startFailed_ = false;
};
