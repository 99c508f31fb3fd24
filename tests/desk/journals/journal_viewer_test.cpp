// The journal viewer over a site of its own: retention of day files, cell texts and sort keys,
// the day loaded at start, sorting, the detail window and the column widths kept.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QHeaderView>
#include <QProgressBar>
#include <QTimer>
#include <algorithm>
#include <filesystem>

#include "data_tree.h"
#include "event_journal.h"
#include "fake_dialogs.h"
#include "file_helpers.h"
#include "ini_file.h"
#include "journal_rules.h"
#include "log_var_read.h"
#include "site_sandbox.h"
#include "temp_dir.h"
#include "test_clock.h"

namespace fs = std::filesystem;

namespace {

TEST(JournalRules, OldDayFilesGoFromEveryFolderBelow) {
    TempDir dir;
    const std::string kept[] = {"20250213.log", "20250315.log", "sub/20250214.log", "notes.txt"};
    const std::string gone[] = {"20250212.log", "sub/deeper/20240101.log", "19991231.log"};
    for (const std::string& n : kept) writeWholeFile(joinPath(dir.path(), n), "x");
    for (const std::string& n : gone) writeWholeFile(joinPath(dir.path(), n), "x");
    EXPECT_EQ(deleteOldJournalDays(dir.path(), 30, encodeDateTime(2025, 3, 15, 10)), 3);
    for (const std::string& n : kept) EXPECT_TRUE(fileExists(joinPath(dir.path(), n))) << n;
    for (const std::string& n : gone) EXPECT_FALSE(fileExists(joinPath(dir.path(), n))) << n;
    // 0 days means a year.
    writeWholeFile(joinPath(dir.path(), "20240316.log"), "x");
    writeWholeFile(joinPath(dir.path(), "20240314.log"), "x");
    EXPECT_EQ(deleteOldJournalDays(dir.path(), 0, encodeDateTime(2025, 3, 15)), 1);
    EXPECT_TRUE(fileExists(joinPath(dir.path(), "20240316.log")));
}

TEST(JournalRules, CellTextsAndSortKeys) {
    const TDateTime t = encodeDateTime(2025, 3, 15, 9, 5, 7);
    struct Case { Tlog_field field; char type; std::string text; };
    const Case cases[] = {
        {Tlog_field::ofMoment(t), '3', "15.03.2025 09:05:07"},
        {Tlog_field::ofMoment(t), '5', "15.03.2025"},
        {Tlog_field::ofMoment(t), '6', "09:05:07"},
        {Tlog_field::ofMoment(0), '3', ""},
        {Tlog_field::ofMoment(0.75), '6', ""},  // the zero date shows nothing, time or not
        {Tlog_field::ofInt(-12), '2', "-12"},
        {Tlog_field::ofText("текст"), '1', "текст"},
    };
    for (const Case& k : cases) EXPECT_EQ(journalCellText(k.field, k.type), k.text) << k.text;

    EXPECT_EQ(journalSortKey("15.03.2025 09:05:07", '3', 4), "20250315090507004");
    EXPECT_EQ(journalSortKey("15.03.2025", '5', 0), "20250315000000000");
    EXPECT_EQ(journalSortKey("", '3', 2), "");
    EXPECT_EQ(journalSortKey("10", '2', 0), "10");
    // Numbers compare as text: 10 before 9; case is ignored; equal keys keep their order.
    EXPECT_EQ(journalSortOrder({"9", "10", "Б", "а", "б"}), (std::vector<int>{1, 0, 3, 2, 4}));
}

class JournalViewerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(ensureJournals());
        std::string err;
        // A journal of our own with an integer column, first by name.
        ASSERT_TRUE(journalDefine("Atest", "Тестовый журнал",
                                  {Tlog_field::define("Время", LogFieldKind::moment),
                                   Tlog_field::define("Число", LogFieldKind::integer),
                                   Tlog_field::define("Очень длинный заголовок", LogFieldKind::text)},
                                  30, 0, -1, {1, 1, 1}, {0, 0, 0}, err))
            << err;
    }
    void addTest(int number, const std::string& text) {
        std::string err;
        ASSERT_TRUE(journalAppend("Atest", TrecLog().addMoment(clock.t).addInt(number).addText(text), err))
            << err;
    }
    int indexOf(const Tlog_varREAD& v, const std::string& kind) {
        for (size_t i = 0; i < v.journals().size(); ++i)
            if (v.journals()[i].kind == kind) return static_cast<int>(i);
        return -1;
    }

    SiteSandbox sandbox;
    TestClock clock{encodeDateTime(2025, 3, 15, 12)};
    FakeDialogs dialogs;
};

TEST_F(JournalViewerTest, SortsByTheSelectedColumnAndDetailNeedsARecordRow) {
    addTest(9, "девять");
    addTest(10, "десять");
    addTest(100, "сто");
    Tlog_varREAD v;
    v.chooseJournal(indexOf(v, "Atest"));
    JournalModel* m = v.model();
    ASSERT_EQ(m->recordCount(), 3);
    EXPECT_EQ(m->rowCount(), 4);  // and the empty last row

    v.cellSelected(0, 2);
    EXPECT_EQ(v.bt_sort->text(), "Очень длин...");
    EXPECT_EQ(v.bt_sort->toolTip(), "Сортировать по: \"Очень длинный заголовок\"");
    v.cellSelected(0, 1);
    EXPECT_EQ(v.bt_sort->text(), "Число");
    v.sortClick();
    EXPECT_EQ(m->cellText(0, 1), "10");
    EXPECT_EQ(m->cellText(1, 1), "100");
    EXPECT_EQ(m->cellText(2, 1), "9");

    // The empty last row selects nothing: "Подробно" opens no window.
    v.cellSelected(3, 1);
    v.bt_podrob->click();
    EXPECT_FALSE(v.Cb_podrob->isChecked());
    EXPECT_FALSE(v.frlogpodrob->isVisible());

    v.show();
    v.cellSelected(1, 0);
    v.bt_podrob->click();
    ASSERT_TRUE(v.frlogpodrob->isVisible());
    EXPECT_EQ(v.frlogpodrob->windowTitle(), "Тестовый журнал");
    EXPECT_EQ(v.frlogpodrob->LbNumber->text(), "Запись № 2 из 3");
    EXPECT_EQ(v.frlogpodrob->values[1]->text(), "100");
    v.frlogpodrob->BtNext->click();
    EXPECT_EQ(v.frlogpodrob->LbNumber->text(), "Запись № 3 из 3");
    EXPECT_FALSE(v.frlogpodrob->BtNext->isEnabled());
    EXPECT_EQ(v.selectedRecord(), 2);
    v.frlogpodrob->close();
    EXPECT_FALSE(v.Cb_podrob->isChecked());
}

TEST_F(JournalViewerTest, OneRecordDoesNotSortAndAnUnknownJournalIsSaid) {
    addTest(5, "одна");
    Tlog_varREAD v;
    v.chooseJournal(indexOf(v, "Atest"));
    v.cellSelected(0, 1);
    EXPECT_FALSE(v.model()->sortBy(1));
    v.SelectJournal("Нет такого");
    ASSERT_EQ(dialogs.informed.size(), 1u);
    EXPECT_EQ(dialogs.informed[0].text, "не найдено соответствие идентификатора журналу");
    v.SelectJournal(std::string(journalKind::received));
    EXPECT_EQ(v.journal()->kind, journalKind::received);
    EXPECT_EQ(v.cb_logname->currentText(), "Журнал приема");
    EXPECT_EQ(v.shownDay(), "2025-03-15");
}

TEST_F(JournalViewerTest, StartShowsTheLastDayAndTheChooserPicksAnother) {
    clock.t = encodeDateTime(2025, 2, 27, 8);
    addTest(1, "февраль");
    clock.t = encodeDateTime(2025, 3, 14, 8);
    addTest(2, "март");
    addTest(3, "март");
    clock.t = encodeDateTime(2025, 3, 15, 12);
    // The viewer starts on its first journal (ours, by name) and its last day.
    Tlog_varREAD probe;
    ASSERT_EQ(indexOf(probe, "Atest"), 0);
    EXPECT_EQ(probe.cb_logname->currentText(), "Тестовый журнал");
    EXPECT_EQ(probe.shownDay(), "2025-03-14");
    EXPECT_EQ(probe.model()->recordCount(), 2);
    dialogs.onDialog.push_back([&](QDialog* d) {
        auto* c = qobject_cast<TflogChoose*>(d);
        EXPECT_EQ(c->windowTitle(), "Тестовый журнал");
        EXPECT_EQ(c->TV->topLevelItemCount(), 2);  // 2025-02 and 2025-03
        QTreeWidgetItem* feb = c->TV->topLevelItem(0);
        EXPECT_EQ(feb->text(0), "2025-02");
        c->TVClick(feb);
        EXPECT_FALSE(c->BtShow->isEnabled());
        c->TVClick(feb->child(0));
        EXPECT_TRUE(c->BtShow->isEnabled());
        EXPECT_EQ(c->LbDay->text(), "Журнал за 2025-02-27");
        c->BtShowClick();
        return int(QDialog::Accepted);
    });
    probe.bt_choose->click();
    EXPECT_EQ(probe.shownDay(), "2025-02-27");
    ASSERT_EQ(probe.model()->recordCount(), 1);
    EXPECT_EQ(probe.model()->cellText(0, 2), "февраль");
}

TEST_F(JournalViewerTest, ColumnWidthsAreKeptInTheDescription) {
    addTest(1, "x");
    {
        Tlog_varREAD v;
        v.chooseJournal(indexOf(v, "Atest"));
        EXPECT_EQ(v.sg0->columnWidth(1), 70);
        v.sg0->setColumnWidth(1, 123);
        v.chooseJournal(indexOf(v, std::string(journalKind::user)));  // switching writes them
    }
    EXPECT_EQ(iniReadInt(journalDescrFile("Atest"), "size", "1", true, 0), 123);
    Tlog_varREAD again;
    again.chooseJournal(indexOf(again, "Atest"));
    EXPECT_EQ(again.sg0->columnWidth(1), 123);
}

// A busy day is read in steps: the event loop runs between them (a zero timer fires while rows
// are still coming), the progress bar counts the rows, and the table ends complete. A journal
// chosen in the middle drops the rest of the old day; sorting in the middle sorts the whole day.
TEST_F(JournalViewerTest, ABusyDayLoadsInStepsBetweenOtherEvents) {
    // Numbers out of order, so a sort of part of the day would show.
    for (int i = 0; i < 10; ++i) addTest(i * 7 % 10, "запись " + std::to_string(i));
    Tlog_varREAD v;
    v.chooseJournal(indexOf(v, "Atest"));
    ASSERT_FALSE(v.loading());  // ten records are no busy day at the usual step
    ASSERT_EQ(v.model()->recordCount(), 10);

    v.loadChunk = 3;
    v.loadDay();
    EXPECT_TRUE(v.loading());
    EXPECT_FALSE(v.bt_sort->isEnabled());
    EXPECT_FALSE(v.bt_print->isEnabled());
    EXPECT_EQ(v.pb_load->maximum(), 10);
    std::vector<int> seen;  // the rows there when the other event ran
    std::vector<int> progress;
    QTimer other;
    QObject::connect(&other, &QTimer::timeout, [&] {
        seen.push_back(v.model()->recordCount());
        progress.push_back(v.pb_load->value());
    });
    other.start(0);
    int loaded = 0;
    QObject::connect(&v, &Tlog_varREAD::dayLoaded, [&] { ++loaded; });
    while (v.loading()) QCoreApplication::processEvents(QEventLoop::AllEvents);
    other.stop();
    EXPECT_EQ(loaded, 1);
    ASSERT_EQ(v.model()->recordCount(), 10);
    EXPECT_EQ(v.model()->rowCount(), 11);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(v.model()->cellText(i, 1), QString::number(i * 7 % 10)) << i;
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](int n) { return n > 0 && n < 10; }));
    EXPECT_EQ(seen, progress);
    EXPECT_TRUE(v.bt_sort->isEnabled());
    EXPECT_TRUE(v.pb_load->isHidden());

    // Another journal while loading: nothing of the old day arrives afterwards.
    v.loadDay();
    ASSERT_TRUE(v.loading());
    v.chooseJournal(indexOf(v, std::string(journalKind::user)));
    while (v.loading()) QCoreApplication::processEvents(QEventLoop::AllEvents);
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    for (int r = 0; r < v.model()->recordCount(); ++r)
        for (int c = 0; c < v.model()->columnCount(); ++c)
            EXPECT_FALSE(v.model()->cellText(r, c).startsWith("запись")) << r << " " << c;

    // Sorting while loading takes the whole day.
    v.chooseJournal(indexOf(v, "Atest"));
    while (v.loading()) QCoreApplication::processEvents(QEventLoop::AllEvents);
    v.cellSelected(0, 1);
    v.loadDay();
    ASSERT_TRUE(v.loading());
    v.sortClick();
    EXPECT_FALSE(v.loading());
    ASSERT_EQ(v.model()->recordCount(), 10);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(v.model()->cellText(i, 1), QString::number(i)) << i;
}

}  // namespace
