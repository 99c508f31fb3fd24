// Screenshots of the workstation for the operator's guide: builds the demo site in the data tree
// of SITENET_PROGRAM_DIR, starts the main window as opDesk does, and saves the main window with
// each message page, the alert, the statistics and settings windows, the message dialog with its
// attachment list and addressee chooser, the groups editor, the media register, the message
// reader from the incoming and sent-control pages, the notice while unpacking, the checksum
// register window, the object and channel tables with their dialogs and a page of a message's
// printout as PNG files into the folder given.
#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QDir>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <cstdio>

#include "data_tree.h"
#include "event_journal.h"
#include "desk_seams.h"
#include "demo_site.h"
#include "address_groups.h"
#include "compose_and_send.h"
#include "file_helpers.h"
#include "fm_attach_list.h"
#include "fm_ayt_flop.h"
#include "fm_groups.h"
#include "fm_msg1.h"
#include "fm_op_desk.h"
#include "fm_select_dest.h"
#include "log_var_read.h"
#include "table_print_dialogs.h"
#include "media_register.h"
#include "qt_translations.h"
#include "checksum_register.h"
#include "fm_check_crc.h"
#include "fm44tr_moni.h"
#include "channel_status.h"
#include "channel_config.h"
#include "fm_44tr_cfg.h"
#include "fm_ch_cfg.h"
#include "fm_edit_trob.h"
#include "fm_tm_list.h"
#include "transport_objects.h"
#include <functional>
#include "fm_say.h"
#include "fm_tr_msg1.h"
#include "print_message.h"
#include <QProcess>
#include <QStandardPaths>

namespace {

// Runs a nested event loop for ms milliseconds so pending paints, layouts and timers get handled;
// the single-shot timer quits the loop.
void pump(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// The window with its frame as the screen shows it; the widget alone where no window
// manager draws frames.
bool save(QWidget* w, const QString& file) {
    // The window is raised and given 400 ms of events before the grab. The result is printed with
    // the pixmap's size and returned for the caller's tally.
    w->raise();
    pump(400);
    QPixmap p = w->grab();
    bool ok = p.save(file);
    std::printf("%s %s (%dx%d)\n", ok ? "saved" : "FAILED", qPrintable(file), p.width(), p.height());
    return ok;
}

// Two sticks: one registered, one not.
struct DemoDrives : DriveSource {
    // Both drives report a serial, but only the first one matches the owner record written to the
    // media register below, so one stick is registered and one is not. The error text is never
    // set, and the method always returns true.
    bool removableDrives(std::vector<RemovableDrive>& drives, std::string&) override {
        RemovableDrive a, b;
        a.mountPoint = "/media/operator/SLUZHEB";
        a.label = "SLUZHEB";
        a.hasSerial = true;
        a.serial = 0x1A2B3C4D;
        b.mountPoint = "/media/operator/6F21-0A3C";
        b.hasSerial = true;
        b.serial = 0x6F210A3C;
        drives = {a, b};
        return true;
    }
};

// Nothing may wait for an operator here: message boxes are printed instead.
struct QuietDialogs : DeskDialogs {
    // Every question is printed and answered yes, so the run never stops for a choice.
    bool ask(QWidget*, const QString&, const QString& text) override {
        std::printf("question: %s\n", qPrintable(text));
        return true;
    }
    void inform(QWidget*, const QString& caption, const QString& text) override {
        std::printf("%s: %s\n", qPrintable(caption), qPrintable(text));
    }
    // Sounds are dropped.
    void playSound(const QString&) override {}
};

}  // namespace

// Exit codes: 2 without an output folder; 1 if the demo site cannot be built or any picture fails;
// 0 when everything was saved. The dialogs are replaced before anything else can ask a question.
int main(int argc, char** argv) {
    QApplication app(argc, argv);
    installQtTranslations(app);
    QuietDialogs quiet;
    setDeskDialogs(&quiet);
    if (argc < 2) {
        std::fprintf(stderr, "usage: deskScreens OUTPUT-FOLDER (SITENET_PROGRAM_DIR names the site)\n");
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
    // mkpath creates the folder and any missing parents. Its result is not checked, but every save
    // that then fails prints FAILED.
    QDir().mkpath(out);
    std::string err;
    if (!buildDemoSite(nowDateTime(), err)) {
        std::fprintf(stderr, "demo site: %s\n", err.c_str());
        return 1;
    }
    // The reader, the checksum window and the transport monitor are registered before the main
    // window is created and before its actions are triggered below.
    registerReader();
    registerChecksumWindow();
    registerTransportMonitor();
    // The register: two months of issued files, one record damaged, and a month of checks.
    {
        // Each record is encoded on its own, and concatenating the encodings makes a register
        // file.
        auto rec = [](const char* name, int32_t size, uint32_t crc, TDateTime at) {
            ChecksumRecord r;
            r.name = name;
            r.size = size;
            r.crc = crc;
            r.moment = at;
            return encodeChecksumRecord(r);
        };
        const TDateTime now = nowDateTime();
        forceDirs(checksumRegisterDir());
        std::string damaged = rec("план связи.doc", 18432, 0x5D41402A, now - 0.2);
        // Flipping bits in one byte of the second record's encoding leaves the register with one
        // damaged record between two sound ones.
        damaged[30] ^= 0x21;
        // The current month's issued file gets three records and the file for 31 days back gets
        // one. The checked file gets one record for a file that is also in the issued list.
        writeWholeFile(checksumRegisterFile(kChecksumIssued, now),
                       rec("отчет за март.doc", 48000, 0x9A0364B9, now - 0.3) + damaged +
                           rec("схема сети.pdf", 215000, 0x1C291CA3, now - 0.1));
        writeWholeFile(checksumRegisterFile(kChecksumIssued, now - 31),
                       rec("приказ 17.txt", 2211, 0x0B3F56E1, now - 31));
        writeWholeFile(checksumRegisterFile(kChecksumChecked, now),
                       rec("схема сети.pdf", 215000, 0x1C291CA3, now - 0.05));
    }
    TFmOpDesk main;
    main.show();
    // 800 ms of events let the main window finish drawing before the site name is set and the
    // pages are grabbed.
    pump(800);
    o_trobList own;
    own.loadAll(true);
    // An empty name is shown when no own object is found.
    main.showSiteName(own.own() ? own.own()->name : std::string());
    bool ok = true;
    const std::pair<MsgPage, const char*> pages[] = {
        {MsgPage::objects, "objects"},   {MsgPage::outgoing, "outgoing"},
        {MsgPage::incoming, "incoming"}, {MsgPage::sent, "sent"},
        {MsgPage::errors, "errors"},     {MsgPage::statistics, "statistics"}};
    for (auto& [page, name] : pages) {
        main.Fm_q17MsgLists->showPage(page);
        // save is called before && ok, so every picture is still taken after an earlier failure.
        ok = save(&main, out + "/main_" + name + ".png") && ok;
    }
    main.Fm_q17MsgLists->showPage(MsgPage::outgoing);
    // With no selection on outgoing, the info panel has no message to show.
    main.Fm_q17MsgLists->selectPaths(MsgPage::outgoing, {});
    main.FmInfo->show();
    // Timer1Timer is called directly instead of waiting for the timer. After
    // signalNewMessage(true) it is called twice before the alert is grabbed.
    main.Timer1Timer();
    ok = save(main.FmInfo, out + "/fm_info.png") && ok;
    signalNewMessage(true);
    main.Timer1Timer();
    main.Timer1Timer();
    ok = save(main.FmNewMsg, out + "/alert.png") && ok;
    TFmCfg cfg(&main);
    // FormActivate runs before show, so the settings are filled in when the window is drawn.
    cfg.FormActivate();
    cfg.show();
    ok = save(&cfg, out + "/fm_cfg.png") && ok;
    cfg.hide();

    // Composition: the message dialog with two attachments and two addressees, its attachment
    // list and the addressee chooser; the groups editor; the media register with a stick in.
    registerComposition();
    const std::string docs = joinPath(tempDir(), "demo-files");
    forceDirs(docs);
    // The dummy contents have the sizes the register records use: 48000 and 215000 bytes.
    writeWholeFile(joinPath(docs, "отчет за март.doc"), std::string(48000, 'x'));
    writeWholeFile(joinPath(docs, "схема сети.pdf"), std::string(215000, 'y'));
    o_trobList objects;
    objects.loadAll(true);
    {
        AddressGroups& groups = addressGroups();
        // The group is created only when missing, so a rerun on the same data tree does not add a
        // second one; errors from save are ignored.
        groups.reloadIfChanged(true, objects);
        int g = -1;
        if (groups.findGroup("Северо-восток") < 0) {
            groups.createGroup("Северо-восток", objects, g);
            for (const char* n : {"Север", "Восток"})
                groups.addMember(g, *objects.at(objects.indexOfName(n)));
            std::string gerr;
            groups.save(gerr);
        }
    }
    o_msh msg;
    msg.setName("Отчет о работе связи за март");
    msg.msgText = "Направляю отчет о работе каналов связи за март и схему сети.\r\nПрошу подтвердить получение.";
    TFm_msg1 dialog(&main);
    const std::vector<std::string> attached = {joinPath(docs, "отчет за март.doc"),
                                               joinPath(docs, "схема сети.pdf")};
    dialog.setup(msg, objects, objects.ownID(), attached, nullptr);
    // The two addressees, Юг and Север, are picked by name from the loaded objects.
    dialog.setAddressees({objectAddressee(*objects.at(objects.indexOfName("Юг"))),
                          objectAddressee(*objects.at(objects.indexOfName("Север")))});
    dialog.CBTimeLast->setChecked(true);
    dialog.show();
    ok = save(&dialog, out + "/fm_msg1.png") && ok;
    TFm_AttachList list(&dialog);
    list.setFiles(attached);
    list.show();
    ok = save(&list, out + "/fm_attach_list.png") && ok;
    list.hide();
    TFmSelectDest chooser(&dialog);
    // The chooser starts from the dialog's current addressees, and expandAll opens every branch of
    // its tree for the picture.
    chooser.setup(objects, objects.ownID(), dialog.addressees());
    chooser.TreeAll->expandAll();
    chooser.show();
    ok = save(&chooser, out + "/fm_select_dest.png") && ok;
    chooser.hide();
    dialog.hide();
    TFm_Groups groupsEditor(&main);
    groupsEditor.show();
    ok = save(&groupsEditor, out + "/fm_groups.png") && ok;
    groupsEditor.hide();

    DemoDrives drives;
    // The fake drives are installed only for the media window and removed right after its picture.
    setDriveSource(&drives);
    FlopRecord owner;
    owner.serial = 0x1A2B3C4D;
    owner.owner = "Петров Петр Петрович";
    owner.rank = 3;
    owner.position = "начальник узла связи";
    owner.department = "узел связи";
    owner.note = "служебная флешка";
    // The owner is appended only when no register file exists, so a rerun does not repeat the
    // record. Its serial is the first demo stick's.
    if (!fileExists(mediaRegisterFile())) appendMediaRecord(mediaRegisterFile(), owner, err);
    TFm_aytFlop media(nullptr);
    media.resize(900, 360);
    media.show();
    media.cb_gmd->setCurrentIndex(1);
    // The handler is called directly with the index just set.
    media.cb_gmdClick(1);
    ok = save(&media, out + "/fm_ayt_flop.png") && ok;
    media.hide();
    setDriveSource(nullptr);

    // The journal viewer on the demo site's operator actions and reception journal, its day
    // chooser and the detail window of one record.
    {
        std::string jerr;
        const TDateTime now = nowDateTime();
        const char* senders[] = {"Север", "Юг", "Восток"};
        // Writes 24 records 0.013 day apart, the last one 0.013 day before now. Senders cycle
        // through the three names. Every fourth record, starting at i = 0, is a receipt without a
        // file name, and every fifth is urgent. For i = 5 the record is Восток, a message, urgent,
        // 6144 bytes, "отчет 5.doc".
        for (int i = 0; i < 24; ++i)
            journalAppend(journalKind::received,
                          TrecLog()
                              .addMoment(now - (24 - i) * 0.013)
                              .addText(senders[i % 3])
                              .addText(i % 4 ? "Сообщение" : "Квитанция")
                              .addText(i % 5 ? "обычная" : "срочно")
                              .addText(std::to_string(1024 * (i + 1)))
                              .addText(i % 4 ? "отчет " + std::to_string(i) + ".doc" : ""),
                          jerr);
        Tlog_varREAD viewer;
        viewer.resize(1000, 560);
        viewer.SelectJournal(std::string(journalKind::received));
        // Every column is set to 150 pixels.
        for (int c = 0; c < viewer.model()->columnCount(); ++c) viewer.sg0->setColumnWidth(c, 150);
        viewer.show();
        viewer.sg0->selectRow(3);
        // The cell handler is called directly for row 3, so the detail frame has a record to show.
        viewer.cellSelected(3, 1);
        ok = save(&viewer, out + "/journal_viewer.png") && ok;
        // The day chooser is rebuilt on the journal's folder, and the first day under its first
        // top-level item is selected and clicked.
        viewer.flogChoose->rebuild(viewer.journalFolder(), qs(viewer.journal()->descr));
        viewer.flogChoose->TV->setCurrentItem(viewer.flogChoose->TV->topLevelItem(0)->child(0));
        viewer.flogChoose->TVClick(viewer.flogChoose->TV->topLevelItem(0)->child(0));
        viewer.flogChoose->show();
        ok = save(viewer.flogChoose, out + "/journal_chooser.png") && ok;
        viewer.flogChoose->hide();
        // Checking the box shows the detail frame; the box is unchecked again after the grab.
        viewer.Cb_podrob->setChecked(true);
        ok = save(viewer.frlogpodrob, out + "/journal_detail.png") && ok;
        viewer.Cb_podrob->setChecked(false);

        // Printing the day: the column width layout at its default widths fitted to the page,
        // the preview of the first block and the first page as printed into a PDF.
        TlogConfiPrint& print = *viewer.logConfiPrint;
        print.setSource(viewer.tableSource());
        print.CbPrinter->setCurrentText(TlogConfiPrint::kPdfPrinter);
        // The layout is drawn over two pages across; the day is printed on one.
        print.SePages->setValue(2);
        const std::unique_ptr<Tlog_PrFieldSize> wide = print.makeLayout();
        // Fit spreads the columns over the pages chosen above, and section 1 is made current for
        // the picture.
        wide->BtFitClick();
        wide->setCurrentSection(1);
        wide->show();
        ok = save(wide.get(), out + "/print_layout.png") && ok;
        wide->hide();
        print.SePages->setValue(1);
        const std::unique_ptr<Tlog_PrFieldSize> layout = print.makeLayout();
        layout->BtFitClick();
        // The table's fractions below are read from print.widths after Apply.
        layout->BtApplyClick();
        PrintableTable table;
        table.captions = viewer.tableSource().captions;
        table.rows = viewer.tableSource().rows();
        table.fractions = print.widths;
        Tprint_preview preview(table, print.settings());
        // An empty print callback keeps the preview's print action from doing anything here.
        preview.setPrint([] {});
        preview.resize(900, 720);
        preview.show();
        ok = save(&preview, out + "/print_preview.png") && ok;
        preview.hide();
        const std::string pdf = joinPath(tempDir(), "journal.pdf");
        // The journal is printed into a PDF file at high resolution. pdftoppm then renders only
        // page 1 at 60 dpi, and -singlefile names the output journal_print_page.png without a page
        // number.
        QPrinter printer(QPrinter::HighResolution);
        printer.setOutputFormat(QPrinter::PdfFormat);
        printer.setOutputFileName(QString::fromStdString(pdf));
        std::string perr;
        const QString pdftoppm = QStandardPaths::findExecutable("pdftoppm");
        if (PrintTable(printer, table, print.settings(), perr) && !pdftoppm.isEmpty()) {
            QProcess p;
            p.start(pdftoppm, {"-png", "-r", "60", "-f", "1", "-l", "1", "-singlefile",
                               QString::fromStdString(pdf), out + "/journal_print_page"});
            const bool printed = p.waitForFinished(60000) && p.exitCode() == 0;
            std::printf("%s %s/journal_print_page.png\n", printed ? "saved" : "FAILED", qPrintable(out));
            ok = printed && ok;
        } else {
            // An empty perr means printing worked and only pdftoppm was missing.
            std::printf("FAILED journal_print_page.png (%s)\n", perr.empty() ? "pdftoppm missing" : perr.c_str());
            ok = false;
        }
    }

    // A refusal as the operator sees it: the icon of its caption, Qt's buttons in Russian.
    QMessageBox box(boxIconFor("Ошибка"), "Ошибка",
                    boxText(qs("Размер файла не должен превышать 2000000000 байт\r" +
                               joinPath(docs, "образ диска.iso"))),
                    QMessageBox::Ok, &main);
    // boxIconFor picks the icon from the caption; inside the text, \r separates the notice from
    // the path.
    box.show();
    ok = save(&box, out + "/box_error.png") && ok;
    box.hide();
    QFileDialog files(&main, "Добавить", chooserStartFolder(qs(docs)));
    // A non-native dialog is a Qt widget, so grab can render it.
    files.setOption(QFileDialog::DontUseNativeDialog);
    files.setFileMode(QFileDialog::ExistingFiles);
    files.resize(760, 440);
    files.show();
    ok = save(&files, out + "/file_dialog.png") && ok;
    files.hide();

    // The reader from the incoming and the sent-control pages.
    auto openFrom = [&main](MsgPage page, const std::string& title) -> TFmTrMsg1* {
        // Unlike the reader test's helper, this calls ShowMessage on a copy of the row's message
        // with secrecy set to 0. From incoming it also fills senderFlop and passedNodes so those
        // fields show values. The flags follow the page: sent, outgoing-or-incoming, and incoming.
        TFm_q17MsgLists* lists = main.Fm_q17MsgLists;
        lists->showPage(page);
        MsgListModel& m = *lists->model(page);
        for (int r = 0; r < m.rowCount(); ++r)
            if (m.entryAt(r)->title() == title) {
                o_msh msg = m.entryAt(r)->msg;
                msg.secrecy = 0;
                if (page == MsgPage::incoming) {
                    msg.senderFlop = "Петров Петр Петрович";
                    msg.passedNodes = "Север";
                }
                return ShowMessage(&main, msg, page == MsgPage::sent,
                                   page == MsgPage::outgoing || page == MsgPage::incoming,
                                   page == MsgPage::incoming);
            }
        // Returns nullptr when no row has the title; the callers then skip that picture without
        // counting a failure.
        return nullptr;
    };
    if (TFmTrMsg1* r = openFrom(MsgPage::incoming, "Приказ № 17")) {
        ok = save(r, out + "/fm_tr_msg1_incoming.png") && ok;
        r->close();
    }
    if (TFmTrMsg1* r = openFrom(MsgPage::sent, "Отчет за месяц")) {
        ok = save(r, out + "/fm_tr_msg1_sent.png") && ok;
        r->close();
    }
    {
        // The notice is scoped so it is destroyed right after its picture.
        TFmSay say(&main);
        say.say("Ориель", "Извлечение схема сети.pdf  Минуточку...");
        ok = save(&say, out + "/fm_say.png") && ok;
    }
    // The checksum window opens inside the main window, so the whole main window is grabbed.
    main.ActCRC->trigger();
    ok = save(&main, out + "/fm_check_crc.png") && ok;

    // The transport monitor: a TCP channel in the middle of an encrypted transfer, a modem
    // channel whose record went stale, an idle TCP channel, and the protocol page.
    {
        const TDateTime now = nowDateTime();
        // Every channel record is stamped now, in mode 3, with the same block size and rates; only
        // type, device, state and peer differ.
        auto rec = [now](uint8_t type, const char* dev, const char* state, const char* peer, int32_t peerNo) {
            o_chStatRec r;
            r.chType = type;
            r.deviceName = dev;
            r.statusText = state;
            r.peerName = peer;
            r.peerNo = peerNo;
            r.written = now;
            r.mode = r.effMode = 3;
            r.maxBlock = 4096;
            r.outRate = 1843200;
            r.inRate = 20480;
            return r;
        };
        // ageSeconds is converted with kOneSecond and subtracted from now to give both created and
        // stateTime. Initial and current priority start equal.
        auto row = [now](int32_t id, uint8_t kind, const char* key, int32_t size, int32_t pos,
                         int32_t prio, double speed, double ageSeconds) {
            o_chStat c;
            c.number = id;
            c.rowKind = kind;
            c.key = key;
            c.size = size;
            c.position = pos;
            c.initPriority = c.priority = prio;
            c.speed = speed;
            c.created = c.stateTime = now - ageSeconds * kOneSecond;
            return c;
        };
        o_chStat head;
        head.key = "TCP1";
        head.created = now - 0.01;
        std::string serr;
        // Channel 1 gets a head row followed by four rows: an active transfer at 19922944 of
        // 52428800 bytes (38 percent), a pending row, a waiting row and an incoming row.
        writeStatus(1, rec(3, "TCP1", "Обмен данными", "Север", 2),
                    {head, row(12, rk_active, "5a0417.msh", 52428800, 19922944, 154, 1800.5, 11),
                     row(0, rk_pending, "-hold", 0, 0, 104, 0, 2),
                     row(-13, rk_waiting, "8b0418.msh", 48000, 0, 184, 0, 4),
                     row(7, rk_incoming, "5c0911.msh", 215000, 81920, 154, 20.0, 6)},
                    serr);
        // The link to Север runs inside TLS: the service names the peer's key beside the record.
        writeLinkSecurity(1, "7C1E:A94B:03D2:58F6:E1B7:2A90:C64D:1F3B:8E25:D07A:4B69:F312:9AC8:65E0:B71D:2F84", serr);
        o_chStatRec modem = rec(0, "COM1", "Ожидание вызова", "", 0);
        // Written 7/1440 of a day before now, that is seven minutes, so this record is older than
        // the others.
        modem.written = now - 7.0 / 1440;
        modem.dsr = modem.cts = 1;
        // Channels 2 and 3 are written without rows.
        writeStatus(2, modem, {}, serr);
        writeStatus(3, rec(3, "TCP2", "Свободен", "", 0), {}, serr);
        writeWholeFile(mainLogFile(),
                       timeText("0", now - 0.002) + " COM1: Инициализация: ATZ\n" +
                           timeText("0", now - 0.002) + " COM1: OK\n" +
                           timeText("0", now - 0.001) + " TCP1: соединение с Север (10.0.0.2)\n");
        writeWholeFile(siteJournalFile(),
                       timeText("0", now - 0.003) + " Начало работы службы\n" +
                           timeText("0", now - 0.001) + " TCP1: подтвержден абонент Север\n" +
                           timeText("0", now - 0.0005) + " TCP1: отправка 5a0417.msh\n");
        main.ActTrMoni->trigger();
        pump(300);
        // The monitor is looked up by object name among the main window's children. If it is not
        // found, none of its three pictures is taken and the run counts as failed.
        if (auto* moni = main.findChild<TFm44trMoni*>("Fm44trMoni")) {
            TFm_mdmStat* st = moni->Fm_mdmStat;
            st->refreshList();
            st->sgDev->setCurrentCell(0, 0);
            // sgDevClick is called after each device row is chosen.
            st->sgDevClick();
            st->sgChan->setCurrentCell(0, 0);
            // What a short exchange with the other operator looks like in the pane.
            st->ChatMemo->appendPlainText("— TCP1 —");
            st->ChatMemo->appendPlainText(qs(timeText("h", now - 0.0004) + " > Передаю образ диска, 50 МБ"));
            st->ChatMemo->appendPlainText(qs(timeText("h", now - 0.0002) + " < Принимаю, канал свободен"));
            ok = save(&main, out + "/monitor_transfer.png") && ok;
            st->sgDev->setCurrentCell(1, 0);
            st->sgDevClick();
            ok = save(&main, out + "/monitor_stale.png") && ok;
            moni->PageControl1->setCurrentIndex(0);
            moni->refreshProtocol();
            ok = save(&main, out + "/monitor_protocol.png") && ok;
        } else {
            std::printf("FAILED monitor (not docked)\n");
            ok = false;
        }
    }

    // Describing the network: the object table with a transit node and an object reached
    // through it, the object dialog for a direct and for a transit object, the schedule editor,
    // the channel table and the channel dialog for TCP and for dial-up.
    {
        // Loads an object's folder, applies the edit and saves it. If loading fails the object is
        // left as it was, and save errors are ignored.
        auto change = [](int32_t id, const std::function<void(o_TrobLocal&)>& edit) {
            o_TrobLocal o;
            std::string e;
            if (!o.loadFromFolder(trobDir(id), e)) return;
            edit(o);
            o.saveLocal("", e);
        };
        auto interval = [](int fromHour, int tillHour, bool dedicated) {
            auto el = std::make_unique<o_tmCallEl>();
            // Hours become fractions of a day: 8 gives 0.333… and 12 gives 0.5.
            el->tmFrom = fromHour / 24.0;
            el->tmTill = tillHour / 24.0;
            el->dedicated = dedicated;
            return el;
        };
        // Север becomes a transit node and Восток is routed through it with its schedule emptied.
        // Юг gets two call intervals, 8 to 12 and 14 to 18.
        change(kDemoNorth, [](o_TrobLocal& o) {
            o.useForTransit = true;
            o.lclID2 = 103;
            o.ipAddrSeen = "10.0.0.3";
        });
        change(kDemoEast, [](o_TrobLocal& o) {
            o.transObj = "Север";
            o.tmList.clear();
        });
        change(kDemoSouth, [&](o_TrobLocal& o) {
            o.tmList.clear();
            o.tmList.add(interval(8, 12, false));
            o.tmList.add(interval(14, 18, false));
            // The string is built with an explicit length of 2, so both bytes are kept.
            o.comPorts = std::string("\x01\x02", 2);
            o.initstr = "84951234567";
        });
        // Three channels are configured: the default TCP one, dial-up on port 1 with tone
        // dialling, and a dedicated line on port 2. The last two each get one schedule record.
        o_ioList channels;
        channels.add(defaultTcpChannel());
        auto dial = std::make_unique<o_chDescription>();
        dial->portNo = 1;
        dial->kind = chKind::dialUp;
        dial->toneDial = true;
        dial->initstr = "ATZ";
        dial->schedule.add(std::make_unique<o_chRec1>());
        channels.add(std::move(dial));
        auto line = std::make_unique<o_chDescription>();
        line->portNo = 2;
        line->kind = chKind::dedicatedAT;
        line->schedule.add(std::make_unique<o_chRec1>());
        channels.add(std::move(line));
        std::string cerr;
        saveChannels(channelCfgFile(), channels, cerr);
        // Called after the file is saved and before deskChannelTable() is used by the object
        // dialogs.
        forgetDeskChannelTable();

        TFm44trCfg table(&main);
        table.show();
        for (int r = 0; r < table.table.rows(); ++r) {
            // The row of Юг is selected, so the table is pictured with it chosen.
            if (table.table.at(r)->ID == kDemoSouth) table.selectRow(r);
        }
        ok = save(&table, out + "/fm_44tr_cfg.png") && ok;
        // Юг is pictured as a direct object and Восток as one reached through a transit node.
        for (auto [id, file] : {std::pair{kDemoSouth, "fm_edit_trob_direct"}, std::pair{kDemoEast, "fm_edit_trob_transit"}}) {
            o_TrobLocal* o = dynamic_cast<o_TrobLocal*>(table.table.list.itemByID(id));
            TFmEditTrob dialog(*o, false, table.table.list, deskChannelTable().list, &main);
            dialog.show();
            ok = save(&dialog, out + "/" + file + ".png") && ok;
            dialog.hide();
        }
        {
            o_TrobLocal* o = dynamic_cast<o_TrobLocal*>(table.table.list.itemByID(kDemoSouth));
            TFmTmList schedule(o->name, o->tmList, &main);
            schedule.show();
            schedule.Grid->selectRow(0);
            ok = save(&schedule, out + "/fm_tm_list.png") && ok;
            schedule.hide();
        }
        table.hide();
        TFmChCfg channelTable(&main);
        channelTable.show();
        ok = save(&channelTable, out + "/fm_ch_cfg.png") && ok;
        for (int r = 0; r < channelTable.table.rows(); ++r) {
            o_chDescription* c = channelTable.table.at(r);
            // The dedicated line is skipped, so one dialog is pictured for the TCP channel and one
            // for the dial-up channel.
            if (c->kind != chKind::tcp && c->kind != chKind::dialUp) continue;
            TFm_ch1Edit dialog(*c, r, channelTable.table.list, &main);
            dialog.show();
            ok = save(&dialog, out + (c->kind == chKind::tcp ? "/fm_ch1_edit_tcp.png" : "/fm_ch1_edit_dialup.png")) && ok;
            dialog.hide();
        }
        channelTable.hide();
    }

    // A page of a message's printout, through the PDF printer and pdftoppm.
    {
        o_msh msg;
        msg.setName("Отчет о работе связи за март");
        msg.sourObj = "Центр";
        msg.sender = "Оператор";
        msg.destObj = "Север";
        msg.receiver = "Дежурный";
        msg.secrecy = 0;
        msg.urgency = kUrgent;
        msg.tmSend = nowDateTime() - 0.2;
        msg.attachedName = "отчет за март.doc";
        msg.attachedSize = 48000;
        msg.msgText = "Направляю отчет о работе каналов связи за март.\r\nПрошу подтвердить получение.";
        const std::string pdf = joinPath(tempDir(), "printout.pdf");
        const QString pdftoppm = QStandardPaths::findExecutable("pdftoppm");
        // With -singlefile, pdftoppm renders only the first page, as print_page.png.
        if (PrintMessageToPdf(&main, msg, 12, pdf) && !pdftoppm.isEmpty()) {
            QProcess p;
            p.start(pdftoppm, {"-png", "-r", "60", "-singlefile", QString::fromStdString(pdf),
                               out + "/print_page"});
            ok = p.waitForFinished(60000) && p.exitCode() == 0 && ok;
            std::printf("%s %s/print_page.png\n", ok ? "saved" : "FAILED", qPrintable(out));
        } else {
            std::printf("FAILED print_page.png (pdftoppm missing or printing failed)\n");
            ok = false;
        }
    }

    // The quit flag and closeWithoutQuestion let the main window close without asking for
    // confirmation; the exit code then reports whether every picture was saved.
    TFmOpDesk::quitRequested = true;
    main.closeWithoutQuestion = true;
    main.close();
    return ok ? 0 : 1;
}
