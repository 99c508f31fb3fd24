// Command-line switches: "-name=value" or "/name=value", names compared lower-cased.
#pragma once

#include <string>
#include <vector>

// Remembers the program's arguments (argv[1..]) for switchValue.
void setCommandLine(int argc, const char* const* argv);
void setCommandLine(const std::vector<std::string>& args);
// Whether the command line has the switch; its value (empty without "=") in value.
bool switchValue(const std::string& name, std::string* value = nullptr);
// The arguments that are not switches.
std::vector<std::string> plainArguments();
