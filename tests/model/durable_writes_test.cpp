// The data tree's writers on a full disk: a failed write says why and keeps the previous file
// loadable; once there is room again the next write goes through.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "channel_config.h"
#include "data_tree.h"
#include "error_texts.h"
#include "file_helpers.h"
#include "full_disk.h"
#include "messages.h"
#include "site_sandbox.h"
#include "test_clock.h"
#include "transport_objects.h"

namespace fs = std::filesystem;

namespace {

// Collects the entry names of a folder in sorted order; the error_code overload turns a missing
// folder into an empty list instead of an exception, so a test can compare whole folder contents
// to detect leftover temporary files.
std::vector<std::string> namesIn(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

class FullDiskTest : public ::testing::Test {
protected:
    // Registers the object, channel and message classes the loaders create, and resets the
    // registration-number memory so each test starts numbering from the same point.
    void SetUp() override {
        registerTrobClasses();
        registerChannelClasses();
        registerMessageModel();
        resetRegNoMemory();
    }

    // The sent message the receipt writer and the queue test work on; its registration number and
    // its send moment, taken from the test clock, are what a receipt must match.
    o_msh message() const {
        o_msh m;
        m.setName("Сводка");
        m.sender = "Иванов";
        m.sourObj = "Узел-Север";
        m.receiver = "Петров";
        m.destObj = "Узел-Юг";
        m.msgText = "текст";
        m.regNo = 12;
        m.tmSend = clock.t;
        return m;
    }

    SiteSandbox sandbox{{.mainLog = ""}};
    TestClock clock{encodeDateTime(2026, 12, 13, 10, 20, 30), 1000};
    // The writers under test all work inside this folder, so fill() and release() on it decide
    // whether their writes find room.
    FullDisk disk{sandbox.path() + "/disk"};
    // Every failed write must carry the system's own text for ENOSPC, so the check does not depend
    // on how a platform words it.
    const std::string noSpace = systemErrorText(ENOSPC);
};

}  // namespace

// Each writer first writes version 1 with room, then fails to write version 2 on a full disk and
// must still read back 1, then writes 2 once room returns.
TEST_F(FullDiskTest, ObjectChannelListAndSentMessageKeepTheirPreviousFileWhenTheDiskIsFull) {
    const std::string d = disk.dir();
    // Pairs a write of a numbered version with a reader that reports which version the files on
    // disk hold.
    struct Writer {
        const char* what;
        std::string file;  // the file the error names
        std::function<bool(int version, std::string& err)> write;
        std::function<int()> readBack;  // the version the files hold, -1 when not loadable
    };
    o_msh sent = message();
    std::string err;
    // The sent copy must exist before the receipt writer runs, because applyReceipt only rewrites
    // a message it finds in the Sent folder.
    ASSERT_TRUE(writeMessageFile(sent, d + "/Sent/21b.msh", "", err)) << err;
    std::vector<Writer> writers = {
        {"changing an object", d + "/Objects/00000007/TrobInfo.local",
         [&](int v, std::string& e) {
             o_TrobLocal o;
             o.ID = 7;
             o.name = "Склад-" + std::to_string(v);
             o.ipAddr = "10.0.0." + std::to_string(v);
             return o.saveLocal(d + "/Objects/00000007", e);
         },
         [&] {
             o_TrobLocal o;
             std::string e;
             if (!o.loadFromFolder(d + "/Objects/00000007", e)) return -1;
             // The version is the name's last character read as a digit, so this only works for
             // single-digit versions such as 1 and 2.
             const int v = o.name.back() - '0';
             // The version counts only when the address agrees with the name, so an object whose
             // files were half replaced reads as -1.
             return o.ipAddr == "10.0.0." + std::to_string(v) ? v : -1;
         }},
        {"saving the channel list", d + "/channel.cfg",
         [&](int v, std::string& e) {
             o_ioList list;
             // The channel list of version v holds v channels on ports 1 to v, so the loaded count
             // is the version.
             for (int port = 1; port <= v; ++port) {
                 auto ch = std::make_unique<o_chDescription>();
                 ch->portNo = port;
                 list.add(std::move(ch));
             }
             return saveChannels(d + "/channel.cfg", list, e);
         },
         [&] {
             o_ioList list;
             std::string e;
             bool wasEmpty = false;
             return loadChannels(d + "/channel.cfg", list, e, wasEmpty) ? list.count() : -1;
         }},
        {"applying a receipt to the sent message", d + "/Sent/21b.msh",
         [&](int v, std::string& e) {
             // Version v is a receipt of level v, so the readback is the copy's receipt level: 1
             // after the first round, 2 after the last.
             auto receipt = makeReceipt(sent, v, "", "Узел-Юг");
             bool found = false;
             // A receipt that matches no sent copy also counts as a failed write.
             return applyReceipt(*receipt, d + "/Sent", found, e) && found;
         },
         [&] {
             o_msh m;
             std::string e;
             return m.load(d + "/Sent/21b.msh", e) ? m.kwitLevel : -1;
         }},
    };
    for (const Writer& w : writers) ASSERT_TRUE(w.write(1, err)) << w.what << ": " << err;

    disk.fill();
    for (const Writer& w : writers) {
        SCOPED_TRACE(w.what);
        EXPECT_FALSE(w.write(2, err));
        EXPECT_NE(err.find(w.file), std::string::npos) << err;
        EXPECT_NE(err.find(noSpace), std::string::npos) << err;
        EXPECT_EQ(w.readBack(), 1);
    }

    disk.release();
    for (const Writer& w : writers) {
        SCOPED_TRACE(w.what);
        EXPECT_TRUE(w.write(2, err)) << err;
        EXPECT_EQ(w.readBack(), 2);
    }
    // Nothing half-written stayed behind.
    EXPECT_EQ(namesIn(d + "/Sent"), std::vector<std::string>{"21b.msh"});
    // The object folder holds exactly its four files, so neither failed nor successful saves left
    // a temporary file beside them.
    EXPECT_EQ(namesIn(d + "/Objects/00000007"),
              (std::vector<std::string>{"IpAddr.str", "IpAddrSelf.str", "TrobInfo.local",
                                        "addInfo.dat"}));
}

TEST_F(FullDiskTest, AReceiptThatCannotBeQueuedLeavesNothingInTheQueueAndTheNextOneGoesIn) {
    const std::string queue = disk.dir() + "/Msgs/00000005";
    auto receipt = makeReceipt(message(), 4, "", "Узел-Юг");
    std::string queued, err;
    disk.fill();
    // Queueing on a full disk must fail without a partial message that a sender could pick up.
    EXPECT_FALSE(queueMessageIn(*receipt, queue, "42", 1, "", queueNormal, queued, err));
    EXPECT_NE(err.find(noSpace), std::string::npos) << err;
    EXPECT_EQ(queued, "");
    EXPECT_EQ(namesIn(queue), std::vector<std::string>{});

    disk.release();
    ASSERT_TRUE(queueMessageIn(*receipt, queue, "42", 1, "", queueNormal, queued, err)) << err;
    // With room again exactly one file is queued, the one whose path is returned in queued.
    EXPECT_EQ(namesIn(queue), std::vector<std::string>{fileNameOf(queued)});
    o_msh back;
    ASSERT_TRUE(back.load(queued, err)) << err;
    EXPECT_TRUE(back.isReceipt());
}
