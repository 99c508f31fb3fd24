// The object table's save path against a running service: ALPHA's service knows BETA at an
// address where nobody listens; the operator corrects the address in the table and writes it;
// the service takes the reconfiguration and its next call reaches BETA.
#include <gtest/gtest.h>

#include "fake_dialogs.h"
#include "fm_44tr_cfg.h"
#include "fm_ch_cfg.h"
#include "fm_edit_trob.h"
#include "fm_op_desk.h"
#include "site_deliveries.h"
#include "site_process.h"
#include "site_sandbox.h"

TEST(ConfigEndToEnd, AnAddressWrittenFromTheTableIsWhereTheServiceCallsNext) {
    SiteSandbox sandbox{{.logLevel = 0, .programDir = "test", .mainLog = ""}};
    const int pa = SiteProcess::freePort(), pb = SiteProcess::freePort(), nobody = SiteProcess::freePort();
    auto site = [&sandbox](const std::string& name, int id, int port, const std::string& peer, int peerPort) {
        return siteKnowing(sandbox.path(), name, id, port, peer, peerPort);
    };
    auto a = site("ALPHA", 1, pa, "BETA", nobody);
    auto b = site("BETA", 2, pb, "ALPHA", pa);
    ASSERT_TRUE(a->start());
    ASSERT_TRUE(b->start());
    // The service serves a signal given before it read its configuration at start; this one
    // must reach a service that runs with the old address.
    ASSERT_TRUE(waitFor([&] { return a->log().find("Начало работы") != std::string::npos; }, 30000)) << a->log();
    ASSERT_NE(a->log().find("- BETA, IP=127.0.0.1:" + std::to_string(nobody)), std::string::npos) << a->log();

    // ALPHA's workstation.
    ::setenv(kProgramDirEnv, a->programDir().c_str(), 1);
    registerTrobClasses();
    forgetDeskChannelTable();
    TFmOpDesk::quitRequested = false;
    FakeDialogs dialogs;
    {
        TFm44trCfg table;
        table.FormShow();
        int row = -1;
        for (int r = 0; r < table.table.rows(); ++r) {
            if (table.table.at(r)->name == "BETA") row = r;
        }
        ASSERT_GE(row, 0);
        table.selectRow(row);
        dialogs.onDialog.push_back([pb](QDialog* d) {
            auto* e = dynamic_cast<TFmEditTrob*>(d);
            e->EdIPAddr->setText(QString("127.0.0.1:%1").arg(pb));
            e->BtnOKClick();
            return e->result();
        });
        table.ActEditExecute();
        ASSERT_TRUE(table.table.listChanged);
        table.ActsaveExecute();
        EXPECT_FALSE(table.table.listChanged);
        EXPECT_TRUE(dialogs.informed.empty()) << dialogs.informed[0].text.toStdString();
    }
    forgetDeskChannelTable();
    ASSERT_TRUE(waitFor([&] { return a->log().find("Получен сигнал на реконфигурацию") != std::string::npos; }, 30000))
        << a->log();

    ASSERT_EQ(a->ctl({"send", "--to", "BETA", "--title", "После правки адреса"}), 0);
    ASSERT_TRUE(waitFor([&] { return receivedMessages(*b).size() == 1; }, 60000)) << a->log() << b->log();
    EXPECT_EQ(receivedMessages(*b).at(0).name, "После правки адреса");
    EXPECT_EQ(a->stop(), 0);
    EXPECT_EQ(b->stop(), 0);
}
