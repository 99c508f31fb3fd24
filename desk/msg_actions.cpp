// File work of the message pages' actions and the addressee's receipts.
#include "msg_actions.h"

#include <filesystem>
#include <system_error>

#include "data_tree.h"
#include "diag_log.h"
#include "file_helpers.h"
#include "message_journal.h"
#include "parameter_files.h"
#include "records.h"
#include "text.h"

namespace fs = std::filesystem;

bool toggleQueueExt(const std::string& path, const std::string& ext, std::string& newPath,
                    std::string& errorText) {
    // The existing extension is lowercased before the comparison, so "a.HOLD" with ".hold" becomes
    // "a.msh" and triggers a scan, while "a.msh" becomes "a.hold"; ext must be lowercase to match.
    const bool has = lowerCase1251(extractFileExt(path)) == ext;
    newPath = changeFileExt(path, has ? ".msh" : ext);
    std::error_code ec;
    // An existing target is refused instead of being overwritten by the rename; on either failure,
    // newPath goes back to the old path.
    if (fs::exists(newPath, ec)) {
        errorText = "файл " + fileNameOf(newPath) + " уже существует";
        newPath = path;
        return false;
    }
    fs::rename(path, newPath, ec);
    if (ec) {
        errorText = "ошибка переименования " + fileNameOf(path) + ": " + ec.message();
        newPath = path;
        return false;
    }
    if (has) signalSendScan();
    return true;
}

// Errors are ignored, and the ".msf" removal runs even when the first removal failed.
void deleteWithMsf(const std::string& path) {
    std::error_code ec;
    fs::remove(path, ec);
    fs::remove(changeFileExt(path, ".msf"), ec);
}

// Removes only the file itself, not its ".msf" partner, then journals.
void removeOutgoing(const MsgEntry& e) {
    std::error_code ec;
    fs::remove(e.path, ec);
    journalMessage(2, "Снятие с отправки", e.msg);
}

void removeSent(const MsgEntry& e) {
    journalMessage(2, "Снятие с контроля", e.msg);
    deleteWithMsf(e.path);
}

void removeSaved(const MsgEntry& e) {
    deleteWithMsf(e.path);
    journalMessage(2, "Удаление записанного сообщения", e.msg);
}

void removeErroneous(const MsgEntry& e) {
    deleteWithMsf(e.path);
    journalMessage(2, "Удаление ошибочного сообщения", e.msg);
}

// Deletion comes first and the journal entry is always written; state 5 is the receipt state for a
// deletion, and plain files get none.
void removeIncoming(const MsgEntry& e, const o_trobList& objects, bool& receiptSent,
                    std::string& errorText) {
    receiptSent = false;
    errorText.clear();
    deleteWithMsf(e.path);
    if (!e.plainFile)
        receiptSent = sendReceipt(e.msg, 5, objects, errorText) == ReceiptSend::sent;
    journalMessage(2, "Удаление входного сообщения", e.msg);
}

// A missing or unknown sender (looked up case-insensitively) still logs a failure with the
// receipt's text, but no file is written.
ReceiptSend sendReceipt(const o_msh& msg, int state, const o_trobList& objects,
                        std::string& errorText) {
    errorText.clear();
    auto receipt = makeReceipt(msg, state, "", objects.ownName());
    if (!receipt) return ReceiptSend::notMade;
    receipt->ID = newIoID();
    const o_TrobLocal* sender = nullptr;
    if (msg.sourObj.empty()) {
        errorText = "отсутствует отправитель";
    } else {
        int i = objects.indexOfNameCI(msg.sourObj);
        sender = i >= 0 ? objects.at(i) : nullptr;
        if (sender == nullptr) errorText = "неизвестный отправитель";
    }
    std::string path;
    if (sender != nullptr) {
        const std::string dir = msgDir(sender->ID);
        forceDirs(dir);
        std::string name = std::string(1, urgencyDigit(receipt->urgency)) +
                           sizeClassDigit(100) + "kw" + fileNameOf(msg.fileName);
        path = joinPath(dir, freeFileName(dir, name));
        // Written under ".hold", which the service never takes, and renamed when complete.
        const std::string temp = path + ".hold";
        std::string e;
        // If saving or moving fails, the temporary file is removed, so only complete receipts
        // appear under the final name.
        if (!receipt->saveToFile(temp, "msh-kwit", e) || !moveFile(temp, path)) {
            std::error_code ec;
            fs::remove(temp, ec);
            errorText = "ошибка записи квитанции в файл \"" + path + "\"";
        }
    }
    const std::string what = receipt->receiverText() + ": " + receipt->caption();
    if (!errorText.empty()) {
        logLine("", "Ошибка подготовки квитанции " + what, 1);
        return ReceiptSend::failed;
    }
    logLine("", "Подготовка квитанции к отправке " + what, 1);
    return ReceiptSend::sent;
}

// An object needs a phone number or an IP address; the request file holds one blank, and message
// is cleared on success.
bool requestConnection(const o_TrobLocal* object, std::string& message) {
    if (object == nullptr) {
        message = "Объект не выбран";
        return false;
    }
    if (object->phone.empty() && object->ipAddr.empty()) {
        message = "Объект не имеет прямого адреса";
        return false;
    }
    const std::string dir = msgDir(object->ID);
    forceDirs(dir);
    if (!writeWholeFile(joinPath(dir, kHoldRequestName), " ")) {
        message = "Ошибка выдачи запроса на подключение";
        return false;
    }
    message.clear();
    return true;
}
