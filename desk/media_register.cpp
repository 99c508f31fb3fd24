// The register of removable media: its records, the drives of this machine and the medium check.
#include "media_register.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "data_tree.h"
#include "error_texts.h"
#include "file_helpers.h"
#include "text.h"

namespace fs = std::filesystem;

namespace {

// Field offsets and capacities of a record (see the drawing in the header).
constexpr size_t kSerialAt = 0;
// Each text field's size counts its length byte, so the 64-byte owner holds at most 63 characters
// and ends at byte 68, where the rank byte sits.
constexpr size_t kOwnerAt = 4, kOwnerSize = 64;
constexpr size_t kRankAt = 68;
constexpr size_t kPositionAt = 69, kPositionSize = 64;
constexpr size_t kDepartmentAt = 133, kDepartmentSize = 21;
constexpr size_t kNoteAt = 154, kNoteSize = 64;
// A register of this size would hold some 48,000 media; anything larger is not a register.
constexpr int64_t kMaxRegisterBytes = 10 * 1024 * 1024;

// Writes a text field as a length byte followed by its cp1251 bytes, cut to size - 1 so the text
// never spills into the next field. For example, a 70-byte owner is cut to 63: byte 4 becomes 63
// and bytes 5..67 hold the text. The bytes after the text keep whatever out held, which is zero in
// the fresh record of encodeFlopRecord.
void putText(std::string& out, size_t at, size_t size, const std::string& text) {
    std::string cp = toCp1251(text);
    if (cp.size() > size - 1) cp.resize(size - 1);
    out[at] = static_cast<char>(cp.size());
    out.replace(at + 1, cp.size(), cp);
}

// Reads back what putText wrote. A length byte larger than the field allows is clamped, so a
// department length byte of 200 reads 20 characters and never reaches into the note field.
std::string getText(std::string_view bytes, size_t at, size_t size) {
    size_t n = static_cast<unsigned char>(bytes[at]);
    if (n > size - 1) n = size - 1;
    return fromCp1251(bytes.substr(at + 1, n));
}

// Serial of the filesystem on a device: the /dev/disk/by-uuid link that points at it.
bool uuidOfDevice(const std::string& root, const std::string& device, std::string& uuid) {
    std::error_code ec;
    const fs::path dir = fs::path(root) / "dev/disk/by-uuid";
    // Each link in by-uuid is read, and a relative target such as "../../sdb1" is resolved against
    // the folder. Only file names are compared, so "sdb1" and "/dev/sdb1" match alike. Unreadable
    // links are skipped, and a missing folder gives no entries, so the result is false.
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        std::error_code ec2;
        fs::path target = fs::read_symlink(e.path(), ec2);
        if (ec2) continue;
        if (target.is_relative()) target = (dir / target).lexically_normal();
        if (target.filename() == fs::path(device).filename()) {
            // The link's own name is the UUID, with the udev escapes undone.
            uuid = unescapeMountField(e.path().filename().string());
            return true;
        }
    }
    return false;
}

// The same walk as uuidOfDevice, over by-label: the first link that points at the device gives its
// label, and an empty string means none was found.
std::string labelOfDevice(const std::string& root, const std::string& device) {
    std::error_code ec;
    const fs::path dir = fs::path(root) / "dev/disk/by-label";
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        std::error_code ec2;
        fs::path target = fs::read_symlink(e.path(), ec2);
        if (ec2) continue;
        if (target.is_relative()) target = (dir / target).lexically_normal();
        if (target.filename() == fs::path(device).filename())
            return unescapeMountField(e.path().filename().string());
    }
    return "";
}

// Whether the block device (a disk or a partition of one) is removable: the disk's
// /sys/block/<disk>/removable is "1".
bool isRemovableDevice(const std::string& root, const std::string& device) {
    const std::string name = fs::path(device).filename().string();
    if (name.empty()) return false;
    std::error_code ec;
    fs::path cls = fs::path(root) / "sys/class/block" / name;
    // Example: /sys/class/block/sdb1 resolves to a path ending in .../sdb/sdb1, and its
    // "partition" file makes the disk sdb, so /sys/block/sdb/removable is read. A whole disk has
    // no such file and stands for itself. When the link cannot be resolved, the name itself is
    // taken as the disk.
    fs::path real = fs::canonical(cls, ec);
    std::string disk = name;
    if (!ec) {
        // A partition's folder lies inside its disk's folder and holds a "partition" file.
        if (fs::exists(real / "partition", ec)) disk = real.parent_path().filename().string();
    } else {
        ec.clear();
    }
    std::string flag;
    if (!readWholeFile((fs::path(root) / "sys/block" / disk / "removable").string(), flag, 16))
        return false;
    // Only the first character counts, so "1\n" means removable. An empty or unreadable file means
    // not removable.
    return !flag.empty() && flag[0] == '1';
}

// Places an absolute path under the test root: root "/tmp/t" and "/proc/self/mounts" give
// "/tmp/t/proc/self/mounts". For "/" or an empty root the path is returned unchanged.
std::string rootedPath(const std::string& root, const std::string& path) {
    if (root.empty() || root == "/") return path;
    return (fs::path(root) / fs::path(path).relative_path()).string();
}

// The source installed by setDriveSource; null means driveSource hands out its own system source.
DriveSource* current = nullptr;

// Whether path lies on the mount point. Mount "/media/usb" contains "/media/usb" and
// "/media/usb/a" but not "/media/usb2/a", because the character after the prefix must be '/'. The
// root mount contains every path.
bool within(const std::string& path, const std::string& mount) {
    if (mount == "/") return true;
    return path == mount || (path.size() > mount.size() && path.compare(0, mount.size(), mount) == 0 &&
                             path[mount.size()] == '/');
}

}  // namespace

std::string rankName(int code) {
    static const char* const names[kRankCount] = {
        "младший лейтенант", "лейтенант", "старший лейтенант", "капитан",
        "майор",             "подполковник", "полковник",     "гражданское лицо"};
    // Any code outside 0..kRankCount-1, negative ones included, gives an empty name instead of an
    // index into the table.
    return code >= 0 && code < kRankCount ? names[code] : "";
}

std::string mediaRegisterFile() { return joinPath(programDir(), "e44_SN.log"); }

// Fields go into a zero-filled buffer of the full record size, so unused bytes of each text field
// stay zero. The serial is written byte by byte, lowest first, giving the little-endian layout on
// any host: 0x1A2B3C4D becomes 4D 3C 2B 1A.
std::string encodeFlopRecord(const FlopRecord& r) {
    std::string out(kFlopRecordSize, '\0');
    const uint32_t s = static_cast<uint32_t>(r.serial);
    for (int i = 0; i < 4; ++i) out[kSerialAt + i] = static_cast<char>((s >> (8 * i)) & 0xFF);
    putText(out, kOwnerAt, kOwnerSize, r.owner);
    out[kRankAt] = static_cast<char>(r.rank);
    putText(out, kPositionAt, kPositionSize, r.position);
    putText(out, kDepartmentAt, kDepartmentSize, r.department);
    putText(out, kNoteAt, kNoteSize, r.note);
    return out;
}

// The mirror of encodeFlopRecord. The serial is rebuilt from its four little-endian bytes as
// unsigned and then taken as int32, so the bytes FF FF FF FF read as -1.
FlopRecord decodeFlopRecord(std::string_view b) {
    FlopRecord r;
    uint32_t s = 0;
    for (int i = 0; i < 4; ++i) s |= static_cast<uint32_t>(static_cast<unsigned char>(b[kSerialAt + i])) << (8 * i);
    r.serial = static_cast<int32_t>(s);
    r.owner = getText(b, kOwnerAt, kOwnerSize);
    r.rank = static_cast<uint8_t>(b[kRankAt]);
    r.position = getText(b, kPositionAt, kPositionSize);
    r.department = getText(b, kDepartmentAt, kDepartmentSize);
    r.note = getText(b, kNoteAt, kNoteSize);
    return r;
}

bool readMediaRegister(const std::string& path, std::vector<FlopRecord>& records,
                       std::string& errorText) {
    records.clear();
    // A missing file is not an error: the register is empty and records stays cleared.
    if (!fileExists(path)) return true;
    std::string data;
    if (!readWholeFile(path, data, kMaxRegisterBytes)) {
        errorText = "Ошибка чтения файла " + path;
        return false;
    }
    // Only whole records are decoded. A 500-byte file gives two records, and its last 64 bytes are
    // ignored.
    for (size_t at = 0; at + kFlopRecordSize <= data.size(); at += kFlopRecordSize)
        records.push_back(decodeFlopRecord(std::string_view(data).substr(at, kFlopRecordSize)));
    return true;
}

bool appendMediaRecord(const std::string& path, const FlopRecord& record, std::string& errorText) {
    forceDirs(parentDir(path));
    // O_APPEND makes the write land at the end of the file, after any truncation below.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, kDataFileMode);
    if (fd < 0) {
        errorText = systemErrorText(errno);
        return false;
    }
    // A tail left by a write cut short is cut off first, so the new record starts on a
    // record boundary.
    off_t size = ::lseek(fd, 0, SEEK_END);
    // Example: a 500-byte file has 500 % 218 = 64 stray bytes and is cut to 436 bytes, two whole
    // records. An empty file, or one of whole records only, is left as it is.
    if (size > 0 && size % static_cast<off_t>(kFlopRecordSize) != 0 &&
        ::ftruncate(fd, size - size % static_cast<off_t>(kFlopRecordSize)) != 0) {
        errorText = systemErrorText(errno);
        ::close(fd);
        return false;
    }
    const std::string bytes = encodeFlopRecord(record);
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    // errno is saved before close, which may change it.
    int err = errno;
    bool closed = ::close(fd) == 0;
    if (n != static_cast<ssize_t>(bytes.size()) || !closed) {
        // A short write or a failed close is reported as EIO; only a failed write reports its own
        // errno.
        errorText = systemErrorText(n < 0 ? err : EIO);
        return false;
    }
    return true;
}

bool deleteMediaRecord(const std::string& path, int index, std::string& errorText) {
    std::vector<FlopRecord> records;
    // The whole register is read and then rewritten, so index counts whole records in the order
    // readMediaRegister returns them.
    if (!readMediaRegister(path, records, errorText)) return false;
    if (index < 0 || index >= static_cast<int>(records.size())) {
        errorText = "запись не найдена";
        return false;
    }
    records.erase(records.begin() + index);
    // Deleting the only record removes the file. A file that is already gone (ENOENT) counts as
    // success.
    if (records.empty()) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            errorText = systemErrorText(errno);
            return false;
        }
        return true;
    }
    std::string data;
    for (const FlopRecord& r : records) data += encodeFlopRecord(r);
    // Written beside and renamed over the old file: a failure keeps the register as it was.
    if (!writeWholeFile(path, data)) {
        errorText = "Ошибка записи файла " + path;
        return false;
    }
    return true;
}

// The search runs from the end. appendMediaRecord does not check for duplicates, so when a serial
// was registered twice the later record wins.
int findMedium(const std::vector<FlopRecord>& records, int32_t serial) {
    for (int i = static_cast<int>(records.size()) - 1; i >= 0; --i)
        if (records[i].serial == serial) return i;
    return -1;
}

bool serialFromUuid(std::string_view uuid, int32_t& serial) {
    std::string hex;
    for (char c : uuid)
        if (std::isxdigit(static_cast<unsigned char>(c))) hex += c;
    if (hex.empty()) return false;
    std::string part;
    // Example: "1A2B-3C4D" keeps "1A2B3C4D" and gives 0x1A2B3C4D, while sixteen digits
    // "0123456789ABCDEF" give "89ABCDEF". A value above 0x7FFFFFFF, such as "FFFFFFFF", becomes
    // negative (-1) through the uint32 cast.
    if (hex.size() == 16) part = hex.substr(8);
    else part = hex.substr(0, 8);
    serial = static_cast<int32_t>(static_cast<uint32_t>(std::strtoul(part.c_str(), nullptr, 16)));
    return true;
}

std::string unescapeMountField(std::string_view f) {
    std::string out;
    for (size_t i = 0; i < f.size(); ++i) {
        // An octal escape is a backslash and three digits, the first one 0..3 so the value fits a
        // byte: "\040" gives 0*64 + 4*8 + 0 = 32, a space. The i + 3 < f.size() test makes sure
        // all three digits exist; an incomplete escape is copied as it stands.
        if (f[i] == '\\' && i + 3 < f.size() && f[i + 1] >= '0' && f[i + 1] <= '3' &&
            std::isdigit(static_cast<unsigned char>(f[i + 2])) &&
            std::isdigit(static_cast<unsigned char>(f[i + 3]))) {
            out += static_cast<char>((f[i + 1] - '0') * 64 + (f[i + 2] - '0') * 8 + (f[i + 3] - '0'));
            i += 3;
        } else if (f[i] == '\\' && i + 3 < f.size() && f[i + 1] == 'x' &&
                   std::isxdigit(static_cast<unsigned char>(f[i + 2])) &&
                   std::isxdigit(static_cast<unsigned char>(f[i + 3]))) {
            // "\x20" gives the byte 0x20, and i then skips the three characters after the
            // backslash.
            out += static_cast<char>(std::strtoul(std::string(f.substr(i + 2, 2)).c_str(), nullptr, 16));
            i += 3;
        } else {
            out += f[i];
        }
    }
    return out;
}

bool SystemDriveSource::removableDrives(std::vector<RemovableDrive>& drives,
                                        std::string& errorText) {
    drives.clear();
    std::string table;
    // The mount table is read through rootedPath, so a test root supplies its own
    // proc/self/mounts; at most 4 MiB are read.
    const std::string mounts = rootedPath(root_, "/proc/self/mounts");
    if (!readWholeFile(mounts, table, 4 * 1024 * 1024)) {
        errorText = systemErrorText(errno);
        return false;
    }
    std::istringstream lines(table);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string device, mountPoint;
        // The first two fields of a line are the device and the mount point. Lines with fewer
        // fields are skipped, and so are sources outside /dev/, such as proc or tmpfs.
        if (!(fields >> device >> mountPoint)) continue;
        if (device.rfind("/dev/", 0) != 0) continue;
        device = unescapeMountField(device);
        // /dev/disk/by-* names and /dev/mapper links resolve to the kernel's device name.
        std::error_code ec;
        // When the device cannot be resolved, its own file name is used as the kernel name.
        fs::path real = fs::canonical(rootedPath(root_, device), ec);
        const std::string kernelName = ec ? fs::path(device).filename().string()
                                          : real.filename().string();
        if (!isRemovableDevice(root_, kernelName)) continue;
        RemovableDrive d;
        // The device is reported under its kernel name, so a by-uuid path in the table comes out
        // as, say, "/dev/sdb1".
        d.device = "/dev/" + kernelName;
        d.mountPoint = unescapeMountField(mountPoint);
        d.label = labelOfDevice(root_, kernelName);
        std::string uuid;
        // hasSerial stays false when no by-uuid link points at the device or the UUID has no hex
        // digit. Such a drive is still listed.
        if (uuidOfDevice(root_, kernelName, uuid)) d.hasSerial = serialFromUuid(uuid, d.serial);
        drives.push_back(d);
    }
    return true;
}

// The system source is built on the first call and lives for the whole program. An installed
// source is used while current is set, and setDriveSource(nullptr) goes back to the system source.
DriveSource& driveSource() {
    static SystemDriveSource system;
    return current != nullptr ? *current : system;
}

void setDriveSource(DriveSource* source) { current = source; }

MediumCheck CheckMedium(const std::string& drive) {
    MediumCheck out;
    std::vector<RemovableDrive> drives;
    std::string err;
    // The scan's error text is not used here; a failed scan just yields fewer drives.
    driveSource().removableDrives(drives, err);
    const RemovableDrive* found = nullptr;
    // When several drives share a mount point, the last one with a serial is taken. A drive
    // without a serial never matches, so it gives result 0.
    for (const RemovableDrive& d : drives)
        if (d.mountPoint == drive && d.hasSerial) found = &d;
    if (found == nullptr) {
        out.errorText = kNoRemovableMedia;
        return out;
    }
    std::vector<FlopRecord> records;
    // A register that cannot be read also gives result 0, with the read error as the text.
    if (!readMediaRegister(mediaRegisterFile(), records, err)) {
        out.errorText = err;
        return out;
    }
    // Result 1 carries the owner and the index of the latest record with this serial; result 2
    // leaves index at -1.
    out.index = findMedium(records, found->serial);
    if (out.index >= 0) {
        out.result = 1;
        out.owner = records[out.index].owner;
    } else {
        out.result = 2;
    }
    return out;
}

bool removableDriveOf(const std::string& path, RemovableDrive& drive) {
    std::vector<RemovableDrive> drives;
    std::string err;
    driveSource().removableDrives(drives, err);
    std::error_code ec;
    // The path is made absolute and normalized, so a relative path or one with ".." compares with
    // mount points as a plain absolute path.
    std::string full = fs::absolute(path, ec).lexically_normal().string();
    size_t best = 0;
    bool any = false;
    for (const RemovableDrive& d : drives) {
        std::string m = withoutBackslash(d.mountPoint);
        // The longest mount point that contains the path wins: with drives on "/media" and
        // "/media/usb", "/media/usb/a" belongs to "/media/usb".
        if (within(full, m) && (!any || m.size() > best)) {
            drive = d;
            best = m.size();
            any = true;
        }
    }
    return any;
}

std::vector<DriveEntry> ListRemovableDrives(std::string& errorText) {
    errorText.clear();
    std::vector<RemovableDrive> drives;
    // errorText receives the scan's own error, and the drives found before it are still listed.
    driveSource().removableDrives(drives, errorText);
    std::vector<FlopRecord> records;
    std::string err;
    // A register that cannot be read is not reported: records stay empty and every entry gets
    // registerIndex -1.
    readMediaRegister(mediaRegisterFile(), records, err);
    std::vector<DriveEntry> out;
    for (const RemovableDrive& d : drives) {
        if (!d.hasSerial) continue;  // no answer from the medium
        DriveEntry e;
        e.drive = d;
        // Example: label "DATA" on /media/usb gives "DATA (/media/usb)"; an empty label uses
        // kUnlabelledDrive instead.
        e.text = (d.label.empty() ? std::string(kUnlabelledDrive) : d.label) + " (" + d.mountPoint + ")";
        e.registerIndex = findMedium(records, d.serial);
        out.push_back(e);
    }
    return out;
}
