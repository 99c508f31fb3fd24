// Messages and receipts: the message record (o_msh), the message file with its attached data,
// receipt kinds and levels, making, matching and applying receipts, queueing a message, and
// the texts the lists show (addresses, urgency, secrecy, sizes).
//
// Message file (every site reads what the others write; little-endian, texts in cp1251):
//
//   +0        32 bytes  signature block: uint8 31, "TQM, io stamp.   ioFile ver5100"
//   +32       6 bytes   comment: uint8 5, "obj38" (receipts "mshkwit"/"msh-kwit", a sent
//                       message rewritten after a receipt "msh"; nobody reads the comment)
//   +38       ...       the o_msh object record (records.h)
//   dataPos   dataSize  the attached data, a byte-for-byte copy of the attached file
//
// A file beside it with the same name and the extension ".msf", when present, holds the
// attached data instead.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "records.h"
#include "owned_objects.h"

// Property identifiers of the message record.
namespace mshProp {
inline constexpr int32_t sender = 1062913;
inline constexpr int32_t senderKSA = 1062914;
inline constexpr int32_t receiver = 1062915;
inline constexpr int32_t receiverKSA = 1062916;
inline constexpr int32_t msgText = 1062917;
inline constexpr int32_t attachedName = 1062918;
inline constexpr int32_t attachedSize = 1062919;  // int2: attachedSize, unpackedSize
inline constexpr int32_t regNo = 1062920;         // int2: regNo, regNo2
inline constexpr int32_t speedSec = 1062921;      // byte8: urgency, secrecy
inline constexpr int32_t tmSend = 1062928;
inline constexpr int32_t tmLast = 1062929;
inline constexpr int32_t sourObj = 1062931;
inline constexpr int32_t destObj = 1062932;
inline constexpr int32_t fileName = 1062933;
inline constexpr int32_t route = 1062934;
inline constexpr int32_t passedNodes = 1062935;
inline constexpr int32_t kwitTime = 1062936;
inline constexpr int32_t kwitLevel = 1062937;
inline constexpr int32_t senderFlop = 1065985;
inline constexpr int32_t kwitInfo = 1459202;
inline constexpr int32_t attachedList = 1459203;
}  // namespace mshProp

// Kind texts (descr) of messages and receipts.
inline constexpr std::string_view kDescrMessage = "1/НФ";
inline constexpr std::string_view kDescrPlainFile = "Файл";
namespace kwitDescr {
inline constexpr std::string_view bad = ".-kwitBd";       // 1 error on the way
inline constexpr std::string_view transit = ".-kwithr";   // 2 passed a transport node
inline constexpr std::string_view expired = ".-kwitET";   // 3 destroyed, deadline passed
inline constexpr std::string_view delivered = ".-kwit";   // 4 reached the destination node
inline constexpr std::string_view deleted = ".-kwidel";   // 5 deleted by the addressee
inline constexpr std::string_view read = ".-pdt";         // 6 brought to the addressee
}  // namespace kwitDescr

// Comments of the object files that carry messages.
inline constexpr std::string_view kCommentMessage = "obj38";
inline constexpr std::string_view kCommentAnswered = "msh";

inline constexpr uint8_t kUrgent = 2;
inline constexpr uint8_t kNonUrgent = 4;
inline constexpr uint8_t kNoSecrecy = 255;

// Progress of a copy: bytes so far; false stops it.
using CopyProgress = std::function<bool(int64_t)>;

class o_msh : public o_obj52 {
public:
    static constexpr int32_t kTypeID = objType::msh;
    o_msh();

    std::string sender;       // sending user
    std::string senderKSA;    // sending workplace
    std::string sourObj;      // sending transport object
    std::string senderFlop;   // removable medium that brought the message
    std::string receiver;     // "*" everybody, "." or empty nobody in particular
    std::string receiverKSA;
    std::string destObj;
    std::string msgText;
    std::string attachedName;
    std::string fileName;     // the message's own file
    int32_t attachedSize = 0;
    int32_t unpackedSize = 0;
    int32_t regNo = 0;
    int32_t regNo2 = 0;       // carried unchanged
    uint8_t urgency = kNonUrgent;
    uint8_t secrecy = kNoSecrecy;
    TDateTime tmSend = 0;
    TDateTime tmLast = 0;     // deadline of delivery
    TDateTime kwitTime = 0;   // receipt: tmSend of the message; message: last applied receipt
    int32_t kwitLevel = 0;
    std::string route;        // nodes passed, each preceded by "\"
    std::string passedNodes;
    std::string kwitInfo;
    std::string attachedList;
    // Where the attached data lies in the message file (memory only).
    int64_t dataPos = 0;
    int64_t dataSize = 0;

    void clear() override;
    bool setProp(o_ioEl& el) override;
    void toEl(o_ioEl& out) const override;
    std::string caption() const override;

    // Reads a message file; sets dataPos/dataSize, fileName and dir. A file that exists but is
    // not a message file is still made into one ("Файл " + its name, attachedName = its path)
    // and false is returned with the reader's error.
    bool load(const std::string& path, std::string& comment, std::string& errorText) override;
    bool load(const std::string& path, std::string& errorText) {
        std::string comment;
        return load(path, comment, errorText);
    }

    // Whether the last load found a real message record (not a plain file read as one).
    bool isMessageFile = false;

    bool isReceipt() const;
    std::string senderText() const;
    std::string receiverText() const;
    // attachedSize as a size; with attachedList: unpacked size + " (" + attached size + ")".
    std::string sizeText() const;
    // attachedName; with attachedList: list + " (" + attachedName + ")".
    std::string attachText() const;
};

// ---- names and texts ----
std::string urgencyName(int urgency);
// Urgency codes below 3 are urgent.
bool isUrgent(int urgency);
std::string urgencyClassName(int urgency);
std::string secrecyName(int secrecy);
std::string levelName(int level, const std::string& info);
std::string addressText(const std::string& obj, const std::string& ksa, const std::string& user);
// The size format of the lists: bytes, "Kб", "Mб" with one decimal.
std::string msgSizeText(int64_t bytes);

// ---- receipts ----
bool isReceipt(const o_msh& msg);
// The receipt level a receipt kind text stands for; 0 for a message.
int receiptLevel(std::string_view descr);
std::string_view receiptDescr(int level);
// nullptr when msg is itself a receipt.
std::unique_ptr<o_msh> makeReceipt(const o_msh& msg, int level, const std::string& info,
                                   const std::string& node);
bool matchesReceipt(const o_msh& msg, const o_msh& receipt);
// The level a message reaches when a receipt of this kind arrives at the given level.
int levelAfterReceipt(int current, std::string_view receiptDescr);
// The message in folder that the receipt answers (the first by name); false when none.
bool findAnsweredMessage(const o_msh& receipt, const std::string& folder, o_msh& answered);
// Finds the message in folder that the receipt answers and raises its level; found tells
// whether one was found. The result is whether the answered message changed (and was written
// back with its attached data).
bool applyReceipt(const o_msh& receipt, const std::string& folder, bool& found,
                  std::string& errorText);

// ---- message files ----
// Writes the record and, when attachment is not empty, that file's bytes behind it. On failure
// nothing is left under fileName.
bool writeMessageFile(o_msh& msg, const std::string& fileName, const std::string& attachment,
                      std::string& errorText, const CopyProgress& progress = {});
// Copies the attached data of a loaded message to the target file.
bool extractAttachment(const o_msh& msg, const std::string& target, const CopyProgress& progress,
                       std::string& errorText);
// A file name for the attachment that stays inside a folder: the last component of
// attachedName (either separator); false for an empty name, "." or "..", or one with control
// characters.
bool safeAttachmentName(const std::string& attachedName, std::string& name,
                        std::string& errorText);
// Extracts under the attachment's own name (made safe) as a free name in folder; the path
// written goes to target.
bool extractAttachmentInto(const o_msh& msg, const std::string& folder, std::string& target,
                           const CopyProgress& progress, std::string& errorText);
// Rewrites the record of a message file, keeping its attached data: the new file is written
// beside it under a temporary name, flushed to disk and renamed over the old one.
bool rewriteMessageRecord(o_msh& msg, const std::string& comment, std::string& errorText);
bool exportText(const o_msh& msg, const std::string& fileName, std::string& errorText);

// ---- queueing ----
enum QueueHow { queueNormal = 0, queueWait = 1, queueHold = 2 };
// The free name in dir: the name itself when nothing of that name exists; else "-" and six
// hexadecimal digits before the extension, counting up from 000000.
std::string freeFileName(const std::string& dir, const std::string& name);
// Queues msg for transport object destID: a new registration number, the queue name in
// msgDir(destID), written as ".hold" and renamed to ".msh" / ".wait" (stays ".hold" for
// queueHold). The own site's id2 or name forms the sender piece of the name.
bool queueMessage(o_msh& msg, int32_t destID, int64_t number, std::string& errorText,
                  const CopyProgress& progress, const std::string& attachment, int how);
// The same into a given folder with a given sender piece (the transport object list is not
// consulted); the path written goes to queuedPath.
bool queueMessageIn(o_msh& msg, const std::string& folder, const std::string& senderPiece,
                    int64_t number, const std::string& attachment, int how,
                    std::string& queuedPath, std::string& errorText,
                    const CopyProgress& progress = {});

// ---- message list ----
class o_mshList : public o_ioList {
public:
    o_msh* at(int i) const { return dynamic_cast<o_msh*>(item(i)); }
    // The sort key of a message for a column (see sortBy).
    static std::string sortKey(const o_msh& msg, int column);
    // Sorts by the column's key (case-insensitive); column 0 leaves the order.
    void sortBy(int column);
};

// Registers the factory and the type and property names of the stored objects and messages
// with the persistence registries. Safe to call more than once; every program calls it at
// start-up.
void registerMessageModel();
