// The journal viewer's rules without a window: which day files are too old, how a field reads in
// a cell, the sort keys of a column, and the day tree of a journal folder.
#pragma once

#include <string>
#include <vector>

#include "date_time.h"
#include "event_journal.h"

// Deletes every "*.log" of the folder and of every folder below it whose name compares lower
// than "yyyymmdd.log" of (today - days); days of 0 or less mean 365. Returns the number deleted.
int deleteOldJournalDays(const std::string& folder, int days, TDateTime today);

// The text of a field in the grid by its type digit: "3" date and time, "5" the date, "6" the
// time; a moment on the zero date (30.12.1899) is an empty cell; integers in decimal.
std::string journalCellText(const Tlog_field& field, char typeDigit);

// The key of a cell for "Сортировка": text and integer cells as they read (so 10 comes before
// 9), a moment cell turned back into a date-time as "yyyymmddhhnnsszz" followed by the row
// number, an empty cell an empty key.
std::string journalSortKey(const std::string& cellText, char typeDigit, int row);

// Row indexes ordered by their keys, ascending, without regard to case; equal keys keep their
// order.
std::vector<int> journalSortOrder(const std::vector<std::string>& keys);

// The days a journal folder holds: "yyyy-mm-dd" of each "yyyymmdd.log", by name.
std::vector<std::string> journalDays(const std::string& folder);

// "yyyy-mm-dd" of a date-time, and the day file's name "yyyymmdd.log" of such a text.
std::string journalDayText(TDateTime day);
std::string journalDayFile(const std::string& dayText);
