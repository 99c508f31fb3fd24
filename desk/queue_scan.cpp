// The scans behind the message pages.
#include "queue_scan.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <system_error>
#include <thread>

#include "data_tree.h"
#include "diag_log.h"
#include "event_journal.h"
#include "file_helpers.h"
#include "message_journal.h"
#include "receipt_accounting.h"
#include "text.h"

namespace fs = std::filesystem;

namespace {

// Shared by every ObjectListLock in the process: set when one is taken and cleared by its
// destructor.
bool lockHeld = false;
// The wait between two looks at the flag; setStepMs changes it.
int lockStepMs = 36;

// Names other writers use while a file is not complete yet: ".hold" files and dot-names.
bool beingWritten(const std::string& path) {
    // An empty name is treated as still being written. The extension is compared lowercased, so
    // ".HOLD" counts too.
    std::string name = fileNameOf(path);
    return name.empty() || name[0] == '.' || lowerCase1251(extractFileExt(name)) == ".hold";
}

void scanFolder(const std::string& dir, std::vector<MsgEntry>& out, const ScanHooks& hooks,
                const std::string& mask = {}) {
    // A file that cannot be read, for example one deleted after the listing, is skipped without a
    // report.
    for (const std::string& path : folderFiles(dir, mask)) {
        if (hooks.step) hooks.step(static_cast<int>(out.size()));
        MsgEntry e;
        if (readMsgEntry(path, e)) out.push_back(std::move(e));
    }
}

// Errors are ignored, so a missing message or a missing ".msf" companion does not stop the other
// removal.
void removeWithMsf(const std::string& path) {
    std::error_code ec;
    fs::remove(path, ec);
    fs::remove(changeFileExt(path, ".msf"), ec);
}

}  // namespace

std::vector<std::string> folderFiles(const std::string& dir, const std::string& mask) {
    std::vector<std::string> out;
    const std::string lowMask = lowerCase1251(mask);
    std::error_code ec;
    // A folder that cannot be opened gives an empty list. Any iteration error ends the listing
    // with what was gathered so far.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code ec2;
        if (!it->is_regular_file(ec2)) continue;
        std::string name = it->path().filename().string();
        if (!mask.empty() && !matchesMask(lowerCase1251(name), lowMask)) continue;
        out.push_back(it->path().string());
    }
    // Every path shares the same folder, so sorting the full paths sorts by file name.
    std::sort(out.begin(), out.end());
    return out;
}

// ---------------------------------------------------------------- object list lock

ObjectListLock::ObjectListLock() {
    // At the default 36 ms this waits at most about 360 ms, then sets the flag whether or not it
    // was freed.
    for (int i = 0; i < 10 && lockHeld; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(lockStepMs));
    lockHeld = true;
}

ObjectListLock::~ObjectListLock() { lockHeld = false; }

bool ObjectListLock::held() { return lockHeld; }

void ObjectListLock::setStepMs(int ms) { lockStepMs = ms; }

// ---------------------------------------------------------------- scans

void scanOutgoing(const o_trobList& objects, std::vector<MsgEntry>& out, const ScanHooks& hooks) {
    // The list is cleared before the lock is taken, so every call starts from an empty list.
    out.clear();
    ObjectListLock lock;
    for (int i = 0; i < objects.count(); ++i) {
        const o_TrobLocal* o = objects.at(i);
        // Null entries and the own object are skipped: its folder holds incoming mail, not a
        // queue.
        if (o == nullptr || o->ID == objects.ownID()) continue;
        // from marks where this object's entries start, so the receipt filter and the address kind
        // touch only them.
        size_t from = out.size();
        scanFolder(msgDir(o->ID), out, hooks);
        // Receipts travel in the same queues; the page lists messages and plain files only.
        out.erase(std::remove_if(out.begin() + static_cast<long>(from), out.end(),
                                 [](const MsgEntry& e) { return e.msg.isReceipt(); }),
                  out.end());
        for (size_t k = from; k < out.size(); ++k) out[k].addrKind = o->addrKind;
    }
}

void scanIncoming(int32_t ownID, ReceiptAccounting& accounting, std::vector<MsgEntry>& out,
                  const ScanHooks& hooks) {
    out.clear();
    // Without an own ID nothing is listed and the lock is not taken.
    if (ownID == 0) return;
    ObjectListLock lock;
    for (const std::string& path : folderFiles(msgDir(ownID))) {
        if (hooks.step) hooks.step(static_cast<int>(out.size()));
        MsgEntry e;
        if (!readMsgEntry(path, e)) continue;
        // Plain files are never taken for receipts. Receipts go to the accounting and are left out
        // of the list.
        if (!e.plainFile && e.msg.isReceipt()) {
            if (hooks.receipt) hooks.receipt();
            accounting.processIncoming(e.msg);
            continue;
        }
        out.push_back(std::move(e));
    }
}

SentCounts scanSent(int filter, TDateTime now, std::vector<MsgEntry>& out, const ScanHooks& hooks) {
    out.clear();
    SentCounts counts;
    int seen = 0;
    for (const std::string& path : folderFiles(sentDir())) {
        // The hook receives the count of messages classified so far, including those the filter
        // drops, not the number listed.
        if (hooks.step) hooks.step(seen);
        // Sent copies are rewritten under path + ".hold" when a receipt arrives; never read
        // such a file half-written and take it for a foreign one.
        if (beingWritten(path)) continue;
        MsgEntry e;
        if (!readMsgEntry(path, e)) continue;
        // Only a non-empty plain file is removed. An empty one falls through and is listed as a
        // plain entry.
        if (e.plainFile && e.msg.attachedSize > 0) {
            std::error_code ec;
            if (fs::remove(path, ec))
                logWithJournal("", 2, "Удален посторонний файл из контроля отправки: " +
                                          fileNameOf(path), true);
            continue;
        }
        if (!e.plainFile && e.msg.isReceipt()) {
            std::error_code ec;
            if (fs::remove(path, ec))
                logLine("", "Удалена квитанция из контроля отправки: " + fileNameOf(path), 4);
            continue;
        }
        ++seen;
        SentClass c = sentClass(e.msg, now);
        // Plain files are classified for the filter but not counted.
        if (!e.plainFile) counts.add(c);
        if (sentFilterTakes(filter, c)) out.push_back(std::move(e));
    }
    return counts;
}

void scanSaved(int daysKeep, TDateTime now, double& lastBoundary, std::vector<MsgEntry>& out,
               const ScanHooks& hooks) {
    out.clear();
    scanFolder(flopDir(), out, hooks, "*.msh");
    // The boundary is today's midnight minus daysKeep days. For example, now 45000.6 and 30 days
    // give 44970. Old messages are deleted once per new boundary value, not on every scan.
    const double boundary = std::floor(now) - daysKeep;
    if (boundary == lastBoundary) return;
    lastBoundary = boundary;
    // Plain files are never old.
    auto old = [boundary](const MsgEntry& e) { return !e.plainFile && e.msg.tmSend < boundary; };
    for (const MsgEntry& e : out) {
        if (!old(e)) continue;
        journalMessage(2, "Удаление старого записанного сообщения", e.msg);
        removeWithMsf(e.path);
    }
    // The list loses the deleted messages only after all of them are removed from disk.
    out.erase(std::remove_if(out.begin(), out.end(), old), out.end());
}

void scanErrors(std::vector<MsgEntry>& out, const ScanHooks& hooks) {
    out.clear();
    scanFolder(errDir(), out, hooks);
}
