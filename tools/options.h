// siteCtl's option parser (plain words, "--name value" / "--name=value" options and flags) and
// the small value and column helpers its subcommands share.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "date_time.h"
#include "siteCtl.h"

struct Options {
    std::vector<std::string> plain;
    std::vector<std::pair<std::string, std::string>> values;  // in order
    std::vector<std::string> flags;
    bool help = false;

    bool has(const std::string& name) const {
        for (const auto& [n, v] : values)
            if (n == name) return true;
        for (const auto& f : flags)
            if (f == name) return true;
        return false;
    }
    std::string value(const std::string& name) const {
        std::string last;
        for (const auto& [n, v] : values)
            if (n == name) last = v;
        return last;
    }
};

// Splits arguments into plain words, "--name value"/"--name=value" options and flags. False
// with a message on an unknown option or a missing value. "--help" and "-h" set help.
bool parseOptions(const CtlArgs& args, size_t from, const std::vector<std::string>& valued,
                  const std::vector<std::string>& flagNames, Options& o, std::string& message);

// "hh:mm" as a time of day; false unless exactly that form with valid hours and minutes.
bool parseHourMinute(const std::string& text, TDateTime& t);
// The blank-trimmed, non-empty pieces of a comma-separated list.
std::vector<std::string> splitComma(const std::string& text);
// The text followed by blanks up to width cp1251 characters (never cut).
std::string padded(const std::string& text, size_t width);
// A message of the editors, whose pieces are joined by a carriage return, on one terminal line.
std::string oneLine(std::string message);
