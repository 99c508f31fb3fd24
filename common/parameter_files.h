// Parameter files: one value per small file, typed by the extension (.str .int .tm .bol .lst).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "date_time.h"

class o_ioList;

// Byte layouts (little-endian, text in cp1251):
//
//   name.str   a text file; the value is its first line, trimmed of blanks and tabs
//              +----------------------------+
//              | text ... CR LF             |
//              +----------------------------+
//
//   name.int   0        4     5
//              +--------+-----+-----------------------------+
//              | int32  | len | CR LF decimal digits        |   len = 2 + digit count
//              +--------+-----+-----------------------------+
//
//   name.tm    0                8     9
//              +----------------+-----+------------------------------------+
//              | float64 date   | len | CR LF "dd.mm.yy  hh:nn:ss"         |   len = 2 + 18
//              +----------------+-----+------------------------------------+
//
//   name.bol   the file's presence is the value true; the content is never read
//   name.lst   a list file (see records.h)
//
// Only the binary value is read back; the text after it is for people looking at the file.
// Sites exchange and keep these files, so the layouts must not change.

// The file name for a parameter: the type's extension is appended when the file name (the
// last path component) has no "." of its own.
std::string paramFileName(std::string_view name, std::string_view ext);

// Readers never fail: a missing, unreadable or short file gives the empty value.
std::string readParamStr(const std::string& name);
int32_t readParamInt(const std::string& name);
TDateTime readParamTime(const std::string& name);
bool paramFlag(const std::string& name);

// Writers create the file and its missing folders, replacing an old file (made writable
// first) durably (durable_file.h): a failed write leaves the old value in place. On failure
// errorText is "ошибка создания файла параметра " + file name, or "ошибка записи параметра в
// файл " + file name + ": " + the reason. writeParamStr replaces errorText; the .int and
// .tm writers append to a non-empty errorText after ", " so a caller can collect several.
bool writeParamStr(const std::string& name, const std::string& text, std::string& errorText);
bool writeParamInt(const std::string& name, int32_t value, std::string& errorText);
bool writeParamTime(const std::string& name, TDateTime value, std::string& errorText);
// Creates (value true, an empty file) or removes (false) the ".bol" file. Removing a flag that
// is not set succeeds.
bool setParamFlag(const std::string& name, bool value, std::string& errorText);

// A list parameter (".lst", a list file). A missing file gives an empty list and true; a
// damaged one an empty list, false and the reader's error text.
bool readParamList(const std::string& name, o_ioList& list, std::string* errorText = nullptr);
// Writes the list file durably like the other writers, with their error texts (errorText is
// replaced).
bool writeParamList(const std::string& name, const o_ioList& list, std::string& errorText);
