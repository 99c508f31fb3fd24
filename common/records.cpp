// Persistent objects: elements, the base object, lists, registries, file and text forms.
//
// The byte layouts (element, object record, object file, list file, hex text) are drawn at the
// top of records.h; every field is read and written one by one, little-endian, texts in cp1251.
// Nothing read from a stream is trusted: a child count only bounds a loop that stops at the
// first child that cannot be read, a "bin" size is checked against 0..32767 before anything is
// allocated, and element nesting is limited to kIoMaxDepth.
#include "records.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <unordered_set>

#include "durable_file.h"
#include "file_helpers.h"
#include "text.h"

namespace {

// Four marker bytes that writeBin puts between the type ID and the object ID of every record;
// o_io::readBin reads them as part of the record header.
constexpr uint8_t kRecordMarker[4] = {0x03, 'i', 'o', '4'};
// Prefix of the text form built by toHexStr; fromHexStr rejects any text whose first four
// characters differ.
constexpr std::string_view kHexSignature = "io4s";
constexpr char kIncompleteRecord[] = "неполная запись объекта";

// Negative values appear as their 32-bit two's complement, so -1 gives the eight hex digits of
// 0xFFFFFFFF.
std::string hex8(int32_t v) { return hexText(static_cast<uint32_t>(v), 8); }

// Dumps end up on terminals and in logs: control bytes from a file must not act there.
std::string printable(std::string text) {
    for (char& c : text) {
        auto u = static_cast<unsigned char>(c);
        // Only C0 controls and DEL are replaced. Bytes from 0x80 up are left alone, so multi-byte
        // UTF-8 text passes through unchanged.
        if (u < 0x20 || u == 0x7F) c = '?';
    }
    return text;
}

// NaN gives 0, and the bounds are symmetric at ±2147483647, so 3e9 gives 2147483647 and -3e9 gives
// -2147483647. Values in between are truncated toward zero.
int32_t clampToInt32(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0) return 2147483647;
    if (v <= -2147483647.0) return -2147483647;
    return static_cast<int32_t>(v);
}

// ---------------------------------------------------------------- registries

std::unique_ptr<o_io> builtinFactory(int32_t typeID) {
    // Type IDs 0 and o_io::kTypeID both give a plain o_io. Any other unknown ID gives nullptr,
    // which makes createIo move on to the next factory.
    switch (typeID) {
        case 0:
        case o_io::kTypeID:
            return std::make_unique<o_io>();
        case o_unio::kTypeID:
            return std::make_unique<o_unio>();
        case o_ioOfList::kTypeID:
            return std::make_unique<o_ioOfList>();
        case o_ioSR::kTypeID:
            return std::make_unique<o_ioSR>();
        case o_tm2El::kTypeID:
            return std::make_unique<o_tm2El>();
        default:
            return nullptr;
    }
}

// Holds the factories and the type- and property-name providers. lock guards all three vectors.
struct Registry {
    std::mutex lock;
    std::vector<IoFactory> factories;
    std::vector<IoNameProvider> typeNames;
    std::vector<IoNameProvider> propNames;
};

// Built on first use with builtinFactory as the first entry, so every factory registered later
// sits after it and is asked before it by createIo.
Registry& registry() {
    // Never destroyed: objects may still be created while other statics are torn down.
    static Registry* r = [] {
        auto* p = new Registry;
        p->factories.emplace_back(builtinFactory);
        return p;
    }();
    return *r;
}

// Checked before any provider, so a registered provider cannot rename these IDs.
std::string builtinTypeName(int32_t id) {
    switch (id) {
        case 2109701:
            return "uniob";
        case 2109702:
            return "dbRec";
        case 3157016:
            return "sdd abolink";
        case 3157017:
            return "sdd abo";
        case 3157024:
            return "sdd chan";
        case 3157025:
            return "sdd obj6";
        case 3157027:
            return "sdd sql text";
        case 3158297:
            return "sdd req-rep";
        default:
            return {};
    }
}

// Checked before the registered providers, so these property names always win for their IDs.
std::string builtinPropName(int32_t id) {
    switch (id) {
        case 0x3101:
            return "unival";
        case 0x3190:
            return "listItem";
        case 0x13110:
            return "id";
        case 0x13111:
            return "objType";
        case 0x13112:
            return "portNo";
        case 0x13113:
            return "speed";
        case 0x13114:
            return "id2";
        case 0x13131:
            return "status";
        case 0x13215:
            return "ver";
        case 0x13814:
            return "ownerID";
        case 0x15201:
            return "logLevel";
        case 0x33131:
            return "isActive";
        case 0x43141:
            return "tmFrom";
        case 0x43142:
            return "tmTill";
        case 0x43143:
            return "time";
        case 0x43202:
            return "tmLast";
        case 0x63160:
            return "name";
        case 0x63161:
            return "descr";
        case 0x63162:
            return "initstr";
        case 0x63164:
            return "strID";
        case 0x65202:
            return "server";
        case 0x65203:
            return "userName";
        case 0x65204:
            return "password";
        case 0x73180:
            return "iobj (listOfProp)";
        case 0x73181:
            return "listOfLinks";
        case 0x73182:
            return "listOfRequests";
        case 0x73819:
            return "iolist (listOfProp)";
        default:
            return {};
    }
}

// The provider list is copied under the lock and called without it, so a provider may itself
// register or look up names without deadlocking. The first non-empty answer, in registration
// order, is the result.
std::string askProviders(std::vector<IoNameProvider> Registry::*which, int32_t id) {
    std::vector<IoNameProvider> providers;
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> g(r.lock);
        providers = r.*which;
    }
    for (const auto& p : providers) {
        std::string n = p(id);
        if (!n.empty()) return n;
    }
    return {};
}

bool writeRecordToMemory(o_io& obj, o_memStream& m) { return obj.writeBin(m); }

}  // namespace

// Empty functions are dropped, so createIo never calls an empty std::function.
void registerIoFactory(IoFactory factory) {
    if (!factory) return;
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    r.factories.push_back(std::move(factory));
}

void registerTypeNames(IoNameProvider provider) {
    if (!provider) return;
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    r.typeNames.push_back(std::move(provider));
}

void registerPropNames(IoNameProvider provider) {
    if (!provider) return;
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    r.propNames.push_back(std::move(provider));
}

// Factories are asked newest first. A factory registered later therefore overrides the built-in
// one for the same type ID, and the first non-null object wins.
std::unique_ptr<o_io> createIo(int32_t typeID) {
    std::vector<IoFactory> factories;
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> g(r.lock);
        factories = r.factories;
    }
    for (auto it = factories.rbegin(); it != factories.rend(); ++it) {
        if (auto obj = (*it)(typeID)) return obj;
    }
    return nullptr;
}

// Fixed labels for the known kinds. Any other kind is shown as "?" followed by its decimal code.
std::string ioKindName(uint8_t kind) {
    switch (kind) {
        case ioKind::err:
            return "err ";
        case ioKind::int2:
            return "int2";
        case ioKind::time:
            return "time";
        case ioKind::real:
            return "real";
        case ioKind::byte8:
            return "byte8";
        case ioKind::bool8:
            return "bool8";
        case ioKind::chr8:
            return "chr8";
        case ioKind::str7:
            return "str7";
        case ioKind::str:
            return "str ";
        case ioKind::list:
            return "list";
        case ioKind::bin:
            return "bin";
        case ioKind::intPair:
            return "int pair";
        default:
            return "?" + std::to_string(kind);
    }
}

// The lookup order is the built-in names, then the registered providers, then a "?propID "
// fallback carrying the ID in hex.
std::string ioPropName(int32_t propID) {
    std::string n = builtinPropName(propID);
    if (n.empty()) n = askProviders(&Registry::propNames, propID);
    if (n.empty()) n = "?propID " + hex8(propID);
    return n;
}

std::string ioTypeName(int32_t typeID) {
    std::string n = builtinTypeName(typeID);
    if (n.empty()) n = askProviders(&Registry::typeNames, typeID);
    if (n.empty()) n = "?iobjType " + hex8(typeID);
    return n;
}

// Gives IDs that increase strictly within the process and are based on whole seconds since
// 2000-01-01, clamped to 1..INT32_MAX. Two calls within the same second give t and t+1. Once
// INT32_MAX is reached, that value is returned again.
int32_t newIoID() {
    static std::mutex lock;
    static int32_t last = 0;
    // The difference in days, times 86400, gives seconds.
    double seconds = (nowDateTime() - encodeDateTime(2000, 1, 1)) * 86400.0;
    // Whole seconds, but a value a hair below a second boundary counts as that second.
    int64_t v = static_cast<int64_t>(std::floor(seconds + 1e-6));
    v = std::clamp<int64_t>(v, 1, std::numeric_limits<int32_t>::max());
    std::lock_guard<std::mutex> g(lock);
    // Example: with last = 1000 and a clock value of 1000 or lower, the result is 1001.
    if (v <= last) v = last < std::numeric_limits<int32_t>::max() ? last + 1 : last;
    last = static_cast<int32_t>(v);
    return last;
}

// ---------------------------------------------------------------- o_ioEl

o_ioEl::o_ioEl(uint8_t kind, int32_t owner_, int32_t propID_) : owner(owner_), propID(propID_) {
    setKind(kind);
}

// A deep copy: each child is cloned recursively, so the copy shares no child with other.
o_ioEl::o_ioEl(const o_ioEl& other)
    : owner(other.owner),
      propID(other.propID),
      value(other.value),
      kind_(other.kind_),
      text_(other.text_),
      bin_(other.bin_) {
    children_.reserve(other.children_.size());
    for (const auto& c : other.children_) children_.push_back(std::make_unique<o_ioEl>(*c));
}

// The tree is built in a temporary and then moved in, so a copy that throws part-way leaves *this
// unchanged.
o_ioEl& o_ioEl::operator=(const o_ioEl& other) {
    if (this != &other) {
        o_ioEl copy(other);
        *this = std::move(copy);
    }
    return *this;
}

// Drops the payload that does not belong to the new kind. Children survive only when the old and
// the new kind are both list. The eight value bytes are never touched here.
void o_ioEl::setKind(uint8_t kind) {
    if (kind != ioKind::str) text_.clear();
    if (kind != ioKind::list || kind_ != ioKind::list) children_.clear();
    if (kind != ioKind::bin) bin_.clear();
    kind_ = kind;
}

// Index 1 reads bytes 4..7 and any other index reads bytes 0..3, little-endian. For example, bytes
// 01 02 00 00 give 513.
int32_t o_ioEl::valueInt(int index) const {
    size_t at = index == 1 ? 4 : 0;
    return static_cast<int32_t>(static_cast<uint32_t>(value[at]) |
                                (static_cast<uint32_t>(value[at + 1]) << 8) |
                                (static_cast<uint32_t>(value[at + 2]) << 16) |
                                (static_cast<uint32_t>(value[at + 3]) << 24));
}

void o_ioEl::setValueInt(int index, int32_t v) {
    size_t at = index == 1 ? 4 : 0;
    auto u = static_cast<uint32_t>(v);
    for (int i = 0; i < 4; ++i) value[at + i] = static_cast<uint8_t>(u >> (8 * i));
}

// The eight value bytes are read little-endian as the bit pattern of an IEEE double.
double o_ioEl::valueReal() const {
    uint64_t u = 0;
    for (int i = 0; i < 8; ++i) u |= static_cast<uint64_t>(value[i]) << (8 * i);
    double d;
    std::memcpy(&d, &u, 8);
    return d;
}

void o_ioEl::setValueReal(double v) {
    uint64_t u;
    std::memcpy(&u, &v, 8);
    for (int i = 0; i < 8; ++i) value[i] = static_cast<uint8_t>(u >> (8 * i));
}

// The whole value is zeroed first, so no stale second integer is left in bytes 4..7.
void o_ioEl::setInt(int32_t v) {
    setKind(ioKind::int2);
    value.fill(0);
    setValueInt(0, v);
}

void o_ioEl::setTime(TDateTime v) {
    setKind(ioKind::time);
    setValueReal(v);
}

void o_ioEl::setReal(double v) {
    setKind(ioKind::real);
    setValueReal(v);
}

// True is stored as 0xFF in byte 0, with the other seven bytes zero. asBool with index 0 reads
// that byte back.
void o_ioEl::setBool(bool v) {
    setKind(ioKind::bool8);
    value.fill(0);
    value[0] = v ? 0xFF : 0x00;
}

// Length is counted in cp1251 bytes. Up to 7 bytes are stored inline as a length byte plus the
// bytes (kind str7). Longer text goes to text_ (kind str), and its length is kept in the first
// integer of value.
void o_ioEl::setStr(std::string_view utf8) {
    std::string bytes = toCp1251(utf8);
    value.fill(0);
    if (bytes.size() <= 7) {
        setKind(ioKind::str7);
        value[0] = static_cast<uint8_t>(bytes.size());
        std::memcpy(value.data() + 1, bytes.data(), bytes.size());
    } else {
        setKind(ioKind::str);
        text_ = std::move(bytes);
        syncValue();
    }
}

// A positive size with non-null data copies size bytes into the payload. syncValue then stores the
// payload length in the first integer, which writeBin and readBinAt use as the byte count.
void o_ioEl::setBin(const void* data, int32_t size) {
    setKind(ioKind::bin);
    value.fill(0);
    if (size > 0 && data != nullptr) {
        const auto* p = static_cast<const uint8_t*>(data);
        bin_.assign(p, p + size);
    }
    syncValue();
}

// low goes into bytes 0..3 and high into bytes 4..7; asInt returns low.
void o_ioEl::setIntPair(int32_t low, int32_t high) {
    setKind(ioKind::intPair);
    setValueInt(0, low);
    setValueInt(1, high);
}

// For a list, the first integer of value holds the child count and the second the owner ID that
// readBinAt requires of each child. Existing children are kept when the element is already a list.
void o_ioEl::setList(int32_t childOwner) {
    setKind(ioKind::list);
    setValueInt(1, childOwner);
    syncValue();
}

// Keeps the first integer equal to the text length, the child count or the bin size. Every mutator
// of those payloads calls it, so the header that writeBin writes matches the payload after it.
void o_ioEl::syncValue() {
    switch (kind_) {
        case ioKind::str:
            setValueInt(0, static_cast<int32_t>(std::min<size_t>(text_.size(), INT32_MAX)));
            break;
        case ioKind::list:
            setValueInt(0, childCount());
            break;
        case ioKind::bin:
            setValueInt(0, binSize());
            break;
        default:
            break;
    }
}

// time truncates, so 45000.75 gives 45000, the whole-day part. real rounds half away from zero, so
// 2.5 gives 3. For str, list and bin the result is a length or a count, not a parsed number.
int32_t o_ioEl::asInt() const {
    switch (kind_) {
        case ioKind::err:
        case ioKind::int2:
        case ioKind::bin:
        case ioKind::intPair:
            return valueInt(0);
        case ioKind::time:
            return clampToInt32(std::trunc(valueReal()));
        case ioKind::real:
            return clampToInt32(std::round(valueReal()));
        case ioKind::byte8:
        case ioKind::chr8:
            return value[0];
        case ioKind::bool8:
            return value[0] != 0 ? 1 : 0;
        case ioKind::str7:
            return std::min<int>(value[0], 7);
        case ioKind::str:
            return static_cast<int32_t>(std::min<size_t>(text_.size(), INT32_MAX));
        case ioKind::list:
            return childCount();
        default:
            return valueInt(0);
    }
}

TDateTime o_ioEl::asTime() const {
    if (kind_ == ioKind::time || kind_ == ioKind::real) return valueReal();
    return asInt();
}

// bool8 and byte8 test the byte at index, and an index outside 0..7 gives false. chr8 is true only
// for 'T' or 't'. A str7 is true whenever it is non-empty.
bool o_ioEl::asBool(int index) const {
    switch (kind_) {
        case ioKind::bool8:
        case ioKind::byte8:
            return index >= 0 && index < 8 && value[index] != 0;
        case ioKind::chr8:
            return value[0] == 'T' || value[0] == 't';
        case ioKind::str7:
            return value[0] != 0;
        case ioKind::time:
        case ioKind::real:
            return valueReal() != 0.0;
        default:
            return asInt() != 0;
    }
}

// Returns the stored cp1251 bytes unconverted, and an empty string for kinds other than str and
// str7.
std::string o_ioEl::rawText() const {
    if (kind_ == ioKind::str) return text_;
    if (kind_ == ioKind::str7) {
        size_t n = std::min<size_t>(value[0], 7);
        return std::string(reinterpret_cast<const char*>(value.data() + 1), n);
    }
    return {};
}

std::string o_ioEl::asText() const { return valueText(); }

std::string o_ioEl::valueText() const {
    switch (kind_) {
        case ioKind::err:
            return "err " + std::to_string(valueInt(0));
        case ioKind::int2:
            return std::to_string(valueInt(0)) + " (" + hex8(valueInt(0)) + "h)";
        case ioKind::time: {
            double t = valueReal();
            // Non-positive values, NaN (for which the comparison is false) and values above 109800
            // are shown as " - " and not formatted as a date.
            if (!(t > 0) || t > 109800) return " - ";
            return timeText("0", t);
        }
        case ioKind::real: {
            char buf[64];
            // 15 significant digits, so 0.1 prints as "0.1" and not as its full binary expansion.
            std::snprintf(buf, sizeof buf, "%.15g", valueReal());
            return buf;
        }
        case ioKind::byte8:
        case ioKind::bool8: {
            std::string out;
            for (int i = 0; i < 8; ++i) {
                if (i) out += ' ';
                out += hexText(value[i], 2);
            }
            return out;
        }
        case ioKind::chr8: {
            const char* p = reinterpret_cast<const char*>(value.data());
            // Reads up to eight bytes and stops at the first zero byte, so a shorter code needs no
            // terminator beyond the zero padding.
            return fromCp1251(std::string_view(p, strnlen(p, 8)));
        }
        case ioKind::str7:
        case ioKind::str:
            return fromCp1251(rawText());
        case ioKind::list:
            // Shows the children actually present, the stored count and the owner. After readBinAt
            // the stored count is the one from the stream, which can exceed the children that were
            // read.
            return "list (cnt=" + std::to_string(childCount()) + "/" + std::to_string(valueInt(0)) +
                   "/" + hex8(valueInt(1)) + ")";
        case ioKind::bin:
            return "bin, size=" + std::to_string(binSize());
        default:
            return "? тип с кодом " + std::to_string(kind_) + " =" + hex8(valueInt(0)) + " " +
                   hex8(valueInt(1));
    }
}

// Returns nullptr for a non-list element or an index out of range; the pointer stays owned by this
// element.
o_ioEl* o_ioEl::child(int i) const {
    if (kind_ != ioKind::list || i < 0 || i >= childCount()) return nullptr;
    return children_[static_cast<size_t>(i)].get();
}

void o_ioEl::deleteChild(int i) {
    if (i < 0 || i >= childCount()) return;
    children_.erase(children_.begin() + i);
    syncValue();
}

std::unique_ptr<o_ioEl> o_ioEl::takeChild(int i) {
    if (i < 0 || i >= childCount()) return nullptr;
    auto el = std::move(children_[static_cast<size_t>(i)]);
    children_.erase(children_.begin() + i);
    syncValue();
    return el;
}

void o_ioEl::clearChildren() {
    children_.clear();
    syncValue();
}

// The predicate may consume each child (o_io::fromEl hands it to setProp). Children it rejects
// keep their order, and the return value is the number removed.
int o_ioEl::removeChildrenIf(const std::function<bool(o_ioEl&)>& take) {
    const size_t before = children_.size();
    children_.erase(std::remove_if(children_.begin(), children_.end(),
                                   [&](std::unique_ptr<o_ioEl>& c) { return take(*c); }),
                    children_.end());
    syncValue();
    return static_cast<int>(before - children_.size());
}

// Turns the element into a list if it is not one, which drops any text or bin payload. An index in
// range replaces that child and any other index, such as -1, appends. The returned pointer is
// owned by this element.
o_ioEl* o_ioEl::setChild(int i, std::unique_ptr<o_ioEl> el) {
    if (!el) return nullptr;
    if (kind_ != ioKind::list) setKind(ioKind::list);
    o_ioEl* p = el.get();
    if (i >= 0 && i < childCount())
        children_[static_cast<size_t>(i)] = std::move(el);
    else
        children_.push_back(std::move(el));
    syncValue();
    return p;
}

o_ioEl* o_ioEl::addChild(std::unique_ptr<o_ioEl> el) { return setChild(-1, std::move(el)); }

// Writes a 17-byte header (owner, propID, kind and the 8 value bytes), then the payload: text
// through writeStr16, each child recursively, or the raw bin bytes.
bool o_ioEl::writeBin(o_stream& s) {
    syncValue();
    // A size the reader refuses would make everything after it unreadable.
    if (kind_ == ioKind::bin && binSize() > kIoMaxBinSize) return false;
    bool ok = writeI32(s, owner) && writeI32(s, propID) && writeU8(s, kind_) &&
              writeExact(s, value.data(), 8);
    if (!ok) return false;
    switch (kind_) {
        case ioKind::str:
            return writeStr16(s, text_);
        case ioKind::list:
            for (auto& c : children_)
                if (!c->writeBin(s)) return false;
            return true;
        case ioKind::bin:
            return writeExact(s, bin_.data(), binSize());
        default:
            return true;
    }
}

bool o_ioEl::readBin(o_stream& s, int32_t expectedOwner) { return readBinAt(s, expectedOwner, 0); }

// On any failure the stream is moved back to where this element began. o_io::readBin relies on
// this: an element of another owner ends its loop and leaves the stream at the start of the next
// record. An expectedOwner of 0 accepts any owner.
bool o_ioEl::readBinAt(o_stream& s, int32_t expectedOwner, int depth) {
    const int64_t start = s.position();
    auto fail = [&] {
        s.seek(start);
        return false;
    };
    // The depth is checked before anything is read, so an element nested too deeply fails without
    // moving the stream.
    if (depth > kIoMaxDepth) return false;
    int32_t o, p;
    uint8_t k;
    std::array<uint8_t, 8> v{};
    if (!readI32(s, o) || (expectedOwner != 0 && o != expectedOwner)) return fail();
    if (!readI32(s, p) || !readU8(s, k) || !readExact(s, v.data(), 8)) return fail();
    owner = o;
    propID = p;
    // Forcing the old kind to err makes setKind drop old children even when both the old and the
    // new kind are list.
    kind_ = ioKind::err;  // drops payloads of the previous value below
    setKind(k);
    value = v;
    switch (k) {
        case ioKind::str:
            // A text that cannot be read fails the whole element, and the stream is rewound to its
            // start.
            if (!readStr16(s, text_)) return fail();
            break;
        case ioKind::list: {
            // The count is only an upper bound: children are read one by one until one fails,
            // so a huge count never allocates or loops beyond the data really there.
            const int32_t count = valueInt(0);
            const int32_t childOwner = valueInt(1);
            for (int32_t i = 0; i < count; ++i) {
                auto c = std::make_unique<o_ioEl>();
                // A failed child rewinds to its own start, so the stream is left just after the
                // last good child. The list element itself still counts as read.
                if (!c->readBinAt(s, childOwner, depth + 1)) break;
                children_.push_back(std::move(c));
            }
            break;
        }
        case ioKind::bin: {
            const int32_t size = valueInt(0);
            // The range is checked before the resize, so a negative or oversized count from the
            // stream never allocates.
            if (size < 0 || size > kIoMaxBinSize) return fail();
            bin_.resize(static_cast<size_t>(size));
            if (!readExact(s, bin_.data(), size)) {
                bin_.clear();
                return fail();
            }
            break;
        }
        default:
            break;
    }
    return true;
}

// One line for this element, then each child depth-first, all at the same indentation.
void o_ioEl::dumpText(o_stream& s) const {
    writeTextLine(
        s, printable("    (" + ioKindName(kind_) + ") " + ioPropName(propID) + "=" + valueText()));
    for (const auto& c : children_) c->dumpText(s);
}

// ---------------------------------------------------------------- o_io

o_io::o_io() { o_io::clear(); }

// Trimmed of blanks and cut to 255 characters, so names stay within the short-string limit when
// written.
void o_io::setName(std::string_view text) { name = cutChars(trimBlanks(text), 255); }

void o_io::clear() {
    name.clear();
    strID.clear();
}

// The new child is owned by this object's ID and stays of kind err until the caller sets a value.
o_ioEl* o_io::addEl(o_ioEl& list, int32_t propID) const {
    return list.addChild(std::make_unique<o_ioEl>(ioKind::err, ID, propID));
}

// An empty text adds nothing. The add helpers skip default values like this, so readers must fall
// back to clear()'s defaults for properties that are missing.
o_ioEl* o_io::addStr(o_ioEl& list, int32_t propID, std::string_view text) const {
    if (text.empty()) return nullptr;
    o_ioEl* el = addEl(list, propID);
    el->setStr(text);
    return el;
}

// Zero is skipped unless force is true, so an explicit zero is written only on request.
o_ioEl* o_io::addInt(o_ioEl& list, int32_t propID, bool force, int32_t value) const {
    if (value == 0 && !force) return nullptr;
    o_ioEl* el = addEl(list, propID);
    el->setInt(value);
    return el;
}

// A time smaller than one second in magnitude is not written, while addTimeNZ skips only an exact
// zero.
o_ioEl* o_io::addTime(o_ioEl& list, int32_t propID, TDateTime value) const {
    if (std::fabs(value) < kOneSecond) return nullptr;
    o_ioEl* el = addEl(list, propID);
    el->setTime(value);
    return el;
}

o_ioEl* o_io::addBool(o_ioEl& list, int32_t propID, bool value) const {
    if (!value) return nullptr;
    o_ioEl* el = addEl(list, propID);
    el->setBool(true);
    return el;
}

o_ioEl* o_io::addBin(o_ioEl& list, int32_t propID, int32_t size, const void* data) const {
    if (size < 1 || size > kIoMaxBinSize || data == nullptr) return nullptr;
    o_ioEl* el = addEl(list, propID);
    el->setBin(data, size);
    return el;
}

// The nested object's tree is re-owned by this object and labelled with propID, so it reads back
// as one of this object's children.
o_ioEl* o_io::addObj(o_ioEl& list, int32_t propID, const o_io* object) const {
    if (object == nullptr) return nullptr;
    auto tree = std::make_unique<o_ioEl>();
    object->toEl(*tree);
    tree->owner = ID;
    tree->propID = propID;
    return list.addChild(std::move(tree));
}

o_ioEl* o_io::addElement(o_ioEl& list, int32_t propID, const o_ioEl* element) const {
    if (element == nullptr) return nullptr;
    auto copy = std::make_unique<o_ioEl>(*element);
    copy->owner = ID;
    copy->propID = propID;
    return list.addChild(std::move(copy));
}

o_ioEl* o_io::addIntPair(o_ioEl& list, int32_t propID, int32_t low, int32_t high) const {
    if (low == 0 && high == 0) return nullptr;
    o_ioEl* el = addEl(list, propID);
    el->setIntPair(low, high);
    return el;
}

o_ioEl* o_io::addTimeNZ(o_ioEl& list, int32_t propID, TDateTime value) const {
    if (value == 0) return nullptr;
    o_ioEl* el = addEl(list, propID);
    el->setTime(value);
    return el;
}

// Returns true when the property was taken. fromEl removes taken children, so a subclass override
// must return true only for the properties it has stored.
bool o_io::setProp(o_ioEl& el) {
    switch (el.propID) {
        case ioProp::name:
            setName(el.asText());
            return true;
        case ioProp::strID:
            strID = el.asText();
            return true;
        default:
            return false;
    }
}

// The root is a list owned by ID, and its second integer is ID too, so readBinAt expects every
// child to carry this object's ID as owner.
void o_io::toEl(o_ioEl& out) const {
    out = o_ioEl(ioKind::list, ID, ioProp::iobj);
    out.setList(ID);
    addStr(out, ioProp::name, name);
    addStr(out, ioProp::strID, strID);
}

std::string o_io::getName() { return name; }

// clear() is virtual, so a subclass's fields are reset before its properties are applied. ID comes
// from the list's second integer. The result is true only when every child was taken, and untaken
// children are left in el.
bool o_io::fromEl(o_ioEl& el) {
    clear();
    if (el.kind() != ioKind::list) return false;
    ID = el.valueInt(1);
    el.removeChildrenIf([this](o_ioEl& c) { return setProp(c); });
    return el.childCount() == 0;
}

// Copies through a full element-tree round trip and only between objects of the same typeID.
// assignAny does the same without the type check.
bool o_io::assign(const o_io& other) {
    if (other.typeID != typeID) return false;
    o_ioEl tree;
    other.toEl(tree);
    fromEl(tree);
    return true;
}

bool o_io::assignAny(const o_io& other) {
    o_ioEl tree;
    other.toEl(tree);
    fromEl(tree);
    return true;
}

void o_io::dumpText(o_stream& s) const {
    writeTextLine(s, printable(" -- io obj type=" + ioTypeName(typeID) +
                               ", ID=" + std::to_string(ID) + " (" + hex8(ID) + "h)"));
    o_ioEl tree;
    toEl(tree);
    tree.dumpText(s);
}

std::string o_io::dumpString() const {
    o_memStream m;
    dumpText(m);
    return std::string(m.view());
}

// Layout: type ID, marker, object ID, element tree. ID 0 becomes -1 and is kept on this object,
// because a reader would take owner 0 as any owner.
bool o_io::writeBin(o_stream& s) {
    if (ID == 0) ID = -1;  // a reader takes owner 0 as "any owner"
    o_ioEl tree;
    toEl(tree);
    return writeI32(s, typeID) && writeExact(s, kRecordMarker, 4) && writeI32(s, ID) &&
           tree.writeBin(s);
}

// Each element whose owner equals the header's ID is passed to fromEl. The first element of
// another owner, or one that cannot be read, rewinds and ends the record. The result is false only
// when the 12-byte header is incomplete.
bool o_io::readBin(o_stream& s) {
    clear();
    const int64_t start = s.position();
    int32_t t, id;
    uint8_t marker[4];
    if (!readI32(s, t) || !readExact(s, marker, 4) || !readI32(s, id)) {
        s.seek(start);
        return false;
    }
    typeID = t;
    ID = id;
    // Elements of this object follow until one belongs to someone else (the next record).
    for (;;) {
        o_ioEl el;
        if (!el.readBin(s, ID)) break;
        fromEl(el);
    }
    return true;
}

bool o_io::readStream(o_stream& s, std::string&) { return readBin(s); }

// data receives whatever was written, even when writing fails part-way.
bool o_io::toBuffer(std::vector<uint8_t>& data) {
    o_memStream m;
    bool ok = writeRecordToMemory(*this, m);
    data = m.takeData();
    return ok;
}

bool o_io::fromBuffer(const void* data, size_t size, std::string& errorText) {
    o_memStream m(data, size);
    return readStream(m, errorText);
}

// Layout: file signature, a comment of up to 255 characters in cp1251, then the object record.
bool o_io::writeObjectFile(o_stream& s, const std::string& comment) {
    return writeShortStr(s, kIoFileSignature) &&
           writeShortStr(s, toCp1251(cutChars(comment, 255))) && writeBin(s);
}

// code stays -1 and errorText keeps its prefix until everything is read; on success errorText is
// cleared and code set to 0. A signature sharing the first kIoSignatureVersionAt characters is
// reported as a version mismatch, showing the four characters found after that point.
bool o_io::readObjectFile(o_stream& s, const std::string& fileName, int& code,
                          std::string& errorText, std::string& comment) {
    code = -1;
    comment.clear();
    errorText = "ошибка при чтении объекта из файла \"" + fileName + "\": ";
    std::string sig;
    readShortStr(s, sig);
    if (sig != kIoFileSignature) {
        if (sig.size() >= kIoSignatureVersionAt &&
            sig.compare(0, kIoSignatureVersionAt,
                        kIoFileSignature.substr(0, kIoSignatureVersionAt)) == 0) {
            errorText +=
                "несовпадение версий: " + fromCp1251(sig.substr(kIoSignatureVersionAt, 4)) + "<>" +
                std::string(kIoFileSignature.substr(kIoSignatureVersionAt));
        } else {
            errorText += "неверная сигнатура: " + fromCp1251(sig);
        }
        return false;
    }
    std::string rawComment;
    if (!readShortStr(s, rawComment)) {
        errorText += kIncompleteRecord;
        return false;
    }
    comment = fromCp1251(rawComment);
    std::string detail;
    if (!readStream(s, detail)) {
        errorText += detail.empty() ? std::string(kIncompleteRecord) : detail;
        return false;
    }
    errorText.clear();
    code = 0;
    return true;
}

// reserved is always set to 0. An exception from the stream appends its message to whatever
// errorText already holds.
bool o_io::loadFromFile(const std::string& fileName, int& code, std::string& errorText,
                        std::string& comment, int& reserved) {
    code = -1;
    reserved = 0;
    comment.clear();
    if (!fileExists(fileName)) {
        errorText = "Файл данных \"" + fileName + "\" не найден";
        return false;
    }
    try {
        o_fileStream f;
        std::string openError;
        if (!f.open(fileName, o_fileStream::readOnly, openError)) {
            errorText = "ошибка при чтении объекта из файла \"" + fileName + "\": " + openError;
            return false;
        }
        return readObjectFile(f, fileName, code, errorText, comment);
    } catch (const std::exception& e) {
        errorText += e.what();
        return false;
    }
}

bool o_io::loadFromFile(const std::string& fileName, std::string& errorText) {
    int code, reserved;
    std::string comment;
    return loadFromFile(fileName, code, errorText, comment, reserved);
}

bool o_io::load(const std::string& fileName, std::string& comment, std::string& errorText) {
    int code, reserved;
    return loadFromFile(fileName, code, errorText, comment, reserved);
}

bool o_io::save(const std::string& fileName, const std::string& comment) {
    std::string ignored;
    return saveToFile(fileName, comment, ignored);
}

namespace {

// Replaces the file durably (temporary file, flush, rename); the error texts of the object and
// list savers, followed by the reason. A failed write leaves the old file as it was.
bool writeRecordFile(const std::string& fileName, const std::vector<uint8_t>& bytes,
                     std::string& errorText) {
    // A failure while creating the folder gives its own message, and a failure at any later step
    // gives the write message followed by the reason.
    std::string reason;
    DurableStep step = DurableStep::none;
    if (writeFileDurably(fileName,
                         std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                         reason, DurableSync::full, &step))
        return true;
    if (step == DurableStep::folder)
        errorText = "Ошибка создания каталога для файла " + fileName;
    else
        errorText = "Ошибка записи данных в файл " + fileName + ": " + reason;
    return false;
}

}  // namespace

// The whole file is built in memory first, so the file on disk is touched only once the complete
// bytes exist.
bool o_io::saveToFile(const std::string& fileName, const std::string& comment,
                      std::string& errorText) {
    try {
        o_memStream m;
        if (!writeObjectFile(m, comment)) {
            errorText = "Ошибка записи данных в файл " + fileName;
            return false;
        }
        return writeRecordFile(fileName, m.data(), errorText);
    } catch (const std::exception& e) {
        errorText = e.what();
        return false;
    }
}

// The text is "io4s", then eight hex digits of the byte count, then two uppercase hex digits per
// byte; a 30-byte record gives 4 + 8 + 60 = 72 characters. The text is empty when writing fails or
// the record reaches kIoMaxHexRecord bytes.
void o_io::toHexStr(std::string& text) {
    text.clear();
    o_memStream m;
    if (!writeBin(m) || m.size() >= kIoMaxHexRecord) return;
    static const char digits[] = "0123456789ABCDEF";
    text.reserve(12 + 2 * m.data().size());
    text += kHexSignature;
    text += hexText(m.size(), 8);
    for (uint8_t b : m.data()) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
}

namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

// Needs more than 12 characters: 4 for the signature and 8 for the length.
bool o_io::fromHexStr(std::string_view text, std::string& errorText) {
    if (text.size() <= 12) {
        errorText = "слишком короткая строка <= 12";
        return false;
    }
    if (text.substr(0, 4) != kHexSignature) {
        errorText = "неверная сигнатура: " + std::string(text.substr(0, 4));
        return false;
    }
    uint32_t u = 0;
    // Hex digits are read in either case, and reading stops at the first non-hex character. So
    // "0000001E" gives 30, while "0000001G" uses only the digits before the G.
    for (size_t i = 4; i < 12; ++i) {
        int d = hexDigit(text[i]);
        if (d < 0) break;
        u = (u << 4) | static_cast<uint32_t>(d);
    }
    // A parsed length above 0x7FFFFFFF becomes negative here and is rejected by the range check.
    const auto declared = static_cast<int32_t>(u);
    if (declared < 0 || declared > kIoMaxHexRecord) {
        errorText = "неверная длина объекта: " + std::to_string(declared);
        return false;
    }
    const int64_t available = static_cast<int64_t>(text.size()) - 12;
    // At least two hex characters per declared byte must follow the header; any extra characters
    // after them are ignored.
    if (available / 2 < declared) {
        errorText = "длина объекта > длины сроки : " + std::to_string(2 * int64_t{declared}) + ">" +
                    std::to_string(available);
        return false;
    }
    std::vector<uint8_t> bytes;
    bytes.reserve(static_cast<size_t>(declared));
    for (int32_t i = 0; i < declared; ++i) {
        int hi = hexDigit(text[12 + 2 * i]);
        int lo = hexDigit(text[13 + 2 * i]);
        if (hi < 0 || lo < 0) break;  // the record ends at the first pair that is not hex
        bytes.push_back(static_cast<uint8_t>(hi * 16 + lo));
    }
    std::string detail;
    // The bytes are read back as one object record.
    if (!fromBuffer(bytes.data(), bytes.size(), detail)) {
        errorText = detail.empty() ? std::string(kIncompleteRecord) : detail;
        return false;
    }
    return true;
}

std::string o_io::caption() const { return name; }

// ---------------------------------------------------------------- o_ioList

o_io* o_ioList::item(int i) const {
    if (i < 0 || i >= count()) return nullptr;
    return items_[static_cast<size_t>(i)].get();
}

o_io* o_ioList::itemByID(int32_t id) const { return item(indexOfID(id)); }

int o_ioList::indexOfID(int32_t id) const {
    for (int i = 0; i < count(); ++i)
        if (items_[static_cast<size_t>(i)]->ID == id) return i;
    return -1;
}

std::string o_ioList::nameAt(int i) const {
    o_io* o = item(i);
    return o ? o->name : std::string();
}

int32_t o_ioList::idAt(int i) const {
    o_io* o = item(i);
    return o ? o->ID : -1;
}

void o_ioList::setAt(int i, std::unique_ptr<o_io> object) {
    if (!object) return;
    if (i >= 0 && i < count())
        items_[static_cast<size_t>(i)] = std::move(object);
    else
        items_.push_back(std::move(object));
}

// Only an object whose ID is 0 gets a new ID; a non-zero ID is kept even if it is already used in
// the list. addAsIs never assigns one.
int o_ioList::add(std::unique_ptr<o_io> object) {
    if (!object) return -1;
    items_.push_back(std::move(object));
    assignMissingIDs(count() - 1);
    return count() - 1;
}

// The set of used IDs is built only when some item from index from on needs an ID. A candidate
// starts at the larger of newIoID() and lastID_ + 1 and skips used values. Example: with lastID_ =
// 100, a clock value of 50 and 101 taken, the item gets 102. IDs are capped at INT32_MAX.
void o_ioList::assignMissingIDs(int from) {
    std::unordered_set<int32_t> used;
    bool built = false;
    for (int i = std::max(from, 0); i < count(); ++i) {
        o_io& o = *items_[static_cast<size_t>(i)];
        if (o.ID != 0) continue;
        if (!built) {
            for (const auto& it : items_) used.insert(it->ID);
            built = true;
        }
        int64_t id = std::max<int64_t>(newIoID(), int64_t{lastID_} + 1);
        while (id < std::numeric_limits<int32_t>::max() && used.count(static_cast<int32_t>(id)))
            ++id;
        o.ID = static_cast<int32_t>(std::min<int64_t>(id, std::numeric_limits<int32_t>::max()));
        used.insert(o.ID);
        lastID_ = o.ID;
    }
}

int o_ioList::addAsIs(std::unique_ptr<o_io> object) {
    if (!object) return -1;
    items_.push_back(std::move(object));
    return count() - 1;
}

void o_ioList::deleteAt(int i) {
    if (i < 0 || i >= count()) return;
    items_.erase(items_.begin() + i);
}

std::unique_ptr<o_io> o_ioList::takeAt(int i) {
    if (i < 0 || i >= count()) return nullptr;
    auto o = std::move(items_[static_cast<size_t>(i)]);
    items_.erase(items_.begin() + i);
    return o;
}

// An exact byte comparison starting at from, so a caller can continue after an earlier hit by
// passing its index + 1. indexOfNameCI compares the lower-cased forms.
int o_ioList::indexOfName(std::string_view name, int from) const {
    for (int i = std::max(from, 0); i < count(); ++i)
        if (items_[static_cast<size_t>(i)]->name == name) return i;
    return -1;
}

int o_ioList::indexOfNameCI(std::string_view name, int from) const {
    const std::string key = lowerCase1251(name);
    for (int i = std::max(from, 0); i < count(); ++i)
        if (lowerCase1251(items_[static_cast<size_t>(i)]->name) == key) return i;
    return -1;
}

// Compares every pair of items, so the cost grows with the square of the count. It reports the
// first pair in index order, and sets both outputs to -1 when there is none.
bool o_ioList::findDupName(bool caseSensitive, int& first, int& second) const {
    std::vector<std::string> names;
    names.reserve(items_.size());
    for (const auto& o : items_) names.push_back(caseSensitive ? o->name : lowerCase1251(o->name));
    for (size_t i = 0; i < names.size(); ++i)
        for (size_t j = i + 1; j < names.size(); ++j)
            if (names[i] == names[j]) {
                first = static_cast<int>(i);
                second = static_cast<int>(j);
                return true;
            }
    first = second = -1;
    return false;
}

// Names are lower-cased, turned into cp1251 bytes and compared as unsigned bytes, so the order
// follows cp1251 codes. stable_sort keeps items with equal names in their previous order. getName
// is virtual, so a subclass can supply the sort key.
void o_ioList::sortByName() {
    std::vector<std::pair<std::string, std::unique_ptr<o_io>>> keyed;
    keyed.reserve(items_.size());
    for (auto& o : items_) {
        std::string key = toCp1251(lowerCase1251(o->getName()));
        keyed.emplace_back(std::move(key), std::move(o));
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
        return std::lexicographical_compare(
            a.first.begin(), a.first.end(), b.first.begin(), b.first.end(),
            [](char x, char y) { return static_cast<uint8_t>(x) < static_cast<uint8_t>(y); });
    });
    for (size_t i = 0; i < keyed.size(); ++i) items_[i] = std::move(keyed[i].second);
}

// An empty list, or one with only negative IDs, gives 1, and a list already holding INT32_MAX
// gives INT32_MAX.
int32_t o_ioList::maxIDPlus1() const {
    int64_t m = 0;
    for (const auto& o : items_) m = std::max<int64_t>(m, o->ID);
    return static_cast<int32_t>(std::clamp<int64_t>(m + 1, 1, std::numeric_limits<int32_t>::max()));
}

// Each item's tree is re-owned by owner and labelled with the item's typeID as its propID. fromEl
// passes that propID to createItem, which rebuilds the right type.
void o_ioList::toEl(o_ioEl& out, int32_t owner, int32_t propID) const {
    out = o_ioEl(ioKind::list, owner, propID < 0 ? ioProp::iolist : propID);
    out.setList(owner);
    for (const auto& o : items_) {
        auto tree = std::make_unique<o_ioEl>();
        o->toEl(*tree);
        tree->owner = owner;
        tree->propID = o->typeID;
        out.addChild(std::move(tree));
    }
    out.setList(owner);  // brings the stored count up to date
}

// Children that are not lists are skipped silently. A type that createItem cannot build makes the
// result false, but the remaining items still load. IDs are assigned only after all items are
// read.
bool o_ioList::fromEl(const o_ioEl& el) {
    clear();
    bool all = true;
    for (int i = 0; i < el.childCount(); ++i) {
        const o_ioEl* c = el.child(i);
        if (c->kind() != ioKind::list) continue;
        auto obj = createItem(c->propID);
        if (!obj) {
            all = false;
            continue;
        }
        o_ioEl copy(*c);
        obj->fromEl(copy);
        items_.push_back(std::move(obj));
    }
    assignMissingIDs(0);
    return all;
}

void o_ioList::clear() {
    items_.clear();
    loadedAt = 0;
}

// Items are appended in their order and source is left empty. Items arriving with ID 0 get fresh
// IDs, and loadedAt is taken from source.
bool o_ioList::moveFrom(o_ioList& source) {
    if (&source == this) return true;
    const int from = count();
    for (auto& o : source.items_) items_.push_back(std::move(o));
    source.items_.clear();
    assignMissingIDs(from);
    loadedAt = source.loadedAt;
    return true;
}

// Each item is rebuilt through createItem and assign. An item whose type cannot be created is
// skipped and makes the result false.
bool o_ioList::copyFrom(const o_ioList& source) {
    if (&source == this) return true;
    clear();
    bool ok = true;
    for (const auto& o : source.items_) {
        auto copy = createItem(o->typeID);
        if (!copy) {
            ok = false;
            continue;
        }
        copy->assign(*o);
        add(std::move(copy));
    }
    loadedAt = source.loadedAt;
    return ok;
}

void o_ioList::dumpText(o_stream& s) const {
    writeTextLine(s, std::string(kIoFileSignature) + " - text version");
    writeTextLine(s, "list of " + std::to_string(count()) + " items");
    for (const auto& o : items_) o->dumpText(s);
}

std::string o_ioList::dumpString() const {
    o_memStream m;
    dumpText(m);
    return std::string(m.view());
}

// Layout: list signature, item count, then the object records back to back.
bool o_ioList::writeBin(o_stream& s) const {
    if (!writeShortStr(s, kIoListSignature) || !writeI32(s, count())) return false;
    for (const auto& o : items_)
        if (!o->writeBin(s)) return false;
    return true;
}

// Messages are appended to errorText after a space. Only the first kIoSignatureVersionAt
// characters of the signature must match, so other versions are accepted. Items read before a
// failure stay in the list.
bool o_ioList::readBin(o_stream& s, bool append, std::string& errorText) {
    std::string detail;
    auto fail = [&] {
        if (!errorText.empty()) errorText += ' ';
        errorText += "ошибка чтения списка: " + detail;
        return false;
    };
    std::string sig;
    readShortStr(s, sig);
    if (sig.compare(0, kIoSignatureVersionAt, kIoListSignature.substr(0, kIoSignatureVersionAt)) !=
            0 ||
        sig.size() < kIoSignatureVersionAt) {
        detail = "неверная сигнатура: " + printable(fromCp1251(sig));
        return fail();
    }
    int32_t n;
    if (!readI32(s, n)) {
        detail = "ошибка чтения заголовка";
        return fail();
    }
    if (n < 0) {
        detail = "неверное колво эл-тов: \"" + std::to_string(n) + "\"";
        return fail();
    }
    if (!append) clear();
    loadedAt = nowDateTime();
    // Items missing an ID get one once reading ends, so a long list stays linear.
    const int firstNew = count();
    // The destructor runs on success and on every early failure return, so items that were read
    // always end up with IDs.
    struct AssignOnExit {
        o_ioList& list;
        int from;
        ~AssignOnExit() { list.assignMissingIDs(from); }
    } assignOnExit{*this, firstNew};
    // Items are read one by one, so a count larger than the data only ends in a failed read.
    for (int32_t i = 0; i < n; ++i) {
        const int64_t at = s.position();
        int32_t t;
        if (!readI32(s, t)) {
            detail = "ошибка чтения элемента " + std::to_string(i);
            return fail();
        }
        // The type ID is only peeked: o_io::readBin reads the record from its first byte,
        // including the type ID.
        s.seek(at);
        auto obj = createItem(t);
        if (!obj) {
            detail = "неверный тип элемента";
            return fail();
        }
        if (!obj->readBin(s)) {
            detail = "ошибка чтения элемента " + std::to_string(i);
            return fail();
        }
        items_.push_back(std::move(obj));
    }
    return true;
}

// errorText is cleared first. An exception thrown by the stream gives false and adds nothing to
// errorText.
bool o_ioList::loadFromFile(const std::string& fileName, std::string& errorText) {
    errorText.clear();
    if (!fileExists(fileName)) {
        errorText = "Файл данных \"" + fileName + "\" не найден";
        return false;
    }
    try {
        o_fileStream f;
        std::string openError;
        if (!f.open(fileName, o_fileStream::readOnly, openError)) {
            errorText = "ошибка чтения списка: " + openError;
            return false;
        }
        return readBin(f, false, errorText);
    } catch (const std::exception&) {
        return false;
    }
}

bool o_ioList::saveToFile(const std::string& fileName, std::string& errorText) const {
    try {
        o_memStream m;
        if (!writeBin(m)) {
            errorText = "Ошибка записи данных в файл " + fileName;
            return false;
        }
        return writeRecordFile(fileName, m.data(), errorText);
    } catch (const std::exception& e) {
        errorText = e.what();
        return false;
    }
}

bool o_ioList::load(const std::string& fileName) {
    std::string ignored;
    return loadFromFile(fileName, ignored);
}

bool o_ioList::save(const std::string& fileName) const {
    std::string ignored;
    return saveToFile(fileName, ignored);
}

// ---------------------------------------------------------------- o_ioRaw

void o_ioRaw::clear() {
    o_io::clear();
    elements_.clear();
}

// The base class fromEl calls the virtual clear(), which would empty elements_. So the elements
// are moved aside and restored, and then the copy of el is added.
bool o_ioRaw::fromEl(o_ioEl& el) {
    // Every element read belongs to the dump, whatever the base class takes from it.
    o_ioEl copy(el);
    auto kept = std::move(elements_);
    o_io::fromEl(el);
    elements_ = std::move(kept);
    elements_.push_back(std::move(copy));
    return true;
}

// An object that keeps elements writes back the first one unchanged, so a record of an unknown
// type keeps its content when saved again.
void o_ioRaw::toEl(o_ioEl& out) const {
    if (elements_.empty()) {
        o_io::toEl(out);
        return;
    }
    out = elements_.front();
}

void o_ioRaw::dumpText(o_stream& s) const {
    writeTextLine(s, printable(" -- io obj type=" + ioTypeName(typeID) +
                               ", ID=" + std::to_string(ID) + " (" + hex8(ID) + "h)"));
    for (const auto& el : elements_) el.dumpText(s);
}

// Types that no factory knows become o_ioRaw objects, so a list holding unknown records still
// loads completely.
std::unique_ptr<o_io> o_ioRawList::createItem(int32_t typeID) const {
    auto obj = createIo(typeID);
    if (!obj) obj = std::make_unique<o_ioRaw>();
    return obj;
}

// ---------------------------------------------------------------- o_unio

o_unio::o_unio() {
    typeID = kTypeID;
    o_unio::clear();
}

void o_unio::clear() {
    o_io::clear();
    // The value is reset to an empty err element labelled unival, so a record without that
    // property reads back as err.
    val = o_ioEl(ioKind::err, 0, ioProp::unival);
}

namespace {

// The value as o_unio keeps it: a list is kept without its children.
o_ioEl univalCopy(const o_ioEl& el) {
    o_ioEl c(el);
    if (c.kind() == ioKind::list) c.clearChildren();
    return c;
}

}  // namespace

bool o_unio::setProp(o_ioEl& el) {
    if (el.propID != ioProp::unival) return o_io::setProp(el);
    val = univalCopy(el);
    return true;
}

// A list value is written without its children, matching what setProp keeps through univalCopy;
// setList then refreshes the stored count.
void o_unio::toEl(o_ioEl& out) const {
    o_io::toEl(out);
    addElement(out, ioProp::unival, &val);
    if (o_ioEl* c = out.child(out.childCount() - 1); c && c->kind() == ioKind::list)
        c->clearChildren();
    out.setList(ID);
}

void o_unio::dumpText(o_stream& s) const {
    writeTextLine(s, printable(" - io obj type=" + ioTypeName(typeID) +
                               ", ID=" + std::to_string(ID) + " (" + hex8(ID) + "h)"));
    writeTextLine(s,
                  printable("   " + ioKindName(val.kind()) + " " + name + "=" + val.valueText()));
}

// ---------------------------------------------------------------- o_tm2El

o_tm2El::o_tm2El() {
    typeID = kTypeID;
    o_tm2El::clear();
}

void o_tm2El::clear() {
    o_io::clear();
    tmFrom = tmTill = 0;
    initstr.clear();
}

// The first cp1251 byte of initstr, or 'h' when initstr is empty. displayFormat uses the second
// byte, or 'n' when there is none.
char o_tm2El::mode() const {
    std::string b = toCp1251(initstr);
    return b.empty() ? 'h' : b[0];
}

char o_tm2El::displayFormat() const {
    std::string b = toCp1251(initstr);
    return b.size() < 2 ? 'n' : b[1];
}

bool o_tm2El::setProp(o_ioEl& el) {
    switch (el.propID) {
        case ioProp::tmFrom:
            tmFrom = el.asTime();
            return true;
        case ioProp::tmTill:
            tmTill = el.asTime();
            return true;
        case ioProp::initstr:
            initstr = el.asText();
            return true;
        default:
            return o_io::setProp(el);
    }
}

void o_tm2El::toEl(o_ioEl& out) const {
    o_io::toEl(out);
    addTime(out, ioProp::tmFrom, tmFrom);
    addTime(out, ioProp::tmTill, tmTill);
    addStr(out, ioProp::initstr, initstr);
    out.setList(ID);
}

namespace {

std::string formatCode(char c) {
    // A non-Latin code byte has no formatter meaning: the default form.
    return static_cast<unsigned char>(c) < 0x80 ? std::string(1, c) : std::string("?");
}

}  // namespace

std::string o_tm2El::caption() const {
    const std::string f = formatCode(displayFormat());
    return timeText(f, tmFrom) + "-" + timeText(f, tmTill);
}

// Stores the caption, built with the display format, as the name. The returned text is built with
// the mode character instead.
std::string o_tm2El::getName() {
    setName(caption());
    const std::string f = formatCode(mode());
    return timeText(f, tmFrom) + "-" + timeText(f, tmTill);
}

// Modes 'h' and 'n' compare only the time of day, the fractional part. Other modes compare full
// date-times. Example: from 22:00 to 02:00 has till below from, so the span crosses midnight:
// 23:30 matches and 12:00 does not.
bool o_tm2El::containsTime(TDateTime moment, TDateTime tolerance) const {
    const char m = mode();
    if (m == 'h' || m == 'n') {
        constexpr double kLastMinuteOfDay = 1439.0 / 1440.0;  // 23:59
        auto frac = [](double v) { return v - std::floor(v); };
        const double from = frac(tmFrom), t = frac(moment);
        double till = frac(tmTill);
        // A schedule names minutes, so 23:59 is the latest end it can name: an element ending
        // then runs to the end of the day, and "00:00-23:59" is the whole day, not a day without
        // its last minute.
        if (till >= kLastMinuteOfDay - kOneSecond / 2) till = 1.0;
        // tolerance widens both ends of the span.
        if (till >= from) return from - tolerance <= t && t <= till + tolerance;
        return t >= from - tolerance || t <= till + tolerance;  // crosses midnight
    }
    return tmFrom - tolerance <= moment && moment <= tmTill + tolerance;
}

// A circular search starting at start, clamped to the list: with 5 items and start 3 it tries 3,
// 4, 0, 1, 2. Items that are not o_tm2El are skipped, and the tolerance is half a second.
int findInterval(const o_ioList& list, int start, TDateTime moment) {
    const int n = list.count();
    if (n == 0) return -1;
    start = std::clamp(start, 0, n - 1);
    for (int k = 0; k < n; ++k) {
        const int i = (start + k) % n;
        const auto* el = dynamic_cast<const o_tm2El*>(list.item(i));
        if (el && el->containsTime(moment, 0.5 * kOneSecond)) return i;
    }
    return -1;
}

// Captions are sorted bytewise by std::sort and joined with ", "; an empty list gives an empty
// string.
std::string o_tm2List::captions() const {
    std::vector<std::string> caps;
    for (int i = 0; i < count(); ++i) caps.push_back(item(i)->caption());
    std::sort(caps.begin(), caps.end());
    std::string out;
    for (const auto& c : caps) {
        if (!out.empty()) out += ", ";
        out += c;
    }
    return out;
}

// ---------------------------------------------------------------- o_ioOfList, o_ioSR

o_ioOfList::o_ioOfList() {
    typeID = kTypeID;
    o_ioOfList::clear();
}

void o_ioOfList::clear() {
    o_io::clear();
    list.clear();
}

// A list child labelled with this type's ID is the nested list, and any other child goes to the
// base class.
bool o_ioOfList::setProp(o_ioEl& el) {
    if (el.propID == kTypeID && el.kind() == ioKind::list) {
        list.fromEl(el);
        return true;
    }
    return o_io::setProp(el);
}

// The nested list is owned by this object's ID and labelled kTypeID, which is what setProp looks
// for on reading.
void o_ioOfList::toEl(o_ioEl& out) const {
    o_io::toEl(out);
    auto le = std::make_unique<o_ioEl>();
    list.toEl(*le, ID, kTypeID);
    out.addChild(std::move(le));
    out.setList(ID);
}

o_ioSR::o_ioSR() { typeID = kTypeID; }
