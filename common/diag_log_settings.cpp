// Log settings from the command line and the program's ini file.
#include "ini_file.h"
#include "switches.h"
#include "text.h"
#include "diag_log.h"

void applyLogSwitches(const std::string& iniPath) {
    LogSettings& s = logSettings();
    std::string value;
    // A debug switch that is no number turns a level below 1 into 10; a number is taken as given.
    if (switchValue("debug", &value)) {
        bool ok = false;
        const int64_t level = parseNumber(value, &ok);
        if (ok) s.level = static_cast<int>(level);
        else if (s.level < 1) s.level = 10;
    } else {
        const int32_t level = iniReadInt(iniPath, "common", "debug level", true, s.level);
        if (level >= -1) s.level = level;
    }
    if (switchValue("debugLogSizeK", &value)) {
        bool ok = false;
        // Text that is no number counts as 500; the result is clamped to 0..600000 thousand bytes,
        // 0 meaning no rotation.
        int64_t k = parseNumber(value, &ok);
        if (!ok) k = 500;
        if (k < 0) k = 0;
        if (k > 600000) k = 600000;
        s.maxSize = k * 1000;
    }
}
