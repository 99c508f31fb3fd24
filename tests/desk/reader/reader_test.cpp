// The message reader opened from the lists of the demo site: its fields, panels and buttons
// from each page, the double clicks, "Ответить", "Записать" with the receipt, printing.
#include <gtest/gtest.h>

#include <QApplication>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>
#include <filesystem>

#include "data_tree.h"
#include "demo_site.h"
#include "event_journal.h"
#include "fake_dialogs.h"
#include "file_helpers.h"
#include "fm_info.h"
#include "fm_msg_lists.h"
#include "fm_tr_msg1.h"
#include "page_printer.h"
#include "print_message.h"
#include "site_sandbox.h"
#include "temp_dir.h"
#include "test_clock.h"
#include "text.h"

namespace fs = std::filesystem;

namespace {

class ReaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string err;
        // ASSERT_TRUE inside SetUp stops the test before its body runs if the demo site cannot be
        // built, and it streams err as the reason.
        ASSERT_TRUE(buildDemoSite(clock.t, err)) << err;
        // The reader is registered before the lists window is made and before any row is double
        // clicked in the tests.
        registerReader();
        lists = std::make_unique<TFm_q17MsgLists>(nullptr, &info);
        lists->resize(1000, 500);
        // Each test works in a shown lists window of 1000 by 500, and every reader opened through
        // it is looked up among its children.
        lists->show();
    }
    // The seams and the printer source are shared by the whole process, so they are reset here to
    // keep one test's hooks out of the next test.
    void TearDown() override {
        deskSeams().show = nullptr;
        deskSeams().print = nullptr;
        setPrinterSource({});
    }
    // Double-clicks the row of the title on the page; the reader that opened.
    TFmTrMsg1* open(MsgPage page, const std::string& title) {
        // Shows the page first so that model(page) and view(page) belong to it. Then it selects
        // the row whose title matches and emits the view's doubleClicked signal for column 1 of
        // that row. The last TFmTrMsg1 among the lists' children is returned as the reader just
        // opened. nullptr means no row had the title or no reader appeared.
        lists->showPage(page);
        MsgListModel& m = *lists->model(page);
        for (int r = 0; r < m.rowCount(); ++r) {
            if (m.entryAt(r)->title() != title) continue;
            lists->selectPaths(page, {m.entryAt(r)->path});
            // Emitting the signal directly runs the double-click handler without depending on
            // where the row is drawn on screen.
            emit lists->view(page)->doubleClicked(m.index(r, 1));
            auto readers = lists->findChildren<TFmTrMsg1*>();
            return readers.isEmpty() ? nullptr : readers.back();
        }
        return nullptr;
    }

    // The same value is passed to buildDemoSite, so the times of the demo messages are the same on
    // every run.
    TestClock clock{46000.5};
    SiteSandbox sandbox;
    FakeDialogs dialogs;
    TFmInfo info;
    // Created in SetUp with a pointer to info; because it is declared after info, it is destroyed
    // before the object it points to.
    std::unique_ptr<TFm_q17MsgLists> lists;
};

}  // namespace

// One case per page. Reply is enabled only from incoming, Save only from outgoing and incoming,
// and the route panel with its splitter handle appears only from sent.
TEST_F(ReaderTest, EachPageOpensTheReaderWithItsOwnPanelsAndButtons) {
    struct Case {
        MsgPage page;
        const char* title;
        bool reply, save, route;
        const char* state;
        const char* urgency;
        const char* attachment;
    };
    const Case cases[] = {
        {MsgPage::outgoing, "Сводка за неделю", false, true, false, " ", "несрочное", "приложение.doc"},
        {MsgPage::incoming, "Приказ № 17", true, true, false, " ", "срочное", ""},
        {MsgPage::sent, "Отчет за месяц", false, false, true, "прошло через транспортный узел Север",
         "несрочное", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        TFmTrMsg1* r = open(c.page, c.title);
        ASSERT_NE(r, nullptr);
        EXPECT_TRUE(r->isVisible());
        EXPECT_EQ(r->windowTitle(), QString("Сообщение ") + c.title);
        EXPECT_EQ(r->lName->text(), c.title);
        EXPECT_EQ(r->BtnReply->isEnabled(), c.reply);
        EXPECT_EQ(r->BtnSave->isEnabled(), c.save);
        EXPECT_TRUE(r->BtnPrint->isEnabled());
        EXPECT_EQ(r->lState->text(), c.state);
        EXPECT_EQ(r->PnRoute->isVisible(), c.route);
        EXPECT_EQ(r->Splitter1->handle(1)->isEnabled(), c.route);
        // Without the route panel the lower panel is exactly the button bar; with the route panel
        // it must be taller.
        if (!c.route) EXPECT_EQ(r->PnBottom->height(), TFmTrMsg1::kButtonBarHeight);
        else EXPECT_GT(r->PnBottom->height(), TFmTrMsg1::kButtonBarHeight);
        EXPECT_EQ(r->lspeed->text(), c.urgency);
        EXPECT_EQ(r->lAttachName->text(), c.attachment);
        EXPECT_EQ(r->lsec->text(), "? код 255");
        EXPECT_EQ(r->lTmKwit->text(), " - ");
        // Eight characters of date, two blanks and eight characters of time give 18.
        EXPECT_EQ(r->lTmSend->text().size(), 18);  // "dd.mm.yy  hh:nn:ss"
        // The right-hand panel stands clear of the address lines and the attachment column.
        for (QLabel* l : {r->lName, r->lfrom, r->lto, r->lGMD})
            EXPECT_GE(r->PnRight->x(), l->x() + l->fontMetrics().horizontalAdvance(l->text()) + 16);
        // The address lines need a 16-pixel gap after their text, but the attachment label only
        // has to start left of the right-hand panel.
        EXPECT_GE(r->PnRight->x(), r->lAttachName->x());
        r->close();
    }
    // A closed reader may remain as a hidden child, so the check accepts either no reader at all
    // or a hidden one.
    EXPECT_TRUE(lists->findChildren<TFmTrMsg1*>().isEmpty() ||
                !lists->findChildren<TFmTrMsg1*>().front()->isVisible());
}

TEST_F(ReaderTest, DoubleClicksShowTheNumberDetailAndTheAdditionalInformation) {
    o_msh m;
    m.setName(std::string(60, 'W'));  // a long title pushes the right-hand panel out
    m.regNo = 77;
    m.regNo2 = 5;
    m.tmSend = 46000.25;  // 09.12.25
    m.msgText = "строка 1\r\nстрока 2";
    m.kwitInfo = "прочитано";
    // The flags are the ones openFrom in desk_screens passes for a message from the sent page: the
    // first is true and the other two are false.
    TFmTrMsg1* r = ShowMessage(lists.get(), m, true, false, false);
    // Double clicking the registration number replaces it with regNo, the send date and regNo2
    // joined by " / ", giving 77, 09.12.25 and 5.
    QTest::mouseDClick(r->lRegNo, Qt::LeftButton);
    EXPECT_EQ(r->lRegNo->text(), "77 / 09.12.25 / 5");
    // The click goes to the viewport, which receives the memo's mouse events. The memo then shows
    // the text with \r\n turned into \n, followed by a divider and kwitInfo, and its caption gains
    // "/ Доп.инфо".
    QTest::mouseDClick(r->MemoMsg->viewport(), Qt::LeftButton);
    EXPECT_EQ(r->lMemo->text(), "Текст сообщения / Доп.инфо");
    EXPECT_EQ(r->MemoMsg->toPlainText(),
              "строка 1\nстрока 2\n————————  Доп.инфо  ————————\nпрочитано");
    const int nameEnd = r->lName->x() + r->lName->fontMetrics().horizontalAdvance(r->lName->text());
    // The first test only checks a lower bound; with a 60-character name, the right panel must sit
    // exactly 16 pixels after the end of the name text.
    EXPECT_EQ(r->PnRight->x(), nameEnd + 16);
    r->close();
}

TEST_F(ReaderTest, TheLowerPanelFromSentControlKeepsTheHeightItWasLeftAt) {
    TFmTrMsg1* r = open(MsgPage::sent, "Отчет за месяц");
    ASSERT_NE(r, nullptr);
    // Summing both panes lets setSizes keep the splitter's overall size while giving the lower
    // pane 230 and the upper pane the rest.
    const int total = r->Splitter1->sizes()[0] + r->Splitter1->sizes()[1];
    r->Splitter1->setSizes({total - 230, 230});
    r->close();
    // Opened from another page in between, the bar alone must not become the stored height.
    open(MsgPage::incoming, "Приказ № 17")->close();
    // A different sent message is opened, so its height must come from what was stored when the
    // first reader closed.
    r = open(MsgPage::sent, "Телеграмма");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->PnBottom->height(), 230);
    r->close();
}

TEST_F(ReaderTest, ReplyHandsTheReadersCopyToTheReplySeam) {
    std::string replied;
    // The lambda captures replied by reference, and the seam is cleared right after the click so
    // it never outlives that local.
    deskSeams().reply = [&replied](QWidget*, const o_msh& msg, o_trobList&) {
        replied = msg.name;
        return true;
    };
    TFmTrMsg1* r = open(MsgPage::incoming, "Ответ на запрос");
    ASSERT_NE(r, nullptr);
    r->BtnReply->click();
    deskSeams().reply = nullptr;
    EXPECT_EQ(replied, "Ответ на запрос");
    r->close();
}

TEST_F(ReaderTest, SavingFromIncomingDeletesTheMessageAndQueuesABroughtReceipt) {
    TempDir out;
    dialogs.directory = QString::fromStdString(out.path());
    // Emptying Север's queue first makes the receipt the only file there after the save.
    deleteFiles(msgDir(kDemoNorth), "*");
    TFmTrMsg1* r = open(MsgPage::incoming, "Приказ № 17");
    ASSERT_NE(r, nullptr);
    // The file name is taken before the click because saving from incoming removes the message
    // file.
    const std::string file = r->message().fileName;
    r->BtnSave->click();
    ASSERT_EQ(dialogs.informed.size(), 1u);
    EXPECT_EQ(dialogs.informed[0].caption, "Уведомление");
    EXPECT_TRUE(dialogs.informed[0].text.startsWith("Сообщение \"Приказ № 17\" записано в файл: \""));
    EXPECT_TRUE(fileExists(joinPath(out.path(), safeFileName("Приказ № 17") + ".txt")));
    EXPECT_FALSE(fileExists(file));
    std::vector<std::string> queued;
    // Exactly one file should be in the queue: the receipt, whose description and level are
    // checked next.
    for (const auto& e : fs::directory_iterator(msgDir(kDemoNorth))) queued.push_back(e.path().string());
    ASSERT_EQ(queued.size(), 1u);
    o_msh receipt;
    std::string err;
    ASSERT_TRUE(receipt.load(queued[0], err)) << err;
    EXPECT_EQ(receipt.descr, ".-pdt");
    EXPECT_EQ(receipt.kwitLevel, 6);
    r->close();

    // From the outgoing page the message stays in its queue and no receipt is made.
    dialogs.informed.clear();
    o_msh own;
    own.setName("Исходящее");
    own.sourObj = "Центр";
    own.destObj = "Восток";
    own.msgText = "текст";
    std::string werr;
    const std::string queuedFile = joinPath(msgDir(kDemoEast), "44own.msh");
    // The message is written straight into Восток's queue with an empty attachment path, so the
    // outgoing page lists it.
    ASSERT_TRUE(writeMessageFile(own, queuedFile, "", werr)) << werr;
    r = open(MsgPage::outgoing, "Исходящее");
    ASSERT_NE(r, nullptr);
    // Counts the entries of the own folder as the distance between a directory iterator and its
    // end.
    auto countOwn = [] {
        return std::distance(fs::directory_iterator(msgDir(kDemoOwn)), fs::directory_iterator());
    };
    const auto ownBefore = countOwn();
    r->BtnSave->click();
    ASSERT_EQ(dialogs.informed.size(), 1u);
    EXPECT_EQ(dialogs.informed[0].caption, "Уведомление") << dialogs.informed[0].text.toStdString();
    EXPECT_TRUE(fileExists(queuedFile));
    // The own folder gained nothing and the queued file is still there.
    EXPECT_EQ(countOwn(), ownBefore);
    r->close();
}

TEST_F(ReaderTest, PrintingWithoutPrintersSaysSoAndPdfCarriesTheHeaderInOrder) {
    // With an empty printer list, Print must report the error and write nothing to the work
    // journal.
    setPrinterSource([] { return QStringList(); });
    TFmTrMsg1* r = open(MsgPage::outgoing, "Сводка за неделю");
    ASSERT_NE(r, nullptr);
    r->BtnPrint->click();
    ASSERT_EQ(dialogs.informed.size(), 1u);
    EXPECT_EQ(dialogs.informed[0].caption, "Ошибка");
    EXPECT_EQ(dialogs.informed[0].text, "Нет установленных принтеров");
    EXPECT_TRUE(workJournal().empty());

    TempDir out;
    const std::string pdf = joinPath(out.path(), "сводка.pdf");
    // The fake save dialog answers with this path, so the PDF button needs no printer.
    dialogs.saveFile = QString::fromStdString(pdf);
    r->BtnPdf->click();
    ASSERT_TRUE(fileExists(pdf));
    EXPECT_EQ(workJournal(), std::vector<std::string>{"Печать сообщения"});
    const QString pdftotext = QStandardPaths::findExecutable("pdftotext");
    // Checking the text layer needs pdftotext. Without it the test ends here as skipped, after the
    // PDF and journal checks have already run.
    if (pdftotext.isEmpty()) GTEST_SKIP() << "pdftotext (poppler-utils) is not installed";
    QProcess p;
    p.start(pdftotext, {"-layout", QString::fromStdString(pdf), "-"});
    ASSERT_TRUE(p.waitForFinished(30000));
    // The text layer keeps the words and their order; runs of blanks are not kept exactly.
    const QString text = QString::fromUtf8(p.readAllStandardOutput()).simplified();
    int at = 0;
    for (const char* line : {"Название    : Сводка за неделю", "Отправитель : Оператор (Центр)",
                             "Получатель  : всем в Север", "Гриф секр.  : ? код 255",
                             "Катег.срочн.: несрочное", "Время созд. :", "Крайний срок:",
                             "Вложение    : приложение.doc", "Размер влож.:", "Текст сообщения:",
                             "Текст: Сводка за неделю"}) {
        // Each expected line is simplified the same way as the text. The search starts at the last
        // match, so a line found only before its predecessor fails. A missing line leaves at
        // unchanged, so the following lines are still searched.
        const int next = text.indexOf(QString(line).simplified(), at);
        EXPECT_GE(next, at) << line << "\n" << text.toStdString();
        if (next >= 0) at = next;
    }
    r->close();
}
