// The column width layout window: the page width it shows, sections dragged or set in
// millimetres, the exact-size controls and their enabled rules, "Вместить" and "Применить",
// and the way from the print settings through the layout and the preview to a printed PDF.
#include <gtest/gtest.h>

#include <QAction>
#include <cmath>

#include "column_width_layout.h"
#include "fake_dialogs.h"
#include "file_helpers.h"
#include "table_print_dialogs.h"
#include "temp_dir.h"

namespace {

TablePrintSettings a4() { return {}; }

struct Layout {
    std::vector<double> list{0.5};  // a stale width list: "Применить" must replace or empty it
    Tlog_PrFieldSize window;
    Layout(std::vector<double> mm, std::vector<bool> chosen, TablePrintSettings s = a4())
        : window({"Время", "Отправитель", "Тема", "Размер"}, chosen, s, mm, &list) {}
};

TEST(ColumnWidthLayout, PageWidthIsThePaperLessItsSideMargins) {
    struct Case { PaperFormat format; bool portrait; double left, right; int pages; double page; };
    const Case cases[] = {
        {PaperFormat::A4, true, 10, 10, 1, 190},
        {PaperFormat::A4, false, 10, 10, 2, 277},
        {PaperFormat::A5, true, 15, 5, 1, 128},
        {PaperFormat::A5, false, 0, 0, 3, 210},
    };
    for (const Case& k : cases) {
        TablePrintSettings s;
        s.format = k.format;
        s.portrait = k.portrait;
        s.leftMm = k.left;
        s.rightMm = k.right;
        s.pagesAcross = k.pages;
        Layout l({40, 40, 40, 40}, {true, true, true, true}, s);
        EXPECT_DOUBLE_EQ(l.window.pageWidthMm(), k.page) << k.page;
        EXPECT_EQ(l.window.pagesAcross(), k.pages);
    }
}

// Only the columns chosen for printing get a section; a drag sets whole millimetres, makes the
// dragged column the current one, and the exact width follows.
TEST(ColumnWidthLayout, SectionsAreTheChosenColumnsAndDragsSetMillimetres) {
    FakeDialogs dialogs;
    Layout l({30, 60, 90, 20}, {true, false, true, true});
    Tlog_PrFieldSize& w = l.window;
    ASSERT_EQ(w.sectionCount(), 3);
    EXPECT_EQ(w.Header->count(), 3);
    EXPECT_EQ(w.sectionColumn(1), 2);
    EXPECT_EQ(w.Header->model()->headerData(1, Qt::Horizontal).toString(), "Тема");
    EXPECT_EQ(w.Header->sectionSize(1), std::lround(90 * w.scale()));

    w.Header->resizeSection(2, static_cast<int>(47 * w.scale()) + 1);  // a pixel past 47 mm
    EXPECT_EQ(w.sectionWidthMm(2), 47);
    EXPECT_EQ(w.currentSection(), 2);
    EXPECT_EQ(w.LbColumn->text(), "Столбец № 3");
    EXPECT_EQ(w.SeWidth->value(), 47);
    EXPECT_EQ(w.sectionWidthMm(0), 30);  // the others stay

    // The exact width for one column, then for all.
    w.setCurrentSection(0);
    w.SeWidth->setValue(55);
    w.BtSetWidth->click();
    EXPECT_EQ(w.sectionWidthMm(0), 55);
    EXPECT_EQ(w.Header->sectionSize(0), std::lround(55 * w.scale()));
    EXPECT_EQ(w.sectionWidthMm(1), 90);
    w.SeWidth->setValue(25);
    w.BtSetAll->click();
    for (int s = 0; s < 3; ++s) EXPECT_EQ(w.sectionWidthMm(s), 25) << s;
}

TEST(ColumnWidthLayout, ExactSizeControlsFollowTheCurrentColumnAndTheBox) {
    FakeDialogs dialogs;
    Layout l({30, 60, 90, 20}, {true, true, true, false});
    Tlog_PrFieldSize& w = l.window;
    struct Case { int section; bool prev, next; const char* number; int width; };
    const Case cases[] = {
        {0, false, true, "Столбец № 1", 30},
        {1, true, true, "Столбец № 2", 60},
        {2, true, false, "Столбец № 3", 90},
    };
    w.setCurrentSection(0);
    for (const Case& k : cases) {
        EXPECT_EQ(w.currentSection(), k.section);
        EXPECT_EQ(w.LbColumn->text(), k.number);
        EXPECT_EQ(w.SeWidth->value(), k.width);
        EXPECT_EQ(w.BtPrevCol->isEnabled(), k.prev) << k.number;
        EXPECT_EQ(w.BtNextCol->isEnabled(), k.next) << k.number;
        w.BtNextCol->click();  // the last one stays where it is
    }
    EXPECT_EQ(w.currentSection(), 2);
    w.BtPrevCol->click();
    EXPECT_EQ(w.currentSection(), 1);
    w.Header->sectionClicked(0);
    EXPECT_EQ(w.currentSection(), 0);

    // "Точные размеры" is on at first; off, only dragging is left.
    EXPECT_TRUE(w.GbExact->isChecked());
    EXPECT_TRUE(w.SeWidth->isEnabled());
    w.GbExact->setChecked(false);
    for (QWidget* c : std::initializer_list<QWidget*>{w.SeWidth, w.BtSetWidth, w.BtSetAll, w.BtNextCol})
        EXPECT_FALSE(c->isEnabled());
    EXPECT_TRUE(w.BtFit->isEnabled());
    w.Header->resizeSection(1, 10);  // a drag makes a column current, and still nothing opens up
    EXPECT_FALSE(w.BtPrevCol->isEnabled());
    w.setCurrentSection(0);
    w.GbExact->setChecked(true);  // back at the first column: only "Следующий ->" of the two
    EXPECT_TRUE(w.SeWidth->isEnabled());
    EXPECT_FALSE(w.BtPrevCol->isEnabled());
    EXPECT_TRUE(w.BtNextCol->isEnabled());

    // Nothing chosen: nothing to lay out.
    Layout none({30, 60, 90, 20}, {false, false, false, false});
    EXPECT_EQ(none.window.sectionCount(), 0);
    for (QWidget* c : std::initializer_list<QWidget*>{none.window.BtFit, none.window.BtApply,
                                                      none.window.BtPreview, none.window.BtSetWidth})
        EXPECT_FALSE(c->isEnabled());
}

// "Вместить" snaps the sections to the page borders, or says why not and leaves them.
TEST(ColumnWidthLayout, FitSnapsSectionsOrTellsWhy) {
    struct Case { std::vector<double> mm; int pages; std::vector<double> fitted; QString message; };
    const Case cases[] = {
        {{100, 80, 0, 0}, 1, {100, 90}, ""},
        {{100, 100, 50, 0}, 2, {100, 90, 50}, ""},
        {{100, 200, 0, 0}, 2, {100, 200}, "Ширина столбца №2 превышает ширину страницы!"},
        {{150, 150, 0, 0}, 1, {150, 150}, "Столбцы не умещаются в указанное количество страниц"},
    };
    for (const Case& k : cases) {
        FakeDialogs dialogs;
        TablePrintSettings s;
        s.pagesAcross = k.pages;
        std::vector<bool> chosen(4, false);
        for (size_t c = 0; c < k.fitted.size(); ++c) chosen[c] = true;
        Layout l(k.mm, chosen, s);
        EXPECT_EQ(l.window.BtFitClick(), k.message.isEmpty());
        for (size_t c = 0; c < k.fitted.size(); ++c)
            EXPECT_DOUBLE_EQ(l.window.sectionWidthMm(static_cast<int>(c)), k.fitted[c]) << c;
        if (k.message.isEmpty()) {
            EXPECT_TRUE(dialogs.informed.empty());
            EXPECT_EQ(l.window.Header->sectionSize(1), std::lround(k.fitted[1] * l.window.scale()));
        } else {
            ASSERT_EQ(dialogs.informed.size(), 1u);
            EXPECT_EQ(dialogs.informed[0].caption, "Ошибка!");
            EXPECT_EQ(dialogs.informed[0].text, k.message);
        }
    }
}

// "Применить" stores a fraction of a page per grid column, -1 for those not printed; a column
// of 1.2 page widths is refused with the width message and the list is emptied.
TEST(ColumnWidthLayout, ApplyStoresFractionsOrEmptiesTheList) {
    FakeDialogs dialogs;
    Layout l({95, 30, 190, 19}, {true, false, true, true});
    ASSERT_TRUE(l.window.BtApplyClick());
    EXPECT_EQ(l.list, (std::vector<double>{0.5, -1, 1, 0.1}));
    EXPECT_TRUE(dialogs.informed.empty());

    l.window.setSectionWidthMm(1, 228);  // "Тема", 1.2 pages
    EXPECT_FALSE(l.window.BtApplyClick());
    EXPECT_TRUE(l.list.empty());
    ASSERT_EQ(dialogs.informed.size(), 1u);
    EXPECT_EQ(dialogs.informed[0].caption, "Разметка ширины столбцов");
    EXPECT_TRUE(dialogs.informed[0].text.startsWith("Значение ширины столбца \"Тема\""))
        << dialogs.informed[0].text.toStdString();
}

TableSource rowsOf(int count) {
    TableSource source;
    source.captions = {"Nomer", "Tekst", "Hidden"};
    source.visible = {true, true, false};
    source.gridRows = count + 2;
    source.rows = [count] {
        std::vector<QStringList> rows;
        for (int i = 1; i <= count; ++i) rows.push_back({QString::number(i), "text of row " + QString::number(i), "secret"});
        return rows;
    };
    return source;
}

// From the print settings: "Разметка ширины столбцов " opens the layout at the default widths;
// its "Просмотр" opens the preview of the widths shown; "Разметка" there goes back to the layout;
// "Печать" there prints those widths and closes the preview, the layout and the settings.
TEST(ColumnWidthLayout, SettingsLayoutPreviewAndBackThenPrint) {
    TempDir dir;
    FakeDialogs dialogs;
    TlogConfiPrint print;
    print.setSource(rowsOf(120));
    print.CbPrinter->setCurrentText(TlogConfiPrint::kPdfPrinter);
    dialogs.saveFile = QString::fromStdString(dir.path() + "/day.pdf");

    int backResult = -1;
    bool printEnabled = false;
    int previews = 0;
    dialogs.onDialog.push_back([&](QDialog* d) {
        auto* layout = qobject_cast<Tlog_PrFieldSize*>(d);
        EXPECT_NE(layout, nullptr);
        if (layout == nullptr) return 0;
        EXPECT_EQ(layout->sectionCount(), 2);  // the hidden column is not chosen
        EXPECT_GT(layout->sectionWidthMm(1), layout->sectionWidthMm(0));  // by longest text
        layout->setSectionWidthMm(0, 57);
        layout->setSectionWidthMm(1, 133);
        layout->BtPreview->click();  // the first preview goes back to the layout
        layout->BtPreview->click();  // the second prints
        return layout->result();
    });
    auto preview = [&](bool printIt) {
        return [&, printIt](QDialog* d) {
            auto* p = qobject_cast<Tprint_preview*>(d);
            EXPECT_NE(p, nullptr);
            if (p == nullptr) return 0;
            ++previews;
            printEnabled = p->ActPrint->isEnabled();
            (printIt ? p->ActPrint : p->ActLayout)->trigger();
            if (!printIt) backResult = p->result();
            return p->result();
        };
    };
    dialogs.onDialog.push_back(preview(false));
    dialogs.onDialog.push_back(preview(true));
    print.BtLayout->click();

    EXPECT_EQ(previews, 2);
    EXPECT_EQ(backResult, Tprint_preview::BackToLayout);
    EXPECT_TRUE(printEnabled);
    ASSERT_EQ(dialogs.dialogsRun.size(), 3u);
    EXPECT_EQ(dialogs.dialogsRun[0], "log_PrFieldSize");
    EXPECT_EQ(dialogs.dialogsRun[1], "print_preview");
    ASSERT_EQ(print.widths.size(), 3u);
    EXPECT_DOUBLE_EQ(print.widths[0], 0.3);
    EXPECT_DOUBLE_EQ(print.widths[1], 0.7);
    EXPECT_EQ(print.widths[2], -1);
    EXPECT_EQ(print.result(), QDialog::Accepted);
    EXPECT_TRUE(fileExists(dir.path() + "/day.pdf"));

    // Opened again, the layout starts from the width list; a preview made alone has no "Печать".
    const std::unique_ptr<Tlog_PrFieldSize> again = print.makeLayout();
    EXPECT_DOUBLE_EQ(again->sectionWidthMm(0), 57);
    PrintableTable table;
    table.captions = {"A"};
    table.fractions = {1};
    Tprint_preview alone(table, a4());
    EXPECT_FALSE(alone.ActPrint->isEnabled());
    EXPECT_EQ(alone.Menu->actions().size(), 3);
}

}  // namespace
