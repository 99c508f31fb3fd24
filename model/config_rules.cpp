// Rules shared by the configuration windows and siteCtl.
#include "config_rules.h"

#include <string_view>

#include "channel_config.h"
#include "data_tree.h"
#include "date_time.h"
#include "text.h"
#include "transport_objects.h"

// The trimmed text is handed back through name even when a check fails, so the caller can show or
// keep exactly what was tested.
bool checkObjectName(const std::string& raw, std::string& name, std::string& message) {
    name = trimBlanks(raw);
    if (name.empty()) {
        message = kNoNameMessage;
        return false;
    }
    // The length is counted in cp1251 characters rather than UTF-8 bytes, so an 80-letter Cyrillic
    // name (160 bytes) still passes.
    if (cp1251Length(name) > kMaxObjectNameChars) {
        message = "the name is longer than " + std::to_string(kMaxObjectNameChars) + " characters";
        return false;
    }
    // Bytes are read unsigned, so the UTF-8 bytes of non-Latin letters (128 and up) are never
    // taken for control characters; only 0..31 fail.
    for (unsigned char c : name) {
        if (c < 32) {
            message = "the name holds control characters";
            return false;
        }
    }
    return true;
}

bool objectNameTaken(const o_trobList& list, const std::string& name, const o_TrobLocal* except) {
    // Both sides are lowered by the cp1251 rule, so "Alpha" and "ALPHA" clash. The object passed
    // as except is skipped by pointer, which lets an edited object keep its own name.
    const std::string lower = lowerCase1251(name);
    for (int i = 0; i < list.count(); ++i) {
        const o_TrobLocal* o = list.at(i);
        if (o && o != except && lowerCase1251(o->name) == lower) return true;
    }
    return false;
}

std::string duplicateNamesText(const o_ioList& list) {
    int first = -1, second = -1;
    if (!list.findDupName(false, first, second)) return {};
    return "объекты с одинаковыми названиями " + list.nameAt(first) + "(" + decText(list.idAt(first)) +
           "), " + list.nameAt(second) + "(" + decText(list.idAt(second)) + ")";
}

bool phoneCharAllowed(char c) {
    return (c >= '0' && c <= '9') || c == ' ' || c == ',' ||
           std::string_view("wWpPtTS").find(c) != std::string_view::npos;
}

bool checkPhone(const std::string& text, std::string& message) {
    if (cp1251Length(text) > kMaxObjectFieldChars) {
        message = "the telephone number is longer than 80 characters";
        return false;
    }
    for (char c : text) {
        if (!phoneCharAllowed(c)) {
            message = std::string("the telephone number may hold digits, blank, comma and w W p P t T S; not \"") + c + "\"";
            return false;
        }
    }
    return true;
}

bool nameFixed(const o_TrobLocal& object) {
    return !object.isOwn &&
           (object.recordKind == recKind::direct || object.recordKind == recKind::indirect);
}

int32_t freeComPort(const o_ioList& channels, int exceptIndex, int32_t ownPort) {
    // A list holds at most a few hundred channels; the search ends within one more than that.
    for (int32_t port = 1;; ++port) {
        if (port == ownPort || !portInUse(port, exceptIndex, channels)) return port;
    }
}

std::string unconnectedPorts(const std::string& comPorts, const o_ioList& channels) {
    std::string missing;
    // Each byte of comPorts is one port number. Example: bytes 3 and 7 with one channel on port 3
    // give "7".
    for (unsigned char p : comPorts) {
        bool connected = false;
        for (int i = 0; i < channels.count() && !connected; ++i) {
            // Only channel descriptions have a port; any other kind of list item never counts as
            // connected.
            auto* c = dynamic_cast<o_chDescription*>(channels.item(i));
            connected = c && c->portNo == p;
        }
        if (!connected) missing += (missing.empty() ? "" : ", ") + std::to_string(p);
    }
    return missing;
}

std::string portNumbersText(const std::string& comPorts) {
    std::string text;
    for (unsigned char p : comPorts) text += (text.empty() ? "" : ", ") + std::to_string(p);
    return text;
}

bool writeOwnRecord(o_trobList& list, std::string& errorText) {
    o_TrobLocal* own = list.own();
    if (!own) return true;
    own->isTransitNode = own->useForTransit;
    o_trobList::buildSupported(*own, list, false);
    own->id2 = own->lclID2;
    own->initstr = own->phone;
    own->time = nowDateTime();
    o_trob record;
    o_ioEl tree;
    // The qualified call writes only what o_trob's own toEl writes. The tree is then read into a
    // plain o_trob, so the saved record holds the published fields and nothing else.
    own->o_trob::toEl(tree);
    record.fromEl(tree);
    // The ID is set after fromEl, so the record carries the own object's ID whatever the tree
    // held.
    record.ID = own->ID;
    return record.saveToFile(trobInfoFile(own->ID, recKind::direct), "Trob", errorText);
}
