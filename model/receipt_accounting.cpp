// Accounting for the receipts that come back for sent messages, and their two folders.
#include "receipt_accounting.h"

#include "durable_file.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <system_error>
#include <vector>

#include "data_tree.h"
#include "diag_log.h"
#include "event_journal.h"
#include "file_helpers.h"
#include "text.h"

namespace fs = std::filesystem;

namespace {

constexpr double kKeepUnmatchedDays = 32;

// Moves a receipt file into a folder under a free name; false (logged) when it vanished or
// could not be moved.
bool fileInto(const std::string& path, const std::string& folder) {
    forceDirs(folder);
    const std::string target = joinPath(folder, freeFileName(folder, fileNameOf(path)));
    if (moveFile(path, target)) return true;
    logLine("", "ошибка перемещения квитанции " + path + " в " + folder, 2);
    return false;
}

// The plain files of a folder, by name; what vanishes meanwhile is simply not there.
std::vector<std::string> plainFiles(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code ec2;
        // A receipt still being written has a temporary name: not yet a receipt.
        if (it->is_regular_file(ec2) && !isDurableTempName(it->path().filename().string()))
            out.push_back(it->path().string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

void journal(ReceiptOutcome outcome, const o_msh& receipt) {
    const std::string address = receipt.receiverText();
    switch (outcome) {
    case ReceiptOutcome::accounted:
        logWithJournal("", 1, kReceiptAccountedText + address, true);
        break;
    case ReceiptOutcome::notNeeded:
        logWithJournal("", 1, kReceiptNotNeededText + address, true);
        break;
    case ReceiptOutcome::unmatched:
        logWithJournal("", 2, kReceiptUnmatchedText + address, true);
        break;
    case ReceiptOutcome::failed:
        break;
    }
}

}  // namespace

std::string unmatchedReceiptsDir() { return joinPath(sentDir(), "kwit"); }

int deleteFilesOlderThan(const std::string& dir, double days, TDateTime now) {
    int deleted = 0;
    for (const std::string& path : plainFiles(dir)) {
        TDateTime t = fileTime(path);
        if (t <= 0 || now - t <= days) continue;
        std::error_code ec;
        if (fs::remove(path, ec)) ++deleted;
    }
    return deleted;
}

ReceiptOutcome ReceiptAccounting::apply(const o_msh& receipt) {
    // A receipt for another object can answer none of our sent messages.
    if (ownName_.empty() || upperCase1251(receipt.destObj) != upperCase1251(ownName_))
        return ReceiptOutcome::unmatched;
    bool found = false;
    std::string error;
    bool changed = applyReceipt(receipt, sentDir(), found, error);
    if (changed) return ReceiptOutcome::accounted;
    if (!found) return ReceiptOutcome::unmatched;
    // Found, yet nothing was written: either nothing was new, or the rewrite failed.
    return error.empty() ? ReceiptOutcome::notNeeded : ReceiptOutcome::failed;
}

ReceiptOutcome ReceiptAccounting::processIncoming(const o_msh& receipt) {
    ReceiptOutcome outcome = apply(receipt);
    journal(outcome, receipt);
    switch (outcome) {
    case ReceiptOutcome::accounted:
    case ReceiptOutcome::notNeeded:
        fileInto(receipt.fileName, kwitDir());
        break;
    case ReceiptOutcome::unmatched:
        fileInto(receipt.fileName, unmatchedReceiptsDir());
        purgeUnmatched();
        break;
    case ReceiptOutcome::failed:
        break;
    }
    return outcome;
}

ReceiptAccounting::RetryResult ReceiptAccounting::retryUnmatched(const std::function<void()>& step) {
    RetryResult result;
    for (const std::string& path : plainFiles(unmatchedReceiptsDir())) {
        if (step) step();
        o_msh receipt;
        std::string error;
        bool isMessage = receipt.load(path, error);
        if (!fileExists(path)) continue;  // taken away meanwhile
        if (!isMessage || !receipt.isReceipt()) {
            std::error_code ec;
            fs::remove(path, ec);
            logLine("", "Удален посторонний файл из каталога неучтенных квитанций: " +
                            fileNameOf(path), 4);
            ++result.removed;
            continue;
        }
        ReceiptOutcome outcome = apply(receipt);
        switch (outcome) {
        case ReceiptOutcome::accounted:
        case ReceiptOutcome::notNeeded:
            journal(outcome, receipt);
            fileInto(path, kwitDir());
            ++(outcome == ReceiptOutcome::accounted ? result.accounted : result.notNeeded);
            break;
        case ReceiptOutcome::unmatched:
            ++result.unmatched;  // stays, silently: it was journalled when it arrived
            break;
        case ReceiptOutcome::failed:
            ++result.failed;
            break;
        }
    }
    return result;
}

void ReceiptAccounting::purgeUnmatched() {
    const TDateTime now = nowDateTime();
    const int64_t today = static_cast<int64_t>(std::floor(now));
    if (today == purgedDay_) return;
    purgedDay_ = today;
    deleteFilesOlderThan(unmatchedReceiptsDir(), kKeepUnmatchedDays, now);
}
