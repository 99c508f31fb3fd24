// siteCtl dump: picks the reader by the file's signature, dumps unknown types raw, and says
// what it found in anything else.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "streams.h"
#include "records.h"
#include "text.h"
#include "siteCtl.h"

namespace {

// Each test gets a fresh directory from mkdtemp, which TearDown deletes with everything in it; out
// and err collect what siteCtlMain prints.
class DumpCmd : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/dump_testXXXXXX";
        dir = mkdtemp(tmpl);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::string path(const std::string& n) const { return dir + "/" + n; }
    // ASSERT inside this void helper ends only the helper on failure, so the calling test goes on
    // with whatever was written.
    void write(const std::string& p, std::string_view bytes) const {
        o_fileStream f;
        std::string e;
        ASSERT_TRUE(f.open(p, o_fileStream::createNew, e));
        ASSERT_TRUE(writeExact(f, bytes.data(), static_cast<int64_t>(bytes.size())));
    }
    // Both streams are cleared before each call because several tests run the command more than
    // once and search the output with find, which would otherwise match text left by an earlier
    // run.
    int run(const CtlArgs& args) {
        out.str("");
        err.str("");
        return siteCtlMain(args, out, err);
    }
    // An object of a type no program registers, with a string and an int property.
    static o_io unknownObject() {
        o_io obj;
        obj.typeID = 5550001;
        obj.ID = 42;
        obj.setName("Узел связи");
        return obj;
    }
    std::string dir;
    std::ostringstream out, err;
};

// Worked trace: typeID 5550001 is 54AFB1 in hex, so it prints as ?iobjType 0054AFB1 because no
// program knows the type. ID 42 is 2A. The comment given to saveToFile gets its own line.
TEST_F(DumpCmd, DumpsAnObjectFileOfAnUnknownTypeElementByElementInUtf8) {
    o_io obj = unknownObject();
    std::string e;
    ASSERT_TRUE(obj.saveToFile(path("obj.dat"), "тест", e)) << e;
    EXPECT_EQ(run({"dump", path("obj.dat")}), 0) << err.str();
    EXPECT_EQ(out.str(), "object file " + path("obj.dat") +
                             "\ncomment: тест\n"
                             " -- io obj type=?iobjType 0054AFB1, ID=42 (0000002Ah)\n"
                             "    (list) iobj (listOfProp)=list (cnt=1/1/0000002A)\n"
                             "    (str ) name=Узел связи\n");
}

// The record goes to memory with an empty comment and 8 more bytes follow it; dump still exits 0
// and counts those trailing bytes as attached data.
TEST_F(DumpCmd, ReportsDataAttachedAfterTheRecord) {
    o_io obj = unknownObject();
    o_memStream m;
    ASSERT_TRUE(obj.writeObjectFile(m, ""));
    writeExact(m, "attached", 8);
    write(path("msg.msh"), m.view());
    EXPECT_EQ(run({"dump", path("msg.msh")}), 0);
    EXPECT_NE(out.str().find("attached data: 8 bytes\n"), std::string::npos);
}

// The list file comes from o_ioRawList and the text file holds the object's hex string plus a
// newline; both readers must show the unknown object's fields.
TEST_F(DumpCmd, DumpsListAndHexTextFiles) {
    o_ioRawList list;
    list.add(std::make_unique<o_io>(unknownObject()));
    list.add(std::make_unique<o_tm2El>());
    std::string e;
    ASSERT_TRUE(list.saveToFile(path("a.lst"), e));
    EXPECT_EQ(run({"dump", path("a.lst")}), 0) << err.str();
    EXPECT_NE(out.str().find("list of 2 items\n"), std::string::npos);
    EXPECT_NE(out.str().find("name=Узел связи"), std::string::npos);

    o_io obj = unknownObject();
    write(path("rec.txt"), obj.toHexStr() + "\n");
    EXPECT_EQ(run({"dump", path("rec.txt")}), 0) << err.str();
    EXPECT_NE(out.str().find("hex-text record"), std::string::npos);
    EXPECT_NE(out.str().find("ID=42 (0000002Ah)"), std::string::npos);
}

TEST_F(DumpCmd, SaysWhatItFoundAndFailsOnOtherFiles) {
    struct Case {
        std::string name;
        std::string content;
        std::string error;
    };
    o_io obj = unknownObject();
    o_memStream m;
    obj.writeObjectFile(m, "");
    // The copy is a valid object file whose four bytes at offset 28 become "5101"; the expected
    // message shows them compared with "5100".
    std::string versioned(m.view());
    versioned.replace(28, 4, "5101");
    // Each case must exit 1 with its message on err: unrecognised content is shown by its first
    // bytes in hex, and an empty file is named as such.
    const Case cases[] = {
        {"text.txt", "hello", "not an object, list or hex-text file: first bytes 68 65 6C 6C 6F"},
        {"empty", "", "not an object, list or hex-text file: first bytes (empty file)"},
        {"ver.dat", versioned, "несовпадение версий: 5101<>5100"},
        {"short.txt", "io4s00000002AB", "длина объекта > длины сроки : 4>2"},
    };
    for (const auto& c : cases) {
        write(path(c.name), c.content);
        EXPECT_EQ(run({"dump", path(c.name)}), 1) << c.name;
        EXPECT_NE(err.str().find(c.error), std::string::npos) << err.str();
    }
    // A path that does not exist also exits 1, reported as cannot open.
    EXPECT_EQ(run({"dump", path("missing")}), 1);
    EXPECT_NE(err.str().find("cannot open"), std::string::npos);
}

TEST_F(DumpCmd, HelpAndMisuse) {
    // Help goes to out with exit 0, while no file or an unknown option is misuse with exit 2.
    EXPECT_EQ(run({"dump", "--help"}), 0);
    EXPECT_NE(out.str().find("usage: siteCtl dump FILE..."), std::string::npos);
    EXPECT_EQ(run({"dump"}), 2);
    EXPECT_EQ(run({"dump", "--bogus", "x"}), 2);
}

}  // namespace
