// A small site to look at: the own object and three others, queued, received, sent (in every
// delivery state) and erroneous messages, and some traffic. Used by the tests and by the
// screenshot program; the data tree is the one SITENET_PROGRAM_DIR points at.
#pragma once

#include <string>
#include <vector>

#include "date_time.h"

// Object IDs of the demo site.
inline constexpr int kDemoOwn = 1, kDemoNorth = 3, kDemoSouth = 5, kDemoEast = 7;

// Builds the site at the moment `now`; false with a reason.
bool buildDemoSite(TDateTime now, std::string& errorText);

// The texts (second field) of today's message work journal, in file order.
std::vector<std::string> workJournal();
