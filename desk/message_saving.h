// Writing a received message out to a folder: the removable-medium check, its text file, its
// attachments each entered in the checksum register with its CRC-32, and, when asked, taking it
// off the queue with a receipt "доведено до получателя" to its sender. No Qt here: the windows
// bring the questions, the notice while unpacking and the progress through SaveHooks.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "messages.h"
#include "transport_objects.h"

struct SaveOutcome {
    bool ok = false;
    std::string resultText;    // on success: what was written where (with "\r" line breaks)
    std::string errorText;     // on failure
    bool receiptFailed = false;
    std::string receiptError;
};

// What a save asks of the window that runs it; every member may be empty.
struct SaveHooks {
    // A Yes/No question and a message box (the removable-medium check); without ask the save
    // goes on as after "Yes".
    std::function<bool(const std::string& caption, const std::string& text)> ask;
    std::function<void(const std::string& caption, const std::string& text)> inform;
    // Runs the writing of a packed list's archive out of the message (a job taking the copy
    // progress; total bytes); without it the job runs as it is.
    using CopyJob = std::function<bool(const CopyProgress& progress, std::string& errorText)>;
    std::function<bool(const CopyJob& job, int64_t total, std::string& errorText)> longJob;
    // An entry of a list of attachments is being unpacked (its name); empty name: done.
    std::function<void(const std::string& name)> unpacking;
    // A written file is being checksummed: begin(total) once, then bytes done, then end.
    std::function<void(int64_t total)> checksumBegin;
    std::function<void(int64_t done, int64_t total)> progress;
    std::function<void()> checksumEnd;
};

// The question about a medium that is not registered.
inline constexpr const char* kSaveUnregisteredQuestion = "ГМД не регистрирован. Продолжить ?";

// The owner note of the removable medium holding dir: the register's owner; after "Yes" to the
// question, "ГМД не регистрирован"; nothing for a folder on no removable drive, or (after a box
// "Ошибка чтения ГМД" / "Ошибка распознания ГМД, код N") for a medium that does not answer.
// False when the operator declined.
bool saveMediumNote(const std::string& dir, const SaveHooks& hooks, std::string& note);

SaveOutcome saveMessage(const o_msh& msg, bool writeText, bool deleteAfter, const std::string& dir,
                        const o_trobList& objects, const SaveHooks& hooks = {});

// A message carrying a list of attachments: its archive is written out into tempDir, every name
// of the list is unpacked into the folder beside the text file (its name with "_files"), and
// the archive is deleted. False with "Ошибка записи приложения в файл \"path\"" when an entry
// cannot be written, or "Ошибка: не определен временный каталог". written: the files unpacked.
bool unpackAttachments(const o_msh& msg, const std::string& dir, const std::string& textPath,
                       std::string& filesDir, std::vector<std::string>& written,
                       std::string& errorText, const SaveHooks& hooks = {});

// Checksums a written attachment file and enters it in the register as issued.
bool registerIssuedFile(const std::string& path, uint32_t& crc, const SaveHooks& hooks,
                        std::string& errorText);

// CRC-32 of a file (reflected polynomial, initial value all ones, final complement), read in
// 32768-byte blocks; false when the file cannot be read.
bool fileCrc32(const std::string& path, uint32_t& crc,
               const std::function<void(int64_t done, int64_t total)>& progress = {});
