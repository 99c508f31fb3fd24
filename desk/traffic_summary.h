// The statistics page's figures from the daily counters file: messages sent and received today,
// this month and this year so far.
#pragma once

#include "channel_status.h"

struct TrafficSummary {
    int sentDay = 0, sentMonth = 0, sentYear = 0;
    int receivedDay = 0, receivedMonth = 0, receivedYear = 0;
};
// Sent is the own-message counter, received the counter of messages for this site. Month and
// year sum the calendar days from the first of the month (of January) up to today, each day
// taken from whichever block of the file holds its year.
TrafficSummary summarizeTraffic(const o_trafficDay& counters, TDateTime today);
