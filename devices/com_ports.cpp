// Serial port names to device paths through section [ports] of the program's ini file.
#include "com_ports.h"

#include "common/ini_file.h"

std::string comPortPath(int n) { return comPortPath(n, std::string()); }

std::string comPortPath(int n, const std::string& iniPath) {
    if (n <= 0) n = 1;
    IniFile ini(iniPath.empty() ? programIniPath() : iniPath);
    std::string value;
    // Read through the document, not the read-with-write-back layer: looking a port up must not
    // add a "COMn=" line for every port the program ever opened.
    if (ini.load() && ini.readValue("ports", "COM" + std::to_string(n), value)) {
        size_t b = value.find_first_not_of(" \t");
        size_t e = value.find_last_not_of(" \t");
        if (b != std::string::npos) return value.substr(b, e - b + 1);
    }
    return "/dev/ttyS" + std::to_string(n - 1);
}
