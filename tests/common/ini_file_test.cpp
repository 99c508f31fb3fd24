// Ini files: lookup, preservation of foreign lines, stamping, write-back and value parsing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "ini_file.h"
#include "file_helpers.h"
#include "text.h"
#include "date_time.h"
#include "data_tree.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Lines a write places in [common] when the file lacks them. In expected texts they come before
// any key written there and take the file's line endings.
const char kStamp[] =
    "[common]\n"
    "updated using lw_ini=TQM, Lab 7, Vorna\n"
    "lw_ini version=2629\n";

// Each test gets a fresh temp folder where prog.ini does not yet exist. Write-back is process-wide
// and some tests turn it off, so it is switched on before and after every test.
class IniLayer : public ::testing::Test {
protected:
    void SetUp() override {
        ini_ = dir_ + "/prog.ini";
        setIniWriteBack(true);
    }
    void TearDown() override { setIniWriteBack(true); }

    std::string content() const {
        std::string data;
        readWholeFile(ini_, data);
        return data;
    }
    void put(std::string_view data) const { ASSERT_TRUE(writeWholeFile(ini_, data)); }
    // Reads through a separate IniFile, so the check sees what was saved. The result stays
    // "<missing>" when the key is absent because readValue then leaves v as it was.
    std::string valueOnDisk(const char* section, const char* key) const {
        IniFile f(ini_);
        EXPECT_TRUE(f.load());
        std::string v = "<missing>";
        f.readValue(section, key, v);
        return v;
    }
    // Sorted folder names, used to show that a write leaves no temporary or backup file beside the
    // ini.
    std::vector<std::string> listing() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    TempDir tmp_;
    std::string dir_ = tmp_.path();
    std::string ini_;
};

}  // namespace

TEST_F(IniLayer, MissingIntegerKeyIsWrittenBackWithItsDefaultAndSeenByASecondReader) {
    // A missing key returns its default and, with write-back on, is saved.
    EXPECT_EQ(iniReadInt(ini_, "common", "TCPClientCount", false, 2), 2);
    EXPECT_EQ(valueOnDisk("common", "TCPClientCount"), "2");
    // Another program (another default) now finds the key.
    EXPECT_EQ(iniReadInt(ini_, "common", "TCPClientCount", false, 4), 2);
    EXPECT_EQ(listing(), std::vector<std::string>{"prog.ini"});
}

TEST_F(IniLayer, NoWriteBackWhenTheCallerOrTheProcessSwitchAsksForNone) {
    // Passing true suppresses write-back for this call alone; setIniWriteBack(false) suppresses it
    // for every kind of read.
    EXPECT_EQ(iniReadInt(ini_, "common", "debug level", true, 0), 0);
    EXPECT_FALSE(fileExists(ini_));

    setIniWriteBack(false);
    EXPECT_EQ(iniReadStr(ini_, "s", "k", "d"), "d");
    EXPECT_FALSE(iniReadBool(ini_, "s", "b", false));
    EXPECT_EQ(iniReadTime(ini_, "s", "t", 0), 0);
    EXPECT_EQ(iniReadInt(ini_, "s", "i", false, 1), 1);
    EXPECT_FALSE(fileExists(ini_));
}

TEST_F(IniLayer, BooleansFollowTheirFirstLetterAndAreWrittenBackAsYesOrNo) {
    // The first letter decides: y, t, + or a nonzero digit give true; n, f, - or 0 give false.
    // "on" and "off" need their second letter, so a lone "o", empty text or unknown text takes the
    // default. The result is saved as yes or no.
    struct Case {
        const char* text;
        bool defaultValue;
        bool expected;
    } cases[] = {
        {"On", false, true},   {"off", true, false}, {"Yes", false, true}, {"-", true, false},
        {"0", true, false},    {"2", false, true},   {"", true, true},     {"", false, false},
        {"+", false, true},    {"TRUE", false, true}, {"no", true, false}, {"F", true, false},
        {"o", true, true},     {"maybe", true, true}, {"maybe", false, false},
    };
    for (const Case& c : cases) {
        put(std::string("[s]\nflag=") + c.text + "\n");
        EXPECT_EQ(iniReadBool(ini_, "s", "flag", c.defaultValue), c.expected) << '"' << c.text << '"';
        EXPECT_EQ(valueOnDisk("s", "flag"), c.expected ? "yes" : "no") << '"' << c.text << '"';
    }
}

TEST_F(IniLayer, IntegersFallBackToTheDefaultWhenTheTextIsNoNumberAndTheDefaultIsWrittenBack) {
    // A '$' prefix means hex ($1F is 31), blanks are trimmed and INT32_MIN is accepted. Trailing
    // junk, empty text or a value past 32 bits gives the default, which then replaces the text on
    // disk.
    struct Case {
        const char* text;
        int32_t expected;
        const char* onDisk;
    } cases[] = {
        {"12", 12, "12"},       {" -7 ", -7, "-7"},   {"$1F", 31, "31"},
        {"12a", 99, "99"},      {"", 99, "99"},       {"99999999999", 99, "99"},
        {"-2147483648", INT32_MIN, "-2147483648"},
    };
    for (const Case& c : cases) {
        put(std::string("[s]\nn=") + c.text + "\n");
        EXPECT_EQ(iniReadInt(ini_, "s", "n", false, 99), c.expected) << c.text;
        EXPECT_EQ(valueOnDisk("s", "n"), c.onDisk) << c.text;
    }
}

TEST_F(IniLayer, StampIsWrittenOnceAheadOfTheFirstValue) {
    // The first write creates the file with the stamp block at its head. So [common] comes before
    // [main], and c lands after the stamp lines.
    ASSERT_TRUE(iniWriteStr(ini_, "main", "a", "1"));
    ASSERT_TRUE(iniWriteInt(ini_, "main", "b", 2));
    ASSERT_TRUE(iniWriteBool(ini_, "common", "c", true));
    EXPECT_EQ(iniReadStr(ini_, "main", "a", ""), "1");
    EXPECT_EQ(content(), std::string(kStamp) + "c=yes\n[main]\na=1\nb=2\n");
}

TEST_F(IniLayer, RewriteKeepsCommentsUnknownLinesAndOrder) {
    put("; written by hand\r\n"
        "orphan=before any section\r\n"
        "[a]\r\n"
        "x = 1\r\n"
        "; about b\r\n"
        "\r\n"
        "[b]\r\n"
        "y=2\r\n"
        "not a key line\r\n");
    // "A" matches [a] without case, so z goes after that section's last key, ahead of the comment
    // and blank line. Y rewrites y in place. The stamp is appended at the end with the file's CRLF
    // endings.
    ASSERT_TRUE(iniWriteStr(ini_, "A", "z", "3"));
    ASSERT_TRUE(iniWriteStr(ini_, "b", "Y", "4"));
    EXPECT_EQ(content(),
              "; written by hand\r\n"
              "orphan=before any section\r\n"
              "[a]\r\n"
              "x = 1\r\n"
              "z=3\r\n"
              "; about b\r\n"
              "\r\n"
              "[b]\r\n"
              "y=4\r\n"
              "not a key line\r\n"
              "[common]\r\n"
              "updated using lw_ini=TQM, Lab 7, Vorna\r\n"
              "lw_ini version=2629\r\n");
}

TEST_F(IniLayer, SectionsAndKeysAreFoundWithoutRegardToLatinOrCyrillicCase) {
    put("[Common]\nDebug Level=5\n[Раздел Связи]\nКлюч=значение\n");
    // Case folding covers Cyrillic as well as Latin letters in both section and key names.
    EXPECT_EQ(iniReadInt(ini_, "COMMON", "debug level", true, 0), 5);
    setIniWriteBack(false);
    EXPECT_EQ(iniReadStr(ini_, "раздел связи", "КЛЮЧ", ""), "значение");
}

TEST_F(IniLayer, FileInCp1251IsReadAndRewrittenAsUtf8) {
    // Text that is not UTF-8 is read as cp1251. The write-back after this read leaves the file in
    // UTF-8 with the same text.
    put(toCp1251("[Общие]\nОператор=Пётр Иванович\n"));
    EXPECT_EQ(iniReadStr(ini_, "общие", "оператор", ""), "Пётр Иванович");
    EXPECT_TRUE(isValidUtf8(content()));
    EXPECT_NE(content().find("[Общие]\nОператор=Пётр Иванович\n"), std::string::npos);
}

TEST_F(IniLayer, DateTimesAreWrittenAsDayMonthYearAndReadBack) {
    // Dates are saved as dd.mm.yyyy hh:mm:ss. An impossible day such as 31 February counts as
    // missing, so the fallback is returned and written over it.
    const TDateTime t = encodeDateTime(2023, 11, 4, 7, 5, 30);
    ASSERT_TRUE(iniWriteTime(ini_, "s", "last", t));
    EXPECT_EQ(valueOnDisk("s", "last"), "04.11.2023 07:05:30");
    EXPECT_DOUBLE_EQ(iniReadTime(ini_, "s", "last", 0), t);

    const TDateTime fallback = encodeDateTime(2020, 1, 2, 3, 4, 5);
    ASSERT_TRUE(iniWriteStr(ini_, "s", "bad", "31.02.2023 10:00:00"));
    EXPECT_DOUBLE_EQ(iniReadTime(ini_, "s", "bad", fallback), fallback);
    EXPECT_EQ(valueOnDisk("s", "bad"), "02.01.2020 03:04:05");
    // Zero is a date too and must survive the round trip.
    EXPECT_EQ(iniReadTime(ini_, "s", "none", 0), 0);
    // The zero date is saved as 30.12.1899 00:00:00, and once saved it reads back as zero even
    // with another default.
    EXPECT_EQ(valueOnDisk("s", "none"), "30.12.1899 00:00:00");
    EXPECT_EQ(iniReadTime(ini_, "s", "none", 5), 0);
}

TEST_F(IniLayer, ValuesKeepEdgeBlanksAndCannotInjectLines) {
    // Edge blanks and quotes are kept verbatim. Line breaks in a value become blanks, so no
    // [other] section appears. A key containing '=', a section containing ']' or an empty key is
    // refused.
    ASSERT_TRUE(iniWriteStr(ini_, "s", "padded", "  two blanks  "));
    ASSERT_TRUE(iniWriteStr(ini_, "s", "quoted", "\"q\""));
    ASSERT_TRUE(iniWriteStr(ini_, "s", "evil", "x\n[other]\nk=v"));
    setIniWriteBack(false);
    EXPECT_EQ(iniReadStr(ini_, "s", "padded", ""), "  two blanks  ");
    EXPECT_EQ(iniReadStr(ini_, "s", "quoted", ""), "\"q\"");
    EXPECT_EQ(iniReadStr(ini_, "s", "evil", ""), "x [other] k=v");
    IniFile f(ini_);
    ASSERT_TRUE(f.load());
    EXPECT_FALSE(f.hasSection("other"));
    EXPECT_FALSE(iniWriteStr(ini_, "s", "a=b", "v"));
    EXPECT_FALSE(iniWriteStr(ini_, "s]", "k", "v"));
    EXPECT_FALSE(iniWriteStr(ini_, "s", "", "v"));
}

TEST_F(IniLayer, ListIsWrittenUnderNumberedKeysAndReadBackSkippingKnownValues) {
    // Each write replaces the whole list under numbered keys bebebe_0, bebebe_1 and so on, and
    // drops keys past the new length.
    ASSERT_TRUE(iniWriteList(ini_, "FmMsg ` CbSubject", {"первый", "второй", "третий"}));
    ASSERT_TRUE(iniWriteList(ini_, "FmMsg ` CbSubject", {"Второй", "четвёртый"}));
    EXPECT_EQ(valueOnDisk("FmMsg ` CbSubject", "bebebe_0"), "Второй");
    EXPECT_EQ(valueOnDisk("FmMsg ` CbSubject", "bebebe_1"), "четвёртый");
    EXPECT_EQ(valueOnDisk("FmMsg ` CbSubject", "bebebe_2"), "<missing>");

    // Reading appends to items. With the skip flag, an entry already present regardless of case is
    // left out; without it both stored entries are added, giving 2 + 2 = 4.
    std::vector<std::string> items{"второй"};
    iniReadList(ini_, "FmMsg ` CbSubject", items, true);
    EXPECT_EQ(items, (std::vector<std::string>{"второй", "четвёртый"}));
    iniReadList(ini_, "FmMsg ` CbSubject", items, false);
    EXPECT_EQ(items.size(), 4u);
}

TEST_F(IniLayer, EraseSectionRemovesEveryCopyWithItsLines) {
    put("[x]\na=1\n; c\n[y]\nb=2\n[X]\nc=3\n");
    // Both [x] and [X] go with their key and comment lines. The file had no [common], so the stamp
    // is appended.
    ASSERT_TRUE(iniEraseSection(ini_, "x"));
    EXPECT_EQ(content(), std::string("[y]\nb=2\n") + kStamp);
}

TEST_F(IniLayer, UnreadableFileGivesDefaultsAndWritesFail) {
    fs::create_directories(ini_);  // a folder where the file should be
    EXPECT_EQ(iniReadInt(ini_, "s", "n", false, 17), 17);
    EXPECT_EQ(iniReadStr(ini_, "s", "k", "d"), "d");
    // Reads fall back to defaults and writes fail when the path is a folder, or when a plain file
    // stands where a parent folder would be created.
    EXPECT_FALSE(iniWriteStr(ini_, "s", "k", "v"));

    const std::string underFile = dir_ + "/plain";
    ASSERT_TRUE(writeWholeFile(underFile, "x"));
    EXPECT_FALSE(iniWriteStr(underFile + "/sub/p.ini", "s", "k", "v"));
    EXPECT_EQ(iniReadInt(underFile + "/sub/p.ini", "s", "k", false, 3), 3);
}

TEST_F(IniLayer, ReadOnlyFileIsMadeWritableAndReplacedWhole) {
    put("[s]\nk=1\n");
    ::chmod(ini_.c_str(), 0444);
    // The write succeeds on a 0444 file and leaves no second file beside it.
    ASSERT_TRUE(iniWriteInt(ini_, "s", "k", 2));
    EXPECT_EQ(valueOnDisk("s", "k"), "2");
    EXPECT_EQ(listing(), std::vector<std::string>{"prog.ini"});
}

TEST(ProgramIni, FollowsTheProgramFolderOverride) {
    const char* old = std::getenv("SITENET_PROGRAM_DIR");
    // The previous value is saved and restored, or the variable is unset again, so later tests see
    // the original environment.
    std::string saved = old ? old : "";
    ::setenv("SITENET_PROGRAM_DIR", "/srv/site2/Bin", 1);
    const std::string path = programIniPath();
    const std::string program = programFile();
    if (old)
        ::setenv("SITENET_PROGRAM_DIR", saved.c_str(), 1);
    else
        ::unsetenv("SITENET_PROGRAM_DIR");
    // The test program's file name has no extension, so ".ini" is appended.
    EXPECT_EQ(path, program + ".ini");
    // The ini sits next to the program, whose folder follows the override.
    EXPECT_EQ(parentDir(path), "/srv/site2/Bin");
}

TEST(FormState, KeyNamesOfTheWindowStateTable) {
    // Each item has its own key pattern around the control name and index; for example
    // gridColWidth on SgCh with index 3 gives colwidth(SgCh)3.
    struct Case {
        FormStateItem item;
        const char* name;
        int index;
        const char* expected;
    } cases[] = {
        {FormStateItem::left, "", 0, "left"},
        {FormStateItem::height, "", 0, "height"},
        {FormStateItem::visible, "", 0, "visible"},
        {FormStateItem::pageIndex, "PcMain", 0, "page(PcMain)"},
        {FormStateItem::pageStyle, "PcMain", 0, "PcMain_style"},
        {FormStateItem::listStyle, "LvMsg", 0, "style(LvMsg)"},
        {FormStateItem::splitterWidth, "Splitter1", 0, "Splitter1(width)"},
        {FormStateItem::splitterHeight, "Splitter1", 0, "Splitter1(height)"},
        {FormStateItem::gridColWidth, "SgCh", 3, "colwidth(SgCh)3"},
        {FormStateItem::headerColWidth, "Hc1", 2, "Hc1(colwidth2)"},
        {FormStateItem::radioIndex, "RgMode", 0, "RgMode(index)"},
        {FormStateItem::spinValue, "SeDays", 0, "SeDays(value)"},
        {FormStateItem::dialogFileName, "OpenDialog1", 0, "file Name(OpenDialog1)"},
        {FormStateItem::plain, "CbUrgent", 0, "CbUrgent"},
    };
    for (const Case& c : cases) EXPECT_EQ(formStateKey(c.item, c.name, c.index), c.expected);
    // An empty form name maps to the section noname, and combo box lists use the section "form `
    // control".
    EXPECT_EQ(formStateSection(""), "noname");
    EXPECT_EQ(formStateSection("FmCfg"), "FmCfg");
    EXPECT_EQ(comboItemsSection("FmMsg", "CbSubject"), "FmMsg ` CbSubject");
}
