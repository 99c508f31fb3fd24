// Transport objects: the published record, the local view with schedule and call history, the
// object folder in the data tree, and the list of all objects with the own one among them.
//
// Object folder Objects/<id8> (written only through this unit):
//   TrobInfo.self   object file, the record as the object itself sent it (direct); its
//                   modification time is the last connection
//   TrobInfo.throw  object file, the record as received through a transit node (indirect)
//   TrobInfo.local  object file, the record as the operator created it
//   addInfo.dat     object file of o_TrobAdInfo, comment "addInfo": the local fields
//   IpAddrSelf.str  the address the object last connected from
//   IpAddr.str      the address to connect to (also inside addInfo.dat)
//   LastCall.tm     the last call attempt
// Older installations (addInfo.dat below version 120220) kept the local fields in phone.str,
// transObj.str, useForTransit.bol, orderNo.int, lclID2.int, IpAddr.str and tmList.lst; they
// are read, never written.
//
// Properties of the records (see records.h for the element layout):
//   o_trob        0x13114 id2, 0x13215 ver, 0x43143 time, 0x63161 descr, 0x63162 initstr,
//                 0x63165 extraStr, 0x33A05 bool8 byte 0 isTransitNode,
//                 1528374 list of o_trob "supported" (only when present)
//   o_TrobLocal   + 0x13116 int pair (orderNo, recordKind), 0x65202 folder, 1462834 phone,
//                 1344375 lastCall, 1344376 lastConnect, 1528371 list tmList, 1528375 lclID2;
//                 written under the type ID of o_trob
//   o_tmCallEl    o_tm2El + 0x33A05 bool8 byte 0 dedicated
//   o_TrobAdInfo  0x13215 ver, 0x33A05 bool8 bytes 0..3 (showInList, ipAllowed, phoneAllowed,
//                 useForTransit), 1528375 int2 always written (int32 lclID2, int32 orderNo),
//                 1462848 ipAddr, 1462834 phone, 1462849 transObj, 1462841 comPorts,
//                 1528371 list schedule
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "records.h"
#include "model_constants.h"

namespace trobProp {
inline constexpr int32_t extraStr = 0x63165;
inline constexpr int32_t flags = 0x33A05;
inline constexpr int32_t supported = 1528374;
inline constexpr int32_t orderKind = 0x13116;
inline constexpr int32_t phone = 1462834;
inline constexpr int32_t lastCall = 1344375;
inline constexpr int32_t lastConnect = 1344376;
inline constexpr int32_t tmList = 1528371;
inline constexpr int32_t lclID2 = 1528375;
inline constexpr int32_t ipAddr = 1462848;
inline constexpr int32_t transObj = 1462849;
inline constexpr int32_t comPorts = 1462841;
}  // namespace trobProp

// Where a local view's record came from.
namespace recKind {
inline constexpr uint8_t none = 0;
inline constexpr uint8_t direct = 1;
inline constexpr uint8_t indirect = 2;
inline constexpr uint8_t local = 3;
inline constexpr uint8_t brokenLocal = 4;
}  // namespace recKind

// Two int32 in one "int2" element (the first is the element's value, the second its otherwise
// unused upper half), as the local records keep their number pairs. Written unless both are 0
// (always with force). Reading accepts "int2" and int-pair elements alike.
o_ioEl* addInt2Pair(const o_io& object, o_ioEl& list, int32_t propID, int32_t first,
                    int32_t second, bool force);
void readInt2Pair(const o_ioEl& el, int32_t& first, int32_t& second);

// Registers the factory and the type and property names of this unit (idempotent; also done
// when the program starts).
void registerTrobClasses();

// A call schedule element: a daily interval, possibly reached over a dedicated line.
class o_tmCallEl : public o_tm2El {
public:
    static constexpr int32_t kTypeID = trType::tmCallEl;
    o_tmCallEl();
    bool dedicated = false;

    void clear() override;
    bool setProp(o_ioEl& el) override;
    void toEl(o_ioEl& out) const override;
    std::string getName() override;
    std::string caption() const override;  // ".выдел." for a dedicated element
};

// The record a site publishes about itself (also its business card).
class o_trob : public o_io {
public:
    static constexpr int32_t kTypeID = trType::trob;
    o_trob();
    o_trob(const o_trob&) = delete;
    o_trob& operator=(const o_trob&) = delete;

    int32_t id2 = 0;
    int32_t ver = kTrobVerNew;
    TDateTime time = 0;
    std::string descr;
    std::string initstr;
    std::string extraStr;
    bool isTransitNode = false;
    std::unique_ptr<o_ioList> supported;  // the sites reachable through this one, or none

    void clear() override;
    bool setProp(o_ioEl& el) override;
    void toEl(o_ioEl& out) const override;

    // A copy of the published fields alone (no supported list).
    std::unique_ptr<o_trob> publishedCopy() const;
};

// The file form of the local fields of an object ("addInfo.dat").
class o_TrobAdInfo : public o_io {
public:
    static constexpr int32_t kTypeID = trType::trobAdInfo;
    o_TrobAdInfo();

    int32_t ver = 0;
    bool showInList = true, ipAllowed = true, phoneAllowed = true, useForTransit = false;
    int32_t lclID2 = 0, orderNo = 0;
    std::string ipAddr, phone, transObj;
    std::string comPorts;  // raw port numbers, one byte each
    o_tm2List schedule;

    void clear() override;
    bool setProp(o_ioEl& el) override;
    void toEl(o_ioEl& out) const override;
};

// The local view of a site: how, when and over which ports it is reached, and its history.
class o_TrobLocal : public o_trob {
public:
    static constexpr int32_t kTypeID = trType::trobLocal;
    o_TrobLocal();

    int32_t orderNo = 0;
    uint8_t recordKind = recKind::none;
    std::string folder;
    std::string phone;
    TDateTime lastCall = 0;
    TDateTime lastConnect = 0;
    o_tm2List tmList;  // of o_tmCallEl
    int32_t lclID2 = 0;
    // Kept in the folder's files only.
    std::string ipAddr;
    std::string ipAddrSeen;
    bool useForTransit = false;
    std::string transObj;
    bool showInList = true;
    bool ipAllowed = true;
    bool phoneAllowed = true;
    std::string comPorts;  // raw port numbers 1..254, one byte each; empty: any port
    // Computed.
    uint8_t addrKind = 0;  // 0 none, 1 IP, 2 telephone, 3 dedicated line, 4 transit
    bool hasDedicated = false;
    std::string addrText;  // the last descriptive line
    // In memory only; the moments are monotonic.
    int32_t schedIndex = -1;
    int32_t failCount = 0;
    MonoTime nextTryIp = 0;
    MonoTime nextTryCall = 0;
    int32_t boundChannel = -1;
    MonoTime nextQueueLook = 0;
    bool isOwn = false;  // set by the list that found the own object
    // The column whose key getName returns (see sortKey).
    char sortColumn = 'n';

    void clear() override;
    bool setProp(o_ioEl& el) override;
    void toEl(o_ioEl& out) const override;
    std::string getName() override;

    // Loads the object from its folder (records by precedence direct, indirect, local; broken
    // record files are deleted and logged). True when one of the records was read.
    bool loadFromFolder(const std::string& folder, std::string& errorText);
    // Writes the local record, the address seen and addInfo.dat (workstation). An empty
    // folder means trobDir of the ID.
    bool saveLocal(const std::string& folder, std::string& errorText);
    // Moves a received record file into the object's folder as the direct (1) or indirect (2)
    // record (service).
    bool storeRecord(const std::string& file, int kind, std::string& errorText);
    bool setAddrSeen(const std::string& folder, const std::string& address,
                     const std::string& fallbackIp, std::string& errorText);
    void setLastCall(TDateTime value);

    // The descriptive line; sets addrKind and addrText.
    std::string describe();
    bool portAllowed(int port) const;
    // The allowed ports as "1, 3" or "любой порт".
    std::string portsText() const;
    int32_t currentSchedIndex();
    void noteAttempt(bool success, bool viaIp);
    std::string sortKey(char column);
    // Schedule for display; sets hasDedicated.
    std::string scheduleText();
    bool computeHasDedicated();

    // The folder this object lives in: folder, else trobDir of the ID.
    std::string effectiveFolder() const;
};

// The own site's ID ("selfID" of the "selfInfo" set in selfFile); 0 when not set.
int32_t readSelfID();
bool writeSelfID(int32_t id, std::string& errorText);

// Every object of the tree.
class o_trobList : public o_ioList {
public:
    // Loads every object folder; true when the Objects folder exists.
    bool loadAll(bool findOwn);
    o_TrobLocal* own() const;
    std::string ownName() const;
    int32_t ownID() const { return ownID_; }
    void setOwnID(int32_t id) { ownID_ = id; }
    o_TrobLocal* at(int i) const { return dynamic_cast<o_TrobLocal*>(item(i)); }
    int indexOfLclID2(int32_t n) const;
    // The largest ID plus 1, plus one more when the parity differs; 0 when no ID is left.
    int32_t newID(bool odd) const;
    // Descriptive lines of all objects; the number of objects other than the own one
    // without a route.
    int describeAll();
    bool saveAll(std::string& errorText);
    // Fills own's supported list from the objects of list (own must be a transit node) and
    // returns their names as text for the log.
    static std::string buildSupported(o_TrobLocal& own, const o_trobList& list,
                                      bool includeUnaddressed);
    // Re-reads "selfInfo" and all objects; signals reconfiguration when asked.
    void reloadConfig(bool signal);

private:
    int32_t ownID_ = 0;
};

// Removes an object's data from the tree: its queued files go to errDir under free names,
// then its message folder and its own folder are deleted. report lists what happened.
bool removeTrobData(const o_TrobLocal& object, std::string& report);
