// Writing a received message out to a folder: its text file, its attachment with a CRC-32, and,
// when asked, taking it off the queue with a receipt "доведено до получателя" to its sender.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "messages.h"
#include "transport_objects.h"

struct SaveOutcome {
    bool ok = false;
    std::string resultText;    // on success: what was written where (with "\r" line breaks)
    std::string errorText;     // on failure
    bool receiptFailed = false;
    std::string receiptError;
};

// progress: bytes of the attachment checksummed so far (may be empty).
SaveOutcome saveMessage(const o_msh& msg, bool writeText, bool deleteAfter, const std::string& dir,
                        const o_trobList& objects,
                        const std::function<void(int64_t done, int64_t total)>& progress = {});

// A message carrying a list of attachments: its archive is written out into tempDir, every name
// of the list is unpacked into the folder beside the text file (its name with "_files"), and
// the archive is deleted. False with "Ошибка записи приложения в файл \"path\"" when an entry
// cannot be written, or "Ошибка: не определен временный каталог".
bool unpackAttachments(const o_msh& msg, const std::string& dir, const std::string& textPath,
                       std::string& filesDir, std::string& errorText);

// CRC-32 of a file (reflected polynomial, initial value all ones, final complement), read in
// 32768-byte blocks; false when the file cannot be read.
bool fileCrc32(const std::string& path, uint32_t& crc,
               const std::function<void(int64_t done, int64_t total)>& progress = {});
