// The scans behind the message pages: every file of a message folder becomes an entry; incoming
// receipts are accounted on the way; the sent-control scan classifies and counts delivery
// states; the saved scan drops messages past their keeping time. The service renames and
// deletes files in these folders at any moment, so a file that vanishes between the listing
// and the reading is simply not there.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "msg_entries.h"
#include "transport_objects.h"

class ReceiptAccounting;

// What a scan reports as it goes, so that a window can keep itself alive and show progress.
struct ScanHooks {
    std::function<void(int found)> step;  // before each file: the entries found so far
    std::function<void()> receipt;        // before a receipt is processed
};

// The plain files of a folder (no subfolders), sorted by name; with a mask ("*.msh") only the
// names that match it, compared without case.
std::vector<std::string> folderFiles(const std::string& dir, const std::string& mask = {});

// The process-wide guard of the object folders against a reload of the object list while a
// scan reads them. Taking it waits while it is held, in steps of 36 ms, at most 10 times, and
// then takes it anyway.
class ObjectListLock {
public:
    ObjectListLock();
    ~ObjectListLock();
    ObjectListLock(const ObjectListLock&) = delete;
    ObjectListLock& operator=(const ObjectListLock&) = delete;
    static bool held();
    // Tests: the wait between two looks (36 ms by default).
    static void setStepMs(int ms);
};

// Outgoing: every file of the queue folder of each object of the list except the own one.
void scanOutgoing(const o_trobList& objects, std::vector<MsgEntry>& out, const ScanHooks& hooks);

// Incoming: every file of the own message folder; receipts are handed to the accounting and
// not listed.
void scanIncoming(int32_t ownID, ReceiptAccounting& accounting, std::vector<MsgEntry>& out,
                  const ScanHooks& hooks);

// Sent control: every file of the sent folder. A non-empty file that is not a message is
// deleted (journalled), a receipt there is deleted (logged); an empty file stays as a plain
// entry. Counts cover all messages, entries only those the filter takes.
SentCounts scanSent(int filter, TDateTime now, std::vector<MsgEntry>& out, const ScanHooks& hooks);

// Saved: every "*.msh" file of the removable-media folder. When the day boundary (today minus
// daysKeep) differs from lastBoundary, every message created before it is journalled, deleted
// with its ".msf" file and dropped; lastBoundary then holds the new boundary.
void scanSaved(int daysKeep, TDateTime now, double& lastBoundary, std::vector<MsgEntry>& out,
               const ScanHooks& hooks);

// Erroneous: every file of the error folder.
void scanErrors(std::vector<MsgEntry>& out, const ScanHooks& hooks);
