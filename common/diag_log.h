// The diagnostic log: level filter, repeat folding, leading marks, header line and rotation;
// the site journal, the device log and trace files. Log files are UTF-8 text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "date_time.h"

struct LogSettings {
    int level = 0;                 // lines above this level are not written
    int64_t maxSize = 400000;      // bytes; a larger file is rotated
    std::string mainLog;           // the program's main log file
    std::string journal;           // the site journal ("Журнал ТС.txt" of baseDir)
    std::string header;            // written at the top of every new or emptied log file
    int journalStreamFd = -1;      // the service manager's journal: the site journal's lines
                                   // also go there, each with its priority ("<3>" ...)
};
LogSettings& logSettings();

// Writes to file, or to the main log when file is empty.
void logLine(const std::string& file, std::string_view text, int level);
// The main log, and the site journal too when toJournal.
void logBoth(int level, bool toJournal, std::string_view text);
// As logLine; the site journal gets a 400000-byte limit for that write; when a file was given
// the main log also gets the text + ".".
void logJournal(const std::string& file, int level, std::string_view text);
void setLogHeader(std::string_view text);
// Appends "date time text" to a trace file; one older trace file is kept past 1024000 bytes.
void traceLine(const std::string& file, std::string_view text);
// Writes out what the repeat folding still holds (at program end).
void flushLog();
// Forgets the repeat state (tests).
void resetLogState();

// Applies the switches "debug" and "debugLogSizeK" of the command line, then the ini key
// "debug level" of section "common" when no debug switch was given.
void applyLogSwitches(const std::string& iniPath);

// The service's daily log: folder + "/linkSvc_" + "yymmdd" + ".log" for the day of `day`.
std::string dailyLogName(const std::string& folder, TDateTime day);
// Deletes the files of the daily log folder whose lower-cased name sorts before the name for
// today - 31 days or after the name for today + 31 days (a clock set wrong once must not
// leave logs from the future behind forever).
void pruneDailyLogs(const std::string& folder, TDateTime today);
