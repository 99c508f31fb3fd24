// Persistent objects: byte layouts, omitted values, record, file, list and hex-text forms,
// hostile input, intervals.
#include "records.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "streams.h"
#include "text.h"
#include "date_time.h"
#include "test_clock.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Writes the int32 as its unsigned bit pattern, low byte first, so negative values come out in
// two's complement; for example -1 becomes FF FF FF FF.
void put32(Bytes& b, int32_t v) {
    auto u = static_cast<uint32_t>(v);
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(u >> (8 * i)));
}
// Appends raw bytes with no length prefix; callers write any prefix themselves.
void putStr(Bytes& b, std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }
// An element header: owner, propID, kind and two int32 values.
void putEl(Bytes& b, int32_t owner, int32_t prop, uint8_t kind, int32_t v0, int32_t v1) {
    // Together these give the 17-byte element header: 4 + 4 + 1 + 4 + 4.
    put32(b, owner);
    put32(b, prop);
    b.push_back(kind);
    put32(b, v0);
    put32(b, v1);
}

// A failed serialization is reported through EXPECT, and whatever bytes were produced are still
// returned.
Bytes recordOf(o_io& obj) {
    Bytes data;
    EXPECT_TRUE(obj.toBuffer(data));
    return data;
}

// Refuses every write beyond the first `limit` bytes.
class FailingStream : public o_memStream {
  public:
    explicit FailingStream(int64_t limit) : limit_(limit) {}
    int64_t write(const void* buffer, int64_t count) override {
        // The room is measured from the current position, so a write that crosses the limit is cut
        // short and the caller sees fewer bytes than it asked for; max with 0 stops the count
        // going negative once past the limit.
        int64_t room = std::max<int64_t>(0, limit_ - position());
        return o_memStream::write(buffer, std::min(count, room));
    }

  private:
    int64_t limit_;
};

// An object with a property of every kind the framework writes.
class o_sample : public o_io {
  public:
    static constexpr int32_t kTypeID = 7700001;
    int32_t count = 0;
    TDateTime when = 0;
    bool flag = false;
    std::string descr;
    Bytes blob;
    // Every instance carries this type ID, so the factory below can rebuild it from a record.
    o_sample() { typeID = kTypeID; }
    // Resets every field, which the omitted-values test relies on: reading a record without some
    // properties must leave those fields at zero.
    void clear() override {
        o_io::clear();
        count = 0;
        when = 0;
        flag = false;
        descr.clear();
        blob.clear();
    }
    // Each property ID fills one field; any other ID goes to o_io::setProp, which handles base
    // properties such as the name.
    bool setProp(o_ioEl& el) override {
        switch (el.propID) {
            case ioProp::speed:
                count = el.asInt();
                return true;
            case ioProp::time:
                when = el.asTime();
                return true;
            case ioProp::isActive:
                flag = el.asBool();
                return true;
            case ioProp::descr:
                descr = el.asText();
                return true;
            case 0x17777:
                blob = el.binData();
                return true;
            default:
                return o_io::setProp(el);
        }
    }
    // Base properties are added first; the dump test shows the resulting order name, speed,
    // isActive.
    void toEl(o_ioEl& out) const override {
        o_io::toEl(out);
        // Passing false means a zero count is left out, as the "int 0" and "int 0 forced" cases
        // show.
        addInt(out, ioProp::speed, false, count);
        addTime(out, ioProp::time, when);
        addBool(out, ioProp::isActive, flag);
        addStr(out, ioProp::descr, descr);
        addBin(out, 0x17777, static_cast<int32_t>(blob.size()), blob.data());
    }
};

// Registered during static initialization, before any test runs, so list readers and createIo can
// build o_sample from its type ID; any other ID gets nullptr from this factory.
const bool registered = [] {
    registerIoFactory([](int32_t t) -> std::unique_ptr<o_io> {
        if (t == o_sample::kTypeID) return std::make_unique<o_sample>();
        return nullptr;
    });
    return true;
}();

class IoFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX in place, so the template has to be a writable array rather
        // than a string literal.
        char tmpl[] = "/tmp/lw_io_testXXXXXX";
        dir = mkdtemp(tmpl);
    }
    // Removes the folder and everything the test wrote under it.
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::string path(const std::string& name) const { return dir + "/" + name; }
    Bytes readAll(const std::string& p) const {
        o_fileStream f;
        std::string e;
        EXPECT_TRUE(f.open(p, o_fileStream::readOnly, e)) << e;
        // The buffer is sized from the file length and filled by readExact, which has to deliver
        // every byte.
        Bytes b(static_cast<size_t>(f.size()));
        EXPECT_TRUE(readExact(f, b.data(), static_cast<int64_t>(b.size())));
        return b;
    }
    void writeAll(const std::string& p, const Bytes& b) const {
        o_fileStream f;
        std::string e;
        ASSERT_TRUE(f.open(p, o_fileStream::createNew, e)) << e;
        ASSERT_TRUE(writeExact(f, b.data(), static_cast<int64_t>(b.size())));
    }
    std::string dir;
};

// ---------------------------------------------------------------- layouts

TEST(IoRecord, WritesHeaderAndElementTreeFieldByField) {
    o_io obj;
    obj.ID = 5;
    obj.setName("abc");
    Bytes expected;
    // The header is this first int32, then the length-prefixed tag "io4", then the ID; the list
    // element and its one child follow it.
    put32(expected, 2109700);
    expected.insert(expected.end(), {0x03, 'i', 'o', '4'});
    put32(expected, 5);
    putEl(expected, 5, 0x73180, 9, 1, 5);  // the object's list: one child, owner 5
    put32(expected, 5);
    put32(expected, 0x63160);
    // Kind 7 fills the two value slots with a length byte, the characters and zero padding: 3,
    // 'a', 'b', 'c', 0, 0, 0, 0.
    expected.push_back(7);
    expected.insert(expected.end(), {3, 'a', 'b', 'c', 0, 0, 0, 0});
    EXPECT_EQ(recordOf(obj), expected);
}

TEST(IoElement, WritesStringListAndBinPayloadsAfterTheValue) {
    o_ioEl list(ioKind::list, 1, 0x70001);
    list.setList(9);
    auto s = std::make_unique<o_ioEl>(ioKind::err, 9, 0x60001);
    s->setStr("Привет, мир");  // 11 cp1251 bytes
    list.addChild(std::move(s));
    auto b = std::make_unique<o_ioEl>(ioKind::err, 9, 0x10001);
    const uint8_t raw[3] = {0xAA, 0xBB, 0xCC};
    b->setBin(raw, 3);
    list.addChild(std::move(b));

    o_memStream m;
    ASSERT_TRUE(list.writeBin(m));
    Bytes expected;
    // The list's first value is its child count (2) and its second is the value given to setList
    // (9).
    putEl(expected, 1, 0x70001, 9, 2, 9);
    // A long string puts its cp1251 byte count (11) in the first value, then a 2-byte
    // little-endian length and the bytes.
    putEl(expected, 9, 0x60001, 8, 11, 0);
    expected.insert(expected.end(), {11, 0});
    putStr(expected, toCp1251("Привет, мир"));
    // A bin element puts its size (3) in the first value, and the raw bytes follow with no further
    // prefix.
    putEl(expected, 9, 0x10001, 10, 3, 0);
    expected.insert(expected.end(), {0xAA, 0xBB, 0xCC});
    EXPECT_EQ(m.data(), expected);
}

TEST(IoElement, StoresUpToSevenCp1251CharactersAsShortStringAndLongerAsString) {
    struct Case {
        const char* text;
        uint8_t kind;
    };
    const Case cases[] = {
        {"1234567", ioKind::str7},
        {"12345678", ioKind::str},
        {"Абвгдеж", ioKind::str7},  // 7 characters, 14 UTF-8 bytes
        {"Абвгдежз", ioKind::str},  // 8 characters
    };
    for (const auto& c : cases) {
        o_ioEl el;
        el.setStr(c.text);
        EXPECT_EQ(el.kind(), c.kind) << c.text;
        o_memStream m;
        ASSERT_TRUE(el.writeBin(m));
        m.seek(0);
        o_ioEl back;
        ASSERT_TRUE(back.readBin(m, 0));
        EXPECT_EQ(back.asText(), c.text);
        // asInt of a string gives its cp1251 length, so the Cyrillic cases give 7 and 8 rather
        // than their UTF-8 byte counts.
        EXPECT_EQ(back.asInt(), static_cast<int32_t>(cp1251Length(c.text)));
    }
}

TEST(IoElement, CutsAStringLongerThan65535BytesToThatMany) {
    o_ioEl el;
    el.setStr(std::string(70000, 'x'));
    o_memStream m;
    ASSERT_TRUE(el.writeBin(m));
    // 17 header bytes, a 2-byte length and 65535 text bytes: the text is cut to fit the 16-bit
    // length.
    EXPECT_EQ(m.size(), 17 + 2 + 65535);
    m.seek(0);
    o_ioEl back;
    ASSERT_TRUE(back.readBin(m, 0));
    EXPECT_EQ(back.asText().size(), 65535u);
}

TEST(IoElement, ChangingTheKindDropsPayloadsOfTheOldKind) {
    o_ioEl el;
    el.setStr("a long enough text");
    // Switching the kind drops the string payload; as a list, asInt then counts the children (1),
    // and switching to bin drops those children.
    el.setKind(ioKind::list);
    EXPECT_EQ(el.rawText(), "");
    el.addChild(std::make_unique<o_ioEl>(ioKind::int2));
    EXPECT_EQ(el.asInt(), 1);
    el.setKind(ioKind::bin);
    EXPECT_EQ(el.childCount(), 0);
    EXPECT_EQ(el.child(0), nullptr);
}

TEST(IoElement, AccessorsConvertEveryKind) {
    o_ioEl e;
    e.setReal(3e12);
    // A real too large for int32 gives INT32_MAX, and -2.5 gives -3.
    EXPECT_EQ(e.asInt(), 2147483647);
    e.setReal(-2.5);
    EXPECT_EQ(e.asInt(), -3);
    e.setTime(45000.75);
    // A time gives its whole days as the integer.
    EXPECT_EQ(e.asInt(), 45000);
    EXPECT_DOUBLE_EQ(e.asTime(), 45000.75);
    e.setBool(true);
    EXPECT_EQ(e.asInt(), 1);
    // asBool takes a byte index: setBool(true) sets only byte 0 (FF in the dump test), so index 1
    // reads false, and so does index 8, past the eight value bytes.
    EXPECT_TRUE(e.asBool(0));
    EXPECT_FALSE(e.asBool(1));
    EXPECT_FALSE(e.asBool(8));
    e.setKind(ioKind::chr8);
    e.value = {'t', 'x', 0, 0, 0, 0, 0, 0};
    EXPECT_TRUE(e.asBool());
    // chr8 text stops at the first zero byte.
    EXPECT_EQ(e.asText(), "tx");
    e.setKind(ioKind::list);
    EXPECT_EQ(e.child(5), nullptr);
    e.setChild(5, std::make_unique<o_ioEl>(ioKind::int2));  // out of range appends
    EXPECT_EQ(e.childCount(), 1);
    e.deleteChild(0);
    // After the only child is deleted, the list's count is 0.
    EXPECT_EQ(e.asInt(), 0);
}

// ---------------------------------------------------------------- omitted values

TEST(IoObject, OmitsZeroValuesAndReadsThemBackCleared) {
    o_sample obj;
    obj.ID = 3;
    o_ioEl tree;
    obj.toEl(tree);
    // With every field at zero nothing is added, not even a name element.
    EXPECT_EQ(tree.childCount(), 0);

    struct Case {
        const char* what;
        std::function<o_ioEl*(o_io&, o_ioEl&)> add;
        bool written;
    };
    const Case cases[] = {
        {"int 0", [](o_io& o, o_ioEl& l) { return o.addInt(l, 1, false, 0); }, false},
        {"int 0 forced", [](o_io& o, o_ioEl& l) { return o.addInt(l, 1, true, 0); }, true},
        {"empty string", [](o_io& o, o_ioEl& l) { return o.addStr(l, 1, ""); }, false},
        {"false", [](o_io& o, o_ioEl& l) { return o.addBool(l, 1, false); }, false},
        {"time 0", [](o_io& o, o_ioEl& l) { return o.addTime(l, 1, 0); }, false},
        {"time 0.4 s", [](o_io& o, o_ioEl& l) { return o.addTime(l, 1, 0.4 * kOneSecond); }, false},
        {"time -0.4 s", [](o_io& o, o_ioEl& l) { return o.addTime(l, 1, -0.4 * kOneSecond); },
         false},
        {"time 1 s", [](o_io& o, o_ioEl& l) { return o.addTime(l, 1, kOneSecond); }, true},
        {"timeNZ 0", [](o_io& o, o_ioEl& l) { return o.addTimeNZ(l, 1, 0); }, false},
        {"timeNZ 0.4 s", [](o_io& o, o_ioEl& l) { return o.addTimeNZ(l, 1, 0.4 * kOneSecond); },
         true},
        {"bin 0", [](o_io& o, o_ioEl& l) { return o.addBin(l, 1, 0, "x"); }, false},
        {"bin 32768",
         [](o_io& o, o_ioEl& l) {
             static char b[32768];
             return o.addBin(l, 1, 32768, b);
         },
         false},
        {"pair 0 0", [](o_io& o, o_ioEl& l) { return o.addIntPair(l, 1, 0, 0); }, false},
        {"pair 0 1", [](o_io& o, o_ioEl& l) { return o.addIntPair(l, 1, 0, 1); }, true},
        {"no object", [](o_io& o, o_ioEl& l) { return o.addObj(l, 1, nullptr); }, false},
    };
    // Times within 0.4 s of zero count as zero and are left out, while addTimeNZ skips only exact
    // zero; bins of size 0 or 32768 are refused, and a pair is written when either half is
    // non-zero.
    for (const auto& c : cases) {
        o_ioEl list(ioKind::list);
        o_ioEl* el = c.add(obj, list);
        EXPECT_EQ(el != nullptr, c.written) << c.what;
        EXPECT_EQ(list.childCount(), c.written ? 1 : 0) << c.what;
        if (el) {
            // Added elements take the calling object's ID as their owner.
            EXPECT_EQ(el->owner, 3) << c.what;
        }
    }

    o_sample full;
    full.count = 7;
    full.when = 45000.5;
    full.flag = true;
    full.descr = "описание";
    full.blob = {1, 2, 3};
    Bytes rec = recordOf(full);
    o_sample back;
    // count starts at 99 so the test shows that the read replaces it.
    back.count = 99;
    std::string err;
    ASSERT_TRUE(back.fromBuffer(rec.data(), rec.size(), err));
    EXPECT_EQ(back.count, 7);
    EXPECT_DOUBLE_EQ(back.when, 45000.5);
    EXPECT_TRUE(back.flag);
    EXPECT_EQ(back.descr, "описание");
    EXPECT_EQ(back.blob, Bytes({1, 2, 3}));

    // Reading the record of an all-zero object clears every field: the omitted properties never
    // reach setProp, so the values from the full record must not survive.
    Bytes empty = recordOf(obj);
    ASSERT_TRUE(back.fromBuffer(empty.data(), empty.size(), err));
    EXPECT_EQ(back.count, 0);
    EXPECT_EQ(back.when, 0);
    EXPECT_FALSE(back.flag);
    EXPECT_EQ(back.descr, "");
    EXPECT_TRUE(back.blob.empty());
}

TEST(IoObject, WritesIdZeroAsMinusOneAndKeepsIt) {
    o_io obj;
    Bytes rec = recordOf(obj);
    // Serializing an object whose ID is 0 sets it to -1 in the object as well as in the record;
    // bytes 8..11 come after the 4-byte type ID and the 4-byte tag.
    EXPECT_EQ(obj.ID, -1);
    EXPECT_EQ(Bytes(rec.begin() + 8, rec.begin() + 12), Bytes({0xFF, 0xFF, 0xFF, 0xFF}));
    o_io back;
    std::string err;
    ASSERT_TRUE(back.fromBuffer(rec.data(), rec.size(), err));
    EXPECT_EQ(back.ID, -1);
}

TEST(IoObject, TrimsAndCutsTheName) {
    o_io obj;
    std::string longName;
    for (int i = 0; i < 300; ++i) longName += "я";
    obj.setName(" \t" + longName + " ");
    // Surrounding whitespace is trimmed and the name is cut to 255 cp1251 characters; each "я" is
    // two UTF-8 bytes, so 510 bytes are kept.
    EXPECT_EQ(cp1251Length(obj.name), 255u);
    EXPECT_EQ(obj.name, longName.substr(0, 255 * 2));  // two UTF-8 bytes per letter
    o_ioEl el;
    el.propID = ioProp::name;
    el.setStr("\t  имя  ");
    // A name that arrives as a property is trimmed in the same way.
    obj.setProp(el);
    EXPECT_EQ(obj.name, "имя");
}

TEST(IoObject, AssignCopiesOnlyBetweenObjectsOfTheSameType) {
    o_sample a;
    a.setName("first");
    a.count = 4;
    o_sample b;
    EXPECT_TRUE(b.assign(a));
    EXPECT_EQ(b.name, "first");
    EXPECT_EQ(b.count, 4);
    o_io plain;
    // assign refuses an object of another type and leaves the target untouched, whereas assignAny
    // copies what the base type holds.
    EXPECT_FALSE(plain.assign(a));
    EXPECT_EQ(plain.name, "");
    EXPECT_TRUE(plain.assignAny(a));
    EXPECT_EQ(plain.name, "first");
}

TEST(IoObject, WriteFailsWhenTheStreamRefusesAnyPartOfTheRecord) {
    o_sample obj;
    obj.descr = "a text longer than seven";
    obj.blob = Bytes(100, 1);
    Bytes full = recordOf(obj);
    // The limits are 0, which refuses everything; 11, which cuts the 12-byte header; 12, exactly
    // the header; 40, inside the elements; and size-1, which drops only the last byte. Each of
    // them must make writeBin fail.
    for (int64_t limit : {0, 11, 12, 40, static_cast<int>(full.size()) - 1}) {
        FailingStream s(limit);
        EXPECT_FALSE(obj.writeBin(s)) << limit;
    }
}

// ---------------------------------------------------------------- owners and sequences

TEST(IoElement, ElementOfAnotherOwnerIsNotReadAndLeavesTheStreamInPlace) {
    o_ioEl el(ioKind::int2, 7, 0x13110);
    o_memStream m;
    ASSERT_TRUE(el.writeBin(m));
    m.seek(0);
    o_ioEl back;
    // A wrong owner is refused, and the stream goes back to 0 so another reader can try the same
    // bytes; the right owner consumes all 17.
    EXPECT_FALSE(back.readBin(m, 8));
    EXPECT_EQ(m.position(), 0);
    EXPECT_TRUE(back.readBin(m, 7));
    EXPECT_EQ(m.position(), 17);
}

TEST(IoObject, ReadsRecordsThatFollowEachOtherDirectly) {
    o_sample a, b;
    a.ID = 7;
    a.setName("seven");
    b.ID = 8;
    b.setName("eight");
    o_memStream m;
    // Records have no separator or length, so each read has to stop exactly at its record's end
    // for the next one to start.
    ASSERT_TRUE(a.writeBin(m) && b.writeBin(m));
    m.seek(0);
    o_sample ra, rb;
    ASSERT_TRUE(ra.readBin(m));
    ASSERT_TRUE(rb.readBin(m));
    EXPECT_EQ(ra.name, "seven");
    EXPECT_EQ(rb.name, "eight");
    EXPECT_EQ(rb.ID, 8);
    EXPECT_EQ(m.position(), m.size());
}

// ---------------------------------------------------------------- hostile records

TEST(IoHostile, EveryTruncationOfARecordFailsOrReadsWithoutCrashing) {
    o_sample obj;
    obj.ID = 12;
    obj.setName("truncated");
    obj.descr = "a description of some length";
    obj.blob = Bytes(50, 0x5A);
    obj.count = 3;
    Bytes full = recordOf(obj);
    for (size_t n = 0; n < full.size(); ++n) {
        o_sample back;
        std::string err;
        bool ok = back.fromBuffer(full.data(), n, err);
        EXPECT_EQ(ok, n >= 12) << n;  // the header alone decides
        // A truncated read may leave descr empty but must never produce part of the text.
        EXPECT_TRUE(back.descr.empty() || back.descr == obj.descr);
    }
}

TEST(IoHostile, ListClaimingTwoBillionChildrenReadsOnlyTheChildrenPresent) {
    Bytes b;
    // The count claims 0x7FFFFFFF children while only one follows; the reader stops at the end of
    // the stream and keeps that one.
    putEl(b, 1, 0x70001, ioKind::list, 0x7FFFFFFF, 1);
    putEl(b, 1, 0x10001, ioKind::int2, 42, 0);
    o_memStream m(b);
    o_ioEl el;
    ASSERT_TRUE(el.readBin(m, 1));
    EXPECT_EQ(el.childCount(), 1);
    // The text shows the count read, the count claimed and the second value in hex.
    EXPECT_EQ(el.valueText(), "list (cnt=1/2147483647/00000001)");
}

TEST(IoHostile, BinSizeOutsideTheLimitsIsRefusedBeforeAnyAllocation) {
    for (int32_t size : {-1, 32768, 0x7FFFFFFF}) {
        Bytes b;
        putEl(b, 1, 0x10001, ioKind::bin, size, 0);
        // 100 padding bytes mean real data follows the header, so the failure comes from the size
        // check and not from a short stream.
        b.resize(b.size() + 100, 0);
        o_memStream m(b);
        o_ioEl el;
        EXPECT_FALSE(el.readBin(m, 0)) << size;
        EXPECT_EQ(m.position(), 0);
    }
}

TEST(IoHostile, NestingDeeperThanTheLimitStopsTheDescent) {
    Bytes b;
    // Each element is a list that claims one child, which makes a chain 5000 deep.
    for (int i = 0; i < 5000; ++i) putEl(b, 1, 0x70001, ioKind::list, 1, 1);
    o_memStream m(b);
    o_ioEl el;
    ASSERT_TRUE(el.readBin(m, 0));
    int depth = 0;
    for (const o_ioEl* p = &el; p->childCount() > 0; p = p->child(0)) ++depth;
    // The chain is cut at kIoMaxDepth levels, and the read still succeeds.
    EXPECT_EQ(depth, kIoMaxDepth);
}

TEST(IoHostile, TreeOfManyItemsWithoutIdsGivesEachItsOwnId) {
    // Every item arrives with ID 0; assignment must stay linear and never repeat an ID.
    o_ioEl tree(ioKind::list, 1, ioProp::iolist);
    const int n = 50000;
    for (int i = 0; i < n; ++i) {
        // Each child is an empty list whose propID is o_io's type ID, so fromEl builds a plain
        // o_io from each one.
        auto c = std::make_unique<o_ioEl>(ioKind::list, 0, o_io::kTypeID);
        c->setList(0);
        tree.addChild(std::move(c));
    }
    o_ioList list;
    ASSERT_TRUE(list.fromEl(tree));
    ASSERT_EQ(list.count(), n);
    std::vector<int32_t> ids;
    for (int i = 0; i < n; ++i) ids.push_back(list.idAt(i));
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
    // The sorted IDs have no neighbours that are equal, and the smallest one is not 0.
    EXPECT_NE(ids.front(), 0);
}

// ---------------------------------------------------------------- object files

TEST_F(IoFiles, ObjectFileStartsWithTheSignatureBlockAndComment) {
    o_sample obj;
    obj.ID = 21;
    obj.setName("узел");
    obj.count = 5;
    std::string err;
    // The folders a and b do not exist yet, so saving has to create them.
    const std::string file = path("a/b/obj.dat");
    ASSERT_TRUE(obj.saveToFile(file, "комментарий", err)) << err;
    Bytes data = readAll(file);
    Bytes head;
    // The expected head is the length byte and 31-character signature, then the comment as a
    // length byte and cp1251 bytes; the plain record follows it.
    head.push_back(31);
    putStr(head, "TQM, io stamp.   ioFile ver5100");
    std::string c = toCp1251("комментарий");
    head.push_back(static_cast<uint8_t>(c.size()));
    putStr(head, c);
    ASSERT_GT(data.size(), head.size());
    EXPECT_EQ(Bytes(data.begin(), data.begin() + static_cast<long>(head.size())), head);
    EXPECT_EQ(Bytes(data.begin() + static_cast<long>(head.size()), data.end()), recordOf(obj));

    o_sample back;
    // code and reserved start at 5 so the test can see them overwritten; code 0 means success.
    int code = 5, reserved = 5;
    std::string comment;
    ASSERT_TRUE(back.loadFromFile(file, code, err, comment, reserved));
    EXPECT_EQ(code, 0);
    EXPECT_EQ(err, "");
    EXPECT_EQ(comment, "комментарий");
    EXPECT_EQ(back.name, "узел");
    EXPECT_EQ(back.count, 5);
}

TEST_F(IoFiles, ObjectFileSaveOverwritesAReadOnlyFile) {
    o_io obj;
    const std::string file = path("ro.dat");
    ASSERT_TRUE(obj.save(file, ""));
    chmod(file.c_str(), 0444);
    obj.setName("again");
    std::string err;
    // saveToFile succeeds over the file made read-only above.
    EXPECT_TRUE(obj.saveToFile(file, "", err)) << err;
}

TEST_F(IoFiles, ObjectFileLoaderExplainsWhatIsWrong) {
    const std::string file = path("bad.dat");
    auto withSignature = [](std::string sig) {
        Bytes b;
        b.push_back(static_cast<uint8_t>(sig.size()));
        putStr(b, sig);
        // The trailing zero is an empty comment, so each case reaches the record stage.
        b.push_back(0);
        return b;
    };
    const std::string prefix = "ошибка при чтении объекта из файла \"" + file + "\": ";
    struct Case {
        Bytes content;
        std::string error;
    };
    const Case cases[] = {
        {withSignature("TQM, io stamp.   ioFile ver5101"),
         prefix + "несовпадение версий: 5101<>5100"},
        {withSignature("XQM, io stamp.   ioFile ver5100"),
         prefix + "неверная сигнатура: XQM, io stamp.   ioFile ver5100"},
        {withSignature("TQM, io stamp.   ioList ver5100"),
         prefix + "неверная сигнатура: TQM, io stamp.   ioList ver5100"},
        {{}, prefix + "неверная сигнатура: "},
        {withSignature("TQM, io stamp.   ioFile ver5100"), prefix + "неполная запись объекта"},
    };
    // Every case rewrites the same file; the loader sets code to -1 and starts the error with the
    // file name, and a difference only in the version digits is reported as a version mismatch
    // rather than a bad signature.
    for (const auto& c : cases) {
        writeAll(file, c.content);
        o_io obj;
        int code = 0, reserved;
        std::string err, comment;
        EXPECT_FALSE(obj.loadFromFile(file, code, err, comment, reserved));
        EXPECT_EQ(err, c.error);
        EXPECT_EQ(code, -1);
    }
    o_io obj;
    std::string err;
    // A missing file has its own message, without the reading prefix.
    EXPECT_FALSE(obj.loadFromFile(path("none.dat"), err));
    EXPECT_EQ(err, "Файл данных \"" + path("none.dat") + "\" не найден");
}

TEST_F(IoFiles, ObjectFileSaveReportsAFolderThatCannotBeCreated) {
    writeAll(path("plain"), {1});
    o_io obj;
    std::string err;
    const std::string file = path("plain/sub/obj.dat");
    EXPECT_FALSE(obj.saveToFile(file, "", err));
    // The regular file "plain" in the path stops the folders from being created.
    EXPECT_EQ(err, "Ошибка создания каталога для файла " + file);
}

TEST(IoObjectFile, LeavesTheStreamAtTheAttachedData) {
    o_io obj;
    obj.setName("message");
    o_memStream m;
    ASSERT_TRUE(obj.writeObjectFile(m, "writer"));
    const int64_t recordEnd = m.size();
    writeExact(m, "ATTACHED", 8);
    m.seek(0);
    o_io back;
    int code;
    std::string err, comment;
    ASSERT_TRUE(back.readObjectFile(m, "x", code, err, comment));
    // Reading stops right after the record, which leaves the stream at the bytes appended behind
    // it.
    EXPECT_EQ(m.position(), recordEnd);
    EXPECT_EQ(comment, "writer");
}

// ---------------------------------------------------------------- lists

TEST(IoList, WritesSignatureCountAndRecords) {
    o_ioList list;
    auto a = std::make_unique<o_io>();
    a->ID = 3;
    a->setName("a");
    list.add(std::move(a));
    o_memStream m;
    ASSERT_TRUE(list.writeBin(m));
    Bytes expected;
    // The same 32-byte signature block as object files but with the list tag, then the item count
    // as int32, then each record.
    expected.push_back(31);
    putStr(expected, "TQM, io stamp.   ioList ver5100");
    put32(expected, 1);
    expected.resize(36);
    Bytes rec = recordOf(*list.item(0));
    expected.insert(expected.end(), rec.begin(), rec.end());
    EXPECT_EQ(m.data(), expected);
}

TEST(IoList, ReadsAListOfAnotherVersionAndAppendsOnRequest) {
    o_ioList list;
    for (const char* n : {"one", "two"}) {
        auto o = std::make_unique<o_sample>();
        o->setName(n);
        list.add(std::move(o));
    }
    o_memStream m;
    ASSERT_TRUE(list.writeBin(m));
    Bytes b = m.data();
    // Bytes 28..31 are the version digits of the signature, counting the length byte at 0; the
    // list reader accepts another version.
    std::memcpy(b.data() + 28, "4999", 4);
    o_memStream in(b);
    o_ioList back;
    std::string err;
    ASSERT_TRUE(back.readBin(in, false, err)) << err;
    ASSERT_EQ(back.count(), 2);
    EXPECT_EQ(back.nameAt(1), "two");
    // Items are rebuilt through the registered factory, so they come back as o_sample.
    EXPECT_NE(dynamic_cast<o_sample*>(back.item(0)), nullptr);
    EXPECT_GT(back.loadedAt, 0);
    in.seek(0);
    // With append true, the two items are added after those already loaded, giving 4.
    ASSERT_TRUE(back.readBin(in, true, err));
    EXPECT_EQ(back.count(), 4);
}

TEST(IoList, UnknownItemTypeStopsReadingAndKeepsEarlierItems) {
    o_ioList list;
    auto a = std::make_unique<o_io>();
    a->setName("kept");
    list.add(std::move(a));
    auto b = std::make_unique<o_io>();
    b->typeID = 999999;
    list.add(std::move(b));
    list.add(std::make_unique<o_io>());
    o_memStream m;
    ASSERT_TRUE(list.writeBin(m));
    m.seek(0);
    o_ioList back;
    std::string err = "загрузка:";
    EXPECT_FALSE(back.readBin(m, false, err));
    // The reader adds its text after the existing one, separated by a space, and the item read
    // before the unknown type stays in the list.
    EXPECT_EQ(err, "загрузка: ошибка чтения списка: неверный тип элемента");
    ASSERT_EQ(back.count(), 1);
    EXPECT_EQ(back.nameAt(0), "kept");

    m.seek(0);
    o_ioRawList raw;
    err.clear();
    // o_ioRawList keeps records whose type has no factory, so all three are read; 999999 shows as
    // 000F423F in the dump.
    ASSERT_TRUE(raw.readBin(m, false, err)) << err;
    EXPECT_EQ(raw.count(), 3);
    EXPECT_NE(raw.dumpString().find("?iobjType 000F423F"), std::string::npos);
}

TEST(IoList, HeaderFaultsGiveTheirTexts) {
    // Builds a length-prefixed signature and, if asked, the item count after it.
    auto header = [](std::string sig, int32_t count, bool withCount) {
        Bytes b;
        b.push_back(static_cast<uint8_t>(sig.size()));
        putStr(b, sig);
        if (withCount) put32(b, count);
        return b;
    };
    struct Case {
        Bytes data;
        std::string error;
    };
    // A negative count is refused at once, while 0x7FFFFFFF with no records fails when element 0
    // is read.
    const Case cases[] = {
        {header("TQM, io stamp.   ioFile ver5100", 0, true),
         "ошибка чтения списка: неверная сигнатура: TQM, io stamp.   ioFile ver5100"},
        {header("TQM, io stamp.   ioList ver5100", 0, false),
         "ошибка чтения списка: ошибка чтения заголовка"},
        {header("TQM, io stamp.   ioList ver5100", -5, true),
         "ошибка чтения списка: неверное колво эл-тов: \"-5\""},
        {header("TQM, io stamp.   ioList ver5100", 0x7FFFFFFF, true),
         "ошибка чтения списка: ошибка чтения элемента 0"},
        {{}, "ошибка чтения списка: неверная сигнатура: "},
    };
    for (const auto& c : cases) {
        o_memStream m(c.data);
        o_ioList list;
        std::string err;
        EXPECT_FALSE(list.readBin(m, false, err));
        EXPECT_EQ(err, c.error);
    }
}

TEST_F(IoFiles, ListFileRoundTripsAndReportsAMissingFile) {
    o_ioList list;
    auto t = std::make_unique<o_tm2El>();
    t->tmFrom = 0.25;
    t->tmTill = 0.5;
    list.add(std::move(t));
    std::string err;
    ASSERT_TRUE(list.saveToFile(path("x/list.lst"), err)) << err;
    o_ioList back;
    ASSERT_TRUE(back.loadFromFile(path("x/list.lst"), err)) << err;
    ASSERT_EQ(back.count(), 1);
    auto* el = dynamic_cast<o_tm2El*>(back.item(0));
    ASSERT_NE(el, nullptr);
    EXPECT_DOUBLE_EQ(el->tmTill, 0.5);
    EXPECT_FALSE(back.loadFromFile(path("none.lst"), err));
    EXPECT_EQ(err, "Файл данных \"" + path("none.lst") + "\" не найден");
}

TEST(IoList, AssignsClockBasedIdsThatNeverCollide) {
    // Later than any ID handed out before in this process.
    TestClock clock{encodeDateTime(2035, 1, 1), 0};
    // newIoID is the number of seconds from 2000-01-01 to the fixed clock, rounded.
    const int32_t base = newIoID();
    EXPECT_EQ(base,
              static_cast<int32_t>(std::lround((clock.t - encodeDateTime(2000, 1, 1)) * 86400)));
    o_ioList list;
    auto taken = std::make_unique<o_io>();
    taken->ID = base + 2;
    // addAsIs keeps the given ID, so base+2 is taken before add hands out any ID.
    list.addAsIs(std::move(taken));
    for (int i = 0; i < 3; ++i) list.add(std::make_unique<o_io>());
    EXPECT_EQ(list.idAt(1), base + 1);
    EXPECT_EQ(list.idAt(2), base + 3);  // base + 2 is in use
    EXPECT_EQ(list.idAt(3), base + 4);
    // Index 4 is past the end and gives -1.
    EXPECT_EQ(list.idAt(4), -1);
    EXPECT_EQ(list.maxIDPlus1(), base + 5);
    clock.t += 3600.0 / 86400;
    // One hour later the clock-based ID has moved on by at least 3600.
    EXPECT_GE(newIoID(), base + 3600);
    setClock(nullptr);
    // add(nullptr) adds nothing and returns -1.
    EXPECT_EQ(list.add(nullptr), -1);
}

TEST(IoList, FindsNamesDuplicatesAndSorts) {
    o_ioList list;
    for (const char* n : {"Бета", "alpha", "бета", "Gamma"}) {
        auto o = std::make_unique<o_io>();
        o->setName(n);
        list.add(std::move(o));
    }
    // indexOfName matches case exactly; indexOfNameCI ignores case, and its second argument is the
    // index to start from.
    EXPECT_EQ(list.indexOfName("бета"), 2);
    EXPECT_EQ(list.indexOfNameCI("БЕТА"), 0);
    EXPECT_EQ(list.indexOfNameCI("БЕТА", 1), 2);
    int a, b;
    // With true no duplicate is found; with false, "Бета" and "бета" at 0 and 2 count as the same
    // name.
    EXPECT_FALSE(list.findDupName(true, a, b));
    ASSERT_TRUE(list.findDupName(false, a, b));
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 2);
    // After sorting, Latin names come first, ordered regardless of case (alpha before Gamma),
    // followed by Cyrillic ones.
    list.sortByName();
    EXPECT_EQ(list.nameAt(0), "alpha");
    EXPECT_EQ(list.nameAt(1), "Gamma");
    EXPECT_EQ(list.nameAt(2), "Бета");
}

TEST(IoList, CopyMoveAndElementTreeKeepItemsAndSkipUnknownTypes) {
    o_ioList src;
    auto a = std::make_unique<o_sample>();
    a->setName("a");
    a->count = 2;
    src.add(std::move(a));
    auto unknown = std::make_unique<o_io>();
    unknown->typeID = 424242;
    src.add(std::move(unknown));
    src.loadedAt = 123;

    o_ioList copy;
    EXPECT_FALSE(copy.copyFrom(src));  // one type has no factory
    ASSERT_EQ(copy.count(), 1);
    EXPECT_EQ(static_cast<o_sample*>(copy.item(0))->count, 2);
    // loadedAt is copied even though only part of the list was copied.
    EXPECT_EQ(copy.loadedAt, 123);

    o_ioEl tree;
    // Every item goes under an iolist element, with 77 as its owner and its type ID as its propID.
    src.toEl(tree, 77, -1);
    EXPECT_EQ(tree.propID, ioProp::iolist);
    EXPECT_EQ(tree.child(0)->owner, 77);
    EXPECT_EQ(tree.child(0)->propID, o_sample::kTypeID);
    o_ioList fromTree;
    // Rebuilding from the tree also fails on the unknown type and keeps the item before it.
    EXPECT_FALSE(fromTree.fromEl(tree));
    EXPECT_EQ(fromTree.count(), 1);

    o_ioList moved;
    // moveFrom takes every item, the unknown type included, and leaves the source empty.
    moved.moveFrom(src);
    EXPECT_EQ(moved.count(), 2);
    EXPECT_EQ(src.count(), 0);
}

TEST(IoOfList, CarriesItsListAsOneProperty) {
    o_ioOfList holder;
    holder.ID = 50;
    auto a = std::make_unique<o_sample>();
    a->setName("inner");
    a->count = 9;
    holder.list.add(std::move(a));
    // The whole inner list travels inside the holder's hex text.
    std::string hex = holder.toHexStr();
    o_ioOfList back;
    std::string err;
    ASSERT_TRUE(back.fromHexStr(hex, err)) << err;
    ASSERT_EQ(back.list.count(), 1);
    EXPECT_EQ(static_cast<o_sample*>(back.list.item(0))->count, 9);
}

TEST(IoUnio, KeepsOneValueOfAnyKind) {
    o_unio u;
    u.setName("value");
    u.val.setStr("longer text value");
    Bytes rec = recordOf(u);
    auto back = createIo(o_unio::kTypeID);
    std::string err;
    ASSERT_TRUE(back->fromBuffer(rec.data(), rec.size(), err));
    auto* ub = dynamic_cast<o_unio*>(back.get());
    ASSERT_NE(ub, nullptr);
    EXPECT_EQ(ub->val.asText(), "longer text value");
    EXPECT_EQ(ub->dumpString(), " - io obj type=uniob, ID=" + std::to_string(u.ID) + " (" +
                                    hexText(static_cast<uint32_t>(u.ID), 8) +
                                    "h)\r\n   str  value=longer text value\r\n");
}

// ---------------------------------------------------------------- hex text

TEST(IoHexText, RoundTripsARecord) {
    o_sample obj;
    obj.ID = 0x10;
    obj.setName("hex");
    obj.count = 1;
    std::string hex = obj.toHexStr();
    Bytes rec = recordOf(obj);
    // The hex text starts with "io4s" and the record length as 8 hex digits, followed by the
    // record bytes at two hex digits each.
    EXPECT_EQ(hex.substr(0, 12), "io4s" + hexText(static_cast<int64_t>(rec.size()), 8));
    EXPECT_EQ(hex.substr(12, 8), "217E7500");  // typeID 7700001, little-endian
    o_sample back;
    std::string err;
    ASSERT_TRUE(back.fromHexStr(hex, err)) << err;
    EXPECT_EQ(back.name, "hex");
    EXPECT_EQ(back.count, 1);
}

TEST(IoHexText, RefusesMalformedTextWithItsReason) {
    struct Case {
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {"io4s00000002", "слишком короткая строка <= 12"},
        {"abcd00000002AABB", "неверная сигнатура: abcd"},
        {"io4s00007D01AABB", "неверная длина объекта: 32001"},
        {"io4sFFFFFFFFAABB", "неверная длина объекта: -1"},
        {"io4s00000002AB", "длина объекта > длины сроки : 4>2"},
        {"io4s00000002ABC", "длина объекта > длины сроки : 4>3"},
        {"io4s00000004AABBCCDD", "неполная запись объекта"},
    };
    // The checks run in this order: more than 12 characters, the "io4s" tag, a length below 32000
    // (32001 and -1 are refused), two hex digits per byte (so 2 bytes need 4 digits), and a
    // complete record.
    for (const auto& c : cases) {
        o_io obj;
        std::string err;
        EXPECT_FALSE(obj.fromHexStr(c.text, err)) << c.text;
        EXPECT_EQ(err, c.error) << c.text;
    }
}

TEST(IoHexText, IsEmptyForRecordsOf32000BytesOrMore) {
    o_sample obj;
    obj.ID = 1;
    // 12 header + 17 list + 17 bin element = 46 bytes of frame around the blob.
    obj.blob = Bytes(32000 - 46 - 1, 7);
    EXPECT_EQ(recordOf(obj).size(), 31999u);
    EXPECT_FALSE(obj.toHexStr().empty());
    obj.blob.push_back(7);
    EXPECT_EQ(recordOf(obj).size(), 32000u);
    // At 32000 bytes toHexStr gives an empty string.
    EXPECT_EQ(obj.toHexStr(), "");
}

// ---------------------------------------------------------------- dump

TEST(IoDump, ShowsObjectHeaderAndOneLinePerElement) {
    o_sample obj;
    obj.ID = 255;
    obj.setName("узел");
    obj.count = 10;
    obj.flag = true;
    // registerTypeNames supplies "sample" for the dump header.
    registerTypeNames([](int32_t t) { return t == o_sample::kTypeID ? "sample" : ""; });
    // cnt=3 because time, descr and blob are zero and left out, which leaves name, speed and
    // isActive.
    EXPECT_EQ(obj.dumpString(),
              " -- io obj type=sample, ID=255 (000000FFh)\r\n"
              "    (list) iobj (listOfProp)=list (cnt=3/3/000000FF)\r\n"
              "    (str7) name=узел\r\n"
              "    (int2) speed=10 (0000000Ah)\r\n"
              "    (bool8) isActive=FF 00 00 00 00 00 00 00\r\n");
}

TEST(IoDump, ListDumpUsesTheObjectFileSignature) {
    o_ioList list;
    list.add(std::make_unique<o_io>());
    std::string d = list.dumpString();
    // Takes the first two lines: a list dump is headed by the object file signature, not the list
    // signature.
    EXPECT_EQ(d.substr(0, d.find("\r\n", d.find("\r\n") + 2)),
              "TQM, io stamp.   ioFile ver5100 - text version\r\nlist of 1 items");
}

TEST(IoDump, NamesUnknownKindsAndProperties) {
    o_ioEl el(11, 1, 0x12345);
    el.setValueInt(0, 1);
    el.setValueInt(1, -1);
    o_memStream m;
    el.dumpText(m);
    // The unknown kind 11 and the unknown property are shown by their codes, and both values in
    // hex.
    EXPECT_EQ(std::string(m.view()),
              "    (?11) ?propID 00012345=? тип с кодом 11 =00000001 FFFFFFFF\r\n");
}

// ---------------------------------------------------------------- intervals

TEST(IoInterval, DailyIntervalAcrossMidnight) {
    o_tm2El el;
    el.tmFrom = encodeDateTime(2024, 1, 1, 22, 0);
    el.tmTill = encodeDateTime(2024, 1, 2, 6, 0);
    struct Case {
        int hour;
        bool inside;
    };
    for (const Case c : {Case{23, true}, Case{5, true}, Case{12, false}, Case{21, false}}) {
        // Without initstr only the time of day counts, so 22:00 to 06:00 on any date contains
        // 23:00 and 05:00.
        EXPECT_EQ(el.containsTime(encodeDateTime(2025, 6, 7, c.hour, 0), 0), c.inside) << c.hour;
    }
    el.initstr = "a";  // absolute: the dates count
    EXPECT_FALSE(el.containsTime(encodeDateTime(2025, 6, 7, 23, 0), 0));
    EXPECT_TRUE(el.containsTime(encodeDateTime(2024, 1, 1, 23, 0), 0));
}

TEST(IoInterval, FindIntervalWrapsAroundAndClampsTheStart) {
    o_tm2List list;
    for (auto [from, till] : {std::pair{8, 10}, std::pair{9, 12}, std::pair{20, 21}}) {
        auto el = std::make_unique<o_tm2El>();
        el->tmFrom = encodeDateTime(2024, 1, 1, from, 0);
        el->tmTill = encodeDateTime(2024, 1, 1, till, 0);
        list.add(std::move(el));
    }
    const TDateTime nine30 = encodeDateTime(2024, 5, 5, 9, 30);
    // At 9:30 both of the first two intervals match, and the start index decides which one is
    // found.
    EXPECT_EQ(list.findInterval(0, nine30), 0);
    EXPECT_EQ(list.findInterval(1, nine30), 1);
    EXPECT_EQ(list.findInterval(2, nine30), 0);                               // wraps to the front
    EXPECT_EQ(list.findInterval(99, encodeDateTime(2024, 5, 5, 20, 30)), 2);  // last element first
    // Start 99 is clamped to the last index, 2, which does not contain 9:30, so the search wraps
    // round to 0.
    EXPECT_EQ(list.findInterval(99, nine30), 0);
    EXPECT_EQ(list.findInterval(0, encodeDateTime(2024, 5, 5, 12, 0, 0, 400)), 1);  // half a second
    // 15:00 lies in no interval.
    EXPECT_EQ(list.findInterval(0, encodeDateTime(2024, 5, 5, 15, 0)), -1);
    EXPECT_EQ(o_tm2List().findInterval(0, nine30), -1);
}

TEST(IoInterval, CaptionUsesTheDisplayFormat) {
    o_tm2El el;
    el.tmFrom = encodeDateTime(2024, 1, 1, 8, 0);
    el.tmTill = encodeDateTime(2024, 1, 1, 9, 30);
    EXPECT_EQ(el.caption(), timeText("n", el.tmFrom) + "-" + timeText("n", el.tmTill));
    // With initstr "hH" the caption uses the H format while getName uses h, and name follows the
    // caption.
    el.initstr = "hH";
    EXPECT_EQ(el.caption(), timeText("H", el.tmFrom) + "-" + timeText("H", el.tmTill));
    EXPECT_EQ(el.getName(), timeText("h", el.tmFrom) + "-" + timeText("h", el.tmTill));
    EXPECT_EQ(el.name, el.caption());
}

}  // namespace
