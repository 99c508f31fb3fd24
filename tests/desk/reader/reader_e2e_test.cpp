// The loop an operator closes every day, with two real services over loopback TCP: ALPHA sends
// a message with an attachment to BETA; BETA's operator saves it with deletion, which writes the
// text and the attachment, enters the attachment in BETA's checksum register and queues the
// receipt "доведено до получателя"; BETA's service carries it back and ALPHA's sent copy shows
// the state.
#include <gtest/gtest.h>

#include <zlib.h>

#include "checksum_register.h"
#include "file_helpers.h"
#include "message_saving.h"
#include "site_deliveries.h"
#include "site_process.h"
#include "site_sandbox.h"

TEST(ReaderEndToEnd, SavingAtTheAddresseeBringsTheSendersCopyToBrought) {
    SiteSandbox sandbox{{.logLevel = 0, .programDir = "test", .mainLog = ""}};
    const int pa = SiteProcess::freePort(), pb = SiteProcess::freePort();
    auto site = [&sandbox](const std::string& name, int id, int port, const std::string& peer, int peerPort) {
        return siteKnowing(sandbox.path(), name, id, port, peer, peerPort);
    };
    auto a = site("ALPHA", 1, pa, "BETA", pb);
    auto b = site("BETA", 2, pb, "ALPHA", pa);
    const std::string attachment = joinPath(sandbox.path(), "схема.bin");
    std::string data(100000, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
    ASSERT_TRUE(writeWholeFile(attachment, data));
    ASSERT_EQ(a->ctl({"send", "--to", "BETA", "--title", "Схема сети", attachment}), 0);
    ASSERT_TRUE(a->start());
    ASSERT_TRUE(b->start());
    ASSERT_TRUE(waitFor([&] { return receivedMessages(*b).size() == 1 && deliveredAt(*a); }, 90000))
        << a->log() << b->log();

    // BETA's workstation: its own program folder.
    ::setenv(kProgramDirEnv, b->programDir().c_str(), 1);
    registerMessageModel();
    registerTrobClasses();
    o_trobList objects;
    objects.loadAll(true);
    const o_msh msg = receivedMessages(*b).at(0);
    const std::string out = joinPath(sandbox.path(), "saved");
    const SaveOutcome saved = saveMessage(msg, true, true, out, objects);
    ASSERT_TRUE(saved.ok) << saved.errorText;
    EXPECT_FALSE(saved.receiptFailed) << saved.receiptError;
    std::string got;
    ASSERT_TRUE(readWholeFile(joinPath(out, "схема.bin"), got));
    EXPECT_EQ(got, data);
    EXPECT_TRUE(fileExists(joinPath(out, "Схема_сети.txt")));
    EXPECT_FALSE(fileExists(msg.fileName));
    std::vector<ChecksumRow> rows;
    std::string err;
    ASSERT_TRUE(readChecksumFile(checksumRegisterFile(kChecksumIssued, nowDateTime()), rows, err));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].record.name, "схема.bin");
    EXPECT_EQ(rows[0].record.crc, static_cast<uint32_t>(crc32(
        crc32(0, Z_NULL, 0), reinterpret_cast<const Bytef*>(data.data()), data.size())));

    std::string list;
    EXPECT_TRUE(waitFor([&] {
        a->ctl({"sent"}, &list);
        return list.find("доведено до получателя") != std::string::npos;
    }, 90000)) << list << a->log() << b->log();
    EXPECT_EQ(a->stop(), 0);
    EXPECT_EQ(b->stop(), 0);
}
