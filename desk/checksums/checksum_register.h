// The register of checksums: every attachment file the workstation writes out of a message is
// entered as an issued file, every file the operator checks as a check; one file per month and
// kind under logU/fout/ beside the journals. No Qt here.
//
// Register files: journalDir()/fout/yyyymm.out (issued files), yyyymm.hst (checks). Records are
// appended, nothing else is ever written into them, and only the workstation reads them.
//
// Record (little-endian, 25 + N bytes, N = name length 1..147):
//
//   +0      4  uint32   record length, 25 + N
//   +4      8  float64  moment of entry (day count)
//   +12     4  int32    file size in bytes
//   +16     4  uint32   CRC-32 of the file
//   +20     1  uint8    N
//   +21     N  cp1251   file name without its folder, cut to 147 characters
//   +21+N   4  uint32   check: the sum of the 16-bit little-endian words of bytes 0..20+N, a
//                       trailing odd byte counted with a zero high byte
//
// The fields are written plainly: a scrambling that anyone holding the program can undo would
// protect nothing, while plain fields let an auditor read the register with any tool.
//
// A record whose length is outside 26..196 or whose check does not match is damaged; reading
// goes on at the next offset at which a whole, valid record begins.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "date_time.h"

inline constexpr int kChecksumChecked = 0;
inline constexpr int kChecksumIssued = 1;
inline constexpr size_t kChecksumNameMax = 147;
inline constexpr size_t kChecksumRecordMin = 26, kChecksumRecordMax = 196;
inline constexpr const char* kDamagedRecord = "Запись испорчена";

struct ChecksumRecord {
    TDateTime moment = 0;
    int32_t size = 0;
    uint32_t crc = 0;
    std::string name;  // UTF-8 in memory
};

// One row of a month: a record, or a damaged stretch of the file.
struct ChecksumRow {
    bool damaged = false;
    ChecksumRecord record;
};

std::string checksumRegisterDir();
// The month file of a kind for a moment.
std::string checksumRegisterFile(int kind, TDateTime moment);

std::string encodeChecksumRecord(const ChecksumRecord& record);
std::vector<ChecksumRow> decodeChecksumRecords(std::string_view bytes);
// Every row of a month file; a missing file has none. False with a reason when it cannot be read.
bool readChecksumFile(const std::string& path, std::vector<ChecksumRow>& rows,
                      std::string& errorText);

// Appends a record of the kind with the current moment to the month's file (created when
// missing) and tells the listener. False with a reason when it cannot be written.
bool AddChecksumRecord(int kind, int64_t size, uint32_t crc, const std::string& name,
                       std::string& errorText);
// Called after every record added (the register window refreshes itself); empty: nobody.
void setChecksumRegisterListener(std::function<void()> listener);

// ---- the month lists
struct RegisterMonth {
    std::string path;
    std::string text;  // "2025, Март"
};
struct RegisterMonths {
    std::vector<RegisterMonth> issued, checked;  // newest first
};
// "Январь" .. "Декабрь"; any other number "? месяц №" + number.
std::string monthName(int month);
// Examines every file of the register folder in name order and deletes what does not belong:
// a path below that of the checks file of the month 366 days before now, a name whose first
// four characters are not a year 2007..2100 or whose next two are not a month 0..12, an
// extension other than ".out" or ".hst". The rest, newest first.
RegisterMonths scanChecksumRegister(TDateTime now);

// ---- checking a file
inline constexpr int64_t kCheckableMax = 2147483647;
// The size of a file the operator wants to check; false with the text to show: "Файл имеет
// нулевой размер", "Файл не найден: "..."", "Размер файла не должен превышать 2147483647",
// "Ошибка определения размера файла".
bool checkableFileSize(const std::string& path, int64_t& size, std::string& errorText);
