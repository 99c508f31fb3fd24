// The send agent's desktop registration and its command line.
#include "agent_registration.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "error_texts.h"
#include "file_helpers.h"
#include "text.h"

namespace {

// The same file name is used for the application entry, both service menus and the autostart
// entry; only the three file manager scripts use kScriptName.
constexpr const char* kEntryName = "postAgent.desktop";
constexpr const char* kScriptName = "Ларет";
constexpr const char* kTitle = "Ларет";
constexpr const char* kComment = "Отправка через ТРИН";

// Only an absolute value counts: an unset, empty or relative variable such as XDG_DATA_HOME=data
// gives the fallback.
std::string envOr(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v == '/' ? std::string(v) : fallback;
}

// Flags bytes below 0x20 and DEL; bytes from 0x80 up, as in UTF-8 Cyrillic paths, pass because c
// is unsigned char.
bool hasControl(const std::string& s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

std::string applicationEntry(const std::string& exe) {
    return "[Desktop Entry]\nType=Application\nName=" + std::string(kTitle) +
           "\nComment=" + kComment + "\nExec=" + desktopExecArgument(exe) +
           " %f\nIcon=mail-send\nTerminal=false\nNoDisplay=true\n"
           "MimeType=application/octet-stream;\nCategories=Network;\n";
}

// One text serves both the KDE 6 and the KDE 5 location; Actions=postAgentSend names the [Desktop
// Action postAgentSend] group below it.
std::string serviceMenu(const std::string& exe) {
    return "[Desktop Entry]\nType=Service\nServiceTypes=KonqPopupMenu/Plugin\n"
           "MimeType=all/allfiles;\nActions=postAgentSend;\nX-KDE-Submenu=Отправить\n\n"
           "[Desktop Action postAgentSend]\nName=" + std::string(kTitle) + "\nIcon=mail-send\nExec=" +
           desktopExecArgument(exe) + " %f\n";
}

std::string script(const std::string& exe) {
    // The file managers pass the selected files as arguments; the agent sends the first.
    return "#!/bin/sh\n# " + std::string(kComment) + "\nexec " + shellQuoted(exe) + " \"$1\"\n";
}

// The "/inst" argument is read by parseAgentCommand as a switch, since no file "/inst" exists, so
// a login start sends nothing and only rewrites every registration file.
std::string autostartEntry(const std::string& exe) {
    return "[Desktop Entry]\nType=Application\nName=" + std::string(kTitle) +
           "\nComment=" + kComment + "\nExec=" + desktopExecArgument(exe) +
           " /inst\nNoDisplay=true\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
}

// Steps run in order: folders, content, mode; the first that fails adds one text to problems and
// returns false, skipping the rest.
bool writeOne(const std::string& path, const std::string& content, bool executable,
              std::vector<std::string>& problems) {
    const int err = forceDirs(parentDir(path));
    if (err != 0) {
        problems.push_back("ошибка создания каталога " + parentDir(path) + ": " + systemErrorText(err));
        return false;
    }
    if (!writeWholeFile(path, content)) {
        problems.push_back("ошибка записи файла " + path);
        return false;
    }
    // chmod is not limited by the umask, so the mode is exact even when the file already existed
    // with another one.
    if (::chmod(path.c_str(), executable ? 0755 : 0644) != 0) {
        problems.push_back("ошибка установки прав файла " + path + ": " + systemErrorText(errno));
        return false;
    }
    return true;
}

}  // namespace

bool agentPlaces(AgentPlaces& places) {
    const char* home = std::getenv("HOME");
    const std::string h = home != nullptr && *home == '/' ? std::string(home) : std::string();
    // An absolute XDG variable wins even without HOME; with HOME=/home/u and no XDG_DATA_HOME this
    // gives /home/u/.local/share.
    places.dataHome = envOr("XDG_DATA_HOME", h.empty() ? std::string() : joinPath(h, ".local/share"));
    places.configHome = envOr("XDG_CONFIG_HOME", h.empty() ? std::string() : joinPath(h, ".config"));
    return !places.dataHome.empty() && !places.configHome.empty();
}

// registerAgent picks these by position 0 to 6, so the order must not change.
std::vector<std::string> registrationFiles(const AgentPlaces& p) {
    return {joinPath(p.dataHome, std::string("applications/") + kEntryName),
            joinPath(p.dataHome, std::string("kio/servicemenus/") + kEntryName),
            joinPath(p.dataHome, std::string("kservices5/ServiceMenus/") + kEntryName),
            joinPath(p.dataHome, std::string("nautilus/scripts/") + kScriptName),
            joinPath(p.dataHome, std::string("nemo/scripts/") + kScriptName),
            joinPath(p.configHome, std::string("caja/scripts/") + kScriptName),
            joinPath(p.configHome, std::string("autostart/") + kEntryName)};
}

// Example: /a$b%c becomes "/a\$b%c" after the first pass and "/a\\$b%%c" after the second.
std::string desktopExecArgument(const std::string& path) {
    // Quoted argument: '"', '`', '$' and '\' get a backslash; then the value's own escapes
    // double every backslash, and '%' is doubled as the field codes require.
    std::string quoted = "\"";
    for (char c : path) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    std::string out;
    for (char c : quoted) {
        if (c == '\\') out += "\\\\";
        else if (c == '%') out += "%%";
        else out += c;
    }
    return out;
}

// Each single quote closes the quoting, adds an escaped quote and reopens it: it's becomes
// 'it'\''s'.
std::string shellQuoted(const std::string& path) {
    std::string out = "'";
    for (char c : path) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

void registerAgent(const std::string& exe, bool uninstall, std::vector<std::string>& problems) {
    AgentPlaces places;
    if (!agentPlaces(places)) {
        problems.push_back("не определен домашний каталог пользователя");
        return;
    }
    const std::vector<std::string> files = registrationFiles(places);
    if (uninstall) {
        // Files already missing (ENOENT) are not problems, so a second uninstall reports nothing;
        // the program path is not checked here.
        for (const std::string& f : files)
            if (::unlink(f.c_str()) != 0 && errno != ENOENT)
                problems.push_back("ошибка удаления файла " + f + ": " + systemErrorText(errno));
        return;
    }
    // The path goes into Exec lines and scripts, where a newline would end the line, so it must be
    // absolute and free of control bytes.
    if (exe.empty() || exe.front() != '/' || hasControl(exe)) {
        problems.push_back("недопустимый путь программы: " + exe);
        return;
    }
    // Each write is independent: a failure is noted in problems and the next file is still
    // written.
    writeOne(files[0], applicationEntry(exe), false, problems);
    writeOne(files[1], serviceMenu(exe), true, problems);  // KDE 6 runs only executable menus
    writeOne(files[2], serviceMenu(exe), false, problems);
    writeOne(files[3], script(exe), true, problems);
    writeOne(files[4], script(exe), true, problems);
    writeOne(files[5], script(exe), true, problems);
    writeOne(files[6], autostartEntry(exe), false, problems);
}

// Every argument is scanned for the uninstall switch, but only the first can name the file; "/tmp"
// is a path because that folder exists, and attachmentRefusal later refuses it as not a file.
AgentCommand parseAgentCommand(const std::vector<std::string>& args) {
    AgentCommand c;
    c.noArguments = args.empty();
    auto isSwitch = [](const std::string& a) {
        // A lone "-" or "/" is never a switch.
        if (a.size() < 2) return false;
        if (a[0] == '-') return true;
        return a[0] == '/' && a.find('/', 1) == std::string::npos && !fileExists(a) && !dirExists(a);
    };
    for (const std::string& a : args) {
        if (!isSwitch(a)) continue;
        // Compared after lowerCase1251, so "/Uninstall" also matches; rfind at 0 is a prefix test,
        // accepting "/uninst" and "-uninstall" alike.
        std::string name = lowerCase1251(a.substr(1));
        if (name.rfind("uninst", 0) == 0) c.uninstall = true;
    }
    if (!args.empty() && !isSwitch(args.front())) {
        c.send = true;
        c.path = args.front();
    }
    return c;
}
