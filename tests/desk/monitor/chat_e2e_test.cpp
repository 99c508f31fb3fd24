// Chat between two real services over loopback TCP: ALPHA's operator types into the link state
// window's chat pane, BETA's operator uses "siteCtl chat"; Cyrillic lines arrive intact both ways
// and the pane's lines go to the operator action journal.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdio>
#include <filesystem>

#include "data_tree.h"
#include "fake_dialogs.h"
#include "file_helpers.h"
#include "fm_mdm_stat.h"
#include "msg_actions.h"
#include "site_process.h"
#include "site_sandbox.h"
#include "transport_objects.h"

TEST(ChatEndToEnd, LinesTypedAtOneSiteAppearAtTheOtherBothWays) {
    SiteSandbox sandbox{{.logLevel = 0, .programDir = "test", .mainLog = ""}};
    FakeDialogs dialogs;
    const int pa = SiteProcess::freePort(), pb = SiteProcess::freePort();
    auto site = [&sandbox](const std::string& name, int id, int port, const std::string& peer, int peerPort) {
        return siteKnowing(sandbox.path(), name, id, port, peer, peerPort);
    };
    auto a = site("ALPHA", 1, pa, "BETA", pb);
    auto b = site("BETA", 2, pb, "ALPHA", pa);
    ASSERT_TRUE(a->start());
    ASSERT_TRUE(b->start());

    // ALPHA's operator asks to hold the line to BETA; a short message makes the call.
    ::setenv(kProgramDirEnv, a->programDir().c_str(), 1);
    logSettings().level = 4;
    logSettings().mainLog = joinPath(a->programDir(), "modem.log");
    registerTrobClasses();
    o_trobList objects;
    objects.loadAll(true);
    const int beta = objects.indexOfName("BETA");
    ASSERT_GE(beta, 0);
    std::string message;
    ASSERT_TRUE(requestConnection(objects.at(beta), message)) << message;
    const std::string note = joinPath(sandbox.path(), "note.txt");
    ASSERT_TRUE(writeWholeFile(note, "x"));
    ASSERT_EQ(a->ctl({"send", "--to", "BETA", "--title", "Связь", note}), 0);

    TFm_mdmStat w;
    w.doUpService = false;
    auto connected = [&] {
        w.refreshList();
        for (int r = 0; r < w.sgDev->rowCount(); ++r)
            if (w.sgDev->item(r, 2) && w.sgDev->item(r, 2)->text() == "BETA") {
                w.sgDev->setCurrentCell(r, 0);
                w.sgDevClick();
                return true;
            }
        return false;
    };
    ASSERT_TRUE(waitFor(connected, 90000)) << a->log() << b->log();
    const int channel = w.channelOfRow(w.sgDev->currentRow());

    // BETA's side: siteCtl chat on BETA's channel with ALPHA, fed through a pipe.
    int betaChannel = 0;
    ASSERT_TRUE(waitFor([&] {
        std::string out;
        b->ctl({"status"}, &out);
        const size_t at = out.find("ALPHA (");
        if (at == std::string::npos) return false;
        const size_t ch = out.rfind("channel ", at);
        betaChannel = std::atoi(out.c_str() + ch + 8);
        return betaChannel > 0;
    }, 30000));
    const std::string heardAtBeta = joinPath(sandbox.path(), "beta-chat.txt");
    const std::string cmd = "SITENET_PROGRAM_DIR='" + b->programDir() + "' '" + SiteProcess::program("siteCtl") +
                            "' chat " + std::to_string(betaChannel) + " > '" + heardAtBeta + "' 2>&1";
    FILE* betaIn = ::popen(cmd.c_str(), "w");
    ASSERT_NE(betaIn, nullptr);

    // ALPHA types; BETA prints.
    ASSERT_TRUE(waitFor([&] {
        w.chatStep();
        return w.GbChat->toolTip().isEmpty() && !w.ChatMemo->toPlainText().isEmpty();
    }, 30000)) << ss(w.GbChat->toolTip());
    w.ChatEdit->setText("Привет, как связь? №5");
    w.BtnChatSendClick();
    EXPECT_TRUE(waitFor([&] {
        w.chatStep();
        std::string t;
        readWholeFile(heardAtBeta, t);
        return t.find("Привет, как связь? №5\n") != std::string::npos;
    }, 30000)) << SiteProcess::read(heardAtBeta);

    // BETA answers; ALPHA's pane shows it with the time.
    std::fputs("Слышу хорошо, ёлки\n", betaIn);
    std::fflush(betaIn);
    EXPECT_TRUE(waitFor([&] {
        w.chatStep();
        return w.ChatMemo->toPlainText().contains(" < Слышу хорошо, ёлки");
    }, 30000)) << ss(w.ChatMemo->toPlainText()) << SiteProcess::read(heardAtBeta);
    EXPECT_TRUE(w.ChatMemo->toPlainText().contains(" > Привет, как связь? №5"));
    flushLog();
    std::string log;
    readWholeFile(logSettings().mainLog, log);
    EXPECT_NE(log.find(", передано: Привет, как связь? №5"), std::string::npos);
    EXPECT_NE(log.find(", принято: Слышу хорошо, ёлки"), std::string::npos);

    // The end of its input ends siteCtl chat once its lines have left.
    EXPECT_EQ(::pclose(betaIn), 0);
    (void)channel;
    EXPECT_EQ(a->stop(), 0);
    EXPECT_EQ(b->stop(), 0);
}
