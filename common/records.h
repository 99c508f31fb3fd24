// Persistent objects: the property element tree, the base object, the owned object list, the
// factory and name registries, and the object, list and hexadecimal text forms on disk.
//
// Every layout here is the sites' external file format: all three programs of every site read
// what the others wrote, so none of these bytes may change. Little-endian, texts in cp1251.
//
// Element (o_ioEl), 17 bytes plus payload:
//   +0  int32  owner     ID of the object or list the element belongs to
//   +4  int32  propID    property identifier
//   +8  uint8  kind      ioKind below
//   +9  8 bytes value    by kind: int32+0 | float64 | 8 bytes | len byte+7 chars | ...
//   +17 payload          "str ": uint16 n, n chars; "list": the children, each a whole element
//                        (value = int32 count, int32 owner of the children); "bin": size bytes
//                        (value = int32 size 0..32767)
//
// Object record:
//   +0  int32  typeID
//   +4  4 bytes marker 0x03 'i' 'o' '4'   (not checked when reading)
//   +8  int32  ID        (0 is written as -1)
//   +12 the element tree: one "list" element, owner = ID, property 0x73180
//
// Object file:
//   +0  uint8 31, "TQM, io stamp.   ioFile ver5100"     signature block, 32 bytes
//   +32 uint8 n, n chars                                comment (0..255)
//   +33+n object record                                 (a message file's data follows)
//
// List file:
//   +0  uint8 31, "TQM, io stamp.   ioList ver5100"     signature block, 32 bytes
//   +32 int32 count
//   +36 count object records, one after the other
//
// Hexadecimal text form (records shorter than 32000 bytes):
//   "io4s" + 8 upper-case hex digits of the record length + 2 hex digits per record byte
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "streams.h"
#include "date_time.h"

// Value kinds of an element.
namespace ioKind {
inline constexpr uint8_t err = 0;
inline constexpr uint8_t int2 = 1;
inline constexpr uint8_t time = 2;
inline constexpr uint8_t real = 3;
inline constexpr uint8_t byte8 = 4;
inline constexpr uint8_t bool8 = 5;
inline constexpr uint8_t chr8 = 6;
inline constexpr uint8_t str7 = 7;
inline constexpr uint8_t str = 8;
inline constexpr uint8_t list = 9;
inline constexpr uint8_t bin = 10;
inline constexpr uint8_t intPair = 12;
}  // namespace ioKind

// Property identifiers the framework itself knows by name.
namespace ioProp {
inline constexpr int32_t unival = 0x3101;
inline constexpr int32_t listItem = 0x3190;
inline constexpr int32_t id = 0x13110;
inline constexpr int32_t objType = 0x13111;
inline constexpr int32_t portNo = 0x13112;
inline constexpr int32_t speed = 0x13113;
inline constexpr int32_t id2 = 0x13114;
inline constexpr int32_t status = 0x13131;
inline constexpr int32_t ver = 0x13215;
inline constexpr int32_t ownerID = 0x13814;
inline constexpr int32_t logLevel = 0x15201;
inline constexpr int32_t isActive = 0x33131;
inline constexpr int32_t tmFrom = 0x43141;
inline constexpr int32_t tmTill = 0x43142;
inline constexpr int32_t time = 0x43143;
inline constexpr int32_t tmLast = 0x43202;
inline constexpr int32_t name = 0x63160;
inline constexpr int32_t descr = 0x63161;
inline constexpr int32_t initstr = 0x63162;
inline constexpr int32_t strID = 0x63164;
inline constexpr int32_t server = 0x65202;
inline constexpr int32_t userName = 0x65203;
inline constexpr int32_t password = 0x65204;
inline constexpr int32_t iobj = 0x73180;  // an object's own tree
inline constexpr int32_t listOfLinks = 0x73181;
inline constexpr int32_t listOfRequests = 0x73182;
inline constexpr int32_t iolist = 0x73819;  // a list's tree
}  // namespace ioProp

// Signature texts and limits of the layouts above.
inline constexpr std::string_view kIoFileSignature = "TQM, io stamp.   ioFile ver5100";
inline constexpr std::string_view kIoListSignature = "TQM, io stamp.   ioList ver5100";
inline constexpr size_t kIoSignatureVersionAt = 27;  // characters before the version digits
inline constexpr int32_t kIoMaxBinSize = 32767;
inline constexpr int64_t kIoMaxHexRecord = 32000;
// Element trees nest a few levels in real records; anything deeper is hostile input that would
// otherwise exhaust the stack.
inline constexpr int kIoMaxDepth = 64;

// One property value.
class o_ioEl {
  public:
    o_ioEl() = default;
    explicit o_ioEl(uint8_t kind, int32_t owner = 0, int32_t propID = 0);
    o_ioEl(const o_ioEl& other);
    o_ioEl& operator=(const o_ioEl& other);
    o_ioEl(o_ioEl&&) noexcept = default;
    o_ioEl& operator=(o_ioEl&&) noexcept = default;
    ~o_ioEl() = default;

    int32_t owner = 0;
    int32_t propID = 0;
    // The 8 value bytes as stored (see the layout above).
    std::array<uint8_t, 8> value{};

    uint8_t kind() const { return kind_; }
    // Leaving "str " clears the text, leaving "list" frees the children, leaving "bin" frees
    // the data; entering "list" starts an empty child list.
    void setKind(uint8_t kind);

    // The value bytes as two int32 (index 0 or 1) or one float64.
    int32_t valueInt(int index = 0) const;
    void setValueInt(int index, int32_t v);
    double valueReal() const;
    void setValueReal(double v);

    // Setters change the kind as needed.
    void setInt(int32_t v);
    void setTime(TDateTime v);
    void setReal(double v);
    void setBool(bool v);                // bool8 with byte 0 = 0xFF or 0x00
    void setStr(std::string_view utf8);  // str7 up to 7 cp1251 characters, "str " beyond
    void setBin(const void* data, int32_t size);
    void setIntPair(int32_t low, int32_t high);
    void setList(int32_t childOwner);

    int32_t asInt() const;
    TDateTime asTime() const;
    bool asBool(int index = 0) const;
    std::string asText() const;  // UTF-8

    // The cp1251 bytes of a "str " or "str7" value.
    std::string rawText() const;
    const std::vector<uint8_t>& binData() const { return bin_; }
    int32_t binSize() const { return static_cast<int32_t>(bin_.size()); }

    // Children of a "list" element.
    int childCount() const { return static_cast<int>(children_.size()); }
    o_ioEl* child(int i) const;
    void deleteChild(int i);
    // Replaces child i, appends when i is out of range; returns the element now held.
    o_ioEl* setChild(int i, std::unique_ptr<o_ioEl> el);
    o_ioEl* addChild(std::unique_ptr<o_ioEl> el);
    std::unique_ptr<o_ioEl> takeChild(int i);
    void clearChildren();
    // Removes (frees) every child for which take returns true, keeping the order of the rest,
    // in one pass; returns how many were removed.
    int removeChildrenIf(const std::function<bool(o_ioEl&)>& take);

    // Writes this element (and its children); false on a short write or a "bin" without data.
    bool writeBin(o_stream& s);
    // Reads one element; expectedOwner 0 accepts any owner. On failure the stream is back where
    // it was and false is returned.
    bool readBin(o_stream& s, int32_t expectedOwner);

    // "    (kind) property=value" lines, children after a "list" line.
    void dumpText(o_stream& s) const;
    std::string valueText() const;

  private:
    bool readBinAt(o_stream& s, int32_t expectedOwner, int depth);
    void syncValue();

    uint8_t kind_ = ioKind::err;
    std::string text_;  // cp1251 bytes of a "str " value
    std::vector<std::unique_ptr<o_ioEl>> children_;
    std::vector<uint8_t> bin_;
};

// Names for dumps: the built-in tables, then the registered providers; unknown IDs give
// "?propID XXXXXXXX" / "?iobjType XXXXXXXX".
std::string ioKindName(uint8_t kind);
std::string ioPropName(int32_t propID);
std::string ioTypeName(int32_t typeID);

class o_io;
using IoFactory = std::function<std::unique_ptr<o_io>(int32_t typeID)>;
using IoNameProvider = std::function<std::string(int32_t id)>;
// Registries for the whole process, filled at start-up. Factories are asked from the most
// recently registered to the first; name providers in order of registration.
void registerIoFactory(IoFactory factory);
void registerTypeNames(IoNameProvider provider);
void registerPropNames(IoNameProvider provider);
std::unique_ptr<o_io> createIo(int32_t typeID);

// Clock-based unique identifiers: seconds since 2000-01-01 00:00 local time, strictly
// increasing within the process.
int32_t newIoID();

// The base persistent object. The virtual operations keep the order of the object layout
// every persistent class was designed against; subclasses override clear, setProp, toEl,
// getName, dumpText and caption.
class o_io {
  public:
    static constexpr int32_t kTypeID = 2109700;

    std::string name;  // set through setName: trimmed, at most 255 characters
    int32_t typeID = kTypeID;
    int32_t ID = 0;
    std::string strID;

    o_io();
    virtual ~o_io() = default;
    o_io(const o_io&) = default;
    o_io& operator=(const o_io&) = default;

    void setName(std::string_view text);

    /* 1 */ virtual void clear();
    /* 2 */ virtual o_ioEl* addEl(o_ioEl& list, int32_t propID) const;
    /* 3 */ virtual o_ioEl* addStr(o_ioEl& list, int32_t propID, std::string_view text) const;
    /* 4 */ virtual o_ioEl* addInt(o_ioEl& list, int32_t propID, bool force, int32_t value) const;
    /* 5 */ virtual o_ioEl* addTime(o_ioEl& list, int32_t propID, TDateTime value) const;
    /* 6 */ virtual o_ioEl* addBool(o_ioEl& list, int32_t propID, bool value) const;
    /* 7 */ virtual o_ioEl* addBin(o_ioEl& list, int32_t propID, int32_t size,
                                   const void* data) const;
    /* 8 */ virtual o_ioEl* addObj(o_ioEl& list, int32_t propID, const o_io* object) const;
    /* 9 */ virtual o_ioEl* addElement(o_ioEl& list, int32_t propID, const o_ioEl* element) const;
    /* 10 */ virtual o_ioEl* addIntPair(o_ioEl& list, int32_t propID, int32_t low,
                                        int32_t high) const;
    /* 11 */ virtual o_ioEl* addTimeNZ(o_ioEl& list, int32_t propID, TDateTime value) const;
    // Takes one property; true when it was this class's. Subclasses test their own first and
    // pass the rest on.
    /* 12 */ virtual bool setProp(o_ioEl& el);
    // Fills out with the object's tree; subclasses call this first, then append.
    /* 13 */ virtual void toEl(o_ioEl& out) const;
    /* 14 */ virtual std::string getName();
    // clear, then take the children of a "list" element (the taken ones are removed from el);
    // true when every child was taken.
    /* 15 */ virtual bool fromEl(o_ioEl& el);
    /* 16 */ virtual bool assign(const o_io& other);
    /* 17 */ virtual bool assignAny(const o_io& other);
    /* 18 */ virtual void dumpText(o_stream& s) const;
    /* 19 */ virtual bool writeBin(o_stream& s);
    // The result is whether the 12 header bytes were read; the elements that follow are read
    // until one does not belong to this object, leaving the stream at the next record.
    /* 20 */ virtual bool readBin(o_stream& s);
    /* 21 */ virtual bool readStream(o_stream& s, std::string& errorText);
    /* 22 */ virtual bool toBuffer(std::vector<uint8_t>& data);
    /* 23 */ virtual bool fromBuffer(const void* data, size_t size, std::string& errorText);
    // code is 0 on success, -1 otherwise; reserved is always 0.
    /* 24 */ virtual bool loadFromFile(const std::string& fileName, int& code,
                                       std::string& errorText, std::string& comment, int& reserved);
    /* 25 */ virtual bool load(const std::string& fileName, std::string& comment,
                               std::string& errorText);
    /* 26 */ virtual bool save(const std::string& fileName, const std::string& comment);
    // Replaces the file durably (common/durable_file.h): a failed save leaves the old file as
    // it was and says why.
    /* 27 */ virtual bool saveToFile(const std::string& fileName, const std::string& comment,
                                     std::string& errorText);
    // Empty when the record is 32000 bytes or longer.
    /* 28 */ virtual void toHexStr(std::string& text);
    /* 29 */ virtual bool fromHexStr(std::string_view text, std::string& errorText);
    /* 30 */ virtual std::string caption() const;

    // Convenience forms.
    bool loadFromFile(const std::string& fileName, std::string& errorText);
    bool saveToFile(const std::string& fileName, std::string& errorText) {
        return saveToFile(fileName, std::string(), errorText);
    }
    std::string toHexStr() {
        std::string t;
        toHexStr(t);
        return t;
    }
    std::string dumpString() const;

    // The object file on an open stream: the signature block, the comment and the record. The
    // stream is left just after the record, where a message's attached data begins. fileName
    // only goes into the error texts.
    bool readObjectFile(o_stream& s, const std::string& fileName, int& code, std::string& errorText,
                        std::string& comment);
    bool writeObjectFile(o_stream& s, const std::string& comment);
};

// A list of owned objects of any registered class.
class o_ioList {
  public:
    TDateTime loadedAt = 0;  // when last read from a stream

    o_ioList() = default;
    virtual ~o_ioList() = default;
    o_ioList(const o_ioList&) = delete;
    o_ioList& operator=(const o_ioList&) = delete;
    o_ioList(o_ioList&&) = default;
    o_ioList& operator=(o_ioList&&) = default;

    int count() const { return static_cast<int>(items_.size()); }
    o_io* item(int i) const;  // nullptr when out of range
    o_io* itemByID(int32_t id) const;
    int indexOfID(int32_t id) const;  // -1 when absent
    std::string nameAt(int i) const;
    int32_t idAt(int i) const;  // -1 when out of range
    // Replaces item i (the old one is freed); appends when i is out of range.
    void setAt(int i, std::unique_ptr<o_io> object);
    // Gives an ID to an object without one; returns its index, -1 for nullptr.
    int add(std::unique_ptr<o_io> object);
    int addAsIs(std::unique_ptr<o_io> object);
    void deleteAt(int i);
    std::unique_ptr<o_io> takeAt(int i);  // removes without freeing
    int indexOfName(std::string_view name, int from = 0) const;
    int indexOfNameCI(std::string_view name, int from = 0) const;
    // The first pair of items with the same name; false when there is none.
    bool findDupName(bool caseSensitive, int& first, int& second) const;
    void sortByName();
    int32_t maxIDPlus1() const;
    // A "list" element (property 0x73819 when propID < 0) of the items' trees.
    void toEl(o_ioEl& out, int32_t owner, int32_t propID) const;
    // clear, then one object per "list" child of a known type.
    bool fromEl(const o_ioEl& el);

    virtual void clear();
    virtual bool moveFrom(o_ioList& source);
    virtual bool copyFrom(const o_ioList& source);
    virtual void dumpText(o_stream& s) const;
    virtual bool writeBin(o_stream& s) const;
    // On failure the details go after a blank onto errorText.
    virtual bool readBin(o_stream& s, bool append, std::string& errorText);
    virtual bool loadFromFile(const std::string& fileName, std::string& errorText);
    // Replaces the file durably, like o_io::saveToFile.
    virtual bool saveToFile(const std::string& fileName, std::string& errorText) const;
    virtual bool load(const std::string& fileName);
    virtual bool save(const std::string& fileName) const;

    std::string dumpString() const;

  protected:
    // Makes the object for a record of the given type; nullptr when the type is unknown.
    virtual std::unique_ptr<o_io> createItem(int32_t typeID) const { return createIo(typeID); }

  private:
    // Gives IDs to the items from index `from` on that have none, checking collisions against
    // a set built once (a long list stays linear).
    void assignMissingIDs(int from);

    std::vector<std::unique_ptr<o_io>> items_;
    int32_t lastID_ = 0;
};

// Any object record kept element by element, whatever its type: the dump of records whose class
// this program does not know.
class o_ioRaw : public o_io {
  public:
    o_ioRaw() = default;
    void clear() override;
    bool fromEl(o_ioEl& el) override;
    void toEl(o_ioEl& out) const override;
    void dumpText(o_stream& s) const override;
    const std::vector<o_ioEl>& elements() const { return elements_; }

  private:
    std::vector<o_ioEl> elements_;
};

// A list that reads records of unknown types as o_ioRaw instead of stopping at them.
class o_ioRawList : public o_ioList {
  protected:
    std::unique_ptr<o_io> createItem(int32_t typeID) const override;
};

// One universal value of any kind (property 0x3101).
class o_unio : public o_io {
  public:
    static constexpr int32_t kTypeID = 2109701;
    o_unio();
    o_ioEl val{ioKind::err, 0, ioProp::unival};

    void clear() override;
    bool setProp(o_ioEl& el) override;
    void toEl(o_ioEl& out) const override;
    void dumpText(o_stream& s) const override;
};

// A time interval: daily ("h", "n") or between absolute moments; initstr[0] is the mode,
// initstr[1] the display format.
class o_tm2El : public o_io {
  public:
    static constexpr int32_t kTypeID = 2118145;
    o_tm2El();
    TDateTime tmFrom = 0;
    TDateTime tmTill = 0;
    std::string initstr;

    char mode() const;           // 'h' when initstr is empty
    char displayFormat() const;  // 'n' when initstr is shorter than 2
    bool containsTime(TDateTime moment, TDateTime tolerance) const;

    void clear() override;
    bool setProp(o_ioEl& el) override;
    void toEl(o_ioEl& out) const override;
    std::string getName() override;
    std::string caption() const override;
};

// Index of the first interval (from start round to start - 1) containing the moment within half
// a second; -1 when none. Items that are not intervals are skipped.
int findInterval(const o_ioList& list, int start, TDateTime moment);

class o_tm2List : public o_ioList {
  public:
    o_tm2El* at(int i) const { return dynamic_cast<o_tm2El*>(item(i)); }
    int findInterval(int start, TDateTime moment) const {
        return ::findInterval(*this, start, moment);
    }
    // Captions of the items, sorted, joined by ", ".
    std::string captions() const;
};

// An object holding a list as its one property (whose ID is the type ID).
class o_ioOfList : public o_io {
  public:
    static constexpr int32_t kTypeID = 2111513;
    o_ioOfList();
    o_ioList list;

    void clear() override;
    bool setProp(o_ioEl& el) override;
    void toEl(o_ioEl& out) const override;
};

class o_ioSR : public o_io {
  public:
    static constexpr int32_t kTypeID = 2115349;
    o_ioSR();
};
