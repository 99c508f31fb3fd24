// Transport objects: records, local view, object folders and the list of objects.
#include "transport_objects.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <vector>

#include "parameter_sets.h"
#include "file_helpers.h"
#include "text.h"
#include "date_time.h"
#include "diag_log.h"
#include "data_tree.h"
#include "event_journal.h"
#include "parameter_files.h"

namespace fs = std::filesystem;

// ---------------------------------------------------------------- element helpers

o_ioEl* addInt2Pair(const o_io& object, o_ioEl& list, int32_t propID, int32_t first,
                    int32_t second, bool force) {
    // With force false, a pair of zeros writes no element and the result is null, so reading such
    // a record leaves both values at their defaults; force true always writes the element, even
    // for 0 and 0.
    if (!force && first == 0 && second == 0) return nullptr;
    // The first value goes in through addInt and the second is set into slot 1 of the same
    // element, so readInt2Pair finds both in one element.
    o_ioEl* el = object.addInt(list, propID, true, first);
    if (el) el->setValueInt(1, second);
    return el;
}

void readInt2Pair(const o_ioEl& el, int32_t& first, int32_t& second) {
    // A plain integer element is accepted as well, giving second = 0, so a record that stored only
    // the first value still reads.
    if (el.kind() == ioKind::int2 || el.kind() == ioKind::intPair) {
        first = el.valueInt(0);
        second = el.valueInt(1);
    } else {
        first = el.asInt();
        second = 0;
    }
}

// ---------------------------------------------------------------- registration

void registerTrobClasses() {
    // call_once makes this run once, although it is called during static initialisation and may be
    // called again later.
    static std::once_flag once;
    std::call_once(once, [] {
        // Unknown type IDs give null, so this factory builds only the four transport classes
        // listed.
        registerIoFactory([](int32_t typeID) -> std::unique_ptr<o_io> {
            switch (typeID) {
            case trType::tmCallEl: return std::make_unique<o_tmCallEl>();
            case trType::trob: return std::make_unique<o_trob>();
            case trType::trobLocal: return std::make_unique<o_TrobLocal>();
            case trType::trobAdInfo: return std::make_unique<o_TrobAdInfo>();
            default: return nullptr;
            }
        });
        // Unknown IDs give an empty name.
        registerTypeNames([](int32_t id) -> std::string {
            switch (id) {
            case trType::chRec1: return "элемент расписания канала";
            case trType::obj52: return "shell52 generic";
            case trType::tmCallEl: return "элемент расписания";
            case trType::trob: return "транспортный объект";
            case trType::trobLocal: return "локальная информация о транспортном объекте";
            case trType::chDescription: return "описание канала";
            default: return {};
            }
        });
        // Same scheme for property names: unknown IDs give an empty string.
        registerPropNames([](int32_t id) -> std::string {
            switch (id) {
            case trobProp::supported: return "список поддерживаемых тр.объектов";
            case trobProp::phone: return "местный номер";
            case trobProp::lastCall: return "время последнего вызова";
            case trobProp::lastConnect: return "время последнего соединения";
            case trobProp::tmList: return "расписание звонков";
            case trobProp::lclID2: return "местный ИД2";
            default: return {};
            }
        });
    });
}

namespace {
// The comma expression runs the registration while this translation unit is statically
// initialised, before any record can be read through the factory.
const bool registeredAtStart = (registerTrobClasses(), true);

// Appends a list element built by the list itself.
void addList(o_ioEl& out, const o_ioList& list, int32_t owner, int32_t propID) {
    // The list writes itself into a fresh child element tagged with the owner's ID and property,
    // and the child is appended to out.
    auto el = std::make_unique<o_ioEl>();
    list.toEl(*el, owner, propID);
    out.addChild(std::move(el));
}

// A schedule as read from a record may hold anything a factory knows; only intervals are kept,
// plain intervals becoming call schedule elements.
void takeSchedule(o_tm2List& target, o_ioList& source) {
    // Items are taken from the front until source is empty, so the caller's list always ends
    // empty. Call elements are tested first because they are also intervals; only plain intervals
    // reach the second branch and are converted there. Any other item is dropped when it goes out
    // of scope.
    o_tm2List kept;
    while (source.count() > 0) {
        std::unique_ptr<o_io> item = source.takeAt(0);
        if (dynamic_cast<o_tmCallEl*>(item.get())) {
            kept.addAsIs(std::move(item));
        } else if (auto* plain = dynamic_cast<o_tm2El*>(item.get())) {
            auto el = std::make_unique<o_tmCallEl>();
            el->assignAny(*plain);
            // The ID is copied separately after assignAny.
            el->ID = plain->ID;
            kept.addAsIs(std::move(el));
        }
    }
    // The target is replaced only after the whole source was sorted, so an empty or foreign-only
    // source leaves target empty.
    target.clear();
    target.moveFrom(kept);
}

void readSchedule(o_tm2List& target, const o_ioEl& el) {
    o_ioList read;
    read.fromEl(el);
    takeSchedule(target, read);
}

// The flags property is used by both o_tmCallEl and o_trob for different bits.
bool isFlags(const o_ioEl& el) { return el.propID == trobProp::flags; }

// Only the last two decimal digits are kept: 2024 gives "24", 7 gives "07".
std::string twoDigits(int v) {
    return std::string{static_cast<char>('0' + v / 10 % 10), static_cast<char>('0' + v % 10)};
}

// "hh:nn" of the time of day.
std::string hourMinute(TDateTime t) {
    // The whole days are dropped and the fraction is rounded to seconds modulo a day. 0.75 becomes
    // 64800 s, giving "18:00"; a value that rounds up to 86400 s wraps to "00:00".
    double frac = t - std::floor(t);
    long long secs = std::llround(frac * 86400.0) % 86400;
    return twoDigits(static_cast<int>(secs / 3600)) + ":" + twoDigits(static_cast<int>(secs % 3600 / 60));
}

std::string stamp14(TDateTime t) {
    DateTimeParts p;
    // If decoding fails, fourteen zeros are returned; the sort keys below use this stamp.
    if (!decodeDateTime(t, p)) return "00000000000000";
    return decText(p.year, -4) + twoDigits(p.month) + twoDigits(p.day) + twoDigits(p.hour) +
           twoDigits(p.minute) + twoDigits(p.second);
}

bool isTransportRecordType(int32_t typeID) {
    // Both IDs count, because o_TrobLocal records are written with the trob type ID.
    return typeID == trType::trob || typeID == trType::trobLocal;
}

// Loads a record file into target; a record of another class is no transport object record.
bool loadRecord(o_trob& target, const std::string& file, std::string& errorText) {
    std::string comment;
    errorText.clear();
    bool ok = target.load(file, comment, errorText);
    // A readable file of another class is rejected with its type ID in the error text.
    if (ok && !isTransportRecordType(target.typeID)) {
        errorText = "запись другого типа: " + std::to_string(target.typeID);
        ok = false;
    }
    // On any failure the target is cleared, so no half-read fields remain. typeID is forced back
    // to trob afterwards in every case, because load may have stored another ID.
    if (!ok) target.clear();
    target.typeID = trType::trob;
    // A failed load that gave no text still reports a generic read error.
    if (!ok && errorText.empty()) errorText = "ошибка чтения";
    return ok;
}

void dropBrokenRecord(const std::string& file, const char* what, const std::string& error) {
    ::unlink(file.c_str());
    logLine("", std::string("Удаление ошибочного ") + what + " файла тр.об. " + file + ": " + error, 3);
}

}  // namespace

// ---------------------------------------------------------------- o_tmCallEl

o_tmCallEl::o_tmCallEl() {
    // typeID is set before clear; clear does not reset it.
    typeID = kTypeID;
    o_tmCallEl::clear();
}

void o_tmCallEl::clear() {
    o_tm2El::clear();
    // dedicated is the only field this class adds to the interval.
    dedicated = false;
}

bool o_tmCallEl::setProp(o_ioEl& el) {
    // The dedicated bit travels in the first bool of the flags element. All other properties go to
    // the interval base.
    if (isFlags(el)) {
        dedicated = el.asBool(0);
        return true;
    }
    return o_tm2El::setProp(el);
}

void o_tmCallEl::toEl(o_ioEl& out) const {
    o_tm2El::toEl(out);
    addBool(out, trobProp::flags, dedicated);
}

// The returned key comes from the base unchanged. As a side effect, a dedicated element's name is
// overwritten with the dedicated label, so the shown name changes but the key does not.
std::string o_tmCallEl::getName() {
    std::string key = o_tm2El::getName();
    if (dedicated) name = ".выдел.";
    return key;
}

std::string o_tmCallEl::caption() const { return dedicated ? ".выдел." : o_tm2El::caption(); }

// ---------------------------------------------------------------- o_trob

o_trob::o_trob() {
    typeID = kTypeID;
    o_trob::clear();
}

void o_trob::clear() {
    o_io::clear();
    id2 = 0;
    // A cleared record starts with version kTrobVerNew, not 0.
    ver = kTrobVerNew;
    time = 0;
    descr.clear();
    initstr.clear();
    extraStr.clear();
    isTransitNode = false;
    supported.reset();
}

bool o_trob::setProp(o_ioEl& el) {
    switch (el.propID) {
    case ioProp::id2: id2 = el.asInt(); return true;
    case ioProp::ver: ver = el.asInt(); return true;
    case ioProp::time: time = el.asTime(); return true;
    case ioProp::descr: descr = el.asText(); return true;
    case ioProp::initstr: initstr = el.asText(); return true;
    case trobProp::extraStr: extraStr = el.asText(); return true;
    case trobProp::flags: isTransitNode = el.asBool(0); return true;
    // The supported list is taken only from a list element; any other kind is refused with false
    // and leaves supported as it was.
    case trobProp::supported:
        if (el.kind() != ioKind::list) return false;
        supported = std::make_unique<o_ioList>();
        supported->fromEl(el);
        return true;
    default: return o_io::setProp(el);
    }
}

void o_trob::toEl(o_ioEl& out) const {
    o_io::toEl(out);
    addInt(out, ioProp::id2, false, id2);
    addInt(out, ioProp::ver, false, ver);
    addTime(out, ioProp::time, time);
    addStr(out, ioProp::descr, descr);
    addStr(out, ioProp::initstr, initstr);
    addStr(out, trobProp::extraStr, extraStr);
    addBool(out, trobProp::flags, isTransitNode);
    // The supported list is written only when present, so a record without it reads back with
    // supported null.
    if (supported) addList(out, *supported, ID, trobProp::supported);
}

// A copy of only the o_trob part: the qualified toEl skips anything a derived class adds, and the
// element tree is read into a new o_trob. ID is set explicitly afterwards. supported is dropped,
// so a copy placed into another object's supported list carries no nested list.
std::unique_ptr<o_trob> o_trob::publishedCopy() const {
    o_ioEl tree;
    o_trob::toEl(tree);
    auto copy = std::make_unique<o_trob>();
    copy->fromEl(tree);
    copy->ID = ID;
    copy->supported.reset();
    return copy;
}

// ---------------------------------------------------------------- o_TrobAdInfo

o_TrobAdInfo::o_TrobAdInfo() {
    typeID = kTypeID;
    o_TrobAdInfo::clear();
}

void o_TrobAdInfo::clear() {
    o_io::clear();
    ver = 0;
    // All three display and address flags default to true; transit use defaults to false.
    showInList = ipAllowed = phoneAllowed = true;
    useForTransit = false;
    lclID2 = orderNo = 0;
    ipAddr.clear();
    phone.clear();
    transObj.clear();
    comPorts.clear();
    schedule.clear();
}

bool o_TrobAdInfo::setProp(o_ioEl& el) {
    switch (el.propID) {
    case ioProp::ver: ver = el.asInt(); return true;
    // Four bools in a fixed order: show in list, IP allowed, phone allowed, transit. toEl writes
    // them in the same order.
    case trobProp::flags:
        showInList = el.asBool(0);
        ipAllowed = el.asBool(1);
        phoneAllowed = el.asBool(2);
        useForTransit = el.asBool(3);
        return true;
    // lclID2 and orderNo share one pair element.
    case trobProp::lclID2: readInt2Pair(el, lclID2, orderNo); return true;
    case trobProp::ipAddr: ipAddr = el.asText(); return true;
    case trobProp::phone: phone = el.asText(); return true;
    case trobProp::transObj: transObj = el.asText(); return true;
    // comPorts is kept as raw bytes, one byte per port number; portsText and portAllowed read it
    // that way.
    case trobProp::comPorts: comPorts = el.rawText(); return true;
    case trobProp::tmList:
        if (el.kind() != ioKind::list) return false;
        readSchedule(schedule, el);
        return true;
    default: return o_io::setProp(el);
    }
}

void o_TrobAdInfo::toEl(o_ioEl& out) const {
    o_io::toEl(out);
    addInt(out, ioProp::ver, false, ver);
    // The flags are always written: a missing element would read back as the defaults (true).
    o_ioEl* flags = addEl(out, trobProp::flags);
    flags->setKind(ioKind::bool8);
    const bool bits[4] = {showInList, ipAllowed, phoneAllowed, useForTransit};
    // Each flag becomes one byte, 0xFF for true and 0x00 for false, in the order setProp reads
    // them.
    for (int i = 0; i < 4; ++i) flags->value[static_cast<size_t>(i)] = bits[i] ? 0xFF : 0x00;
    // force true: the pair is written even when both numbers are zero.
    addInt2Pair(*this, out, trobProp::lclID2, lclID2, orderNo, true);
    addStr(out, trobProp::ipAddr, ipAddr);
    addStr(out, trobProp::phone, phone);
    addStr(out, trobProp::transObj, transObj);
    addStr(out, trobProp::comPorts, fromCp1251(comPorts));
    // An empty schedule writes no element, and reading then leaves schedule empty.
    if (schedule.count() > 0) addList(out, schedule, ID, trobProp::tmList);
}

// ---------------------------------------------------------------- o_TrobLocal

o_TrobLocal::o_TrobLocal() {
    // The local view is written as a transport object record.
    typeID = trType::trob;
    o_TrobLocal::clear();
}

void o_TrobLocal::clear() {
    o_trob::clear();
    orderNo = 0;
    recordKind = recKind::none;
    folder.clear();
    phone.clear();
    lastCall = lastConnect = 0;
    tmList.clear();
    lclID2 = 0;
    ipAddr.clear();
    ipAddrSeen.clear();
    useForTransit = false;
    transObj.clear();
    showInList = ipAllowed = phoneAllowed = true;
    comPorts.clear();
    addrKind = 0;
    hasDedicated = false;
    addrText.clear();
    // -1 means no cached schedule interval; currentSchedIndex then searches from index 0.
    schedIndex = -1;
    failCount = 0;
    nextTryIp = nextTryCall = 0;
    // -1 for boundChannel is the reset value set here.
    boundChannel = -1;
    nextQueueLook = 0;
}

bool o_TrobLocal::setProp(o_ioEl& el) {
    switch (el.propID) {
    case trobProp::orderKind: {
        int32_t kind = 0;
        // The second number of the pair is clamped into a byte: 300 gives 255, -1 gives 0.
        readInt2Pair(el, orderNo, kind);
        recordKind = static_cast<uint8_t>(std::clamp(kind, 0, 255));
        return true;
    }
    case ioProp::server: folder = el.asText(); return true;
    case trobProp::phone: phone = el.asText(); return true;
    case trobProp::lastCall: lastCall = el.asTime(); return true;
    case trobProp::lastConnect: lastConnect = el.asTime(); return true;
    case trobProp::tmList:
        if (el.kind() != ioKind::list) return false;
        readSchedule(tmList, el);
        return true;
    // Here lclID2 is a plain integer, unlike the pair used in addInfo.dat.
    case trobProp::lclID2: lclID2 = el.asInt(); return true;
    default: return o_trob::setProp(el);
    }
}

void o_TrobLocal::toEl(o_ioEl& out) const {
    o_trob::toEl(out);
    // Only published fields and this pair go into the record. Addresses, transit and allow flags,
    // ports and lclID2's pair partner are written to addInfo.dat by saveLocal instead.
    addInt2Pair(*this, out, trobProp::orderKind, orderNo, recordKind, false);
    addStr(out, ioProp::server, folder);
    addStr(out, trobProp::phone, phone);
    addTime(out, trobProp::lastCall, lastCall);
    addTime(out, trobProp::lastConnect, lastConnect);
    // As with the ad-info schedule, an empty tmList writes nothing.
    if (tmList.count() > 0) addList(out, tmList, ID, trobProp::tmList);
    addInt(out, trobProp::lclID2, false, lclID2);
}

// The item name is the sort key for the current sortColumn. For column 'a' this also reruns
// describe.
std::string o_TrobLocal::getName() { return sortKey(sortColumn); }

std::string o_TrobLocal::effectiveFolder() const {
    // Only a folder directly inside Objects is trusted: the recorded folder comes from a file.
    if (!folder.empty() && parentDir(withoutBackslash(folder)) == objectsDir()) {
        // The last path part must be a real name, not "." or "..". Otherwise, or for any folder
        // outside Objects, trobDir(ID) is used. For example, "Objects/12/" loses its backslash and
        // its parent is Objects, so it is used.
        std::string last = fileNameOf(withoutBackslash(folder));
        if (!last.empty() && last != "." && last != "..") return withoutBackslash(folder);
    }
    return trobDir(ID);
}

bool o_TrobLocal::loadFromFolder(const std::string& dirIn, std::string& errorText) {
    const std::string dir = withoutBackslash(dirIn);
    // Everything is cleared first, so fields not found in any file keep their defaults.
    clear();
    errorText.clear();
    bool read = false;
    std::string err;

    // Published record: direct, else indirect, else local.
    const std::string directFile = dir + "/" + trobInfoName(recKind::direct);
    const std::string indirectFile = dir + "/" + trobInfoName(recKind::indirect);
    const std::string localFile = dir + "/" + trobInfoName(recKind::local);
    if (fileExists(directFile)) {
        if (loadRecord(*this, directFile, err)) {
            read = true;
            recordKind = recKind::direct;
            // For a direct record, lastConnect is taken from the file's write time.
            lastConnect = fileTime(directFile);
        } else {
            dropBrokenRecord(directFile, "прямого", err);
        }
    }
    if (read && fileExists(indirectFile)) {
        o_trob indirect;
        if (!loadRecord(indirect, indirectFile, err)) {
            dropBrokenRecord(indirectFile, "косвенного", err);
        } else if (indirect.time > time + kOneSecond) {
            TDateTime connected = lastConnect;
            assign(indirect);
            recordKind = recKind::indirect;
            lastConnect = connected;
        }
    }
    if (!read && fileExists(indirectFile)) {
        if (loadRecord(*this, indirectFile, err)) {
            read = true;
            recordKind = recKind::indirect;
        } else {
            dropBrokenRecord(indirectFile, "косвенного", err);
        }
    }
    // A local record is read last. If it is broken, recordKind stays brokenLocal after the file is
    // deleted, and read stays false.
    if (!read && fileExists(localFile)) {
        if (loadRecord(*this, localFile, err)) {
            read = true;
            recordKind = recKind::local;
        } else {
            recordKind = recKind::brokenLocal;
            dropBrokenRecord(localFile, "локального", err);
        }
    }

    // folder and the runtime parameter files are set whatever record was found.
    folder = dir;
    ipAddrSeen = readParamStr(dir + "/IpAddrSelf.str");
    lastCall = readParamTime(dir + "/LastCall.tm");

    // Local fields.
    o_TrobAdInfo ad;
    // A failed addInfo.dat load is logged and ad is cleared. Its version 0 then sends the code to
    // the older separate parameter files.
    const std::string adFile = dir + "/addInfo.dat";
    if (fileExists(adFile)) {
        std::string comment;
        if (!ad.load(adFile, comment, err)) {
            logLine("", "ошибка чтения " + adFile + ": " + err, 3);
            ad.clear();
        }
    }
    // Before kAdInfoVer each local field lived in its own parameter file. Errors loading
    // tmList.lst are ignored: an unread list leaves tmList empty.
    if (ad.ver < kAdInfoVer) {
        lclID2 = readParamInt(dir + "/lclID2.int");
        orderNo = readParamInt(dir + "/orderNo.int");
        ipAddr = readParamStr(dir + "/IpAddr.str");
        phone = readParamStr(dir + "/phone.str");
        transObj = readParamStr(dir + "/transObj.str");
        useForTransit = paramFlag(dir + "/useForTransit.bol");
        o_ioList old;
        std::string listError;
        if (fileExists(dir + "/tmList.lst")) old.loadFromFile(dir + "/tmList.lst", listError);
        takeSchedule(tmList, old);
    } else {
        lclID2 = ad.lclID2;
        orderNo = ad.orderNo;
        ipAddr = ad.ipAddr;
        phone = ad.phone;
        transObj = ad.transObj;
        useForTransit = ad.useForTransit;
        // A copy is handed over because takeSchedule empties its source; ad.schedule stays intact.
        o_ioList copy;
        copy.copyFrom(ad.schedule);
        takeSchedule(tmList, copy);
    }
    // Without a local lclID2, the published id2 is used.
    if (lclID2 == 0) lclID2 = id2;

    // No schedule means always; a single 00:00-00:00 element means never.
    if (tmList.count() == 0) {
        auto all = std::make_unique<o_tmCallEl>();
        all->tmFrom = 0;
        // 86399/86400 of a day is 23:59:59, so the added element covers the whole day.
        all->tmTill = 86399.0 / 86400.0;
        tmList.add(std::move(all));
    } else if (tmList.count() == 1) {
        o_tm2El* only = tmList.at(0);
        auto timeOfDay = [](TDateTime t) { return t - std::floor(t); };
        // Both ends within half a second of midnight means "never". After this load, an empty
        // tmList means never, while the whole-day element added above stands for "always".
        if (only && timeOfDay(only->tmFrom) < kOneSecond / 2 && timeOfDay(only->tmTill) < kOneSecond / 2)
            tmList.clear();
    }

    // These flags come from ad even in the old format. There ad holds its cleared defaults, which
    // are all true.
    comPorts = ad.comPorts;
    showInList = ad.showInList;
    ipAllowed = ad.ipAllowed;
    phoneAllowed = ad.phoneAllowed;
    // Files older than kAdInfoVerAllowFlags could not disable both, so both disabled there is read
    // as both enabled.
    if (!ipAllowed && !phoneAllowed && ad.ver < kAdInfoVerAllowFlags) ipAllowed = phoneAllowed = true;
    // An allow flag stays on only with an address behind it. The warning is logged only for files
    // new enough to store the flags.
    if (phoneAllowed && phone.empty()) {
        phoneAllowed = false;
        if (ad.ver >= kAdInfoVerAllowFlags) logLine("", "Предупреждение: не указан тел.номер для объекта " + name, 7);
    }
    if (ipAllowed && ipAddr.empty()) {
        ipAllowed = false;
        if (ad.ver >= kAdInfoVerAllowFlags) logLine("", "Предупреждение: не указан IP-адрес для объекта " + name, 7);
    }

    computeHasDedicated();
    // A load counts as a success: failCount becomes 0 and the IP retry time is cleared.
    noteAttempt(true, true);

    int32_t folderID = 0;
    // A numeric, non-zero folder name overrides the record's ID: folder "Objects/17" gives ID 17.
    if (parseInt32(fileNameOf(dir), folderID) && folderID != 0) ID = folderID;

    // Local fields are filled even when no record was read; loadAll drops such objects.
    if (!read) errorText = "нет записи объекта в каталоге " + dir;
    return read;
}

bool o_TrobLocal::saveLocal(const std::string& folderIn, std::string& errorText) {
    errorText.clear();
    // Without an explicit folder, the ID is needed to name trobDir(ID).
    if (folderIn.empty() && ID == 0) {
        errorText = "Ошибка создания каталога для объекта " + name + ": не задан ИД";
        logLine("", errorText, 3);
        return false;
    }
    const std::string dir = folderIn.empty() ? trobDir(ID) : withoutBackslash(folderIn);
    if (forceDirs(dir) != 0) {
        errorText = "Ошибка создания каталога для объекта " + dir;
        logLine("", errorText, 3);
        return false;
    }
    folder = dir;
    std::string err;
    // The writes run in order and stop at the first failure: record, seen address, IP address,
    // then addInfo.dat. err keeps the first error.
    bool ok = saveToFile(dir + "/" + trobInfoName(recKind::local), "", err);
    std::string paramError;
    if (ok && !writeParamStr(dir + "/IpAddrSelf.str", ipAddrSeen, paramError)) ok = false, err = paramError;
    if (ok && !writeParamStr(dir + "/IpAddr.str", ipAddr, paramError)) ok = false, err = paramError;
    if (ok) {
        o_TrobAdInfo ad;
        // Writing the current version makes the next load take addInfo.dat rather than the old
        // separate files.
        ad.ver = kAdInfoVer;
        ad.showInList = showInList;
        ad.ipAllowed = ipAllowed;
        ad.phoneAllowed = phoneAllowed;
        ad.useForTransit = useForTransit;
        ad.lclID2 = lclID2;
        ad.orderNo = orderNo;
        ad.ipAddr = ipAddr;
        ad.phone = phone;
        ad.transObj = transObj;
        ad.comPorts = comPorts;
        ad.schedule.copyFrom(tmList);
        ad.ID = ID;
        ok = ad.saveToFile(dir + "/addInfo.dat", "addInfo", err);
    }
    if (!ok) {
        errorText = err;
        logLine("", err, 3);
    }
    return ok;
}

// Only direct or indirect kinds are accepted. The given file is moved, not copied, into
// trobDir(ID) under that kind's name, whatever effectiveFolder says.
bool o_TrobLocal::storeRecord(const std::string& file, int kind, std::string& errorText) {
    errorText.clear();
    if (kind != recKind::direct && kind != recKind::indirect) {
        errorText = "неверный вид записи объекта: " + std::to_string(kind);
        return false;
    }
    if (ID == 0) {
        errorText = "не задан ИД объекта для записи " + file;
        return false;
    }
    const std::string dir = trobDir(ID);
    if (forceDirs(dir) != 0) {
        errorText = "Ошибка создания каталога для объекта " + dir;
        return false;
    }
    const std::string target = dir + "/" + trobInfoName(kind);
    if (!moveFile(file, target)) {
        errorText = "ошибка перемещения файла " + file + " в " + target;
        return false;
    }
    return true;
}

bool o_TrobLocal::setAddrSeen(const std::string& folderIn, const std::string& address,
                              const std::string& fallbackIp, std::string& errorText) {
    errorText.clear();
    const std::string dir = folderIn.empty() ? trobDir(ID) : withoutBackslash(folderIn);
    ipAddrSeen = address;
    bool ok = writeParamStr(dir + "/IpAddrSelf.str", address, errorText);
    // The fallback IP is used only when no IP is configured. Both write errors are joined with ",
    // ", and either one makes the result false.
    if (!fallbackIp.empty() && ipAddr.empty()) {
        ipAddr = fallbackIp;
        std::string err;
        if (!writeParamStr(dir + "/IpAddr.str", ipAddr, err)) {
            errorText = errorText.empty() ? err : errorText + ", " + err;
            ok = false;
        }
    }
    return ok;
}

void o_TrobLocal::setLastCall(TDateTime value) {
    // The value in memory changes even if the file write fails; the failure is only logged.
    lastCall = value;
    std::string err;
    if (!writeParamTime(effectiveFolder() + "/LastCall.tm", value, err))
        logLine("", "ошибка записи времени: " + err, 5);
}

std::string o_TrobLocal::portsText() const {
    if (comPorts.empty()) return "любой порт";
    std::string text;
    // Each byte is printed as a decimal number: bytes 1 and 3 give "1, 3".
    for (unsigned char c : comPorts) {
        if (!text.empty()) text += ", ";
        text += std::to_string(c);
    }
    return text;
}

std::string o_TrobLocal::describe() {
    // addrKind codes: 1 IP, 2 phone, 3 dedicated line, 4 transit, 0 unreachable. When IP and phone
    // are both usable, both are listed but addrKind stays 1.
    addrKind = 0;
    std::string line;
    auto append = [&line](const std::string& part) { line += (line.empty() ? "" : ", ") + part; };
    if (!ipAddr.empty() && ipAllowed) {
        append("IP=" + ipAddr);
        addrKind = 1;
    }
    if (!phone.empty() && phoneAllowed) {
        append("Тел=" + phone + ", СОМ-порты: " + portsText());
        if (addrKind == 0) addrKind = 2;
    } else if (hasDedicated) {
        append("Выделенная линия, СОМ-порты: " + portsText());
        if (addrKind == 0) addrKind = 3;
    }
    // Transit is named only when no direct address is usable. The result is also stored in
    // addrText.
    if (line.empty()) {
        if (!transObj.empty()) {
            line = "транзит через " + transObj;
            addrKind = 4;
        } else {
            line = "НЕДОСТУПЕН";
        }
    }
    addrText = line;
    return line;
}

bool o_TrobLocal::portAllowed(int port) const {
    if (comPorts.empty()) return true;
    // With a list set, only ports 1 to 254 can match a stored byte; anything else is refused.
    if (port < 1 || port > 254) return false;
    return comPorts.find(static_cast<char>(port)) != std::string::npos;
}

int32_t o_TrobLocal::currentSchedIndex() {
    const TDateTime now = nowDateTime();
    // The cached interval is tried first, with half a second of tolerance. Otherwise the search
    // starts at the cached index, or at 0 when none is cached.
    if (schedIndex >= 0) {
        o_tm2El* el = tmList.at(schedIndex);
        if (el && el->containsTime(now, kOneSecond / 2)) return schedIndex;
    }
    schedIndex = tmList.findInterval(std::max(schedIndex, 0), now);
    return schedIndex;
}

void o_TrobLocal::noteAttempt(bool success, bool viaIp) {
    // kPause is two minutes expressed as a fraction of a day.
    constexpr TDateTime kPause = 2.0 / (24.0 * 60.0);
    if (success) failCount = 0;
    else ++failCount;
    if (viaIp) {
        // Three quick retries, then one attempt per pause.
        if (success || failCount < 4) nextTryIp = 0;
        else nextTryIp = monoNow() + kPause;
    } else if (!success) {
        // A failed call also clears the IP wait, so IP can be tried at once while the next call
        // waits. A successful call leaves both times unchanged.
        nextTryIp = 0;
        nextTryCall = monoNow() + kPause;
    }
}

std::string o_TrobLocal::sortKey(char column) {
    switch (column) {
    // Times of 1 or less mean never. They get "9999", which sorts after any fourteen-digit stamp
    // starting below 9999, and the name breaks ties.
    case 'L': return (lastCall <= 1 ? std::string("9999") : stamp14(lastCall)) + name;
    case 'l': return (lastConnect <= 1 ? std::string("9999") : stamp14(lastConnect)) + name;
    case 'a': {
        std::string line = describe();
        // Unreachable (0) maps to '9' so it sorts last; codes above 4 map to '8'.
        char digit = addrKind == 0 ? '9' : (addrKind <= 4 ? static_cast<char>('0' + addrKind) : '8');
        return std::string(1, digit) + line;
    }
    case 'n': return name;
    // The own object sorts first, then transit objects, then the rest.
    case 't': return std::string(isOwn ? "1" : useForTransit ? "2" : "3") + name;
    default: return decText(orderNo, -10);
    }
}

bool o_TrobLocal::computeHasDedicated() {
    hasDedicated = false;
    for (int i = 0; i < tmList.count(); ++i) {
        // Only call elements can be dedicated; other items are skipped.
        if (auto* el = dynamic_cast<o_tmCallEl*>(tmList.item(i)); el && el->dedicated) hasDedicated = true;
    }
    return hasDedicated;
}

// Dedicated elements show only as a leading label. A dedicated element plus 08:00-12:00 gives
// "выдел., 08:00-12:00".
std::string o_TrobLocal::scheduleText() {
    std::string text;
    computeHasDedicated();
    for (int i = 0; i < tmList.count(); ++i) {
        auto* el = dynamic_cast<o_tmCallEl*>(tmList.item(i));
        if (!el || el->dedicated) continue;
        if (!text.empty()) text += ", ";
        text += hourMinute(el->tmFrom) + "-" + hourMinute(el->tmTill);
    }
    if (hasDedicated) text = text.empty() ? "выдел." : "выдел., " + text;
    return text;
}

// ---------------------------------------------------------------- own site

int32_t readSelfID() {
    o_cfg cfg(selfFile(), "selfInfo");
    // The own ID is the integer selfID in the selfInfo section of selfFile().
    return cfg.getInt("selfID");
}

bool writeSelfID(int32_t id, std::string& errorText) {
    errorText.clear();
    o_cfg cfg(selfFile(), "selfInfo");
    cfg.setInt("selfID", id);
    if (!cfg.save(&errorText)) {
        // A save failure without its own text gets a generic one naming the file.
        if (errorText.empty()) errorText = "ошибка записи файла " + selfFile();
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- o_trobList

bool o_trobList::loadAll(bool findOwn) {
    // Every subfolder of Objects is tried; objects that fail to load are left out. Iteration ends
    // on the first directory error.
    clear();
    const std::string dir = objectsDir();
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code typeError;
        if (!it->is_directory(typeError)) continue;
        auto object = std::make_unique<o_TrobLocal>();
        std::string err;
        if (object->loadFromFolder(it->path().string(), err)) add(std::move(object));
    }
    loadedAt = nowDateTime();
    // With findOwn false, the previous ownID_ is kept.
    if (findOwn) ownID_ = readSelfID();
    for (int i = 0; i < count(); ++i) {
        // An own ID of 0 marks no object as own.
        if (auto* o = at(i)) o->isOwn = ownID_ != 0 && o->ID == ownID_;
    }
    describeAll();
    // The result says whether Objects exists, so true is possible with no objects loaded.
    return dirExists(dir);
}

o_TrobLocal* o_trobList::own() const {
    if (ownID_ == 0) return nullptr;
    return dynamic_cast<o_TrobLocal*>(itemByID(ownID_));
}

std::string o_trobList::ownName() const {
    o_TrobLocal* o = own();
    return o ? o->name : std::string();
}

int o_trobList::indexOfLclID2(int32_t n) const {
    for (int i = 0; i < count(); ++i) {
        if (auto* o = at(i); o && o->lclID2 == n) return i;
    }
    return -1;
}

int32_t o_trobList::newID(bool odd) const {
    int64_t largest = 0;
    // Every ID counts, but the maximum starts at 0. An empty list gives 1 for odd and 2 for even.
    for (int i = 0; i < count(); ++i) largest = std::max<int64_t>(largest, idAt(i));
    int64_t id = largest + 1;
    // The ID is bumped once to get the asked parity: largest 7 gives 8 for even and 9 for odd.
    // Past INT32_MAX the result is 0.
    if (((id & 1) != 0) != odd) ++id;
    return id > INT32_MAX ? 0 : static_cast<int32_t>(id);
}

int o_trobList::describeAll() {
    int unreachable = 0;
    for (int i = 0; i < count(); ++i) {
        o_TrobLocal* o = at(i);
        if (!o) continue;
        o->describe();
        // The own object is not counted as unreachable.
        if (o->addrKind == 0 && !(ownID_ != 0 && o->ID == ownID_)) ++unreachable;
    }
    return unreachable;
}

bool o_trobList::saveAll(std::string& errorText) {
    errorText.clear();
    bool ok = true;
    for (int i = 0; i < count(); ++i) {
        o_TrobLocal* o = at(i);
        if (!o) continue;
        std::string err;
        // Each object saves to trobDir(ID). A failure does not stop the loop; errors are joined
        // with "; ".
        if (!o->saveLocal("", err)) {
            ok = false;
            errorText += (errorText.empty() ? "" : "; ") + err;
        }
    }
    loadedAt = nowDateTime();
    describeAll();
    return ok;
}

std::string o_trobList::buildSupported(o_TrobLocal& own, const o_trobList& list,
                                       bool includeUnaddressed) {
    // A non-transit own object gets nothing, and its supported list is left untouched.
    if (!own.isTransitNode) return {};
    if (own.supported) own.supported->clear();
    else own.supported = std::make_unique<o_ioList>();
    std::string text;
    bool cut = false;
    for (int i = 0; i < list.count(); ++i) {
        o_TrobLocal* o = list.at(i);
        // The own object is skipped whether it is found by address or by ID.
        if (!o || o == &own || o->ID == own.ID) continue;
        bool published = o->recordKind == recKind::direct || o->recordKind == recKind::indirect;
        bool addressed = !o->phone.empty() || !o->ipAddr.empty();
        // Normally only objects with a direct or indirect record and a phone or IP are listed;
        // includeUnaddressed lists all others too.
        if (!(includeUnaddressed || (published && addressed))) continue;
        own.supported->addAsIs(o->publishedCopy());
        // Names are added while the text is under 60 characters in cp1251, then ",..." is added
        // once. The last name added can carry the text past 60.
        if (cp1251Length(text) < 60) {
            text += (text.empty() ? "" : ", ") + o->name;
        } else if (!cut) {
            text += ",...";
            cut = true;
        }
    }
    return text;
}

void o_trobList::reloadConfig(bool signal) {
    loadAll(true);
    if (signal) signalReconfigure();
}

// ---------------------------------------------------------------- removal

namespace {

// A name not yet used in dir: the name itself, else "-" and six hex digits before its
// extension.
std::string freeName(const std::string& dir, std::string name) {
    // An empty or dot-leading name gets a yymmdd-hhnnss prefix, so it is never a bare hidden name.
    if (name.empty() || name[0] == '.') {
        DateTimeParts p;
        decodeDateTime(nowDateTime(), p);
        name = twoDigits(p.year % 100) + twoDigits(p.month) + twoDigits(p.day) + "-" +
               twoDigits(p.hour) + twoDigits(p.minute) + twoDigits(p.second) + name;
    }
    std::error_code ec;
    // An existence check that errors counts as free.
    if (!fs::exists(fs::path(dir) / name, ec)) return name;
    // The extension starts at the last dot: "a.b.msg" tries "a.b-000000.msg" next. If all
    // 0x1000000 suffixes are taken, the result is empty.
    size_t dot = name.rfind('.');
    std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
    std::string ext = dot == std::string::npos ? "" : name.substr(dot);
    for (int n = 0; n <= 0xFFFFFF; ++n) {
        std::string candidate = stem + "-" + hexText(n, 6) + ext;
        if (!fs::exists(fs::path(dir) / candidate, ec)) return candidate;
    }
    return {};
}

}  // namespace

bool removeTrobData(const o_TrobLocal& object, std::string& report) {
    report.clear();
    // The removal is journalled before anything is touched.
    logWithJournal(logSettings().journal, 2, "Удаление объекта " + object.name, true);
    bool ok = true;
    const std::string queue = msgDir(object.ID);
    const std::string target = errDir();
    std::vector<std::string> moved, failed;
    // Regular files of the queue and of msgNowDir(ID) are moved into the error folder under free
    // names before the queue folder is deleted. Files that cannot be moved are listed in the
    // report.
    for (const std::string& dir : {queue, msgNowDir(object.ID)}) {
        std::error_code ec;
        fs::directory_iterator it(dir, ec), end;
        for (; !ec && it != end; it.increment(ec)) {
            std::error_code typeError;
            if (!it->is_regular_file(typeError)) continue;
            std::string fileName = it->path().filename().string();
            // The error folder is created for each file, and a failure there counts that file as
            // failed.
            bool done = forceDirs(target) == 0;
            std::string free = done ? freeName(target, fileName) : std::string();
            done = done && !free.empty() && moveFile(it->path().string(), target + "/" + free);
            (done ? moved : failed).push_back(fileName);
        }
    }
    auto join = [](const std::vector<std::string>& names) {
        std::string text;
        for (const auto& n : names) text += (text.empty() ? "" : ", ") + n;
        return text;
    };
    if (!moved.empty()) logBoth(2, true, "файлы перемещены в каталог ошибочных: " + join(moved));
    if (!failed.empty()) {
        report = "ошибка перемещения файлов в каталог ошибочных: " + join(failed);
        logBoth(2, true, report);
        ok = false;
    }
    // Folders are deleted even when some moves failed. msgNowDir(ID) itself is not deleted here.
    if (dirExists(queue) && !deleteTree(queue)) {
        logBoth(2, true, "ошибка удаления каталога хранения сообщений: " + queue);
        report += "\r\nошибка удаления каталога хранения сообщений: " + queue;
        ok = false;
    }
    const std::string own = object.effectiveFolder();
    if (dirExists(own) && !deleteTree(own)) {
        logBoth(2, true, "ошибка удаления каталога с данными объекта: " + own);
        report += "\r\nошибка удаления каталога с данными объекта: " + own;
        ok = false;
    }
    std::string summary =
        moved.empty() ? std::string() : "сообщения перемещены в каталог ошибочных: " + std::to_string(moved.size()) + " шт.";
    // On success the report is only the count summary, which is empty if nothing was moved. On
    // failure it is the summary, "\r\n", then the errors.
    report = ok ? summary : summary + "\r\n" + report;
    return ok;
}
