// Messages and receipts: record, message file, receipts, queueing, list texts.
#include "messages.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <mutex>
#include <system_error>
#include <vector>

#include "durable_file.h"
#include "file_helpers.h"
#include "text.h"
#include "date_time.h"
#include "diag_log.h"
#include "data_tree.h"
#include "message_journal.h"
#include "transport_objects.h"

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUntitled = "Без названия";
constexpr std::string_view kNotFoundAttachment = "ошибка: приложение не найдено";
// This is the error text applyReceipt gives when no stored message matches a receipt.
constexpr std::string_view kReceiptNotFound = "квитируемое сообщение не найдено";
// A receipt answers the message whose tmSend lies within one minute of its kwitTime. The
// times travel as float64 day counts, so a minute is compared with a millisecond's slack.
constexpr double kMatchWindow = 60.0 / 86400.0 + 0.001 / 86400.0;

std::string inQuotes(const std::string& s) { return "\"" + s + "\""; }

// Renames without ever replacing an existing file: a queued message must not overwrite
// another one that happens to carry the same name.
bool renameNoReplace(const std::string& from, const std::string& to) {
    // RENAME_NOREPLACE makes the kernel refuse with EEXIST when the target exists, so an existing
    // file is never replaced.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    // EINVAL or ENOSYS means the file system or kernel lacks the flag. Any other errno, EEXIST
    // included, is a real refusal.
    if (errno != EINVAL && errno != ENOSYS) return false;
    // File systems without RENAME_NOREPLACE: a hard link fails as well when the target exists.
    if (::link(from.c_str(), to.c_str()) != 0) return false;
    ::unlink(from.c_str());
    return true;
}

// ": " and why a write into the file failed; empty when the system gave no reason (a copy
// that was called off, a record too large for its layout).
std::string whyNot(const DurableFile& file) {
    // A zero errno means the write step gave no system reason, so nothing is added to the message.
    if (file.writeErrno() == 0) return {};
    return ": " + durableReason(DurableStep::write, file.writeErrno());
}

void removeFile(const std::string& path) {
    std::error_code ec;
    // The error code absorbs every failure, so a missing file is no error and nothing is thrown.
    fs::remove(path, ec);
}

// Only plain files are opened: a pipe or device planted in a folder would block the reader.
bool isPlainFile(const std::string& path) {
    std::error_code ec;
    // fs::status follows links, so a link to a regular file counts as plain. On an error the
    // status is not regular and the answer is false.
    return fs::is_regular_file(fs::status(path, ec));
}

bool existsAny(const std::string& path) {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link still counts as present, and its
    // name is never chosen as free.
    return fs::exists(fs::symlink_status(path, ec));
}

bool equalCI(const std::string& a, const std::string& b) {
    return upperCase1251(a) == upperCase1251(b);
}

// Node names of a route or passed-nodes text: separated by "\", "/" or ",", blanks trimmed.
std::vector<std::string> splitNodes(const std::string& text) {
    std::vector<std::string> out;
    std::string cur;
    auto flush = [&] {
        std::string t = trimBlanks(cur);
        if (!t.empty()) out.push_back(t);
        cur.clear();
    };
    for (char c : text) {
        if (c == '\\' || c == '/' || c == ',') flush();
        else cur += c;
    }
    flush();
    return out;
}

void appendJoined(std::string& text, const std::string& part) {
    // Empty parts are skipped, so no stray ", " ever appears; the first part is added without a
    // separator.
    if (part.empty()) return;
    if (!text.empty()) text += ", ";
    text += part;
}

int32_t clampToInt32(int64_t v) {
    // Example: a 5 GB size gives 2147483647, and a negative size gives 0.
    if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (v < 0) return 0;
    return static_cast<int32_t>(v);
}

}  // namespace

// ---------------------------------------------------------------- o_msh

o_msh::o_msh() {
    typeID = kTypeID;
    // clear() sets urgency to 0, so the description and the non-urgent default must come after it.
    clear();
    descr = std::string(kDescrMessage);
    urgency = kNonUrgent;
}

void o_msh::clear() {
    o_obj52::clear();
    sender.clear();
    senderKSA.clear();
    sourObj.clear();
    senderFlop.clear();
    receiver.clear();
    receiverKSA.clear();
    destObj.clear();
    msgText.clear();
    attachedName.clear();
    fileName.clear();
    attachedSize = unpackedSize = 0;
    regNo = regNo2 = 0;
    urgency = 0;
    secrecy = kNoSecrecy;
    tmSend = tmLast = kwitTime = 0;
    kwitLevel = 0;
    route.clear();
    passedNodes.clear();
    kwitInfo.clear();
    attachedList.clear();
    dataPos = dataSize = 0;
}

bool o_msh::setProp(o_ioEl& el) {
    // int2 and intPair elements carry two numbers. Any other kind gives its single int as the
    // first half and 0 as the second, so a one-number attachedSize leaves unpackedSize at 0.
    auto pairAt = [&](int index) {
        if (el.kind() == ioKind::int2 || el.kind() == ioKind::intPair) return el.valueInt(index);
        return index == 0 ? el.asInt() : 0;
    };
    switch (el.propID) {
        case mshProp::sender: sender = el.asText(); return true;
        case mshProp::senderKSA: senderKSA = el.asText(); return true;
        case mshProp::sourObj: sourObj = el.asText(); return true;
        case mshProp::senderFlop: senderFlop = el.asText(); return true;
        case mshProp::receiver: receiver = el.asText(); return true;
        case mshProp::receiverKSA: receiverKSA = el.asText(); return true;
        case mshProp::destObj: destObj = el.asText(); return true;
        case mshProp::msgText: msgText = el.asText(); return true;
        case mshProp::attachedName: attachedName = el.asText(); return true;
        case mshProp::fileName: fileName = el.asText(); return true;
        case mshProp::attachedSize:
            attachedSize = pairAt(0);
            unpackedSize = pairAt(1);
            return true;
        case mshProp::regNo:
            regNo = pairAt(0);
            regNo2 = pairAt(1);
            return true;
        case mshProp::speedSec:
            // speedSec packs two bytes into one element: urgency in byte 0 and secrecy in byte 1,
            // the same layout toEl writes.
            urgency = el.value[0];
            secrecy = el.value[1];
            return true;
        case mshProp::tmSend: tmSend = el.asTime(); return true;
        case mshProp::tmLast: tmLast = el.asTime(); return true;
        case mshProp::kwitTime: kwitTime = el.asTime(); return true;
        case mshProp::kwitLevel: kwitLevel = el.asInt(); return true;
        case mshProp::route: route = el.asText(); return true;
        case mshProp::passedNodes: passedNodes = el.asText(); return true;
        case mshProp::kwitInfo: kwitInfo = el.asText(); return true;
        case mshProp::attachedList: attachedList = el.asText(); return true;
        // Properties this class does not know go to the base class, whose answer tells the reader
        // whether the element was taken.
        default: return o_obj52::setProp(el);
    }
}

void o_msh::toEl(o_ioEl& out) const {
    o_obj52::toEl(out);
    addStr(out, mshProp::sender, sender);
    addStr(out, mshProp::senderKSA, senderKSA);
    addStr(out, mshProp::sourObj, sourObj);
    addStr(out, mshProp::senderFlop, senderFlop);
    addStr(out, mshProp::receiver, receiver);
    addStr(out, mshProp::receiverKSA, receiverKSA);
    addStr(out, mshProp::destObj, destObj);
    addStr(out, mshProp::msgText, msgText);
    addStr(out, mshProp::attachedName, attachedName);
    addStr(out, mshProp::fileName, fileName);
    // Two int32 in one "int2" value: the second half carries the companion number.
    if (o_ioEl* e = addInt(out, mshProp::attachedSize, true, attachedSize))
        e->setValueInt(1, unpackedSize);
    if (o_ioEl* e = addInt(out, mshProp::regNo, true, regNo)) e->setValueInt(1, regNo2);
    if (o_ioEl* e = addEl(out, mshProp::speedSec)) {
        e->setKind(ioKind::byte8);
        // The whole byte array is zeroed first, so the bytes after urgency and secrecy are always
        // written as zero.
        e->value = {};
        e->value[0] = urgency;
        e->value[1] = secrecy;
    }
    if (o_ioEl* e = addEl(out, mshProp::tmSend)) e->setTime(tmSend);
    addTime(out, mshProp::tmLast, tmLast);
    addTime(out, mshProp::kwitTime, kwitTime);
    addInt(out, mshProp::kwitLevel, false, kwitLevel);
    addStr(out, mshProp::route, route);
    addStr(out, mshProp::passedNodes, passedNodes);
    addStr(out, mshProp::kwitInfo, kwitInfo);
    addStr(out, mshProp::attachedList, attachedList);
}

// A message without a name is shown and journaled as "Без названия".
std::string o_msh::caption() const { return name.empty() ? std::string(kUntitled) : name; }

bool o_msh::load(const std::string& path, std::string& comment, std::string& errorText) {
    // The flag is reset first, so every early return leaves the object marked as not read from a
    // message record.
    isMessageFile = false;
    comment.clear();
    std::error_code ec;
    auto st = fs::status(path, ec);
    // A path that is missing or not a regular file gets no plain-file fallback: the record is
    // cleared, it keeps the path as its names, and false is returned.
    if (ec || !fs::is_regular_file(st)) {
        clear();
        fileName = dir = path;
        errorText = "Файл данных " + inQuotes(path) + " не найден";
        return false;
    }
    o_fileStream f;
    std::string openError;
    bool ok = false;
    int64_t realSize = 0;
    if (f.open(path, o_fileStream::readOnly, openError)) {
        realSize = f.size();
        int code = -1;
        ok = readObjectFile(f, path, code, errorText, comment);
        // A readable object record of another type is still refused and falls through to the
        // plain-file view below.
        if (ok && typeID != kTypeID) {
            errorText = "ошибка при чтении объекта из файла " + inQuotes(path) +
                        ": запись не является сообщением (тип " + decText(typeID) + ")";
            ok = false;
        }
        if (ok) {
            // The attachment bytes follow the record. Example: a 1000-byte file whose record ends
            // at byte 240 gives dataPos 240 and dataSize 760.
            dataPos = f.position();
            dataSize = std::max<int64_t>(0, realSize - dataPos);
        }
    } else {
        errorText = "ошибка при чтении объекта из файла " + inQuotes(path) + ": " + openError;
        // The file could not be opened, but its size is still taken from the directory so that the
        // plain-file view shows it.
        realSize = static_cast<int64_t>(fs::file_size(path, ec));
        if (ec) realSize = 0;
    }
    if (!ok) {
        // Anything dropped into a message folder is still shown and forwarded as a message
        // whose attachment is the file itself.
        clear();
        // In the fallback view the whole file is the attachment. It starts at 0 and is realSize
        // long, while attachedSize is clamped to int32.
        typeID = kTypeID;
        msgText = "Файл " + fileNameOf(path);
        attachedName = path;
        attachedSize = clampToInt32(realSize);
        descr = std::string(kDescrPlainFile);
        setName(msgText);
        dataPos = 0;
        dataSize = realSize;
    }
    isMessageFile = ok;
    // Both names are set to the path in every case, which is what extractAttachment and
    // rewriteMessageRecord later open.
    fileName = dir = path;
    return ok;
}

// A message is a receipt exactly when its descr is one of the receipt kinds that receiptLevel
// knows.
bool o_msh::isReceipt() const { return receiptLevel(descr) != 0; }

std::string o_msh::senderText() const { return addressText(sourObj, senderKSA, sender); }

std::string o_msh::receiverText() const { return addressText(destObj, receiverKSA, receiver); }

std::string o_msh::sizeText() const {
    // With a packed attachment list, the unpacked size comes first and the packed attachedSize
    // follows in brackets; attachText follows the same pattern for the names.
    if (attachedList.empty()) return msgSizeText(attachedSize);
    return msgSizeText(unpackedSize) + " (" + msgSizeText(attachedSize) + ")";
}

std::string o_msh::attachText() const {
    if (attachedList.empty()) return attachedName;
    return attachedList + " (" + attachedName + ")";
}

// ---------------------------------------------------------------- names and texts

std::string urgencyName(int urgency) {
    if (urgency == kUrgent) return "срочное";
    if (urgency == kNonUrgent) return "несрочное";
    // Any code other than the two named ones is shown as its number.
    return decText(urgency);
}

// Every code below 3 counts as urgent, whatever urgencyName calls it.
bool isUrgent(int urgency) { return urgency < 3; }

std::string urgencyClassName(int urgency) { return isUrgent(urgency) ? "срочное" : "несрочное"; }

std::string secrecyName(int secrecy) {
    switch (secrecy) {
        case 0: return "несекретно";
        case 1: return "для служ.польз.";
        case 2: return "секретно";
        case 3: return "сов.секретно";
        case 4: return "особой важности";
        default: return "? код " + decText(secrecy);
    }
}

std::string levelName(int level, const std::string& info) {
    // The levels are receiptLevel's numbers. Only levels 1 and 2 show info, as the error reason or
    // the transit node.
    switch (level) {
        case 0: return "нет квитанции";
        case 1: return "ошибка прохождения сообщения: " + info;
        case 2: return "прошло через транспортный узел " + info;
        case 3: return "уничтожено по превышению времени доставки";
        case 4: return "доставлено до узла назначения";
        case 5: return "удалено";
        case 6: return "доведено до получателя";
        default: return "состояние с кодом " + decText(level);
    }
}

std::string addressText(const std::string& obj, const std::string& ksa, const std::string& user) {
    // Example: obj "N1", ksa "K" and user "ivan" give "ivan (N1\K)". User "*" gives "всем в N1\K",
    // and user "." or empty gives "N1\K".
    std::string where = (!obj.empty() && !ksa.empty()) ? obj + "\\" + ksa
                                                        : (!obj.empty() ? obj : ksa);
    if (user.empty() || user == ".") return where;
    if (user == "*") return "всем в " + where;
    return user + " (" + where + ")";
}

std::string msgSizeText(int64_t bytes) { return ::sizeText(bytes); }

// ---------------------------------------------------------------- receipts

int receiptLevel(std::string_view d) {
    // Any descr that is not a receipt kind gives 0, and isReceipt relies on that.
    if (d == kwitDescr::bad) return 1;
    if (d == kwitDescr::transit) return 2;
    if (d == kwitDescr::expired) return 3;
    if (d == kwitDescr::delivered) return 4;
    if (d == kwitDescr::deleted) return 5;
    if (d == kwitDescr::read) return 6;
    return 0;
}

std::string_view receiptDescr(int level) {
    switch (level) {
        case 1: return kwitDescr::bad;
        case 3: return kwitDescr::expired;
        case 4: return kwitDescr::delivered;
        case 5: return kwitDescr::deleted;
        case 6: return kwitDescr::read;
        // Level 2 and every unknown level map to the transit receipt.
        default: return kwitDescr::transit;
    }
}

bool isReceipt(const o_msh& msg) { return msg.isReceipt(); }

std::unique_ptr<o_msh> makeReceipt(const o_msh& msg, int level, const std::string& info,
                                   const std::string& node) {
    // A receipt is never answered with another receipt, so receipts cannot beget receipts.
    if (msg.isReceipt()) return nullptr;
    auto r = std::make_unique<o_msh>();
    // All of msg's fields are copied first. The route and passed nodes are kept and extended by
    // node, and the address and time fields are overridden below.
    r->assign(msg);
    r->ID = newIoID();
    std::string title = "квит.на " + msg.name;
    if (!info.empty()) {
        title += ". " + info;
        r->kwitInfo = info;
    }
    r->setName(title);
    r->sender.clear();
    r->senderKSA.clear();
    r->sourObj = node;
    if (!node.empty()) {
        r->route += "\\" + node;
        r->passedNodes += "\\" + node;
    }
    // The receipt is addressed back to the message's sender, at the sender's user, KSA and object.
    r->receiver = msg.sender;
    r->receiverKSA = msg.senderKSA;
    r->destObj = msg.sourObj;
    // kwitTime carries the answered message's tmSend, which matchesReceipt compares within about
    // one minute.
    r->kwitTime = msg.tmSend;
    r->tmSend = nowDateTime();
    r->tmLast = 0;
    r->descr = std::string(receiptDescr(level));
    r->kwitLevel = level;
    return r;
}

bool matchesReceipt(const o_msh& msg, const o_msh& receipt) {
    // regNo must be equal and the three address parts equal regardless of case. Example: send
    // times 30 s apart match, while 61 s apart do not.
    return receipt.regNo == msg.regNo && equalCI(receipt.receiver, msg.sender) &&
           equalCI(receipt.receiverKSA, msg.senderKSA) && equalCI(receipt.destObj, msg.sourObj) &&
           std::fabs(receipt.kwitTime - msg.tmSend) <= kMatchWindow;
}

int levelAfterReceipt(int current, std::string_view d) {
    // Level 5 (deleted by the addressee) implies delivery: like 4, no transit, expiry or
    // error receipt that arrives late may bring it down again.
    bool delivered = current == 4 || current == 5 || current == 6;
    // Examples: current 4 with a transit receipt stays 4, and current 3 with an error receipt
    // stays 3. Current 6 with a delivered receipt stays 6, current 0 with a transit receipt
    // becomes 2, and an unknown descr keeps current.
    switch (receiptLevel(d)) {
        case 6: return 6;
        case 5: return current == 6 ? current : 5;
        case 4: return (current == 5 || current == 6) ? current : 4;
        case 3: return delivered ? current : 3;
        case 2: return (delivered || current == 3) ? current : 2;
        case 1: return (delivered || current == 3) ? current : 1;
        default: return current;
    }
}

bool findAnsweredMessage(const o_msh& receipt, const std::string& folder, o_msh& answered) {
    std::vector<std::string> files;
    std::error_code ec;
    // An error while listing ends the scan quietly, and entries whose type cannot be read are
    // skipped.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code ec2;
        if (!it->is_regular_file(ec2)) continue;
        std::string n = it->path().filename().string();
        // Files still being written (ours and other writers') are not messages yet.
        if (n.empty() || n[0] == '.' || extractFileExt(n) == ".hold") continue;
        files.push_back(it->path().string());
    }
    // A queued message's name ends in its registration number: those files are read first, so a
    // receipt costs one or two reads, not one per message kept in the folder. The rest follow,
    // for files named otherwise.
    const std::string tail = "-" + std::to_string(receipt.regNo);
    auto named = [&tail](const std::string& path) {
        const std::string stem = changeFileExt(fileNameOf(path), "");
        return stem.size() >= tail.size() && stem.compare(stem.size() - tail.size(), tail.size(), tail) == 0;
    };
    // The matching names come first. Each group is sorted by path, so the reading order does not
    // depend on directory order.
    const auto rest = std::stable_partition(files.begin(), files.end(), named);
    std::sort(files.begin(), rest);
    std::sort(rest, files.end());
    for (const std::string& path : files) {
        std::string err;
        // Only real message records are candidates: a foreign file is never rewritten.
        if (answered.load(path, err) && matchesReceipt(answered, receipt)) return true;
    }
    return false;
}

bool applyReceipt(const o_msh& receipt, const std::string& folder, bool& found,
                  std::string& errorText) {
    // Both outputs are reset, so a "no change" return has found set to true and an empty
    // errorText, unlike a real failure.
    found = false;
    errorText.clear();
    o_msh answered;
    found = findAnsweredMessage(receipt, folder, answered);
    logLine("", "обработка квитанции " + receipt.fileName + ", уровень: " +
                    levelName(receipt.kwitLevel, receipt.kwitInfo) + ", рег.но " +
                    decText(receipt.regNo),
            10);
    if (!found) {
        errorText = std::string(kReceiptNotFound);
        logLine("", kReceiptNotFound, 14);
        return false;
    }
    logLine("", "найдено исходное сообщение " + answered.fileName + ", уровень: " +
                    levelName(answered.kwitLevel, answered.kwitInfo),
            10);

    int level = levelAfterReceipt(answered.kwitLevel, receipt.descr);
    std::string nodes = answered.passedNodes;
    // Route nodes missing from passedNodes are appended with an exact comparison. Example:
    // passedNodes "A, B" and route "\A\C" give "A, B, C".
    std::vector<std::string> known = splitNodes(nodes);
    for (const std::string& n : splitNodes(receipt.route)) {
        if (std::find(known.begin(), known.end(), n) != known.end()) continue;
        appendJoined(nodes, n);
        known.push_back(n);
    }
    // Nothing changed, so the file is not rewritten. False with an empty errorText tells this case
    // apart from a failure.
    if (level == answered.kwitLevel && nodes == answered.passedNodes) return false;

    answered.kwitLevel = level;
    answered.passedNodes = nodes;
    answered.kwitTime = receipt.tmSend;
    appendJoined(answered.kwitInfo, receipt.kwitInfo);
    // The record is rewritten with its attachment bytes carried over, under the answered-message
    // comment.
    if (!rewriteMessageRecord(answered, std::string(kCommentAnswered), errorText)) {
        logLine("", errorText, 3);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- message files

bool writeMessageFile(o_msh& msg, const std::string& fileName, const std::string& attachment,
                      std::string& errorText, const CopyProgress& progress) {
    o_fileStream att;
    int64_t attSize = 0;
    // With no attachment, the message carries no data and attachedSize is left as the caller set
    // it.
    if (!attachment.empty()) {
        std::string e;
        // A message that promises data it does not carry would be sent and reported as sent;
        // a missing attachment is therefore an error, not an empty message.
        if (!isPlainFile(attachment) || !att.open(attachment, o_fileStream::readOnly, e)) {
            errorText = "ошибка открытия файла приложения " + inQuotes(attachment);
            return false;
        }
        attSize = att.size();
        // attachedSize is an int32, so larger attachments are refused before anything is created.
        if (attSize < 0 || attSize > std::numeric_limits<int32_t>::max()) {
            errorText = "ошибка записи приложения в файл " + inQuotes(fileName);
            return false;
        }
        msg.attachedSize = static_cast<int32_t>(attSize);
    }

    // Written under a temporary name, flushed and renamed: the name appears only with the
    // whole message behind it.
    DurableFile out(fileName);
    std::string reason;
    // A folder already under the target name is refused before any temporary file exists.
    if (dirExists(fileName) || !out.open(reason)) {
        errorText = "ошибка создания файла сообщения " + inQuotes(fileName);
        if (!reason.empty()) errorText += ": " + reason;
        return false;
    }
    auto fail = [&](std::string text) {
        out.discard();
        errorText = std::move(text);
        return false;
    };
    if (!msg.writeObjectFile(out, std::string(kCommentMessage)))
        return fail("ошибка записи сообщения в файл " + inQuotes(fileName) + whyNot(out));
    // The record comes first and the attachment bytes follow it. This position becomes dataPos,
    // which load also finds by reading the record.
    int64_t pos = out.position();
    if (attSize > 0) {
        std::string copyError;
        int64_t copied = copyStream(att, out, attSize, progress, copyError);
        // A short copy discards the temporary file, so no truncated message ever appears under
        // fileName.
        if (copied != attSize)
            return fail("ошибка записи приложения в файл " + inQuotes(fileName) + whyNot(out));
    }
    if (!out.commit(reason))
        return fail("ошибка записи сообщения в файл " + inQuotes(fileName) + ": " + reason);
    // dataPos and dataSize change only after the commit succeeded.
    msg.dataPos = pos;
    msg.dataSize = attSize;
    errorText.clear();
    return true;
}

bool safeAttachmentName(const std::string& attachedName, std::string& name,
                        std::string& errorText) {
    // Names come from other sites and often carry the sender's Windows path.
    size_t cut = attachedName.find_last_of("/\\");
    // Example: "C:\Users\x\report.doc" gives "report.doc", while "dir/" gives an empty name and is
    // refused.
    name = cut == std::string::npos ? attachedName : attachedName.substr(cut + 1);
    bool bad = name.empty() || name == "." || name == ".." || name.size() > 255;
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7F) bad = true;
    if (bad) {
        std::string shown;
        // The error shows the whole received name with control bytes replaced by '?', so the text
        // stays printable.
        for (unsigned char c : attachedName) shown += (c < 0x20 || c == 0x7F) ? '?' : char(c);
        errorText = "недопустимое имя файла приложения " + inQuotes(shown);
        name.clear();
        return false;
    }
    return true;
}

bool extractAttachment(const o_msh& msg, const std::string& target, const CopyProgress& progress,
                       std::string& errorText) {
    // A plain file loaded through the fallback view has its path in both names; dir is used when
    // fileName is empty.
    const std::string& source = msg.fileName.empty() ? msg.dir : msg.fileName;
    std::string msf = changeFileExt(source, ".msf");
    o_fileStream in;
    std::string e;
    int64_t pos = 0;
    int64_t count = 0;
    // A ".msf" file beside the message holds the attachment whole and is preferred. It is skipped
    // when the source itself already ends in ".msf".
    if (!source.empty() && msf != source && isPlainFile(msf)) {
        if (!in.open(msf, o_fileStream::readOnly, e)) {
            errorText = "ошибка открытия файла сообщения " + inQuotes(msf);
            return false;
        }
        count = in.size();
    } else {
        // A message file that holds fewer bytes than the attachment it announces cannot yield it.
        if (msg.dataSize < msg.attachedSize) {
            errorText = std::string(kNotFoundAttachment);
            return false;
        }
        if (!isPlainFile(source) || !in.open(source, o_fileStream::readOnly, e)) {
            errorText = "ошибка открытия файла сообщения " + inQuotes(source);
            return false;
        }
        pos = msg.dataPos;
        count = msg.dataSize;
        // The file may have changed since it was read: never copy what is not there.
        if (pos < 0 || count < 0 || pos + count > in.size() || !in.seek(pos)) {
            errorText = std::string(kNotFoundAttachment);
            return false;
        }
    }

    // Written beside the target and renamed into place: no half file under the target's name,
    // and a link planted under that name is replaced, never followed.
    DurableFile out(target);
    std::string reason;
    if (dirExists(target) || !out.open(reason)) {
        errorText = "ошибка создания файла приложения " + inQuotes(target);
        return false;
    }
    std::string copyError;
    // A zero count creates an empty target file without copying.
    int64_t copied = count > 0 ? copyStream(in, out, count, progress, copyError) : 0;
    if (copied != count || !out.commit(reason)) {
        out.discard();
        errorText = "ошибка записи файла приложения " + inQuotes(target);
        return false;
    }
    errorText.clear();
    return true;
}

bool extractAttachmentInto(const o_msh& msg, const std::string& folder, std::string& target,
                           const CopyProgress& progress, std::string& errorText) {
    target.clear();
    std::string name;
    if (!safeAttachmentName(msg.attachedName, name, errorText)) return false;
    // freeFileName picks a name not yet used in the folder, so an existing file is never replaced;
    // target is set only on success.
    std::string path = joinPath(folder, freeFileName(folder, name));
    if (!extractAttachment(msg, path, progress, errorText)) return false;
    target = path;
    return true;
}

bool rewriteMessageRecord(o_msh& msg, const std::string& comment, std::string& errorText) {
    const std::string path = msg.fileName;
    o_fileStream in;
    std::string e;
    if (path.empty() || !isPlainFile(path) || !in.open(path, o_fileStream::readOnly, e)) {
        errorText = "ошибка открытия файла сообщения " + inQuotes(path);
        return false;
    }
    // The recorded data range must still fit in the file as it is now, or the rewrite would copy
    // bytes that are not there.
    if (msg.dataPos < 0 || msg.dataSize < 0 || msg.dataPos + msg.dataSize > in.size()) {
        errorText = "ошибка открытия файла сообщения " + inQuotes(path);
        return false;
    }
    // The rewritten record goes to a temporary file and replaces the message in one rename:
    // a failure leaves the message as it was.
    DurableFile out(path);
    std::string reason;
    if (!out.open(reason)) {
        errorText = "ошибка создания файла сообщения " + inQuotes(path) + ": " + reason;
        return false;
    }
    auto fail = [&](std::string text) {
        out.discard();
        errorText = std::move(text);
        return false;
    };
    if (!msg.writeObjectFile(out, comment))
        return fail("ошибка записи сообщения в файл " + inQuotes(path) + whyNot(out));
    int64_t newPos = out.position();
    // The attachment bytes are copied from the old file at the old dataPos, behind the new record,
    // whose size may differ.
    if (msg.dataSize > 0) {
        std::string copyError;
        if (!in.seek(msg.dataPos) ||
            copyStream(in, out, msg.dataSize, {}, copyError) != msg.dataSize)
            return fail("ошибка записи приложения в файл " + inQuotes(path) + whyNot(out));
    }
    if (!out.commit(reason))
        return fail("ошибка записи сообщения в файл " + inQuotes(path) + ": " + reason);
    // Only dataPos moves, because the new record may be longer or shorter than the old one;
    // dataSize stays the same.
    msg.dataPos = newPos;
    errorText.clear();
    return true;
}

bool exportText(const o_msh& msg, const std::string& fileName, std::string& errorText) {
    const std::string dashes = "--------------------------";
    auto tm = [](TDateTime t) { return timeText("0", t); };
    std::string text;
    for (const std::string& line :
         {dashes, "Название    : " + msg.caption(), "Отправитель : " + msg.senderText(),
          "Получатель  : " + msg.receiverText(), "Время отпр  : " + tm(msg.tmSend),
          "Крайний срок: " + tm(msg.tmLast), "Вложение    : " + msg.attachText(),
          "Размер влож.: " + msg.sizeText(), dashes, std::string("Текст сообщения: "),
          msg.msgText, dashes}) {
        text += line;
        text += "\n";
    }
    std::string reason;
    DurableStep step = DurableStep::none;
    // The full sync makes the file durable before success is reported; step says where a failure
    // happened.
    if (!writeFileDurably(fileName, text, reason, DurableSync::full, &step)) {
        errorText = "Ошибка создания файла " + fileName;
        // A file that could be created but not written also says why.
        if (step != DurableStep::folder && step != DurableStep::create) errorText += ": " + reason;
        return false;
    }
    errorText.clear();
    return true;
}

// ---------------------------------------------------------------- queueing

namespace {

// name with "-" and six hex digits before its last ".", or at its end.
std::string numberedName(const std::string& name, int k) {
    char suffix[16];
    // Example: "a.msh" with k 26 gives "a-00001A.msh", and "a" gives "a-00001A".
    std::snprintf(suffix, sizeof suffix, "-%06X", k);
    size_t dot = name.rfind('.');
    if (dot == std::string::npos) return name + suffix;
    return name.substr(0, dot) + suffix + name.substr(dot);
}

std::string datedName(const std::string& name) {
    // Names that start with '.' or are empty get the current time text in front, so they are
    // neither hidden nor nameless.
    if (!name.empty() && name[0] != '.') return name;
    return timeText("f", nowDateTime()) + name;
}

std::string extensionFor(int how) {
    switch (how) {
        case queueWait: return ".wait";
        case queueHold: return ".hold";
        default: return ".msh";
    }
}

}  // namespace

std::string freeFileName(const std::string& dir, const std::string& name) {
    std::string base = datedName(name);
    if (!existsAny(joinPath(dir, base))) return base;
    // The plain name is tried first, then the suffixes -000000 to -FFFFFF. If all are taken, the
    // last numbered name is returned anyway.
    for (int k = 0; k <= 0xFFFFFF; ++k) {
        std::string n = numberedName(base, k);
        if (!existsAny(joinPath(dir, n))) return n;
    }
    return numberedName(base, 0xFFFFFF);
}

bool queueMessageIn(o_msh& msg, const std::string& folder, const std::string& senderPiece,
                    int64_t number, const std::string& attachment, int how,
                    std::string& queuedPath, std::string& errorText,
                    const CopyProgress& progress) {
    queuedPath.clear();
    // An unknown queueing mode is treated as normal queueing.
    if (how < queueNormal || how > queueHold) how = queueNormal;
    // Each queued message gets a new registration number, which is also its ID and ends its file
    // name for the receipt search.
    msg.regNo = nextRegNo();
    msg.ID = msg.regNo;
    if (!attachment.empty() && msg.attachedName.empty()) msg.attachedName = fileNameOf(attachment);

    // The ".hold" name and the final name must both be free: the rename never replaces a file.
    std::string holdName = datedName(queueFileName(attachment, senderPiece, number, msg.urgency,
                                                   static_cast<int64_t>(cp1251Length(msg.msgText)),
                                                   msg.regNo, true));
    std::string finalExt = extensionFor(how);
    std::string chosen = holdName;
    // k = -1 tries the plain name. Both the hold name and its final-extension twin must be free,
    // and if no pair is free the plain hold name stays.
    for (int k = -1; k <= 0xFFFFFF; ++k) {
        std::string n = k < 0 ? holdName : numberedName(holdName, k);
        if (!existsAny(joinPath(folder, n)) &&
            !existsAny(joinPath(folder, changeFileExt(n, finalExt)))) {
            chosen = n;
            break;
        }
    }
    std::string holdPath = joinPath(folder, chosen);
    std::string finalPath = joinPath(folder, changeFileExt(chosen, finalExt));

    auto failed = [&](const std::string& path) {
        logBoth(3, true, "Ошибка записи сообщения к отправке для " + msg.receiverText() +
                             " в файл " + path + ":" + errorText);
        return false;
    };
    // The message is first written under its ".hold" name, which the receipt search skips. In hold
    // mode it stays there.
    if (!writeMessageFile(msg, holdPath, attachment, errorText, progress)) return failed(holdPath);
    if (how != queueHold) {
        // A failed rename removes the held file, so the caller's retry cannot lead to a double
        // send.
        if (!renameNoReplace(holdPath, finalPath)) {
            // A complete message that cannot get its sendable name is withdrawn: the caller
            // is told it was not queued and may queue it again without sending it twice.
            removeFile(holdPath);
            errorText = "ошибка переименования файла сообщения " + inQuotes(holdPath);
            return failed(finalPath);
        }
    }
    std::string folderError;
    // A failure to sync the folder is not reported, because the message is already complete under
    // its name.
    syncFolder(folder, folderError);
    msg.fileName = finalPath;
    queuedPath = finalPath;
    logBoth(2, false, "Подготовка сообщения к отправке: " + finalPath);
    // Action 1 is journaled with the message's own fields once the file is in place.
    journalMessage(1, "Подготовка сообщения к отправке", msg);
    errorText.clear();
    return true;
}

bool queueMessage(o_msh& msg, int32_t destID, int64_t number, std::string& errorText,
                  const CopyProgress& progress, const std::string& attachment, int how) {
    int32_t selfID = readSelfID();
    o_TrobLocal own;
    std::string err;
    // Without a readable own object, no sender part can be built, so nothing is queued.
    if (selfID == 0 || !own.loadFromFolder(trobDir(selfID), err)) {
        errorText = "Ошибка: не указан собственный объект";
        logBoth(3, true, "Ошибка записи сообщения к отправке для " + msg.receiverText() + ":" +
                             errorText);
        return false;
    }
    std::string path;
    // Each destination has its own queue folder, and the sender part comes from the own object's
    // number and name.
    return queueMessageIn(msg, msgDir(destID), queueSender(own.id2, own.name), number,
                          attachment, how, path, errorText, progress);
}

// ---------------------------------------------------------------- message list

std::string o_mshList::sortKey(const o_msh& m, int column) {
    auto tm = [](TDateTime t) { return timeText("1", t); };
    std::string v;
    // The column's value leads the key. The send time, addresses, name, size, attachment and file
    // name follow it as tie-breakers.
    switch (column) {
        case 1: v = m.sourObj; break;
        case 2: v = m.senderKSA; break;
        case 3: v = m.senderText(); break;
        case 4: v = m.destObj; break;
        case 5: v = m.receiverKSA; break;
        case 6: v = m.receiverText(); break;
        case 8: v = tm(m.tmLast); break;
        case 9: v = m.attachedName; break;
        case 10: v = decText(m.attachedSize, -10); break;
        case 11: v = fileNameOf(m.fileName); break;
        case 12: v = m.name; break;
        case 13: v = decText(m.kwitLevel, -3); break;
        case 14: {
            std::string ext = lowerCase1251(extractFileExt(m.fileName));
            // Ranks files by state: ".hold" 1, ".wait" 2, ".msh" 3, ".msf" 4, anything else 9.
            v = ext == ".hold" ? "1" : ext == ".wait" ? "2" : ext == ".msh" ? "3"
                : ext == ".msf" ? "4" : "9";
            break;
        }
        default: v = tm(m.tmSend); break;
    }
    return v + " " + tm(m.tmSend) + " " + m.senderText() + " " + m.receiverText() + " " +
           m.name + " " + decText(m.attachedSize, -10) + " " + m.attachedName + " " +
           m.fileName;
}

void o_mshList::sortBy(int column) {
    // Column 0 leaves the list in its current order.
    if (column == 0) return;
    struct Entry {
        std::string key;
        std::unique_ptr<o_io> item;
    };
    std::vector<Entry> entries;
    // Every item is taken out and its key computed once. An item that is not a message gets an
    // empty key and sorts first.
    while (count() > 0) {
        std::unique_ptr<o_io> it = takeAt(0);
        auto* m = dynamic_cast<o_msh*>(it.get());
        // Lowered and converted to cp1251 so that a byte comparison follows cp1251 order and
        // ignores case.
        std::string key = m != nullptr ? toCp1251(lowerCase1251(sortKey(*m, column))) : "";
        entries.push_back({std::move(key), std::move(it)});
    }
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return std::lexicographical_compare(
            a.key.begin(), a.key.end(), b.key.begin(), b.key.end(),
            [](char x, char y) { return static_cast<unsigned char>(x) < static_cast<unsigned char>(y); });
    });
    for (Entry& e : entries) addAsIs(std::move(e.item));
}

// ---------------------------------------------------------------- registries

namespace {

std::string typeNameOf(int32_t id) {
    // An unknown type id gives an empty name.
    switch (id) {
        case 4208641: return "shell38 generic";
        case objType::msh: return "shell38 msgHead";
        case 4208643: return "shell38 pktHead";
        case 4208644: return "shell38 pkt";
        case objType::user: return "shell38 user";
        case objType::ksa: return "shell38 KSA";
        case 4208647: return "shell38 fileInfo";
        case 4208648: return "shell38 pktNet";
        case objType::app: return "shell38 app";
        case objType::ksa2list: return "shell38 ksa2list";
        case objType::obj52: return "shell52 generic";
        case objType::trob44: return "shell44 транспортный объект";
        default: return {};
    }
}

std::string propNameOf(int32_t id) {
    // An unknown property id gives an empty name.
    switch (id) {
        case mshProp::sender: return "shell38 msgSender";
        case mshProp::senderKSA: return "shell38 msgSenderKSA";
        case mshProp::receiver: return "shell38 msgreceiver";
        case mshProp::receiverKSA: return "shell38 msgreceiverKSA";
        case mshProp::msgText: return "shell38 msgText";
        case mshProp::attachedName: return "shell38 msgAttachedName";
        case mshProp::attachedSize: return "shell38 msgAttachedFSizePos";
        case mshProp::regNo: return "shell38 msgRegNo";
        case mshProp::speedSec: return "shell38 msgSpeedSec";
        case mshProp::tmSend: return "shell38 msgTmSend";
        case mshProp::tmLast: return "shell38 msgTmLast";
        case 1062930: return "shell38 msgUserFolder";
        case mshProp::sourObj: return "shell38 SourKSA0";
        case mshProp::destObj: return "shell38 DestKSA0";
        case mshProp::fileName: return "имя файла";
        case mshProp::route: return "пройденный маршрут";
        case mshProp::passedNodes: return "список пройденных узлов";
        case mshProp::kwitTime: return "время квитирования";
        case mshProp::kwitLevel: return "msgKwitLevel";
        case 1062945: return "shell38 pktHType";
        case 1062946: return "shell38 pktHUser";
        case 1062947: return "shell38 pktHDomain";
        case 1062948: return "shell38 pktHKSA";
        case 1062949: return "shell38 pktHvalI";
        case 1062951: return "shell38 pktHvalI3";
        case 1062961: return "shell38 pktHvalS";
        case 1062962: return "shell38 pktHvalS2";
        case 1062963: return "shell38 pktHvalS3";
        case 1062977: return "shell38 pktInsideFileLen";
        case 1062979: return "shell38 pktList";
        case mshProp::senderFlop: return "shell38 msgSenderFlop";
        case mshProp::attachedList: return "список прикрепленных файлов";
        case objProp::usrDomain: return "shell38 usrDomain";
        case objProp::usrStrID: return "shell38 usrStrID";
        case objProp::usrHost: return "shell38 usrHost";
        case objProp::ksaChildList: return "shell38 ksaChildList";
        case objProp::ksaUserList: return "shell38 ksaUserList";
        case objProp::ksaTrobList: return "shell38 список пройденных тр.объектов";
        case objProp::appExeFile: return "shell38 appExeFile";
        case objProp::appParms: return "shell38 appParms";
        default: return {};
    }
}

std::unique_ptr<o_io> createModelObject(int32_t id) {
    // An unknown type id gives null, so no object is made for it.
    switch (id) {
        case objType::msh: return std::make_unique<o_msh>();
        case objType::user: return std::make_unique<o_user>();
        case objType::ksa: return std::make_unique<o_ksa>();
        case objType::app: return std::make_unique<o_app>();
        case objType::ksa2list: return std::make_unique<o_ksa2list>();
        case objType::obj52: return std::make_unique<o_obj52>();
        case objType::trob44: return std::make_unique<o_trob>();
        default: return nullptr;
    }
}

}  // namespace

void registerMessageModel() {
    static std::once_flag once;
    // call_once registers the factory and the name tables once, however often or from however many
    // threads this is called.
    std::call_once(once, [] {
        registerIoFactory(createModelObject);
        registerTypeNames(typeNameOf);
        registerPropNames(propNameOf);
    });
}
