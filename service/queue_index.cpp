// The queue index: folders listed once, then kept by the folder notices; unknown folders listed.
#include "queue_index.h"

#include <cerrno>

#include "common/data_tree.h"
#include "common/diag_log.h"
#include "common/error_texts.h"
#include "common/file_helpers.h"

o_queueIndex::o_queueIndex() = default;

o_queueIndex::~o_queueIndex() = default;

bool o_queueIndex::start(pl_pollSet& set, std::unique_ptr<pl_folderWatch> watch) {
    // Starting is attempted only once: later calls just report whether a watch is running, and a
    // failure is never retried.
    if (watch_ || startFailed_) return watch_ != nullptr;
    // A watch passed in by the caller is used as is; otherwise a default one is built.
    if (!watch) watch = std::make_unique<pl_folderWatch>();
    std::string err;
    if (!watch->open(err)) {
        logLine({}, "очереди: уведомления об изменениях каталогов недоступны (" + err +
                        "), каталоги очередей просматриваются",
                3);
        startFailed_ = true;
        return false;
    }
    watch_ = std::move(watch);
    watch_->attach(set, [this](const pl_folderEvent& e) { onNotice(e); });
    return true;
}

void o_queueIndex::setFolders(const std::vector<std::pair<int32_t, std::string>>& folders) {
    // Pending notices are applied while the old folder ids and watch mappings still exist, so none
    // are lost or credited to the wrong folder.
    catchUp();
    std::unordered_map<int32_t, std::string> wanted(folders.begin(), folders.end());
    for (auto it = folders_.begin(); it != folders_.end();) {
        const auto w = wanted.find(it->first);
        if (w != wanted.end() && w->second == it->second.dir) {
            ++it;
            continue;
        }
        // A folder dropped or moved to another directory loses its watch and every lookup entry,
        // so later notices for it are ignored.
        forgetWatch(it->second);
        byName_.erase(fileNameOf(it->second.dir));
        busy_.erase(it->first);
        it = folders_.erase(it);
    }
    // The parent watch is added once, from the first folder's parent; folders outside that parent
    // never get a byName_ entry.
    if (watch_ && parentWatch_ < 0 && !folders.empty()) {
        // Every queue folder lies in one folder, which exists whenever anything was queued.
        parent_ = parentDir(folders.front().second);
        // Created first so the watch can be added even before anything has been queued.
        forceDirs(parent_);
        int error = 0;
        parentWatch_ = watch_->add(parent_, error);
        if (parentWatch_ < 0)
            logLine({}, "очереди: не удалось наблюдать за каталогом " + parent_ + ": " + systemErrorText(error), 3);
    }
    size_t added = 0;
    for (const auto& [id, dir] : folders) {
        if (folders_.count(id)) continue;
        Folder& f = folders_[id];
        f.dir = dir;
        // Only folders directly under the watched parent can be found by name when they appear.
        if (parentDir(dir) == parent_) byName_[fileNameOf(dir)] = id;
        fill(f, id);
        ++added;
    }
    if (added > 0)
        logLine({}, "очереди: каталогов " + std::to_string(folders_.size()) + ", из них известны без просмотра " +
                        std::to_string(knownCount()),
                8);
}

void o_queueIndex::catchUp() {
    if (watch_) watch_->drain([this](const pl_folderEvent& e) { onNotice(e); });
}

o_queueIndex::Folder* o_queueIndex::folder(int32_t id) {
    const auto it = folders_.find(id);
    return it == folders_.end() ? nullptr : &it->second;
}

bool o_queueIndex::known(int32_t id) const {
    const auto it = folders_.find(id);
    return it != folders_.end() && it->second.known;
}

bool o_queueIndex::nothingToCall() {
    // Folders leave busy_ only when they are known and empty. A folder holding only files that
    // cannot cause a call, such as ".hold" files, stays in it.
    for (auto it = busy_.begin(); it != busy_.end();) {
        const Folder* f = folder(*it);
        if (f && f->files.empty() && f->known) {
            it = busy_.erase(it);
            continue;
        }
        // A busy id that is missing from the index, or not known, or that holds a calling
        // candidate, means there may be something to call.
        if (!f || !f->known || !bestOf(f->files, QueueRule::call).empty()) return false;
        ++it;
    }
    return true;
}

size_t o_queueIndex::queuedFiles() const {
    size_t n = 0;
    for (const auto& [id, f] : folders_) n += f.known ? f.files.size() : 0;
    return n;
}

size_t o_queueIndex::knownCount() const {
    size_t n = 0;
    for (const auto& [id, f] : folders_) n += f.known ? 1 : 0;
    return n;
}

std::string o_queueIndex::best(int32_t id, QueueRule rule, bool* known) {
    Folder* f = folder(id);
    if (known) *known = false;
    // An id outside the index is not indexed at all: its folder is scanned directly on every call.
    if (!f) return rule == QueueRule::send ? bestQueueFile(msgDir(id)) : bestCallingFile(msgDir(id));
    if (!f->known) fill(*f, id);
    if (known) *known = f->known;
    for (;;) {
        const std::string name = bestOf(f->files, rule);
        if (name.empty()) return name;
        std::string path = joinPath(f->dir, name);
        int64_t stamp = 0;
        if (plainFileStamp(path, stamp)) return path;
        // Each pass removes one stale name or returns, so the loop ends once the entries run out.
        f->files.erase(name);  // gone meanwhile: its notice is on the way
    }
}

std::vector<std::string> o_queueIndex::files(int32_t id) {
    std::vector<std::string> paths;
    Folder* f = folder(id);
    o_queueFiles listed;
    const o_queueFiles* files = &listed;
    if (!f) {
        int error = 0;
        listQueueFolder(msgDir(id), listed, error);
    } else {
        if (!f->known) fill(*f, id);
        files = &f->files;
    }
    const std::string dir = f ? f->dir : msgDir(id);
    for (const auto& [name, stamp] : *files) paths.push_back(joinPath(dir, name));
    return paths;
}

void o_queueIndex::fill(Folder& f, int32_t id) {
    // The watch is added before the listing, so a file created after the listing still arrives as
    // a notice.
    if (watch_ && f.watch < 0) watchFolder(f, id);
    int error = 0;
    const bool listed = listQueueFolder(f.dir, f.files, error);
    // A folder that does not exist is empty for as long as the folder above it says so.
    f.known = listed ? f.watch >= 0 : error == ENOENT && parentWatch_ >= 0 && byName_.count(fileNameOf(f.dir));
    busy_.insert(id);
}

void o_queueIndex::watchFolder(Folder& f, int32_t id) {
    int error = 0;
    const int wd = watch_->add(f.dir, error);
    if (wd >= 0) {
        f.watch = wd;
        byWatch_[wd] = id;
        return;
    }
    // Not logged: the folder stays unknown and is listed again each time it is looked at.
    if (error == ENOENT) return;  // created later: the folder above reports it
    if (error == ENOSPC) {
        // Logged only once for all folders, since each further folder hits the same limit.
        if (!limitLogged_)
            logLine({}, "очереди: достигнут предел числа наблюдаемых каталогов (fs.inotify.max_user_watches), "
                        "каталог " + f.dir + " и следующие просматриваются",
                    3);
        limitLogged_ = true;
        return;
    }
    logLine({}, "очереди: не удалось наблюдать за каталогом " + f.dir + ": " + systemErrorText(error) +
                    ", каталог просматривается",
            3);
}

void o_queueIndex::forgetWatch(Folder& f) {
    if (f.watch < 0) return;
    byWatch_.erase(f.watch);
    watch_->remove(f.watch);
    f.watch = -1;
}

void o_queueIndex::distrustAll(const std::string& why) {
    logLine({}, "очереди: " + why + ", каталоги очередей будут просмотрены заново", 3);
    for (auto& [id, f] : folders_) {
        f.known = false;
        busy_.insert(id);
    }
}

void o_queueIndex::onNotice(const pl_folderEvent& e) {
    if (e.kind == pl_folderEvent::overflow) {
        distrustAll("уведомления об изменениях потеряны");
        return;
    }
    if (e.watch == parentWatch_) {
        onParentNotice(e);
        return;
    }
    const auto w = byWatch_.find(e.watch);
    // A notice for a watch already removed here arrives with no mapping and is dropped.
    if (w == byWatch_.end()) return;  // a watch ended by this side
    const int32_t id = w->second;
    Folder& f = folders_[id];
    switch (e.kind) {
    case pl_folderEvent::appeared:
    case pl_folderEvent::changed:
        // Notices for folders that are not known are ignored, since such folders are listed in
        // full on their next lookup anyway.
        if (e.isFolder || e.name.empty() || isUnfinishedFile(e.name) || !f.known) return;
        if (int64_t stamp = 0; plainFileStamp(joinPath(f.dir, e.name), stamp)) {
            f.files[e.name] = stamp;
            busy_.insert(id);
        } else {
            // The file is gone again by the time it is checked, so it is dropped rather than kept
            // with a stale time.
            f.files.erase(e.name);
        }
        return;
    case pl_folderEvent::gone:
        // The folder stays in busy_; nothingToCall drops it once it is known and empty.
        if (!e.isFolder) f.files.erase(e.name);
        return;
    case pl_folderEvent::folderGone:
    case pl_folderEvent::unexpected:
    case pl_folderEvent::overflow:
        // Moved, deleted or not understood: listed when next looked at, and watched again.
        if (e.kind == pl_folderEvent::unexpected)
            logLine({}, "очереди: непредвиденное уведомление для каталога " + f.dir + ", каталог просматривается", 3);
        // Without a watch, fill adds a new one and lists the folder on its next lookup.
        forgetWatch(f);
        f.known = false;
        busy_.insert(id);
        return;
    }
}

void o_queueIndex::onParentNotice(const pl_folderEvent& e) {
    if (e.kind == pl_folderEvent::appeared && e.isFolder) {
        const auto n = byName_.find(e.name);
        // Fills the folder right away, watching and listing it, so files written into the new
        // folder before its watch existed are seen.
        if (n != byName_.end()) fill(folders_[n->second], n->second);
        return;
    }
    if (e.kind == pl_folderEvent::folderGone || e.kind == pl_folderEvent::unexpected) {
        // Without the folder above, a queue folder that does not exist may appear unseen.
        logLine({}, "очереди: наблюдение за каталогом " + parent_ + " прекращено", 3);
        watch_->remove(parentWatch_);
        parentWatch_ = -1;
        // Only unwatched folders relied on the parent for their known state; watched folders keep
        // theirs.
        for (auto& [id, f] : folders_)
            if (f.watch < 0) {
                f.known = false;
                busy_.insert(id);
            }
    }
}
