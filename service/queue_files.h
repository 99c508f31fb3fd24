// The files of a transport object's queue folder as delivery sees them: which file goes next,
// which file may cause a call, the "-hold" marker, the "now" folder, and the names of receipts.
//
// In a queue folder (the data tree's rules apply: writers use ".hold" or a temporary name and
// rename when complete):
// - ".hold" (any letter case): never sent, never causes a call;
// - ".wait": sent when a connection to the object exists, never causes a call;
// - "-hold": a marker; found while the object is connected, it holds the line and is deleted;
// - "now/": files queued on the engine and not yet confirmed;
// - hidden temporary files of the durable writer (".~name.pid-n.tmp") are never looked at;
// - every other file is a candidate; its first character is the urgency digit and, for
//   message files, its first two characters are the ordering key.
#pragma once

#include <cstdint>
#include <map>
#include <string>

// Extension tests, letter case ignored.
bool isHoldFile(const std::string& name);
bool isWaitFile(const std::string& name);
bool isHoldMarker(const std::string& name);
// A file another writer has not finished yet (the durable writer's temporary name).
bool isUnfinishedFile(const std::string& name);

// The choice rules: which file goes to a connected object, which file may cause a call.
enum class QueueRule { send, call };
// The candidate files of a queue folder: name -> modification time in nanoseconds.
using o_queueFiles = std::map<std::string, int64_t>;

// Lists the plain finished files of a queue folder with their times into files. False with the
// errno when the folder cannot be read (ENOENT: there is none; files is then empty).
bool listQueueFolder(const std::string& dir, o_queueFiles& files, int& error);
// How many queue folders this process has listed: what an idle service costs grows with it.
uint64_t queueFolderListings();
// The name of the best file under the rule, empty when none: the smaller ordering key, then the
// older file.
std::string bestOf(const o_queueFiles& files, QueueRule rule);

// The best file to send to a connected object: ".hold" skipped; the smallest first two
// characters (plain byte order), then the older file. Empty when the folder holds none.
std::string bestQueueFile(const std::string& dir);
// The best file that may cause a call: ".hold" and ".wait" skipped, the "-hold" marker too;
// the smallest first character, then the older file. Empty when none.
std::string bestCallingFile(const std::string& dir);
// The modification time of a file in nanoseconds, 0 when it is gone.
int64_t fileStamp(const std::string& path);
// The modification time of a plain file; false when it is gone or no plain file (a folder).
bool plainFileStamp(const std::string& path, int64_t& stamp);

// Name of a receipt for a received file: the receipt's urgency digit ("9" outside 1..8), "2",
// "kw", the received name without a leading "-d".
std::string receiptFileName(int receiptUrgency, const std::string& receivedName);
// Name of an expiry receipt: urgency + 1 as one digit ("9" outside 1..8), "kw", the name.
std::string expiryReceiptFileName(int receiptUrgency, const std::string& expiredName);

// Moves a file into a folder (created when missing) under its own name, or a free one when the
// name is taken; the new path goes to moved. A rename within one filesystem; false with the
// error text when the move failed (the file then stays where it was). The folder is flushed
// unless flush is false: for a move whose either side is as good after a power loss.
bool moveIntoFolder(const std::string& file, const std::string& dir, const std::string& name,
                    std::string& moved, std::string& errorText, bool flush = true);

// Keeps the plain files of a folder within maxBytes in total: the oldest go first, and the log
// says how many and how much. Returns the number removed.
int keepFolderWithin(const std::string& dir, int64_t maxBytes);
