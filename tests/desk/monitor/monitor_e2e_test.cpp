// The monitor on a real link: ALPHA streams a 50 MB message to BETA over loopback TCP; ALPHA's
// link state window shows the TCP channel, the peer and a growing position, and "Снять с
// передачи" on that virtual channel makes ALPHA's service drop the stream while the file stays
// queued at ALPHA.
#include <gtest/gtest.h>

#include <QApplication>
#include <filesystem>

#include "data_tree.h"
#include "fake_dialogs.h"
#include "file_helpers.h"
#include "fm_mdm_stat.h"
#include "site_deliveries.h"
#include "site_process.h"
#include "site_sandbox.h"

namespace fs = std::filesystem;

namespace {

// Queued files (".msh", ".hold") anywhere below a folder.
std::vector<std::string> queued(const std::string& dir) {
    // Walks the tree with the error_code overloads, so a missing folder or an entry that vanishes
    // mid-walk ends the loop instead of throwing; after an error the files found so far are
    // returned.
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const std::string ext = it->path().extension().string();
        if (it->is_regular_file(ec) && (ext == ".msh" || ext == ".hold")) out.push_back(it->path().string());
    }
    return out;
}

}  // namespace

TEST(MonitorEndToEnd, TheStreamShowsAndCancellingItKeepsTheFileQueued) {
    SiteSandbox sandbox{{.logLevel = 0, .programDir = "test", .mainLog = ""}};
    FakeDialogs dialogs;
    // Both ports are taken before either site is built, so each site can be told its own port and
    // its peer's.
    const int pa = SiteProcess::freePort(), pb = SiteProcess::freePort();
    auto site = [&sandbox](const std::string& name, int id, int port, const std::string& peer, int peerPort) {
        return siteKnowing(sandbox.path(), name, id, port, peer, peerPort);
    };
    auto a = site("ALPHA", 1, pa, "BETA", pb);
    auto b = site("BETA", 2, pb, "ALPHA", pa);
    const std::string big = joinPath(sandbox.path(), "образ.bin");
    {
        // 50 MB makes a transfer long enough to be seen in progress and cancelled before it ends;
        // the search below wants a size above 40 MB.
        std::string data(50 * 1024 * 1024, '\0');
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + i / 4093);
        ASSERT_TRUE(writeWholeFile(big, data));
    }
    // The message is queued at ALPHA before either service starts, so it is already waiting when
    // the link comes up.
    ASSERT_EQ(a->ctl({"send", "--to", "BETA", "--title", "Образ", big}), 0);
    ASSERT_TRUE(a->start());
    ASSERT_TRUE(b->start());

    // ALPHA's workstation.
    ::setenv(kProgramDirEnv, a->programDir().c_str(), 1);
    TFm_mdmStat w;
    w.doUpService = false;
    // Each call refreshes the device list, selects BETA's row (clicking only when it is not
    // current), refreshes its details and returns the first active virtual channel with content 0,
    // a size above 40 MB and a position above 0, also making it sgChan's current row; nullptr when
    // none matches. The pointer is into virtualChannels() and is read before the next refresh.
    auto sending = [&]() -> const o_chStat* {
        w.refreshList();
        for (int r = 0; r < w.sgDev->rowCount(); ++r) {
            if (w.sgDev->item(r, 2) == nullptr || w.sgDev->item(r, 2)->text() != "BETA") continue;
            if (w.sgDev->currentRow() != r) {
                w.sgDev->setCurrentCell(r, 0);
                w.sgDevClick();
            }
            w.refreshDetails();
            for (size_t i = 0; i < w.virtualChannels().size(); ++i) {
                const o_chStat& v = w.virtualChannels()[i];
                if (v.rowKind == rk_active && v.content == 0 && v.size > 40 * 1024 * 1024 && v.position > 0) {
                    w.sgChan->setCurrentCell(static_cast<int>(i), 0);
                    return &w.virtualChannels()[i];
                }
            }
        }
        return nullptr;
    };
    // first is the position when the stream first shows; the second wait passes only once a later
    // refresh reports a larger one, so the transfer is seen moving.
    int32_t first = 0, later = 0;
    ASSERT_TRUE(waitFor([&] {
        const o_chStat* v = sending();
        if (v) first = v->position;
        return v != nullptr;
    }, 90000)) << a->log() << b->log();
    EXPECT_EQ(w.sgDev->item(w.sgDev->currentRow(), 0)->text().contains("TCP-канал"), true);
    ASSERT_TRUE(waitFor([&] {
        const o_chStat* v = sending();
        if (v) later = v->position;
        return v != nullptr && later > first;
    }, 60000)) << first << " " << later;

    // This call leaves the sending channel selected, so that is the channel when ActDelFile is
    // checked and the cancel command goes out.
    ASSERT_TRUE(sending() != nullptr);
    EXPECT_TRUE(w.ActDelFile->isEnabled());
    ASSERT_TRUE(w.SendChannelCommand(chCmd::cancel));
    const std::string queues = a->path(msgsDir);
    // Passes only when ALPHA's queue holds exactly one file, now with ".hold", and no channel
    // matches sending() any more; BETA must have received nothing.
    EXPECT_TRUE(waitFor([&] {
        const auto files = queued(queues);
        return files.size() == 1 && extractFileExt(files[0]) == ".hold" && sending() == nullptr;
    }, 60000)) << a->log();
    EXPECT_TRUE(receivedMessages(*b).empty());
    EXPECT_NE(a->log().find("команда снятия с передачи для вирт.канала"), std::string::npos);
    EXPECT_EQ(a->stop(), 0);
    EXPECT_EQ(b->stop(), 0);
}
