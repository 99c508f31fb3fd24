// Saving a message's text and attachment to a folder, with the receipt to its sender.
#include "message_saving.h"

#include <unistd.h>
#include <zlib.h>

#include "desk_settings.h"
#include "file_helpers.h"
#include "message_journal.h"
#include "msg_actions.h"
#include "streams.h"
#include "text.h"
#include "zip_archive.h"
#include "data_tree.h"
#include "diag_log.h"

namespace {

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

bool hasAttachment(const o_msh& m) {
    return !m.attachedName.empty() &&
           (m.attachedSize > 0 || m.dataSize > 0 || fileExists(changeFileExt(m.fileName, ".msf")));
}

}  // namespace

bool unpackAttachments(const o_msh& msg, const std::string& dir, const std::string& textPath,
                       std::string& filesDir, std::string& errorText) {
    const std::string temp = tempDir();
    if (temp.empty()) {
        errorText = "Ошибка: не определен временный каталог";
        return false;
    }
    forceDirs(temp);
    std::string archive;
    if (!extractAttachmentInto(msg, temp, archive, {}, errorText)) return false;
    filesDir = joinPath(dir, safeFileName(changeFileExt(fileNameOf(textPath), "_files")));
    forceDirs(filesDir);
    bool ok = true;
    size_t start = 0;
    const std::string& list = msg.attachedList;
    UnzipBudget budget = readUnzipBudget();
    while (ok && start <= list.size()) {
        size_t end = list.find(';', start);
        if (end == std::string::npos) end = list.size();
        const std::string name = list.substr(start, end - start);
        start = end + 1;
        if (trimBlanks(name).empty()) continue;
        std::string target, err;
        if (!UnzipEntry(archive, name, filesDir, target, err, &budget) || !fileExists(target)) {
            errorText = "Ошибка записи приложения в файл " +
                        quoted(target.empty() ? joinPath(filesDir, name) : target);
            if (!err.empty()) logLine("", errorText + ": " + err, 2);
            ok = false;
        }
    }
    ::unlink(archive.c_str());
    return ok;
}

bool fileCrc32(const std::string& path, uint32_t& crc,
               const std::function<void(int64_t, int64_t)>& progress) {
    o_fileStream f;
    std::string e;
    if (!f.open(path, o_fileStream::readOnly, e)) return false;
    const int64_t total = f.size();
    uLong c = crc32(0L, Z_NULL, 0);
    std::string block(32768, '\0');
    int64_t done = 0;
    while (done < total) {
        int64_t want = std::min<int64_t>(static_cast<int64_t>(block.size()), total - done);
        int64_t got = f.read(block.data(), want);
        if (got <= 0) return false;
        c = crc32(c, reinterpret_cast<const Bytef*>(block.data()), static_cast<uInt>(got));
        done += got;
        if (progress) progress(done, total);
    }
    crc = static_cast<uint32_t>(c);
    return true;
}

SaveOutcome saveMessage(const o_msh& msg, bool writeText, bool deleteAfter, const std::string& dir,
                        const o_trobList& objects,
                        const std::function<void(int64_t, int64_t)>& progress) {
    SaveOutcome out;
    const std::string title = msg.caption();
    forceDirs(dir);
    const std::string textPath =
        joinPath(dir, freeFileName(dir, safeFileName(cutChars(title, 32)) + ".txt"));

    // A packed list of attachments is unpacked into a folder beside the text file.
    std::string filesDir;
    if (hasAttachment(msg) && !msg.attachedList.empty()) {
        std::string err;
        if (!unpackAttachments(msg, dir, textPath, filesDir, err)) {
            out.errorText = err;
            journalMessage(2, out.errorText, msg);
            return out;
        }
    }
    // A single attachment is written out under its own name.
    std::string attachPath;
    uint32_t crc = 0;
    if (hasAttachment(msg) && msg.attachedList.empty()) {
        std::string err;
        if (!extractAttachmentInto(msg, dir, attachPath, {}, err) ||
            !fileCrc32(attachPath, crc, progress)) {
            out.errorText = "Ошибка записи приложения к сообщению " + quoted(title) +
                            " в файл: " + quoted(attachPath.empty() ? err : attachPath);
            journalMessage(2, out.errorText, msg);
            return out;
        }
    }
    if (writeText) {
        std::string err;
        if (!exportText(msg, textPath, err)) {
            out.errorText = "Ошибка записи сообщения " + quoted(title) + " в файл: " + quoted(err);
            journalMessage(2, out.errorText, msg);
            return out;
        }
        out.resultText = "Сообщение " + quoted(title) + " записано в файл: " + quoted(textPath) + ". ";
    }
    if (!filesDir.empty())
        out.resultText += "\rПриложения " + quoted(msg.attachedList) + " записаны в каталог: " + quoted(filesDir);
    if (!attachPath.empty()) {
        out.resultText += "\rПриложение к " + quoted(title) + " записано в файл: " +
                          quoted(attachPath) + "\". Контр.сумма: " + hexText(crc, 8);
    }
    std::string plain;
    for (char ch : out.resultText)
        if (ch != '\r') plain += ch;
    journalMessage(2, plain, msg);
    out.ok = true;
    if (deleteAfter) {
        deleteWithMsf(msg.fileName);
        std::string err;
        if (sendReceipt(msg, 6, objects, err) == ReceiptSend::failed) {
            out.receiptFailed = true;
            out.receiptError = err;
        }
    }
    return out;
}
