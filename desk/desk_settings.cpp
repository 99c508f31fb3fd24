// The workstation's settings and the settings backup.
#include "desk_settings.h"

#include <filesystem>
#include <system_error>

#include "data_tree.h"
#include "file_helpers.h"
#include "ini_file.h"

namespace fs = std::filesystem;

// The order of these rows must match the targets array of readDeskSettings and the values array of
// writeDeskSettings, which pair all three by position.
const std::vector<DeskIntKey>& deskIntKeys() {
    static const std::vector<DeskIntKey> keys = {
        {"beepOnNewMessage2", 1, 0, 2, 1},
        {"beepOnNewMessage4", 1, 0, 2, 1},
        {"DaysKeepSavedMsg", 30, 0, 366, 30},
    };
    return keys;
}

int acceptedValue(const DeskIntKey& key, long long value) {
    // Both bounds are inclusive; anything outside them gives the fallback. For example,
    // DaysKeepSavedMsg 400 becomes 30, while 366 is kept.
    return value < key.low || value > key.high ? key.fallback : static_cast<int>(value);
}

std::string deskCfgFile() { return commonCfgFile(); }
std::string deskIniFile() { return joinPath(programDir(), "opDesk.ini"); }

DeskSettings readDeskSettings() {
    const std::string cfg = deskCfgFile();
    DeskSettings s;
    const auto& keys = deskIntKeys();
    int* targets[] = {&s.beepOnNewMessage2, &s.beepOnNewMessage4, &s.daysKeepSavedMsg};
    // Whatever iniReadInt returns is checked against the key's range, so a bad value in the file
    // yields the fallback.
    for (size_t i = 0; i < keys.size(); ++i)
        *targets[i] = acceptedValue(keys[i], iniReadInt(cfg, kDeskSection, keys[i].name, false,
                                                        keys[i].first));
    s.showWinStat = iniReadBool(cfg, kDeskSection, "ShowWinStat", true);
    s.doUpService = iniReadBool(cfg, kDeskSection, "doUpService", true);
    return s;
}

UnzipBudget readUnzipBudget() {
    const std::string cfg = deskCfgFile();
    const DeskIntKey megabytes{"unzip max MB", 1024, 1, 1048576, 1024};
    const DeskIntKey ratio{"unzip max ratio", 100, 2, 100000, 100};
    UnzipBudget b;
    // The accepted megabytes are widened to int64_t before the shift by 20. The top value 1048576
    // MB gives 2^40 bytes, which would not fit in an int; 1024 gives 1073741824.
    b.bytesLeft = int64_t(acceptedValue(megabytes, iniReadInt(cfg, kDeskSection, megabytes.name, true,
                                                                megabytes.first)))
                  << 20;
    b.maxRatio = acceptedValue(ratio, iniReadInt(cfg, kDeskSection, ratio.name, true, ratio.first));
    return b;
}

bool writeDeskSettings(const DeskSettings& in) {
    const std::string cfg = deskCfgFile();
    const auto& keys = deskIntKeys();
    const int values[] = {in.beepOnNewMessage2, in.beepOnNewMessage4, in.daysKeepSavedMsg};
    bool ok = true;
    // The write comes before "&& ok" so every key is still written after one fails. A value out of
    // range is written as its fallback.
    for (size_t i = 0; i < keys.size(); ++i)
        ok = iniWriteInt(cfg, kDeskSection, keys[i].name, acceptedValue(keys[i], values[i])) && ok;
    ok = iniWriteBool(cfg, kDeskSection, "ShowWinStat", in.showWinStat) && ok;
    return ok;
}

std::vector<std::string> settingsBackupList() {
    // The two data-tree folders come first, then the four files of the program folder.
    std::vector<std::string> list = {objectsDir(), selfDir()};
    for (const char* name : {"appl.log", "opDesk.cfg", "opDesk.grp", "opDesk.ini"})
        list.push_back(joinPath(programDir(), name));
    return list;
}

namespace {

bool copyItem(const std::string& from, const std::string& to, std::string& errorText) {
    std::error_code ec;
    // Error codes are used instead of exceptions, so a failed copy ends up in errorText.
    if (fs::is_directory(from, ec)) {
        fs::create_directories(to, ec);
        // A folder is merged into the target: files of the same name are overwritten, and other
        // files already there are kept.
        fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
    } else if (fs::exists(from, ec)) {
        // copyFile reports only success or failure, so a failure is turned into a generic I/O
        // error for the message.
        if (!copyFile(from, to)) ec = std::make_error_code(std::errc::io_error);
    } else {
        return true;  // nothing of that name to copy
    }
    if (ec) {
        errorText = "ошибка копирования " + from + " в " + to + ": " + ec.message();
        return false;
    }
    return true;
}

}  // namespace

bool saveSettingsTo(const std::string& dir, std::string& errorText) {
    // Stops at the first failing item; items copied before it stay in dir.
    for (const std::string& item : settingsBackupList())
        if (!copyItem(item, joinPath(dir, fileNameOf(item)), errorText)) return false;
    return true;
}

bool restoreSettingsFrom(const std::string& dir, std::string& errorText) {
    // An item missing from dir is skipped by copyItem, so a partial backup restores whatever it
    // holds.
    for (const std::string& item : settingsBackupList())
        if (!copyItem(joinPath(dir, fileNameOf(item)), item, errorText)) return false;
    return true;
}
