// Named parameter sets: typed reads with defaults and limits, load and save of an ini section.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "ini_file.h"
#include "parameter_sets.h"
#include "file_helpers.h"
#include "text.h"
#include "date_time.h"
#include "test_clock.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Fixture for o_cfg tests; the clock is fixed so that save stamps are predictable, and TearDown
// removes it so later tests see the normal clock again.
class CfgSet : public ::testing::Test {
protected:
    // The "own" folder does not exist yet, so any save in these tests also has to create it.
    void SetUp() override { path_ = dir_ + "/own/self.dat"; }
    void TearDown() override { setClock(nullptr); }
    // Reads one key straight from the ini file; "<missing>" comes back when the key is absent, so
    // the tests can tell an absent key from an empty value.
    std::string valueOnDisk(const char* section, const char* key) const {
        IniFile f(path_);
        EXPECT_TRUE(f.load());
        std::string v = "<missing>";
        f.readValue(section, key, v);
        return v;
    }

    // Declared first, so the fixed clock is in place before any o_cfg in a test is built.
    TestClock clock_{encodeDateTime(2024, 2, 29, 23, 59, 58), 0};
    TempDir tmp_;
    // dir_ is initialized from tmp_, so tmp_ has to stay declared above it.
    std::string dir_ = tmp_.path();
    std::string path_;
};

}  // namespace

TEST_F(CfgSet, IntegerThatIsNoNumberFallsBackToTheDefaultAndSaysSo) {
    o_cfg cfg(path_, "selfInfo");
    // "12a" is not a whole number, so getInt falls back to the default and sets both defaultUsed
    // and lastMissing.
    cfg.values.setStr("selfID", "12a");
    cfg.defaults.setInt("selfID", 5);
    EXPECT_FALSE(cfg.defaultUsed);
    EXPECT_EQ(cfg.getInt("selfID"), 5);
    EXPECT_TRUE(cfg.defaultUsed);
    EXPECT_TRUE(cfg.lastMissing);

    cfg.values.setStr("port", "14459");
    // Keys match regardless of case: "PORT" finds "port".
    EXPECT_EQ(cfg.getInt("PORT"), 14459);
    EXPECT_FALSE(cfg.lastMissing);
    // With neither a value nor a default the result is 0.
    EXPECT_EQ(cfg.getInt("nowhere"), 0);
}

TEST_F(CfgSet, IntegersAreCappedByTheMaximumThenRaisedToTheMinimum) {
    struct Case {
        const char* what;
        bool hasValue;
        int32_t value;
        bool hasMax;
        int32_t max;
        bool hasMin;
        int32_t min;
        int32_t expected;
    } cases[] = {
        {"inside", true, 20, true, 40, true, 10, 20},
        {"above max", true, 50, true, 40, false, 0, 40},
        {"below min", true, 5, false, 0, true, 10, 10},
        {"crossed limits: minimum wins", true, 50, true, 40, true, 60, 60},
        {"default is limited too", false, 0, true, 4, false, 0, 4},
        {"negative", true, -3, true, 100, true, -1, -1},
    };
    // The maximum caps first and the minimum raises second, so crossed limits turn 50 into 40 and
    // then 60; a default of 9 with no value is capped to 4 in the same way.
    for (const Case& c : cases) {
        o_cfg cfg(path_, "set");
        if (c.hasValue) cfg.values.setInt("n", c.value);
        cfg.defaults.setInt("n", 9);
        if (c.hasMax) cfg.maximums.setInt("n", c.max);
        if (c.hasMin) cfg.minimums.setInt("n", c.min);
        EXPECT_EQ(cfg.getInt("n"), c.expected) << c.what;
    }
}

TEST_F(CfgSet, StringsComeFromValuesThenDefaults) {
    o_cfg cfg(path_, "set");
    cfg.values.setInt("n", -12);
    // A value of kindExpandStr cannot be shown by getStr, which gives the type-code text instead.
    cfg.values.setStr("env", "%HOME%", o_cfgObj::kindExpandStr);
    cfg.defaults.setStr("name", "узел");
    // An integer value is returned as decimal text.
    EXPECT_EQ(cfg.getStr("n"), "-12");
    EXPECT_FALSE(cfg.defaultUsed);
    EXPECT_EQ(cfg.getStr("env"), "? тип с кодом 2");
    EXPECT_EQ(cfg.getStr("Name"), "узел");
    EXPECT_TRUE(cfg.defaultUsed);
    EXPECT_TRUE(cfg.lastMissing);
    // A name with no value and no default gives an empty string.
    EXPECT_EQ(cfg.getStr("unknown"), "");
}

TEST_F(CfgSet, SetIntMarksModifiedOnlyOnChange) {
    o_cfg cfg(path_, "set");
    cfg.setInt("selfID", 3);
    EXPECT_TRUE(cfg.modified);
    // Saving clears modified; setting the same value under a key with different case then leaves
    // it cleared.
    ASSERT_TRUE(cfg.save());
    EXPECT_FALSE(cfg.modified);
    cfg.setInt("SELFID", 3);
    EXPECT_FALSE(cfg.modified);
    cfg.setInt("selfID", 4);
    EXPECT_TRUE(cfg.modified);
}

TEST_F(CfgSet, SaveAndLoadRoundTripWithCyrillicNamesAndValues) {
    {
        o_cfg cfg(path_, "selfInfo");
        cfg.setInt("selfID", 1027);
        cfg.setStr("Имя Узла", "Узел «Север»");
        cfg.setStr("Пусто", "");
        cfg.setStr("looks like number", "007");
        // Expandable-string values are not written, which is why "env" is absent on disk below.
        cfg.values.setStr("env", "%PATH%", o_cfgObj::kindExpandStr);
        std::string error;
        ASSERT_TRUE(cfg.save(&error)) << error;
    }
    // The save stamps the author section with the clock's fixed time in the "R" format.
    EXPECT_EQ(valueOnDisk(kCfgAuthorSection, kCfgStampKey), timeText("R", clock_.t));
    EXPECT_EQ(valueOnDisk("selfInfo", "env"), "<missing>");

    o_cfg loaded(path_, "selfInfo");
    EXPECT_FALSE(loaded.modified);
    EXPECT_EQ(loaded.getInt("selfID"), 1027);
    EXPECT_EQ(loaded.getStr("имя узла"), "Узел «Север»");
    EXPECT_EQ(loaded.getStr("ПУСТО"), "");
    EXPECT_FALSE(loaded.lastMissing);
    // Decimal texts come back as integers.
    EXPECT_EQ(loaded.getStr("looks like number"), "7");
    EXPECT_FALSE(loaded.defaultUsed);
    // Four values come back because the expandable string was never saved; names are stored in
    // lower case, as index 1 shows.
    ASSERT_EQ(loaded.values.size(), 4u);
    EXPECT_EQ(loaded.values.name(1), "имя узла");
}

TEST_F(CfgSet, SaveReplacesOnlyItsOwnSection) {
    ASSERT_TRUE(iniWriteStr(path_, "other", "keep", "me"));
    ASSERT_TRUE(iniWriteStr(path_, "selfInfo", "stale", "x"));
    o_cfg cfg(path_, "selfInfo");
    ASSERT_TRUE(cfg.values.find("stale"));
    // The removed key is gone from disk after the save, so save rewrites the whole section rather
    // than merging into it, while other sections keep their keys.
    cfg.values.remove("stale");
    cfg.setInt("selfID", 8);
    ASSERT_TRUE(cfg.save());
    EXPECT_EQ(valueOnDisk("selfInfo", "stale"), "<missing>");
    EXPECT_EQ(valueOnDisk("selfInfo", "selfID"), "8");
    EXPECT_EQ(valueOnDisk("other", "keep"), "me");
}

TEST_F(CfgSet, LoadOfAMissingSectionKeepsTheValues) {
    ASSERT_TRUE(iniWriteStr(path_, "another", "k", "v"));
    o_cfg cfg(path_, "selfInfo");
    cfg.setInt("selfID", 2);
    // A file without the section makes load return false without clearing the values already set.
    EXPECT_FALSE(cfg.load());
    EXPECT_EQ(cfg.getInt("selfID"), 2);
}

TEST_F(CfgSet, LoadReadsACp1251File) {
    fs::create_directories(parentDir(path_));
    ASSERT_TRUE(writeWholeFile(path_, toCp1251("[selfInfo]\r\nselfID=41\r\nОператор=Сидоров\r\n")));
    // Section and key names match regardless of case, and the cp1251 file is decoded into the same
    // text the tests compare against.
    o_cfg cfg(path_, "SELFINFO");
    EXPECT_EQ(cfg.getInt("selfid"), 41);
    EXPECT_EQ(cfg.getStr("оператор"), "Сидоров");
}

TEST_F(CfgSet, SaveFailureIsReportedAndLeavesTheSetModified) {
    // A regular file named "plain" blocks creating the folder below it.
    ASSERT_TRUE(writeWholeFile(dir_ + "/plain", "x"));
    o_cfg cfg(dir_ + "/plain/sub/self.dat", "selfInfo");
    cfg.setInt("selfID", 1);
    std::string error;
    EXPECT_FALSE(cfg.save(&error));
    EXPECT_FALSE(error.empty());
    // After a failed save modified stays set, so the unsaved change is still flagged.
    EXPECT_TRUE(cfg.modified);
}
