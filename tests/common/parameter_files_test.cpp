// Parameter files: names, byte layouts, short and damaged files, writer errors.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <vector>

#include "file_helpers.h"
#include "records.h"
#include "text.h"
#include "date_time.h"
#include "parameter_files.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Each test gets its own temporary folder from TempDir, and every helper resolves names inside it,
// so the tests cannot see each other's files.
class ParamFiles : public ::testing::Test {
protected:
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    // Uses EXPECT rather than ASSERT because gtest's ASSERT macros need a function that returns
    // void; if the read fails, the test goes on with an empty string, and the comparison that
    // follows then fails.
    std::string bytes(const std::string& name) const {
        std::string data;
        EXPECT_TRUE(readWholeFile(path(name), data)) << name;
        return data;
    }
    void put(const std::string& name, std::string_view data) const {
        ASSERT_TRUE(writeWholeFile(path(name), data));
    }
    std::vector<std::string> listing() const {
        std::vector<std::string> names;
        // directory_iterator gives no fixed order, so the names are sorted before they are
        // compared with an expected vector.
        for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    // tmp_ must stay declared before dir_: members are initialized in declaration order, and dir_
    // is taken from tmp_.path().
    TempDir tmp_;
    std::string dir_ = tmp_.path();
};

// Emits the 4 bytes least significant first, whatever the host byte order; for example 123456 =
// 0x0001E240 gives 40 E2 01 00.
std::string le32(uint32_t v) {
    std::string s;
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
    return s;
}

// The double's bit pattern is copied into an integer with memcpy and then emitted low byte first,
// which matches the 8-byte date field at the start of .tm files.
std::string le64(double d) {
    uint64_t v;
    std::memcpy(&v, &d, 8);
    std::string s;
    for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
    return s;
}

}  // namespace

// The cases show that a dot inside a folder name is not an extension, while a trailing dot is one,
// so "/s/flag." stays as it is.
TEST(ParamFileName, AddsTheTypeExtensionOnlyWhenTheFileNameHasNone) {
    struct Case {
        const char* name;
        const char* ext;
        const char* expected;
    } cases[] = {
        {"/s/phone", ".str", "/s/phone.str"},
        {"/s/phone.txt", ".str", "/s/phone.txt"},
        {"/s/orderNo", ".int", "/s/orderNo.int"},
        {"/home/u/.local/site/orderNo", ".int", "/home/u/.local/site/orderNo.int"},
        {"/s/flag.", ".bol", "/s/flag."},
        {"phone", ".str", "phone.str"},
    };
    for (const Case& c : cases) EXPECT_EQ(paramFileName(c.name, c.ext), c.expected) << c.name;
}

TEST_F(ParamFiles, StringIsReadFromTheFirstLineTrimmedAndStoredAsCp1251) {
    // The tab, the spaces and the CR around the first line are dropped and the second line is
    // ignored; the name without an extension gets ".str" added.
    put("phone.str", toCp1251("\t 8-495 доб. 12  \r\nsecond line\r\n"));
    EXPECT_EQ(readParamStr(path("phone")), "8-495 доб. 12");

    put("phone.txt", "as named\n");
    EXPECT_EQ(readParamStr(path("phone.txt")), "as named");

    std::string error = "old";
    ASSERT_TRUE(writeParamStr(path("transObj"), "Узел связи №1", error));
    // The writer stores the text as cp1251 followed by CR LF.
    EXPECT_EQ(bytes("transObj.str"), toCp1251("Узел связи №1") + "\r\n");
    EXPECT_EQ(readParamStr(path("transObj")), "Узел связи №1");
    // A missing file reads as an empty string rather than as an error.
    EXPECT_EQ(readParamStr(path("missing")), "");
}

TEST_F(ParamFiles, IntegerFileHasTheValueFirstThenLengthByteAndText) {
    // The length byte counts the CR LF plus the decimal text: 0 gives 2+1 = 3, 123456 gives 2+6 =
    // 8, and the 11 characters of INT32_MIN give 13 (0x0D).
    struct Case {
        int32_t value;
        std::string expected;
    } cases[] = {
        {0, le32(0) + "\x03\r\n0"},
        {123456, std::string("\x40\xE2\x01\x00", 4) + "\x08\r\n123456"},
        {-5, std::string("\xFB\xFF\xFF\xFF", 4) + "\x04\r\n-5"},
        {std::numeric_limits<int32_t>::min(), le32(0x80000000u) + "\x0D\r\n-2147483648"},
    };
    for (const Case& c : cases) {
        std::string error;
        // The same file is rewritten for each case, so every check also covers overwriting an
        // existing file.
        ASSERT_TRUE(writeParamInt(path("orderNo"), c.value, error)) << error;
        EXPECT_EQ(bytes("orderNo.int"), c.expected) << c.value;
        EXPECT_EQ(readParamInt(path("orderNo")), c.value);
    }
}

TEST_F(ParamFiles, IntegerReaderTakesOnlyTheBinaryValueAndTreatsShortFilesAsZero) {
    put("a.int", le32(42) + "\x05\r\n999");  // the text is for people, never parsed
    EXPECT_EQ(readParamInt(path("a")), 42);
    // Two bytes are fewer than the 4-byte value, so the reader gives 0 instead of a partial
    // number.
    put("b.int", std::string("\x07\x00", 2));
    EXPECT_EQ(readParamInt(path("b")), 0);
    put("c.int", "");
    EXPECT_EQ(readParamInt(path("c")), 0);
    EXPECT_EQ(readParamInt(path("none")), 0);
}

TEST_F(ParamFiles, TimeFileHasTheDateFirstThenLengthByteAndFormattedText) {
    const TDateTime t = encodeDateTime(2024, 3, 5, 14, 7, 9);
    std::string error;
    ASSERT_TRUE(writeParamTime(path("lastCall"), t, error)) << error;
    // The length byte 0x14 = 20 is the CR LF plus the 18-character "dd.mm.yy  hh:nn:ss" text,
    // which has two spaces between the date and the time.
    EXPECT_EQ(bytes("lastCall.tm"), le64(t) + "\x14\r\n05.03.24  14:07:09");
    EXPECT_DOUBLE_EQ(readParamTime(path("lastCall")), t);
}

TEST_F(ParamFiles, TimeReaderGivesZeroForShortOrNonNumericFiles) {
    // Seven bytes is one short of the double, so the value counts as absent.
    put("short.tm", le64(45000.5).substr(0, 7));
    EXPECT_EQ(readParamTime(path("short")), 0);
    // NaN and infinity are rejected even when all 8 bytes are present; the infinity case adds a
    // length byte and CR LF to show that trailing text does not make it valid.
    put("nan.tm", le64(std::numeric_limits<double>::quiet_NaN()));
    EXPECT_EQ(readParamTime(path("nan")), 0);
    put("inf.tm", le64(std::numeric_limits<double>::infinity()) + "\x02\r\n");
    EXPECT_EQ(readParamTime(path("inf")), 0);
    EXPECT_EQ(readParamTime(path("none")), 0);
}

TEST_F(ParamFiles, WritersCreateMissingFoldersAndReplaceReadOnlyFilesLeavingNoTemporaries) {
    std::string error;
    ASSERT_TRUE(writeParamInt(path("a/b/c/n"), 7, error)) << error;
    EXPECT_EQ(readParamInt(path("a/b/c/n")), 7);

    ASSERT_TRUE(writeParamStr(path("ro"), "old", error));
    ::chmod(path("ro.str").c_str(), 0444);
    ASSERT_TRUE(writeParamStr(path("ro"), "new", error)) << error;
    EXPECT_EQ(readParamStr(path("ro")), "new");
    struct stat st {};
    ASSERT_EQ(::stat(path("ro.str").c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IWUSR);
    // Only "a" and "ro.str" may remain, which shows that neither write left a temporary file
    // behind.
    EXPECT_EQ(listing(), (std::vector<std::string>{"a", "ro.str"}));
}

TEST_F(ParamFiles, WriterErrorsNameTheFileAndIntegerAndTimeWritersAppendToEarlierErrors) {
    put("plain", "x");  // a regular file where a folder would have to be
    const std::string base = path("plain/sub/p");
    struct Case {
        const char* what;
        std::function<bool(std::string&)> write;
        std::string fileName;
        bool appends;
    } cases[] = {
        {"str", [&](std::string& e) { return writeParamStr(base, "v", e); }, base + ".str", false},
        {"int", [&](std::string& e) { return writeParamInt(base, 1, e); }, base + ".int", true},
        {"tm", [&](std::string& e) { return writeParamTime(base, 45000, e); }, base + ".tm", true},
        {"bol", [&](std::string& e) { return setParamFlag(base, true, e); }, base + ".bol", false},
    };
    // The str and bol writers overwrite the error text, while the int and tm writers add ", " and
    // their message after what was already there.
    for (const Case& c : cases) {
        const std::string text = "ошибка создания файла параметра " + c.fileName;
        std::string error;
        EXPECT_FALSE(c.write(error)) << c.what;
        EXPECT_EQ(error, text) << c.what;

        error = "earlier";
        EXPECT_FALSE(c.write(error)) << c.what;
        EXPECT_EQ(error, c.appends ? "earlier, " + text : text) << c.what;
    }
}

TEST_F(ParamFiles, TargetThatIsAFolderIsReportedAsNotCreated) {
    // A folder that occupies the target name makes the int writer fail with the same file-creation
    // message.
    fs::create_directories(path("busy.int"));
    std::string error;
    EXPECT_FALSE(writeParamInt(path("busy"), 3, error));
    EXPECT_EQ(error, "ошибка создания файла параметра " + path("busy.int"));
}

TEST_F(ParamFiles, FlagIsThePresenceOfTheBolFile) {
    std::string error;
    EXPECT_FALSE(paramFlag(path("useForTransit")));
    ASSERT_TRUE(setParamFlag(path("useForTransit"), true, error)) << error;
    EXPECT_TRUE(paramFlag(path("useForTransit")));
    EXPECT_TRUE(fileExists(path("useForTransit.bol")));
    // The content does not matter; only the existence of the .bol file counts.
    put("useForTransit.bol", "whatever is inside");
    EXPECT_TRUE(paramFlag(path("useForTransit")));
    ASSERT_TRUE(setParamFlag(path("useForTransit"), false, error));
    EXPECT_FALSE(paramFlag(path("useForTransit")));
    // Clearing a flag that is already cleared still succeeds.
    EXPECT_TRUE(setParamFlag(path("useForTransit"), false, error));
}

TEST_F(ParamFiles, ListParameterRoundTripsAndMissingOrDamagedFilesGiveAnEmptyList) {
    o_ioList list;
    for (const char* name : {"первый", "второй"}) {
        auto item = std::make_unique<o_io>();
        item->setName(name);
        list.add(std::move(item));
    }
    std::string error;
    ASSERT_TRUE(writeParamList(path("tmList"), list, error)) << error;
    EXPECT_EQ(listing(), std::vector<std::string>{"tmList.lst"});

    o_ioRawList back;
    ASSERT_TRUE(readParamList(path("tmList"), back, &error)) << error;
    ASSERT_EQ(back.count(), 2);
    EXPECT_EQ(back.nameAt(1), "второй");

    // A missing file is not an error: the reader returns true and empties the list.
    EXPECT_TRUE(readParamList(path("none"), back));
    EXPECT_EQ(back.count(), 0);

    put("bad.lst", "not a list file at all");
    error.clear();
    // A damaged file gives false, an empty list and a non-empty error text.
    EXPECT_FALSE(readParamList(path("bad"), back, &error));
    EXPECT_EQ(back.count(), 0);
    EXPECT_FALSE(error.empty());

    put("plain", "x");
    EXPECT_FALSE(writeParamList(path("plain/tmList"), list, error));
    // The error names the .lst file that could not be created under the blocking regular file.
    EXPECT_EQ(error, "ошибка создания файла параметра " + path("plain/tmList.lst"));
}
