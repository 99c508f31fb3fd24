// Housekeeping of the workstation: the temporary folder at start, the daily clean-up of the
// receipts and incoming-error folders, the applications table of the "Приложения" menu, and
// the administrator check of the first activation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "date_time.h"

// Creates tempDir() when missing and deletes every file in it and its subfolders last written
// more than one day ago. Returns how many were deleted.
int cleanTempDir(TDateTime now);

// Once per day (whole-day part of the time): files last written more than 31 days ago go from
// kwitDir() and inpErrDir(), subfolders untouched. run() tells whether it acted.
class DailyCleanup {
public:
    bool run(TDateTime now);
    int64_t lastDay() const { return day_; }

private:
    int64_t day_ = -1;
};

// ---- applications table "appl.log" (program folder)
// A UTF-8 text file, one entry per line, fields separated by tabs:
//   enabled (1 or 0) <TAB> name <TAB> program <TAB> parameters <TAB> working folder
// Empty lines and lines beginning with "#" are skipped; missing trailing fields are empty.
struct AppEntry {
    bool enabled = true;
    std::string name, program, parameters, directory;
};
std::string appTableFile();
std::vector<AppEntry> readAppTable(const std::string& path);
// The folder a program starts in: its own folder with a trailing "/", or the program folder
// when none is given.
std::string appWorkDir(const AppEntry& e);
// Texts for the launcher's error codes (shell codes of the table; others empty).
std::string launchErrorText(int code);
// "Запуск приложения \"name\" (program)".
std::string launchJournalText(const AppEntry& e);

// ---- administrator rights
// Whether the program file lies in a system folder (/usr/, /bin/, /sbin/, /lib/, /opt/),
// compared after lower-casing.
bool underSystemFolder(const std::string& programFile);
// Root, or a member of the group (empty: root only).
bool isAdministrator(const std::string& group);
// The group that counts as administrators: key "admin group" of section "common" in
// opDesk.cfg, "sudo" when not set.
std::string adminGroup();
