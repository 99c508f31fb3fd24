// siteCtl's option parser and shared value and column helpers.
#include "options.h"

#include "text.h"

// Sorts args from index from onward into o. Example with valued {"--at"} and flags {"--dry"}:
// "--at=08:00 x --dry" gives values [("--at","08:00")], plain ["x"] and flags ["--dry"]. Help only
// sets o.help and parsing goes on. The first error stops parsing and leaves what was already
// collected in o.
bool parseOptions(const CtlArgs& args, size_t from, const std::vector<std::string>& valued,
                  const std::vector<std::string>& flagNames, Options& o, std::string& message) {
    auto isIn = [](const std::vector<std::string>& v, const std::string& s) {
        for (const auto& x : v)
            if (x == s) return true;
        return false;
    };
    for (size_t i = from; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--help" || a == "-h") {
            o.help = true;
            continue;
        }
        // "-" and "--" are plain words. "--" does not end option parsing, so later words that
        // start with "-" are still treated as options.
        if (a.size() < 2 || a[0] != '-' || a == "--") {
            o.plain.push_back(a);
            continue;
        }
        std::string name = a, value;
        bool inlineValue = false;
        // The split is at the first "=", so "--x=a=b" gives name "--x" and value "a=b".
        if (size_t eq = a.find('='); eq != std::string::npos) {
            name = a.substr(0, eq);
            value = a.substr(eq + 1);
            inlineValue = true;
        }
        if (isIn(valued, name)) {
            if (!inlineValue) {
                if (i + 1 >= args.size()) {
                    message = "option " + name + " needs a value";
                    return false;
                }
                // The next argument becomes the value even if it starts with "-".
                value = args[++i];
            }
            // Repeated options are all kept in order. Options::value returns the last one.
            o.values.emplace_back(name, value);
        } else if (isIn(flagNames, name) && !inlineValue) {
            o.flags.push_back(name);
        } else {
            message = "unknown option " + a;
            return false;
        }
    }
    return true;
}

// Accepts exactly five characters with ':' in the middle. "07:30" gives (7*60+30)/1440 = 0.3125 of
// a day.
bool parseHourMinute(const std::string& text, TDateTime& t) {
    if (text.size() != 5 || text[2] != ':') return false;
    int32_t h = 0, m = 0;
    if (!parseInt32(text.substr(0, 2), h) || !parseInt32(text.substr(3, 2), m)) return false;
    if (h < 0 || h > 23 || m < 0 || m > 59) return false;
    t = (h * 60.0 + m) / 1440.0;
    return true;
}

// The loop runs once more when start equals the length, so the piece after the last comma is
// checked too. "a, ,b," gives ["a","b"], and an empty text gives no pieces.
std::vector<std::string> splitComma(const std::string& text) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        std::string part = trimBlanks(text.substr(start, comma - start));
        if (!part.empty()) parts.push_back(part);
        start = comma + 1;
    }
    return parts;
}

std::string padded(const std::string& text, size_t width) {
    size_t n = cp1251Length(text);
    // Lengths count cp1251 characters. Text already at least width long comes back unchanged.
    return n >= width ? text : text + std::string(width - n, ' ');
}

std::string oneLine(std::string message) {
    // Only carriage returns become blanks. Line feeds are left as they are.
    for (char& ch : message)
        if (ch == '\r') ch = ' ';
    return message;
}
