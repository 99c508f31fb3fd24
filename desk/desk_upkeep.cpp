// Housekeeping of the workstation: temporary folder, daily clean-up, applications table, rights.
#include "desk_upkeep.h"

#include <grp.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "data_tree.h"
#include "desk_settings.h"
#include "file_helpers.h"
#include "ini_file.h"
#include "receipt_accounting.h"
#include "text.h"

namespace fs = std::filesystem;

int cleanTempDir(TDateTime now) {
    const std::string dir = tempDir();
    // Created first so that the walk below starts on an existing folder.
    forceDirs(dir);
    int deleted = 0;
    std::error_code ec;
    // An error while iterating ends the walk. Errors on a single entry use ec2 and only skip that
    // entry.
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code ec2;
        if (!it->is_regular_file(ec2)) continue;
        const std::string p = it->path().string();
        TDateTime t = fileTime(p);
        // Times are in days, so 1.0 is one day, and a file time of zero or less is never deleted.
        // A file written at now - 1.5 is deleted; one written at now - 0.5 stays.
        if (t > 0 && now - t > 1.0 && fs::remove(p, ec2)) ++deleted;
    }
    return deleted;
}

bool DailyCleanup::run(TDateTime now) {
    // Every moment of one day floors to the same number: 45000.2 and 45000.9 both give 45000, so
    // only the first of those calls acts. Since day_ starts at -1, the first call acts.
    int64_t today = static_cast<int64_t>(std::floor(now));
    if (today == day_) return false;
    day_ = today;
    deleteFilesOlderThan(kwitDir(), 31, now);
    deleteFilesOlderThan(inpErrDir(), 31, now);
    return true;
}

// ---------------------------------------------------------------- applications

std::string appTableFile() { return joinPath(programDir(), "appl.log"); }

std::vector<AppEntry> readAppTable(const std::string& path) {
    std::vector<AppEntry> out;
    std::string data;
    // A failed read gives an empty table.
    if (!readWholeFile(path, data, 1 << 20)) return out;
    std::istringstream in(utf8OrCp1251(data));
    std::string line;
    while (std::getline(in, line)) {
        // Strips the CR of CRLF lines.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Only a "#" in the very first column marks a comment; lines of blanks alone are skipped
        // too.
        if (trimBlanks(line).empty() || line[0] == '#') continue;
        std::vector<std::string> f;
        size_t from = 0;
        // Splits on every tab and keeps empty fields: "1\t\tprog" gives "1", "" and "prog".
        for (;;) {
            size_t tab = line.find('\t', from);
            f.push_back(line.substr(from, tab == std::string::npos ? std::string::npos : tab - from));
            if (tab == std::string::npos) break;
            from = tab + 1;
        }
        // Pads missing trailing fields with empty strings and drops any field beyond the fifth.
        f.resize(5);
        AppEntry e;
        // Only "0" disables an entry; an empty or any other first field leaves it enabled.
        e.enabled = trimBlanks(f[0]) != "0";
        e.name = trimBlanks(f[1]);
        e.program = trimBlanks(f[2]);
        e.parameters = trimBlanks(f[3]);
        e.directory = trimBlanks(f[4]);
        out.push_back(std::move(e));
    }
    return out;
}

std::string appWorkDir(const AppEntry& e) {
    // An empty directory field means the program folder; either way the result passes through
    // withBackslash.
    return withBackslash(e.directory.empty() ? programDir() : e.directory);
}

std::string launchErrorText(int code) {
    switch (code) {
    case 0: return "The operating system is out of memory or resources.";
    case 2: return "Не найден исполняемый файл.";
    case 3: return "Не найден путь к исполняемому файлу.";
    case 5: return "The operating system denied access to the specified file.";
    case 8: return "Не достаточно памяти.";
    case 11: return "The .EXE file is invalid (non-Win32 .EXE or error in .EXE image).";
    case 26: return " sharing violation occurred.";
    case 27: return "Ошибка в имени файла.";
    case 28: return "The DDE transaction could not be completed because the request timed out.";
    case 29: return "The DDE transaction faile";
    case 30: return "Приложение уже выполняется.";
    case 31: return "Нет приложения ассоциированного с расширением указанного исполняемого файла.";
    case 32: return "Не найдена динамически подключаемая библиотека.";
    default: return {};
    }
}

std::string launchJournalText(const AppEntry& e) {
    return "Запуск приложения \"" + e.name + "\" (" + e.program + ")";
}

// ---------------------------------------------------------------- rights

bool underSystemFolder(const std::string& programFile) {
    const std::string p = lowerCase1251(programFile);
    // rfind starting at position 0 is a prefix test, so "/usr/bin/x" matches while "/home/usr/x"
    // does not.
    for (const char* dir : {"/usr/", "/bin/", "/sbin/", "/lib/", "/opt/"})
        if (p.rfind(dir, 0) == 0) return true;
    return false;
}

bool isAdministrator(const std::string& group) {
    // An effective user id of 0 passes before any group is looked up.
    if (geteuid() == 0) return true;
    if (group.empty()) return false;
    const struct group* g = getgrnam(group.c_str());
    if (g == nullptr) return false;
    if (getegid() == g->gr_gid) return true;
    gid_t groups[256];
    // At most 256 supplementary groups are read. With more, getgroups returns -1, the loop does
    // not run, and only the effective group counts.
    int n = getgroups(256, groups);
    for (int i = 0; i < n; ++i)
        if (groups[i] == g->gr_gid) return true;
    return false;
}

std::string adminGroup() {
    std::string g = iniReadStr(deskCfgFile(), kDeskSection, "admin group", "sudo");
    // A value of blanks alone trims to empty, which isAdministrator treats as root only.
    return trimBlanks(g);
}
