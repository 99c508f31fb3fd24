// Date-time values (days since 1899-12-30 as double, local time), the injectable clock, time texts.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

using TDateTime = double;

constexpr double kOneSecond = 1.0 / 86400.0;

struct DateTimeParts {
    int year = 1899, month = 12, day = 30;
    int hour = 0, minute = 0, second = 0, msec = 0;
    int dayOfWeek = 0;  // 1 = Monday .. 7 = Sunday
};

TDateTime encodeDateTime(int year, int month, int day, int hour = 0, int minute = 0,
                         int second = 0, int msec = 0);
// False when the value lies outside years 1..9999.
bool decodeDateTime(TDateTime value, DateTimeParts& parts);

// The process clock. Tests replace it; the default reads the system clock in local time.
struct Clock {
    virtual ~Clock() = default;
    virtual TDateTime now() = 0;      // local date-time
    virtual uint32_t tickMs() = 0;    // monotonic milliseconds, wrapping at 2^32
    // Monotonic microseconds; clocks without a finer count give the millisecond tick's.
    virtual uint64_t tickUs() { return static_cast<uint64_t>(tickMs()) * 1000u; }
};
Clock& systemClock();
// Installs a clock for the whole process (nullptr restores the system clock).
void setClock(Clock* clock);
TDateTime nowDateTime();
uint32_t tickCount();
uint64_t tickCountUs();
// Durations (time-outs, pauses, retries) are measured on the monotonic tick, so that a step of
// the wall clock (a zone change, a corrected system clock) neither stretches nor cuts them. A
// MonoTime counts days like a TDateTime, so the same arithmetic serves, but only the difference
// of two of them means anything: never show or store one (wallTimeOf gives the moment to show).
using MonoTime = double;
MonoTime monoNow();
TDateTime wallTimeOf(MonoTime moment);
// Wrap-safe: milliseconds from `since` to `now` (both tick values).
inline uint32_t ticksSince(uint32_t since, uint32_t now) { return now - since; }
// Wrap-safe "a is later than b".
inline bool tickAfter(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }

// Conversions between date-times and Unix seconds in local time.
TDateTime fromUnixTime(int64_t seconds, int32_t nanoseconds = 0);
int64_t toUnixTime(TDateTime value);
// Local time-zone offset from UTC in minutes at the given moment.
int utcOffsetMinutes(TDateTime value);

// The time formatter: code "0","1","2","3","4","8","D","d","E","f","H","h","M","m","n","R",
// "r","W","w", anything else the default form. " - " for values not positive or above 109800.
std::string timeText(std::string_view code, TDateTime value);
// Parses "dd.mm.yyyy hh:nn:ss" (the ini date-time form); false on any other text.
bool parseDateTime(std::string_view text, TDateTime& value);
