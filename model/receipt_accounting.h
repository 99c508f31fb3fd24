// Accounting for the receipts that come back for messages this site sent: a receipt found in
// the own incoming folder, or kept back earlier, is applied to its copy in the sent folder and
// filed away.
//
// Where a receipt goes (the rules of the two receipt folders live here):
// - accounted (the sent copy changed) or needing no accounting (the copy already says so):
//   journalled and moved into kwitDir() under a free name;
// - unmatched (no sent copy answers it, or it is addressed to another object): journalled and
//   moved into unmatchedReceiptsDir() (the "kwit" folder inside the sent folder) under a free
//   name. There it is offered again whenever the sent-control list changes (retryUnmatched);
//   files there last written more than 32 days ago are deleted, at most once a day;
// - a sent copy that matched but could not be rewritten: the receipt stays where it is and is
//   tried again on the next scan, so no state change is ever lost.
// Nothing here uses Qt: the workstation's lists and the command line share it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "date_time.h"
#include "messages.h"

// sentDir()/kwit.
std::string unmatchedReceiptsDir();

enum class ReceiptOutcome {
    accounted,  // the sent copy changed
    notNeeded,  // the sent copy was found and already carried what the receipt says
    unmatched,  // no sent copy answers it (or it is for another object)
    failed,     // the sent copy could not be rewritten; the receipt stays for a later try
};

// Journal texts of the outcomes, followed by the receipt's receiver address.
inline constexpr const char* kReceiptAccountedText = "квитанция учтена для ";
inline constexpr const char* kReceiptNotNeededText = "квитанция не нуждается в учете для ";
inline constexpr const char* kReceiptUnmatchedText = "квитируемое сообщение не найдено для ";

class ReceiptAccounting {
public:
    // ownName: the own transport object's name; only receipts addressed to it are applied.
    explicit ReceiptAccounting(std::string ownName = {}) : ownName_(std::move(ownName)) {}
    void setOwnName(const std::string& name) { ownName_ = name; }
    const std::string& ownName() const { return ownName_; }

    // Applies a receipt read from a file of the own incoming folder (receipt.fileName), writes
    // the journal line and moves the file as the rules above say.
    ReceiptOutcome processIncoming(const o_msh& receipt);

    struct RetryResult {
        int accounted = 0, notNeeded = 0, unmatched = 0, failed = 0;
        int removed = 0;  // files that were not receipts, deleted
    };
    // Offers every receipt kept in unmatchedReceiptsDir() again; files that are not receipts
    // are deleted. step is called before each file (may be empty).
    RetryResult retryUnmatched(const std::function<void()>& step = {});

    // Deletes the files of unmatchedReceiptsDir() last written more than 32 days ago, unless
    // that was already done today. Called after a receipt was put there.
    void purgeUnmatched();

private:
    // Applies the receipt to the sent folder; no journal, no move.
    ReceiptOutcome apply(const o_msh& receipt);
    std::string ownName_;
    int64_t purgedDay_ = -1;  // whole day of the last purge
};

// Files of dir (not subfolders) last written more than `days` days before now are deleted;
// files that vanish meanwhile are no error. Returns how many were deleted.
int deleteFilesOlderThan(const std::string& dir, double days, TDateTime now);
