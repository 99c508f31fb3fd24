// Rules of the object dialog that need no window: how an object is reached (directly or
// through a transit object), the transit candidates, the ports the allowed-ports dialog
// offers, and the schedule's names.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "records.h"

class o_trobList;

// Reached through another object: no telephone, no IP address (both trimmed) and no
// dedicated-line element in the schedule.
bool transitAccess(const std::string& phone, const std::string& ip, const o_tm2List& schedule);
bool hasDedicatedElement(const o_tm2List& schedule);
// The names of the objects with "useForTransit", the own object excepted.
std::vector<std::string> transitCandidates(const o_trobList& list);
// The ports 1..254 of the serial channels, each once, sorted as texts ("10" before "2").
std::vector<int32_t> portChoices(const o_ioList& channels);
// The element names, sorted, joined by ", ".
std::string scheduleNames(const o_tm2List& schedule);
// The ports checked in the allowed-ports dialog, as comPorts (one byte each).
std::string portsFromChoices(const std::vector<int32_t>& checked);
