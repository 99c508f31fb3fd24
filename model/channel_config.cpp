// Channel configuration: channel records, the channel list, its rules and the service settings.
#include "channel_config.h"

#include <algorithm>
#include <mutex>

#include "file_helpers.h"

#include "ini_file.h"
#include "text.h"
#include "data_tree.h"
#include "transport_objects.h"

// Registration runs at most once per process, however many callers reach it. The factory builds
// the two channel record types from their type IDs and returns nullptr for any other ID.
void registerChannelClasses() {
    static std::once_flag once;
    std::call_once(once, [] {
        registerTrobClasses();  // the type names of both units are registered there
        registerIoFactory([](int32_t typeID) -> std::unique_ptr<o_io> {
            if (typeID == trType::chRec1) return std::make_unique<o_chRec1>();
            if (typeID == trType::chDescription) return std::make_unique<o_chDescription>();
            return nullptr;
        });
    });
}

namespace {
// Registers the classes during static initialization. loadChannels calls registerChannelClasses
// again, and the once flag turns that second call into a no-op.
const bool registeredAtStart = (registerChannelClasses(), true);

// Keeps only intervals, as channel intervals.
void takeChannelSchedule(o_tm2List& target, o_ioList& source) {
    // Drains source from the front. Existing o_chRec1 items are kept as they are, and plain
    // o_tm2El items are rebuilt as o_chRec1. Any other item is destroyed when it goes out of
    // scope. The o_chRec1 test comes first because an o_chRec1 is itself an o_tm2El and would
    // otherwise be rebuilt. The target is cleared before filling, so an empty source leaves an
    // empty schedule.
    o_tm2List kept;
    while (source.count() > 0) {
        std::unique_ptr<o_io> item = source.takeAt(0);
        if (dynamic_cast<o_chRec1*>(item.get())) {
            kept.addAsIs(std::move(item));
        } else if (auto* plain = dynamic_cast<o_tm2El*>(item.get())) {
            auto el = std::make_unique<o_chRec1>();
            el->assignAny(*plain);
            el->ID = plain->ID;
            kept.addAsIs(std::move(el));
        }
    }
    target.clear();
    target.moveFrom(kept);
}

std::string hourMinute(TDateTime t) { return timeText("n", t); }

// Relies on the serial kinds (dial-up, dedicated AT, direct) having codes no greater than
// chKind::direct. Any kind code at or below it is treated as a COM port.
bool isSerial(const o_chDescription& c) { return c.kind <= chKind::direct; }

// Bounds are inclusive, and blanks are trimmed before parsing. Value is written only on success: "
// 80 " with 1..255 yields 80, while "0" or "x" returns false and leaves value unchanged.
bool checkRange(const std::string& text, int32_t lo, int32_t hi, int32_t& value) {
    int32_t v = 0;
    if (!parseInt32(trimBlanks(text), v) || v < lo || v > hi) return false;
    value = v;
    return true;
}

}  // namespace

// ---------------------------------------------------------------- o_chRec1

o_chRec1::o_chRec1() {
    typeID = kTypeID;
    o_chRec1::clear();
}

void o_chRec1::clear() {
    o_tm2El::clear();
    tmFrom = 0;
    // The default interval ends at 23:59 as a fraction of a day: (23*60+59)/1440 = 1439/1440,
    // about 0.99931. With tmFrom 0 and mode both, a new record covers the whole day.
    tmTill = (23.0 * 60.0 + 59.0) / 1440.0;
    mode = chMode::both;
    initstr = "hn";
}

bool o_chRec1::setProp(o_ioEl& el) {
    if (el.propID == chProp::mode) {
        // Only the low byte of the stored integer is kept as the mode.
        mode = static_cast<uint8_t>(el.valueInt(0) & 0xFF);
        return true;
    }
    return o_tm2El::setProp(el);
}

void o_chRec1::toEl(o_ioEl& out) const {
    o_tm2El::toEl(out);
    addInt(out, chProp::mode, true, mode);
}

std::string o_chRec1::caption() const { return o_tm2El::caption() + " " + modeName(mode); }

// Also refreshes the element's name from caption() as a side effect. The returned key is the from
// and till times joined by "-", with the mode number appended directly after, with no separator.
std::string o_chRec1::getName() {
    setName(caption());
    return hourMinute(tmFrom) + "-" + hourMinute(tmTill) + std::to_string(mode);
}

// ---------------------------------------------------------------- o_chDescription

o_chDescription::o_chDescription() {
    typeID = kTypeID;
    o_chDescription::clear();
}

void o_chDescription::clear() {
    o_io::clear();
    portNo = 1;
    blockSize = kDefaultBlockSize;
    toneDial = false;
    kind = chKind::dialUp;
    schedule.clear();
    initstr.clear();
}

bool o_chDescription::setProp(o_ioEl& el) {
    switch (el.propID) {
    // One element carries both numbers: the port goes to portNo and the block size to blockSize.
    case chProp::portBlock: readInt2Pair(el, portNo, blockSize); return true;
    case chProp::flags:
        // Byte 0 holds the tone flag and byte 1 the channel kind, the same layout toEl writes.
        toneDial = el.asBool(0);
        kind = el.value[1];
        return true;
    case chProp::schedule: {
        // A schedule element that is not a list is rejected and leaves the current schedule
        // untouched.
        if (el.kind() != ioKind::list) return false;
        o_ioList read;
        read.fromEl(el);
        takeChannelSchedule(schedule, read);
        return true;
    }
    case ioProp::initstr: initstr = el.asText(); return true;
    default: return o_io::setProp(el);
    }
}

void o_chDescription::toEl(o_ioEl& out) const {
    o_io::toEl(out);
    addInt2Pair(*this, out, chProp::portBlock, portNo, blockSize, true);
    o_ioEl* flags = addEl(out, chProp::flags);
    flags->setKind(ioKind::bool8);
    // The tone flag is stored as 0xFF or 0x00 in a bool8 element, next to the kind byte.
    flags->value[0] = toneDial ? 0xFF : 0x00;
    flags->value[1] = kind;
    auto list = std::make_unique<o_ioEl>();
    // The schedule is written as a child list tagged with this record's ID and chProp::schedule,
    // so setProp can find it again.
    schedule.toEl(*list, ID, chProp::schedule);
    out.addChild(std::move(list));
    addStr(out, ioProp::initstr, initstr);
}

std::string o_chDescription::getName() { return decText(portNo, -3); }

// ---------------------------------------------------------------- names

std::string chKindName(int kind) {
    switch (kind) {
    case chKind::dialUp: return "коммутируемый";
    case chKind::dedicatedAT: return "выделенный (AT)";
    case chKind::direct: return "выделенный";
    case chKind::tcp: return "TCP-канал";
    // Unknown codes still produce a caption that shows the raw number, so a bad file stays visible
    // instead of blank.
    default: return "?канал типа " + std::to_string(kind);
    }
}

std::string modeName(int mode) {
    switch (mode) {
    case chMode::off: return "отключен";
    case chMode::incoming: return "входящие";
    case chMode::outgoing: return "исходящие";
    case chMode::both: return "исх.и вход.";
    case chMode::error: return "ошибка";
    default: return "?режим с кодом " + std::to_string(mode);
    }
}

std::string modeEditorName(int mode) {
    switch (mode) {
    case chMode::off: return "Модем отключен";
    case chMode::incoming: return "Только входящие";
    case chMode::outgoing: return "Только исходящие";
    case chMode::both: return "Входящие и исходящие";
    // Unlike modeName, the error mode and unknown codes yield an empty string here.
    default: return {};
    }
}

std::string dialName(const o_chDescription& c) {
    // Only dial-up channels have a dial method, so every other kind gets an empty string.
    if (c.kind != chKind::dialUp) return {};
    return c.toneDial ? "тоновый" : "импульсный";
}

std::string portName(const o_chDescription& c) {
    if (isSerial(c)) return "COM" + std::to_string(c.portNo);
    if (c.kind == chKind::tcp) return "TCP-канал";
    return "? канал типа " + std::to_string(c.kind);
}

// ---------------------------------------------------------------- rules

bool portInUse(int32_t port, int exceptIndex, const o_ioList& list) {
    // Compares portNo whatever the kind, so a COM channel and a TCP channel with equal numbers
    // count as a clash. exceptIndex skips the entry being edited, and -1 checks all. Items that
    // are not channel descriptions are ignored.
    for (int i = 0; i < list.count(); ++i) {
        if (i == exceptIndex) continue;
        auto* c = dynamic_cast<o_chDescription*>(list.item(i));
        if (c && c->portNo == port) return true;
    }
    return false;
}

bool hasTcpChannel(int exceptIndex, const o_ioList& list) {
    for (int i = 0; i < list.count(); ++i) {
        if (i == exceptIndex) continue;
        auto* c = dynamic_cast<o_chDescription*>(list.item(i));
        if (c && c->kind == chKind::tcp) return true;
    }
    return false;
}

bool hasDuplicatePorts(const o_ioList& list) {
    // Unlike portInUse, only serial channels are compared here, each pair once, so TCP port
    // numbers never count as duplicates.
    for (int i = 0; i < list.count(); ++i) {
        auto* a = dynamic_cast<o_chDescription*>(list.item(i));
        if (!a || !isSerial(*a)) continue;
        for (int j = i + 1; j < list.count(); ++j) {
            auto* b = dynamic_cast<o_chDescription*>(list.item(j));
            if (b && isSerial(*b) && b->portNo == a->portNo) return true;
        }
    }
    return false;
}

bool checkComPort(const std::string& text, int32_t& port, std::string& message) {
    // Inclusive range 1..255. port changes only on success, and the message uses \r as its line
    // break.
    if (checkRange(text, 1, 255, port)) return true;
    message = "Указано недопустимое значение для COM-порта,\rдолжно быть целое число в диапазоне от 1 до 255";
    return false;
}

bool checkTcpPort(const std::string& text, int32_t& port, std::string& message) {
    if (checkRange(text, 1000, 65535, port)) return true;
    message = "Указано недопустимое значение для TCP-порта,\rдолжно быть целое число в диапазоне от 1000 до 65535";
    return false;
}

bool checkBlockSize(const std::string& text, int32_t& size, std::string& message) {
    if (checkRange(text, 64, 65536, size)) return true;
    message = "Указано недопустимое значение для размера блока,\rдолжно быть целое число в диапазоне от " +
              std::to_string(64) + " до " + std::to_string(65536);
    return false;
}

// ---------------------------------------------------------------- the list file

std::unique_ptr<o_chDescription> defaultTcpChannel() {
    // A fresh schedule element brings the o_chRec1 defaults: the whole day, both directions.
    auto c = std::make_unique<o_chDescription>();
    c->portNo = kDefaultTcpPort;
    c->blockSize = kDefaultTcpBlockSize;
    c->kind = chKind::tcp;
    c->schedule.add(std::make_unique<o_chRec1>());
    return c;
}

// A missing file counts as empty. The list then receives one default TCP channel, wasEmpty is set,
// and the result depends on saving it back. Items that are not channel descriptions are dropped.
bool loadChannels(const std::string& file, o_ioList& list, std::string& errorText, bool& wasEmpty) {
    registerChannelClasses();
    errorText.clear();
    wasEmpty = false;
    list.clear();
    o_ioList read;
    bool exists = fileExists(file);
    if (exists && !read.loadFromFile(file, errorText)) {
        if (errorText.empty()) errorText = "ошибка чтения списка каналов " + file;
        // What was read before the fault is kept, but such a list is not replaced.
    }
    while (read.count() > 0) {
        std::unique_ptr<o_io> item = read.takeAt(0);
        if (dynamic_cast<o_chDescription*>(item.get())) list.addAsIs(std::move(item));
    }
    list.loadedAt = read.loadedAt;
    // After a read fault, the partly read channels stay in the list, but the function returns
    // false without saving, so the file on disk is not overwritten.
    if (!errorText.empty()) return false;
    if (list.count() == 0) {
        wasEmpty = true;
        list.add(defaultTcpChannel());
        // The default channel stays in the list even if this save fails.
        return saveChannels(file, list, errorText);
    }
    return true;
}

bool saveChannels(const std::string& file, const o_ioList& list, std::string& errorText) {
    errorText.clear();
    if (!list.saveToFile(file, errorText)) {
        if (errorText.empty()) errorText = "Ошибка записи данных в файл " + file;
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- settings

namespace {

// The member pointer lets one loop read every integer setting, clamped to its own lo..hi range.
struct IntSetting {
    const char* key;
    int32_t ChannelSettings::*field;
    int32_t defaultValue, lo, hi;
};

// secWaitATD has no range of its own; 0 or less would redial without pause.
const IntSetting kIntSettings[] = {
    {"TCPClientCount", &ChannelSettings::tcpClientCount, 2, 1, 4},
    {"sec wait chan to close", &ChannelSettings::secWaitClose, 4, 2, 20},
    {"secWaitATD", &ChannelSettings::secWaitATD, 120, 1, 86400},
};

struct BoolSetting {
    const char* key;
    bool ChannelSettings::*field;
    bool defaultValue;
};

const BoolSetting kBoolSettings[] = {
    {"break chFile for pipe", &ChannelSettings::breakFileForPipe, false},
    {"HighPriority", &ChannelSettings::highPriority, false},
};

constexpr const char* kSection = "common";

}  // namespace

ChannelSettings readChannelSettings(const std::string& pathIn) {
    // An empty path means the common configuration file.
    const std::string path = pathIn.empty() ? commonCfgFile() : pathIn;
    ChannelSettings s;
    for (const auto& e : kIntSettings)
        s.*e.field = std::clamp(iniReadInt(path, kSection, e.key, false, e.defaultValue), e.lo, e.hi);
    for (const auto& e : kBoolSettings) s.*e.field = iniReadBool(path, kSection, e.key, e.defaultValue);
    return s;
}

bool writeChannelSettings(const ChannelSettings& s, const std::string& pathIn) {
    const std::string path = pathIn.empty() ? commonCfgFile() : pathIn;
    // Only tcpClientCount, secWaitClose and breakFileForPipe are written. Putting "&& ok" second
    // makes every write run even after an earlier one fails, and the result is true only if all
    // three succeeded.
    bool ok = iniWriteInt(path, kSection, "TCPClientCount", s.tcpClientCount);
    ok = iniWriteInt(path, kSection, "sec wait chan to close", s.secWaitClose) && ok;
    ok = iniWriteBool(path, kSection, "break chFile for pipe", s.breakFileForPipe) && ok;
    return ok;
}
