// The workstation's settings: the keys of "opDesk.cfg" with their first values and accepted
// ranges (one table, read in one place), the window settings file "opDesk.ini", and the
// settings backup that "Сохранение настроек" / "Восстановление настроек" copy.
#pragma once

#include <string>
#include <vector>

#include "zip_archive.h"

struct DeskSettings {
    int beepOnNewMessage2 = 1;  // urgent: 0 none, 1 once, 2 until the alert is closed
    int beepOnNewMessage4 = 1;  // non-urgent, the same
    bool showWinStat = true;    // show the statistics window
    int daysKeepSavedMsg = 30;  // days to keep saved messages
    bool doUpService = true;    // start the service when it is not running
};

// One integer key: its name, first value and accepted range; out of range becomes `fallback`.
struct DeskIntKey {
    const char* name;
    int first, low, high, fallback;
};
const std::vector<DeskIntKey>& deskIntKeys();
int acceptedValue(const DeskIntKey& key, long long value);

// "opDesk.cfg" and "opDesk.ini" of the program folder.
std::string deskCfgFile();
std::string deskIniFile();
inline constexpr const char* kDeskSection = "common";

// Reads section "common" of opDesk.cfg (values read are written back, so the file lists them).
DeskSettings readDeskSettings();
// Writes the two modes, the days and ShowWinStat (doUpService is not the dialog's to write).
bool writeDeskSettings(const DeskSettings& settings);

// The bounds of unpacking a received archive, from section "common" of opDesk.cfg (read, not
// written back): "unzip max MB" 1..1048576 (1024) and "unzip max ratio" 2..100000 (100); a
// value out of range gives the default.
UnzipBudget readUnzipBudget();

// ---- settings backup
// The folders Objects and Self of the data tree and appl.log, opDesk.cfg, opDesk.grp and
// opDesk.ini of the program folder.
std::vector<std::string> settingsBackupList();
// Copies every item that exists into dir (folders keep their name); false with the first
// failure.
bool saveSettingsTo(const std::string& dir, std::string& errorText);
// Copies back what dir holds of the list; false with the first failure.
bool restoreSettingsFrom(const std::string& dir, std::string& errorText);
