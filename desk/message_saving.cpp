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
#include "checksum_register.h"
#include "compose_rules.h"
#include "media_register.h"
#include "data_tree.h"
#include "diag_log.h"

namespace {

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// A message has an attachment only when it has a name and either a size, data of its own, or an
// .msf file beside the message file.
bool hasAttachment(const o_msh& m) {
    return !m.attachedName.empty() &&
           (m.attachedSize > 0 || m.dataSize > 0 || fileExists(changeFileExt(m.fileName, ".msf")));
}

}  // namespace

bool saveMediumNote(const std::string& dir, const SaveHooks& hooks, std::string& note) {
    note.clear();
    RemovableDrive drive;
    // A folder on no removable drive needs no check: the result is true with an empty note.
    if (!removableDriveOf(dir, drive)) return true;
    const MediumCheck c = CheckMedium(drive.mountPoint);
    auto inform = [&hooks](const std::string& text) {
        if (hooks.inform) hooks.inform("Ошибка", text);
    };
    // CheckMedium's result picks the branch. 1 gives the register's owner. 2 asks the operator
    // and, after Yes or when there is no ask hook, notes the medium as unregistered. 0 shows an
    // error box. Only declining stops the save; a medium that does not answer lets it go on with
    // an empty note.
    switch (c.result) {
    case 1: note = c.owner; return true;
    case 2:
        if (hooks.ask && !hooks.ask("Предупреждение", kSaveUnregisteredQuestion)) return false;
        note = kUnregisteredMedium;
        return true;
    case 0: inform("Ошибка чтения ГМД"); return true;
    default: inform("Ошибка распознания ГМД, код " + decText(c.result)); return true;
    }
}

bool registerIssuedFile(const std::string& path, uint32_t& crc, const SaveHooks& hooks,
                        std::string& errorText) {
    // The size is taken before checksumming so checksumBegin gets the total. checksumEnd runs even
    // when the read fails.
    const int64_t size = fileSize(path);
    if (hooks.checksumBegin) hooks.checksumBegin(size);
    const bool ok = fileCrc32(path, crc, hooks.progress);
    if (hooks.checksumEnd) hooks.checksumEnd();
    if (!ok) {
        errorText = "ошибка чтения файла " + path;
        return false;
    }
    // A register that cannot be written is logged there; the file itself was written.
    std::string err;
    AddChecksumRecord(kChecksumIssued, size, crc, fileNameOf(path), err);
    return true;
}

bool unpackAttachments(const o_msh& msg, const std::string& dir, const std::string& textPath,
                       std::string& filesDir, std::vector<std::string>& written,
                       std::string& errorText, const SaveHooks& hooks) {
    const std::string temp = tempDir();
    if (temp.empty()) {
        errorText = "Ошибка: не определен временный каталог";
        return false;
    }
    forceDirs(temp);
    std::string archive;
    // The job writes the message's archive into the temporary folder and sets archive to its path.
    // longJob runs it with progress; otherwise it runs directly with an empty progress. A failed
    // job removes any archive it left behind.
    const SaveHooks::CopyJob job = [&](const CopyProgress& progress, std::string& err) {
        return extractAttachmentInto(msg, temp, archive, progress, err);
    };
    if (!(hooks.longJob ? hooks.longJob(job, msg.dataSize, errorText) : job({}, errorText))) {
        if (!archive.empty()) ::unlink(archive.c_str());
        return false;
    }
    // The folder is named after the text file: "Report.txt" gives "Report_files" inside dir.
    filesDir = joinPath(dir, safeFileName(changeFileExt(fileNameOf(textPath), "_files")));
    forceDirs(filesDir);
    bool ok = true;
    size_t start = 0;
    const std::string& list = msg.attachedList;
    // One budget is passed to every entry, so its limits apply to the whole list together.
    UnzipBudget budget = readUnzipBudget();
    // The list is split on ';'. The test start <= list.size() lets the last entry, which has no
    // ';' after it, be read. Empty or blank entries, as in "a;;b" or after a trailing ';', are
    // skipped. The loop stops at the first entry that fails, and written keeps the files unpacked
    // before it.
    while (ok && start <= list.size()) {
        size_t end = list.find(';', start);
        if (end == std::string::npos) end = list.size();
        const std::string name = list.substr(start, end - start);
        start = end + 1;
        if (trimBlanks(name).empty()) continue;
        std::string target, err;
        // unpacking is called with the entry's name, then with an empty name once the entry is
        // done, whether or not it succeeded.
        if (hooks.unpacking) hooks.unpacking(name);
        const bool unpacked = UnzipEntry(archive, name, filesDir, target, err, &budget) && fileExists(target);
        if (hooks.unpacking) hooks.unpacking({});
        if (!unpacked) {
            errorText = "Ошибка записи приложения в файл " +
                        quoted(target.empty() ? joinPath(filesDir, name) : target);
            if (!err.empty()) logLine("", errorText + ": " + err, 2);
            ok = false;
        } else {
            written.push_back(target);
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
    // crc32 with a null buffer returns the initial value, so an empty file gives that value
    // unchanged.
    uLong c = crc32(0L, Z_NULL, 0);
    std::string block(32768, '\0');
    int64_t done = 0;
    while (done < total) {
        // Example: 100000 bytes are read as 32768, 32768, 32768 and 1696 bytes, with progress
        // called after each block.
        int64_t want = std::min<int64_t>(static_cast<int64_t>(block.size()), total - done);
        int64_t got = f.read(block.data(), want);
        // A read that returns nothing before total is reached fails the checksum.
        if (got <= 0) return false;
        c = crc32(c, reinterpret_cast<const Bytef*>(block.data()), static_cast<uInt>(got));
        done += got;
        if (progress) progress(done, total);
    }
    crc = static_cast<uint32_t>(c);
    return true;
}

SaveOutcome saveMessage(const o_msh& msg, bool writeText, bool deleteAfter, const std::string& dir,
                        const o_trobList& objects, const SaveHooks& hooks) {
    SaveOutcome out;
    std::string ownerNote;
    // A declined medium returns ok false with no error text, so nothing is journalled.
    if (!saveMediumNote(dir, hooks, ownerNote)) return out;  // declined: nothing to report
    const std::string title = msg.caption();
    forceDirs(dir);
    // The title is cut to 32 characters and turned into a file name.
    const std::string textPath =
        joinPath(dir, freeFileName(dir, safeFileName(cutChars(title, 32)) + ".txt"));
    // Each failure is put in the journal along with the message, and out is returned with it.
    auto fail = [&](const std::string& text) {
        out.errorText = text;
        journalMessage(2, out.errorText, msg);
        return out;
    };

    // A packed list of attachments is unpacked into a folder beside the text file.
    std::string filesDir;
    // The two branches exclude each other: a non-empty attachedList unpacks a list, and an empty
    // one writes the single attachment.
    if (hasAttachment(msg) && !msg.attachedList.empty()) {
        std::vector<std::string> written;
        std::string err;
        if (!unpackAttachments(msg, dir, textPath, filesDir, written, err, hooks)) return fail(err);
        for (const std::string& f : written) {
            uint32_t crc = 0;
            // Each unpacked file is checksummed and registered; its CRC is not kept.
            if (!registerIssuedFile(f, crc, hooks, err))
                return fail("Ошибка записи приложения в файл " + quoted(f));
        }
    }
    // A single attachment is written out under its own name.
    std::string attachPath;
    uint32_t crc = 0;
    if (hasAttachment(msg) && msg.attachedList.empty()) {
        std::string err;
        if (!extractAttachmentInto(msg, dir, attachPath, {}, err) ||
            !registerIssuedFile(attachPath, crc, hooks, err)) {
            return fail("Ошибка записи приложения к сообщению " + quoted(title) + " в файл: " +
                        quoted(attachPath.empty() ? err : attachPath));
        }
    }
    // The text file is written after the attachments, so a failed attachment leaves no text file.
    if (writeText) {
        std::string err;
        if (!exportText(msg, textPath, err))
            return fail("Ошибка записи сообщения " + quoted(title) + " в файл: " + quoted(err));
        out.resultText = "Сообщение " + quoted(title) + " записано в файл: " + quoted(textPath) + ". ";
    }
    if (!filesDir.empty())
        out.resultText += "\rПриложения " + quoted(msg.attachedList) + " записаны в каталог: " + quoted(filesDir);
    if (!attachPath.empty()) {
        out.resultText += "\rПриложение к " + quoted(title) + " записано в файл: " +
                          quoted(attachPath) + "\". Контр.сумма: " + hexText(crc, 8);
    }
    if (!ownerNote.empty()) out.resultText += ". \rВладелец ГМД: " + ownerNote;
    std::string plain;
    // The journal gets the result text without its '\r' breaks.
    for (char ch : out.resultText)
        if (ch != '\r') plain += ch;
    journalMessage(2, plain, msg);
    out.ok = true;
    // The message is deleted and the receipt sent only after a successful save. A failed receipt
    // is reported, but ok stays true.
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
