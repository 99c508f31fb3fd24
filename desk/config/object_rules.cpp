// Rules of the object dialog.
#include "object_rules.h"

#include <algorithm>

#include "channel_config.h"
#include "text.h"
#include "transport_objects.h"

bool hasDedicatedElement(const o_tm2List& schedule) {
    for (int i = 0; i < schedule.count(); ++i) {
        // Items that are not o_tmCallEl are skipped; the first dedicated element found decides the
        // result.
        if (auto* el = dynamic_cast<o_tmCallEl*>(schedule.item(i)); el && el->dedicated) return true;
    }
    return false;
}

bool transitAccess(const std::string& phone, const std::string& ip, const o_tm2List& schedule) {
    // A telephone or IP address made only of blanks counts as empty. A single dedicated element is
    // enough to rule out transit access.
    return trimBlanks(phone).empty() && trimBlanks(ip).empty() && !hasDedicatedElement(schedule);
}

std::vector<std::string> transitCandidates(const o_trobList& list) {
    std::vector<std::string> names;
    for (int i = 0; i < list.count(); ++i) {
        const o_TrobLocal* o = list.at(i);
        // Null entries are skipped, and the own object is excluded by comparing IDs.
        if (o && o->useForTransit && o->ID != list.ownID()) names.push_back(o->name);
    }
    return names;
}

std::vector<int32_t> portChoices(const o_ioList& channels) {
    std::vector<std::string> texts;
    for (int i = 0; i < channels.count(); ++i) {
        auto* c = dynamic_cast<o_chDescription*>(channels.item(i));
        // A channel is skipped when its kind is above chKind::direct or its port is outside
        // 1..254.
        if (!c || c->kind > chKind::direct || c->portNo < 1 || c->portNo > 254) continue;
        const std::string t = decText(c->portNo);
        if (std::find(texts.begin(), texts.end(), t) == texts.end()) texts.push_back(t);
    }
    // The sort is by text, not by number: ports 2, 10, 3 come out as 10, 2, 3.
    std::sort(texts.begin(), texts.end());
    std::vector<int32_t> ports;
    for (const auto& t : texts) ports.push_back(static_cast<int32_t>(parseNumber(t)));
    return ports;
}

std::string scheduleNames(const o_tm2List& schedule) { return schedule.captions(); }

std::string portsFromChoices(const std::vector<int32_t>& checked) {
    std::string ports;
    // Each port number becomes one char, so ports 3 and 10 give the bytes 3 and 10.
    for (int32_t p : checked) ports.push_back(static_cast<char>(p));
    return ports;
}
