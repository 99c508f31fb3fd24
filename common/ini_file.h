// Ini files: an in-memory ini document, the stamped read/write layer with write-back, the
// program's own ini path and the key names of the saved window state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "date_time.h"

// ---------------------------------------------------------------------------------------------
// The program's files.

// The program file's path (programFile of data_tree.h, which honours SITENET_PROGRAM_DIR) with
// the extension ".ini" ("linkSvc" -> "linkSvc.ini").
std::string programIniPath();

// ---------------------------------------------------------------------------------------------
// One ini file in memory. Lines that are neither sections nor keys (comments, blank and unknown
// lines) are kept in place, so a rewrite changes only what was written. Sections and keys are
// found without regard to case (Latin and Cyrillic letters), the first of duplicates wins.
// Files are UTF-8; a file that is not valid UTF-8 is read as cp1251 and rewritten as UTF-8.
class IniFile {
public:
    explicit IniFile(std::string path = {});

    const std::string& path() const { return path_; }
    // Reads the file. A missing file is an empty document (true); a file that exists but cannot
    // be read (or is absurdly large) gives false and an error text.
    bool load(std::string* errorText = nullptr);
    // Replaces the file durably (durable_file.h); creates missing folders.
    bool save(std::string* errorText = nullptr);
    bool existed() const { return existed_; }
    // Whether the document differs from what was loaded.
    bool modified() const { return text() != loadedText_; }

    bool hasSection(std::string_view section) const;
    bool hasKey(std::string_view section, std::string_view key) const;
    bool readValue(std::string_view section, std::string_view key, std::string& value) const;
    // Section names in file order.
    std::vector<std::string> sections() const;
    // Keys and values of a section in file order.
    std::vector<std::string> sectionKeys(std::string_view section) const;
    std::vector<std::string> sectionValues(std::string_view section) const;

    // Sets a key, adding the section at the end and the key after the section's last key when
    // missing. False for names that the file could not hold (empty key, "=" in a key, "]" in a
    // section, line breaks). Line breaks in a value become blanks.
    bool writeValue(std::string_view section, std::string_view key, std::string_view value);
    bool deleteKey(std::string_view section, std::string_view key);
    // Removes every copy of the section with its lines.
    bool eraseSection(std::string_view section);

    // The whole document as it would be written.
    std::string text() const;

private:
    enum class LineKind { other, section, key };
    struct Line {
        LineKind kind = LineKind::other;
        std::string raw;    // the line as read (kept for "other" lines)
        std::string name;   // section or key name as written
        std::string lower;  // name lower-cased for lookup
        std::string value;  // key value, unquoted
    };
    void parse(std::string_view text);
    // Index of the first header of the section, or -1.
    long findSection(std::string_view lowerName) const;
    // Index of the key inside the section starting at header index sec, or -1.
    long findKey(long sec, std::string_view lowerKey) const;
    std::vector<std::string> sectionEntries(std::string_view section, bool values) const;
    long sectionEnd(long sec) const;

    std::string path_;
    std::vector<Line> lines_;
    std::string eol_ = "\n";
    bool bom_ = false;
    bool existed_ = false;
    std::string loadedText_;
};

// ---------------------------------------------------------------------------------------------
// The ini layer. Each call opens the file, does its work and closes it; nothing is cached. An
// empty path means the program's ini file. Any write stamps the file first (section "common":
// "updated using lw_ini" = "TQM, Lab 7, Vorna", "lw_ini version" = "2629").

// Process-wide write-back switch, on by default: a successful read writes the value it returns
// (the default for a missing key) back, so the file lists every key the program reads.
void setIniWriteBack(bool on);
bool iniWriteBack();

// Boolean texts, by their first letter after lower-casing: "+", "1".."9", "t", "y" and "on" are
// true; "-", "0", "f", "n" and "of..." false; anything else (also "") gives the default.
bool parseIniBool(std::string_view text, bool defaultValue);
// The ini form of a date-time, "dd.mm.yyyy hh:nn:ss"; also for 0 (30.12.1899), so any value
// written can be read back.
std::string iniTimeText(TDateTime value);

std::string iniReadStr(const std::string& path, std::string_view section, std::string_view key,
                       std::string_view defaultValue);
int32_t iniReadInt(const std::string& path, std::string_view section, std::string_view key,
                   bool noWriteBack, int32_t defaultValue);
bool iniReadBool(const std::string& path, std::string_view section, std::string_view key,
                 bool defaultValue);
TDateTime iniReadTime(const std::string& path, std::string_view section, std::string_view key,
                      TDateTime defaultValue);

bool iniWriteStr(const std::string& path, std::string_view section, std::string_view key,
                 std::string_view value);
bool iniWriteInt(const std::string& path, std::string_view section, std::string_view key,
                 int32_t value);
bool iniWriteBool(const std::string& path, std::string_view section, std::string_view key,
                  bool value);
bool iniWriteTime(const std::string& path, std::string_view section, std::string_view key,
                  TDateTime value);

// Adds every value of the section to strings, in file order; with unique, values already in
// the list (compared without case) are skipped.
void iniReadList(const std::string& path, std::string_view section,
                 std::vector<std::string>& strings, bool unique);
// Replaces the section by the lines under the keys "bebebe_0", "bebebe_1", ...
bool iniWriteList(const std::string& path, std::string_view section,
                  const std::vector<std::string>& strings);
bool iniEraseSection(const std::string& path, std::string_view section);

// ---------------------------------------------------------------------------------------------
// Key names of the saved window state (the workstation's and the agent's forms).
enum class FormStateItem {
    left,            // "left"
    top,             // "top"
    width,           // "width"
    height,          // "height"
    visible,         // "visible"
    pageIndex,       // "page(" name ")"           page control, tab control
    pageStyle,       // name "_style"               page control tab position
    listStyle,       // "style(" name ")"           list view
    splitterWidth,   // name "(width)"
    splitterHeight,  // name "(height)"
    gridColWidth,    // "colwidth(" name ")" index  string grid
    headerColWidth,  // name "(colwidth" index ")"  header control
    radioIndex,      // name "(index)"              radio group
    spinValue,       // name "(value)"              spin edit
    dialogFileName,  // "file Name(" name ")"       open or save dialog
    plain,           // name                        check box, edit, combo box, date, up-down
};
std::string formStateKey(FormStateItem item, std::string_view name = {}, int index = 0);
// The section of a form or frame: its component name, "noname" when it has none.
std::string formStateSection(std::string_view componentName);
// The section holding a combo box's items: form name, " ` ", combo box name.
std::string comboItemsSection(std::string_view formName, std::string_view comboName);
