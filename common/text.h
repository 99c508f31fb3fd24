// Text helpers: the cp1251 codec used at every byte-format edge, case mapping, numbers, names.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// In memory every text is UTF-8. Byte formats store code page 1251; these two convert at the
// edge. A character without a cp1251 form becomes '?'; invalid UTF-8 bytes become '?' too.
std::string toCp1251(std::string_view utf8);
std::string fromCp1251(std::string_view cp1251);
// Number of cp1251 characters the UTF-8 text occupies (one per code point).
size_t cp1251Length(std::string_view utf8);
// The first maxChars code points of the text (length rules count cp1251 characters).
std::string cutChars(std::string_view utf8, size_t maxChars);
// Reads UTF-8 text that may actually be cp1251 (ini files): valid UTF-8 is returned as is,
// anything else is converted from cp1251.
std::string utf8OrCp1251(std::string_view bytes);
bool isValidUtf8(std::string_view bytes);

// Text made fit for one log or journal line: control characters become "\xNN", so a name,
// a chat line or a field of a message can never start a line of its own.
std::string logSafe(std::string_view text);
// Blanks and tabs removed at both ends.
std::string trimBlanks(std::string_view text);
// Latin A-Z <-> a-z and Cyrillic А-Я <-> а-я; every other character unchanged.
std::string lowerCase1251(std::string_view text);
std::string upperCase1251(std::string_view text);

// Decimal; negative width pads with zeros ("-" stays in front), positive with blanks.
std::string decText(int64_t value, int width = 0);
// Upper-case hex, zero-padded to width; a negative value is "-" and its magnitude's digits.
std::string hexText(int64_t value, int width = 0);
// "$" prefix: hexadecimal with an optional sign after "$", reading stops at the first non-hex
// character; otherwise decimal with optional sign. ok is false when no digit was read or the
// decimal text has trailing garbage.
int64_t parseNumber(std::string_view text, bool* ok = nullptr);
// Strict decimal int32 (optional sign, digits only, in range).
bool parseInt32(std::string_view text, int32_t& value);

// Every character not allowed in a file name becomes "_" (letters, digits, chars >= 192 and
// !#$%&'()-@^_`{}~ are kept).
std::string safeFileName(std::string_view text);
// "512", "1.5Kб", "3.2Mб".
std::string sizeText(int64_t bytes);
// y/n, включено/выключено (kind 'e'), вкл/выкл ('v'), да/нет ('d'), успешно/неуспешно ('u'),
// anything else yes/no.
std::string onOffText(char kind, bool flag);
