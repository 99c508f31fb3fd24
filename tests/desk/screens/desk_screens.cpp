// Screenshots of the workstation for the operator's guide: builds the demo site in the data tree
// of SITENET_PROGRAM_DIR, starts the main window as opDesk does, and saves the main window with
// each message page, the alert and the statistics window as PNG files into the folder given.
#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <cstdio>

#include "data_tree.h"
#include "desk_seams.h"
#include "demo_site.h"
#include "fm_op_desk.h"

namespace {

void pump(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// The window with its frame as the screen shows it; the widget alone where no window
// manager draws frames.
bool save(QWidget* w, const QString& file) {
    w->raise();
    pump(400);
    QPixmap p = w->grab();
    bool ok = p.save(file);
    std::printf("%s %s (%dx%d)\n", ok ? "saved" : "FAILED", qPrintable(file), p.width(), p.height());
    return ok;
}

// Nothing may wait for an operator here: message boxes are printed instead.
struct QuietDialogs : DeskDialogs {
    bool ask(QWidget*, const QString&, const QString& text) override {
        std::printf("question: %s\n", qPrintable(text));
        return true;
    }
    void inform(QWidget*, const QString& caption, const QString& text) override {
        std::printf("%s: %s\n", qPrintable(caption), qPrintable(text));
    }
    void playSound(const QString&) override {}
};

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QuietDialogs quiet;
    setDeskDialogs(&quiet);
    if (argc < 2) {
        std::fprintf(stderr, "usage: deskScreens OUTPUT-FOLDER (SITENET_PROGRAM_DIR names the site)\n");
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(out);
    std::string err;
    if (!buildDemoSite(nowDateTime(), err)) {
        std::fprintf(stderr, "demo site: %s\n", err.c_str());
        return 1;
    }
    TFmOpDesk main;
    main.show();
    pump(800);
    bool ok = true;
    const std::pair<MsgPage, const char*> pages[] = {
        {MsgPage::objects, "objects"},   {MsgPage::outgoing, "outgoing"},
        {MsgPage::incoming, "incoming"}, {MsgPage::sent, "sent"},
        {MsgPage::errors, "errors"},     {MsgPage::statistics, "statistics"}};
    for (auto& [page, name] : pages) {
        main.Fm_q17MsgLists->showPage(page);
        ok = save(&main, out + "/main_" + name + ".png") && ok;
    }
    main.Fm_q17MsgLists->showPage(MsgPage::outgoing);
    main.Fm_q17MsgLists->selectPaths(MsgPage::outgoing, {});
    main.FmInfo->show();
    main.Timer1Timer();
    ok = save(main.FmInfo, out + "/fm_info.png") && ok;
    signalNewMessage(true);
    main.Timer1Timer();
    main.Timer1Timer();
    ok = save(main.FmNewMsg, out + "/alert.png") && ok;
    TFmCfg cfg(&main);
    cfg.FormActivate();
    cfg.show();
    ok = save(&cfg, out + "/fm_cfg.png") && ok;
    cfg.hide();
    TFmOpDesk::quitRequested = true;
    main.closeWithoutQuestion = true;
    main.close();
    return ok ? 0 : 1;
}
