// Command-line switches of the programs.
#include "switches.h"

#include "text.h"

namespace {
std::vector<std::string> g_args;

// "-name" and "/name" are switches. A path of this platform begins with "/" too: an argument whose
// name part (up to "=") holds a second "/" is a path, not a switch.
bool isSwitch(const std::string& a) {
    if (a.size() < 2) return false;
    if (a[0] == '-') return true;
    if (a[0] != '/') return false;
    const size_t eq = a.find('=');
    return a.substr(1, eq == std::string::npos ? std::string::npos : eq - 1).find('/') == std::string::npos;
}
}  // namespace

void setCommandLine(int argc, const char* const* argv) {
    g_args.clear();
    for (int i = 1; i < argc; ++i) g_args.emplace_back(argv[i]);
}

void setCommandLine(const std::vector<std::string>& args) { g_args = args; }

bool switchValue(const std::string& name, std::string* value) {
    const std::string wanted = lowerCase1251(name);
    for (const auto& a : g_args) {
        if (!isSwitch(a)) continue;
        const size_t eq = a.find('=');
        const std::string n = lowerCase1251(a.substr(1, eq == std::string::npos ? std::string::npos : eq - 1));
        if (n != wanted) continue;
        if (value) *value = eq == std::string::npos ? "" : a.substr(eq + 1);
        return true;
    }
    return false;
}

std::vector<std::string> plainArguments() {
    std::vector<std::string> out;
    for (const auto& a : g_args)
        if (!isSwitch(a)) out.push_back(a);
    return out;
}
