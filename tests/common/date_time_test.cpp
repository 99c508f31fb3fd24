// Date-time values and the time formatter.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "date_time.h"
#include "test_clock.h"

TEST(DateTime, EncodesDaysSinceTheEpochOfTheFormat) {
    EXPECT_DOUBLE_EQ(encodeDateTime(1899, 12, 30), 0.0);
    EXPECT_DOUBLE_EQ(encodeDateTime(1900, 1, 1), 2.0);
    EXPECT_DOUBLE_EQ(encodeDateTime(2000, 1, 1, 12), 36526.5);
    DateTimeParts p;
    ASSERT_TRUE(decodeDateTime(encodeDateTime(2026, 12, 13, 23, 59, 59, 999), p));
    EXPECT_EQ(p.year, 2026);
    EXPECT_EQ(p.month, 12);
    EXPECT_EQ(p.day, 13);
    EXPECT_EQ(p.hour, 23);
    EXPECT_EQ(p.second, 59);
    EXPECT_EQ(p.msec, 999);
    EXPECT_EQ(p.dayOfWeek, 7);  // a Sunday
}

TEST(TimeText, FormatsEveryCode) {
    const TDateTime t = encodeDateTime(2026, 3, 5, 7, 8, 9);  // Thursday
    struct Case {
        const char* code;
        const char* text;
    } cases[] = {
        {"0", "05.03.26  07:08:09"},  {"1", "20260305070809"},   {"2", "050326070809"},
        {"3", "2026.03.05 07:08:09"}, {"4", "05.03.2026 07:08:09"}, {"8", "63050708"},
        {"D", "05.03.2026"},          {"d", "05.03.26"},          {"E", "5 Mar 2026 07:08:09"},
        {"f", "260305-070809"},       {"M", "Март "},             {"R", "5 Март 2026 07:08:09"},
        {"r", "5 Март 26  07:08:09"}, {"W", "четверг"},           {"w", "чт"},
        {"x", "5 Mar 26  07:08:09"},
    };
    for (const auto& c : cases) EXPECT_EQ(timeText(c.code, t), c.text) << c.code;
    EXPECT_EQ(timeText("8", encodeDateTime(2029, 11, 30, 1, 2)), "9n300102");
}

TEST(TimeText, TimeOfDayCodesShowMidnightAndLimitsGiveADash) {
    EXPECT_EQ(timeText("h", 0), "00:00:00");
    EXPECT_EQ(timeText("n", 0.75), "18:00");
    EXPECT_EQ(timeText("0", 0), " - ");
    EXPECT_EQ(timeText("0", -1), " - ");
    EXPECT_EQ(timeText("0", 109801), " - ");
}

TEST(TimeText, DurationsShowDaysHoursMinutesSeconds) {
    EXPECT_EQ(timeText("H", (2 * 60 + 5) * kOneSecond), "02м 05с");
    EXPECT_EQ(timeText("H", (3 * 3600 + 60) * kOneSecond), "3ч 01м");
    EXPECT_EQ(timeText("H", 2 + (1 * 3600 + 30 * 60) * kOneSecond), "2с  1ч 30м");
}

TEST(TimeText, MailStampCarriesTheZoneOffset) {
    // Moscow keeps UTC+3 all year since 2014.
    const char* saved = std::getenv("TZ");
    const std::string before = saved ? saved : "";
    setenv("TZ", "Europe/Moscow", 1);
    tzset();
    EXPECT_EQ(timeText("m", encodeDateTime(2026, 3, 5, 7, 8, 9)), "Thu, 5 Mar 2026 07:08:09 +0300");
    if (saved) setenv("TZ", before.c_str(), 1);
    else unsetenv("TZ");
    tzset();
}

TEST(ParseDateTime, ReadsTheIniFormOnly) {
    TDateTime v = 0;
    ASSERT_TRUE(parseDateTime("05.03.2026 07:08:09", v));
    EXPECT_EQ(timeText("4", v), "05.03.2026 07:08:09");
    for (const char* bad : {"", "5.3.26", "31.02.2026 00:00:00", "05.03.2026 24:00:00", "05.03.2026 07:08:09x"})
        EXPECT_FALSE(parseDateTime(bad, v)) << bad;
}

TEST(TickCounter, ComparesAcrossWrapAround) {
    EXPECT_TRUE(tickAfter(5u, 0xFFFFFFF0u));
    EXPECT_EQ(ticksSince(0xFFFFFFF0u, 5u), 21u);
}

// A moment of the monotonic clock shown on the wall clock: the same moment gives the same
// value while the two clocks keep together (the two are read a little apart each time, and a
// status file that shows "since" must not change on that alone), and follows a step of the wall
// clock at once.
TEST(DateTime, AMonotonicMomentShowsTheSameWallTimeUntilTheWallClockIsStepped) {
    TestClock clock(46000.5, 1000000);
    const MonoTime since = monoNow() - 10 * kOneSecond;
    const TDateTime first = wallTimeOf(since);
    EXPECT_NEAR(first, 46000.5 - 10 * kOneSecond, 1e-9);
    clock.advanceMs(1500);
    clock.stepWall(0.0004);  // read apart by 0.4 ms
    EXPECT_EQ(wallTimeOf(since), first);
    clock.stepWall(-0.0007);
    EXPECT_EQ(wallTimeOf(since), first);
    clock.stepWall(3600);  // the wall clock set an hour ahead
    EXPECT_NEAR(wallTimeOf(since), first + 3600 * kOneSecond, 1e-6);
}
