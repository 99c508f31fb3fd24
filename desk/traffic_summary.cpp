// Day, month and year sums of the daily counters.
#include "traffic_summary.h"

namespace {

// Real calendar days only: the slot of 30 February holds the block's year, not a count.
int daysIn(int year, int month) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

}  // namespace

TrafficSummary summarizeTraffic(const o_trafficDay& c, TDateTime today) {
    TrafficSummary s;
    DateTimeParts now;
    if (!decodeDateTime(today, now)) return s;
    for (int m = 1; m <= now.month; ++m) {
        const int lastDay = m == now.month ? now.day : daysIn(now.year, m);
        for (int d = 1; d <= lastDay; ++d) {
            int sent = c.count(now.year, m, d, trafficCounter::ownSent);
            int received = c.count(now.year, m, d, trafficCounter::received);
            s.sentYear += sent;
            s.receivedYear += received;
            if (m == now.month) {
                s.sentMonth += sent;
                s.receivedMonth += received;
            }
            if (m == now.month && d == now.day) {
                s.sentDay = sent;
                s.receivedDay = received;
            }
        }
    }
    return s;
}
