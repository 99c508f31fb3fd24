// The register of removable media "e44_SN.log", the removable drives of this machine and the
// check of the medium in a drive. No Qt here.
//
// Register file programDir/e44_SN.log: fixed records of 218 bytes in registration order, no
// header. The layout is the one every workstation of the network writes and reads (registers
// are copied between sites with their settings); little-endian, texts in cp1251, each text a
// length byte followed by its characters and zero padding up to the field's size:
//
//   +0    4  int32   serial     the medium's volume serial (see serialFromUuid)
//   +4   64  text    owner      "ФИО владельца", up to 63 characters
//   +68   1  uint8   rank       rank code 0..7 (rankName)
//   +69  64  text    position   "Должность", up to 63
//   +133 21  text    department "Отдел", up to 20
//   +154 64  text    note       "Примечание", up to 63
//   +218
//
// Longer texts are cut to the capacity when written; a length byte above the capacity is
// read as the capacity. A tail shorter than a record (a write cut short) is not a record.
//
// Drives: on this system a "drive" is a mounted filesystem of a removable block device (the
// kernel's /sys/block/<disk>/removable is 1), found in the mount table. A medium is named by
// its filesystem UUID (/dev/disk/by-uuid) and labelled by its volume label
// (/dev/disk/by-label). The source of drives is an interface so tests can bring their own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

inline constexpr size_t kFlopRecordSize = 218;

struct FlopRecord {
    int32_t serial = 0;
    std::string owner;
    uint8_t rank = 0;
    std::string position;
    std::string department;
    std::string note;
};

// "младший лейтенант" .. "гражданское лицо" for 0..7; empty for any other code.
std::string rankName(int code);
inline constexpr int kRankCount = 8;

std::string mediaRegisterFile();
std::string encodeFlopRecord(const FlopRecord& record);
// bytes must hold at least kFlopRecordSize bytes.
FlopRecord decodeFlopRecord(std::string_view bytes);

// Every whole record of the file; a missing file is an empty register.
bool readMediaRegister(const std::string& path, std::vector<FlopRecord>& records,
                       std::string& errorText);
// Appends one record, creating the file when missing.
bool appendMediaRecord(const std::string& path, const FlopRecord& record, std::string& errorText);
// Removes record `index`: the file is deleted and every other record written back in its
// order (no file is left when none remains).
bool deleteMediaRecord(const std::string& path, int index, std::string& errorText);
// The index of the last record with the serial; -1 when there is none.
int findMedium(const std::vector<FlopRecord>& records, int32_t serial);

// ---- serials
// The int32 kept for a medium, from its filesystem UUID. The hexadecimal digits of the UUID
// are taken in order (separators dropped): 8 digits (FAT, exFAT: "1A2B-3C4D") are the number
// itself, the serial the medium shows on any system; 16 digits (NTFS) give their last 8, the
// low half that is the volume serial of that filesystem; any other count gives the first 8 (a
// 128-bit UUID's first group; fewer digits are taken as they are). False without any digit.
bool serialFromUuid(std::string_view uuid, int32_t& serial);

// ---- drives
struct RemovableDrive {
    std::string mountPoint;  // where the medium is mounted; stands for the drive letter
    std::string device;      // /dev/sdb1
    std::string label;       // volume label, may be empty
    bool hasSerial = false;  // the medium answered: it has a UUID
    int32_t serial = 0;
};

class DriveSource {
public:
    virtual ~DriveSource() = default;
    // The removable drives with a mounted medium; false with a system error text when the
    // scan failed part-way (the drives found so far are kept).
    virtual bool removableDrives(std::vector<RemovableDrive>& drives, std::string& errorText) = 0;
};

// The machine's drives: the mount table, /sys/block and /dev/disk. The roots may be moved
// for tests ("/" normally).
class SystemDriveSource : public DriveSource {
public:
    explicit SystemDriveSource(std::string root = "/") : root_(std::move(root)) {}
    bool removableDrives(std::vector<RemovableDrive>& drives, std::string& errorText) override;

private:
    std::string root_;
};

// The source in use (the system one unless a test installed another; not owned).
DriveSource& driveSource();
void setDriveSource(DriveSource* source);

// A mount table field with its octal escapes ("\040") decoded; also the udev names of
// /dev/disk/by-label ("\x20").
std::string unescapeMountField(std::string_view field);

// ---- the check
struct MediumCheck {
    int result = 0;  // 0 no readable removable medium, 1 registered, 2 not registered
    std::string owner;
    int index = -1;
    std::string errorText;
};
inline constexpr const char* kNoRemovableMedia = "не обнаружены съемные носители";
// The medium mounted at `drive` (a mount point).
MediumCheck CheckMedium(const std::string& drive);
// The removable drive holding a path (the longest mount point containing it); false when the
// path lies on no removable drive.
bool removableDriveOf(const std::string& path, RemovableDrive& drive);

// ---- the drive list of the register window
struct DriveEntry {
    RemovableDrive drive;
    std::string text;      // label, or "Cъемный диск", then " (" + mount point + ")"
    int registerIndex = -1;
};
// Entries of every removable drive whose medium answers; errorText tells why the scan stopped
// early (empty when it did not).
std::vector<DriveEntry> ListRemovableDrives(std::string& errorText);
// "Cъемный диск": the first letter is the Latin C, as every site has always shown it.
inline constexpr const char* kUnlabelledDrive = "Cъемный диск";
