// Date-time arithmetic (days since 1899-12-30), the process clock and the time formatter.
#include "date_time.h"

#include <cmath>
#include <cstdio>
#include <ctime>

#include "text.h"

namespace {

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
    // Shifts the year so it starts in March, which puts any leap day at the year's end; for
    // 1970-01-01 the year becomes 1969, doy 306, doe 135080 and era 4, and 4*146097+135080-719468
    // gives 0.
    y -= m <= 2;
    // Floor division, so negative years fall into the era before rather than rounding toward zero.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Inverse of daysFromCivil: z is moved to count from a March 1 era start, and the March-based
// month is turned back into a civil month and year.
void civilFromDays(int64_t z, int& y, int& m, int& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Removes the leap days within the era before dividing by 365, which keeps yoe within 0..399
    // even on the last day of a 400-year era.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    // mp counts months from March, so 0..9 map to March..December and 10, 11 to January and
    // February; those two belong to the next civil year, hence the +1 below.
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<int>(yy + (m <= 2));
}

constexpr int64_t kEpochShift = 25569;  // days from 1899-12-30 to 1970-01-01

// Wall time goes through local time, while the ticks come from the monotonic clock, so setting the
// system clock never makes them jump.
class SystemClock : public Clock {
public:
    TDateTime now() override {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        return fromUnixTime(ts.tv_sec, static_cast<int32_t>(ts.tv_nsec));
    }
    uint32_t tickMs() override {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        // Truncated to 32 bits, so the millisecond tick wraps after about 49.7 days; callers
        // compare differences, not absolute values.
        return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u + ts.tv_nsec / 1000000);
    }
    uint64_t tickUs() override {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
    }
};

// Null selects the system clock; setClock swaps it for every later call of nowDateTime, tickCount,
// tickCountUs and monoNow.
Clock* g_clock = nullptr;

std::string two(int v) { return decText(v, -2); }
std::string four(int v) { return decText(v, -4); }

const char* const kEngMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const kEngDays[7] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
// Padded with blanks to five characters so the 'M' format keeps one width; 'R' and 'r' trim the
// blanks away.
const char* const kRusMonths[12] = {"Янв. ", "Февр.", "Март ", "Апр. ", "Май  ", "Июнь ",
                                    "Июль ", "Авг. ", "Сент.", "Окт. ", "Нояб.", "Дек. "};
const char* const kRusDays[7] = {"понедельник", "вторник", "среда", "четверг",
                                 "пятница", "суббота", "воскресение"};
const char* const kRusDays2[7] = {"пн", "вт", "ср", "чт", "пт", "сб", "вс"};

std::string hms(const DateTimeParts& p) {
    return two(p.hour) + ":" + two(p.minute) + ":" + two(p.second);
}

// Rounds to whole seconds and shows seconds only when there are no days or hours; 1.5 gives 129600
// s, that is 1 day, 12 hours and 0 minutes.
std::string durationText(TDateTime value) {
    const int64_t totalSeconds = std::llround(value * 86400.0);
    const int64_t days = totalSeconds / 86400;
    const int64_t hours = totalSeconds / 3600 % 24;
    const int64_t minutes = totalSeconds / 60 % 60;
    const int64_t seconds = totalSeconds % 60;
    std::string s;
    if (days > 0) s += std::to_string(days) + "с  ";
    if (days > 0 || hours > 0) s += std::to_string(hours) + "ч ";
    s += decText(minutes, -2) + "м";
    if (days == 0 && hours == 0) s += " " + decText(seconds, -2) + "с";
    return s;
}

}  // namespace

// Whole days since 1899-12-30 plus the time as a fraction of a day; 1970-01-01 12:00 gives 25569 +
// 0.5 = 25569.5.
TDateTime encodeDateTime(int year, int month, int day, int hour, int minute, int second, int msec) {
    const int64_t days = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) + kEpochShift;
    const double frac = ((hour * 60.0 + minute) * 60.0 + second + msec / 1000.0) / 86400.0;
    // Before the epoch day the fraction counts away from zero (the historic convention).
    return days >= 0 ? static_cast<double>(days) + frac : static_cast<double>(days) - frac;
}

bool decodeDateTime(TDateTime value, DateTimeParts& p) {
    // Out of range or non-finite values return false and leave p unchanged.
    if (!std::isfinite(value) || value < -693593.0 || value >= 2958466.0) return false;
    double whole = std::trunc(value);
    // Takes the fraction's absolute value to match encodeDateTime's sign rule; rounding can reach
    // a full day, and that day is then carried away from zero.
    int64_t ms = std::llround(std::fabs(value - whole) * 86400000.0);
    int64_t days = static_cast<int64_t>(whole);
    if (ms >= 86400000) {
        ms -= 86400000;
        days += value >= 0 ? 1 : -1;
    }
    civilFromDays(days - kEpochShift, p.year, p.month, p.day);
    p.hour = static_cast<int>(ms / 3600000);
    p.minute = static_cast<int>(ms / 60000 % 60);
    p.second = static_cast<int>(ms / 1000 % 60);
    p.msec = static_cast<int>(ms % 1000);
    // 1899-12-30 was a Saturday.
    int64_t dow = ((days % 7) + 7 + 5) % 7;  // 0 = Monday
    p.dayOfWeek = static_cast<int>(dow) + 1;
    return true;
}

Clock& systemClock() {
    static SystemClock clock;
    return clock;
}

void setClock(Clock* clock) { g_clock = clock; }

TDateTime nowDateTime() { return (g_clock ? *g_clock : systemClock()).now(); }

uint32_t tickCount() { return (g_clock ? *g_clock : systemClock()).tickMs(); }

uint64_t tickCountUs() { return (g_clock ? *g_clock : systemClock()).tickUs(); }

// In days, the same unit as TDateTime, so wallTimeOf can add a date offset to it directly.
MonoTime monoNow() { return static_cast<double>(tickCountUs()) / 86400e6; }

TDateTime wallTimeOf(MonoTime moment) {
    // The two clocks are read a little apart, so their difference jitters by microseconds: it is
    // kept until it moves by more than a millisecond (a step or a slow correction of the wall
    // clock), so that one moment always shows as the same wall time.
    constexpr double kMillisecond = 1.0 / 86400000.0;
    // Kept per thread, so threads never share or race on the cached offset.
    static thread_local double offset = 0;
    static thread_local bool known = false;
    const double now = nowDateTime() - monoNow();
    if (!known || std::fabs(now - offset) > kMillisecond) {
        offset = now;
        known = true;
    }
    return moment + offset;
}

TDateTime fromUnixTime(int64_t seconds, int32_t nanoseconds) {
    time_t t = static_cast<time_t>(seconds);
    tm local{};
    // Converts to local time, so every TDateTime from the clock is local wall time; nanoseconds
    // are truncated to milliseconds.
    localtime_r(&t, &local);
    return encodeDateTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                          local.tm_min, local.tm_sec, nanoseconds / 1000000);
}

int64_t toUnixTime(TDateTime value) {
    DateTimeParts p;
    if (!decodeDateTime(value, p)) return 0;
    tm local{};
    local.tm_year = p.year - 1900;
    local.tm_mon = p.month - 1;
    local.tm_mday = p.day;
    local.tm_hour = p.hour;
    local.tm_min = p.minute;
    local.tm_sec = p.second;
    // -1 lets mktime decide whether daylight saving applies; a value decodeDateTime rejects
    // returns 0 above.
    local.tm_isdst = -1;
    return static_cast<int64_t>(mktime(&local));
}

int utcOffsetMinutes(TDateTime value) {
    // tm_gmtoff holds the zone offset in seconds east of UTC at that local moment; dividing by 60
    // gives minutes.
    time_t t = static_cast<time_t>(toUnixTime(value));
    tm local{};
    localtime_r(&t, &local);
    return static_cast<int>(local.tm_gmtoff / 60);
}

std::string timeText(std::string_view code, TDateTime value) {
    const char c = code.empty() ? ' ' : code[0];
    // 'h' and 'n' show a time of day alone; adding a day lets a value in [0,1) pass the check
    // below, so 0.5 becomes 1.5 and prints 12:00:00.
    if (c == 'h' || c == 'n') value += 1.0;
    // Zero, negative, NaN and values past 109800 all print " - " instead of a date.
    if (!(value > 0) || value > 109800) return " - ";
    if (c == 'H') return durationText(value);
    DateTimeParts p;
    if (!decodeDateTime(value, p)) return "??";
    const std::string yy = two(p.year % 100);
    const std::string dd = two(p.day), mm = two(p.month);
    switch (c) {
        case '0': return dd + "." + mm + "." + yy + "  " + hms(p);
        case '1': return four(p.year) + mm + dd + two(p.hour) + two(p.minute) + two(p.second);
        case '2': return dd + mm + yy + two(p.hour) + two(p.minute) + two(p.second);
        case '3': return four(p.year) + "." + mm + "." + dd + " " + hms(p);
        case '4': return dd + "." + mm + "." + four(p.year) + " " + hms(p);
        case '8': {
            // One character per month, so October to December become 'o', 'n' and 'd'; month 11
            // with a year ending in 4 begins "4o".
            static const char kMonthChar[] = "123456789ond";
            return std::string(1, static_cast<char>('0' + p.year % 10)) + kMonthChar[p.month - 1] + dd +
                   two(p.hour) + two(p.minute);
        }
        case 'D': return dd + "." + mm + "." + four(p.year);
        case 'd': return dd + "." + mm + "." + yy;
        case 'E': return std::to_string(p.day) + " " + kEngMonths[p.month - 1] + " " + four(p.year) + " " + hms(p);
        case 'f': return yy + mm + dd + "-" + two(p.hour) + two(p.minute) + two(p.second);
        case 'h': return hms(p);
        case 'M': return kRusMonths[p.month - 1];
        case 'm': {
            // Mail-style date with the zone written as sign plus hhmm; an offset of -90 minutes
            // gives "-0130".
            const int off = utcOffsetMinutes(value);
            const int a = off < 0 ? -off : off;
            return std::string(kEngDays[p.dayOfWeek - 1]) + ", " + std::to_string(p.day) + " " +
                   kEngMonths[p.month - 1] + " " + four(p.year) + " " + hms(p) + " " +
                   (off < 0 ? "-" : "+") + two(a / 60) + two(a % 60);
        }
        case 'n': return two(p.hour) + ":" + two(p.minute);
        case 'R':
            return std::to_string(p.day) + " " + trimBlanks(kRusMonths[p.month - 1]) + " " + four(p.year) + " " + hms(p);
        case 'r':
            return std::to_string(p.day) + " " + trimBlanks(kRusMonths[p.month - 1]) + " " + yy + "  " + hms(p);
        case 'W': return kRusDays[p.dayOfWeek - 1];
        case 'w': return kRusDays2[p.dayOfWeek - 1];
        default: return std::to_string(p.day) + " " + kEngMonths[p.month - 1] + " " + yy + "  " + hms(p);
    }
}

bool parseDateTime(std::string_view text, TDateTime& value) {
    int d, m, y, h, n, s;
    char tail;
    const std::string t(trimBlanks(text));
    // Exactly six fields must match; a seventh match of %c means text is left after the seconds,
    // and the input is refused. %2d also takes single digits.
    if (std::sscanf(t.c_str(), "%2d.%2d.%4d %2d:%2d:%2d%c", &d, &m, &y, &h, &n, &s, &tail) != 6) return false;
    if (m < 1 || m > 12 || d < 1 || d > 31 || y < 1 || h > 23 || n > 59 || s > 59 || h < 0 || n < 0 || s < 0)
        return false;
    // February is allowed 29 here; the leap-year test on the next lines rejects it for common
    // years.
    static const int kDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (d > kDays[m - 1] || (m == 2 && d == 29 && !leap)) return false;
    value = encodeDateTime(y, m, d, h, n, s);
    return true;
}
