// The table printer: the width layout's rules, the columns of each page across, and a table
// printed into a PDF read back page by page.
#include <gtest/gtest.h>

#include <QPrinter>
#include <cstdio>
#include <memory>

#include "fake_dialogs.h"
#include "table_layout.h"
#include "table_print_dialogs.h"
#include "table_printer.h"
#include "temp_dir.h"

namespace {

TEST(TableLayout, FittingSnapsColumnsToPageBordersOrSaysWhyNot) {
    struct Case { std::vector<double> widths; int pages; std::vector<double> fitted; std::string message; };
    const Case cases[] = {
        // The last column ends 10 mm before the border: less than half its width, so it ends there.
        {{100, 80}, 1, {100, 90}, ""},
        // The second column crosses the border by 10 mm: shrunk to end at it; the third starts
        // the next page and lies far from its border.
        {{100, 100, 50}, 2, {100, 90, 50}, ""},
        // Far from the border: unchanged.
        {{50, 40}, 1, {50, 40}, ""},
        {{100, 200}, 2, {}, "Ширина столбца №2 превышает ширину страницы!"},
        {{150, 150}, 1, {}, "Столбцы не умещаются в указанное количество страниц"},
    };
    for (const Case& k : cases) {
        std::vector<double> w = k.widths;
        std::string message;
        EXPECT_EQ(fitColumnWidths(w, 190, k.pages, message), k.message.empty()) << message;
        EXPECT_EQ(message, k.message);
        if (k.message.empty()) EXPECT_EQ(w, k.fitted);
    }
}

TEST(TableLayout, ApplyingRefusesAColumnWiderThanAPage) {
    std::vector<double> fractions;
    std::string message;
    EXPECT_TRUE(applyColumnWidths({95, 50, 190}, {true, false, true}, {"А", "Б", "В"}, 190,
                                  fractions, message));
    EXPECT_EQ(fractions, (std::vector<double>{0.5, -1, 1}));
    EXPECT_FALSE(applyColumnWidths({95, 228}, {true, true}, {"Время", "Отправитель"}, 190,
                                   fractions, message));
    EXPECT_TRUE(fractions.empty());
    EXPECT_EQ(message.rfind("Значение ширины столбца \"Отправитель\"", 0), 0u) << message;

    EXPECT_EQ(pagesAcross({0.5, 0.4, -1, 0.3, 0.8}), (std::vector<std::vector<int>>{{0, 1}, {3}, {4}}));
    EXPECT_EQ(rowsPerPage(277, 5), 54);
    const auto d = defaultColumnFractions({{"12", "очень длинный текст ячейки"}}, {"Число", "Текст"},
                                          {true, true}, 1);
    EXPECT_LT(d[0], d[1]);
    EXPECT_NEAR(d[0] + d[1], 1.0, 1e-9);
}

std::string run(const std::string& command) {
    std::string out;
    std::unique_ptr<FILE, int (*)(FILE*)> p(popen(command.c_str(), "r"), pclose);
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p.get())) > 0) out.append(buf, n);
    return out;
}

int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// 118 rows of 5 mm on A4 with 10 mm margins: 54 rows a page, so three pages; the caption row
// heads each of them. A page range prints just those pages.
TEST(TablePrinter, PdfHasTheCaptionRowOnEveryPageAndTheRowsPerPage) {
    if (run("command -v pdftotext").empty()) GTEST_SKIP() << "pdftotext (poppler-utils) is missing";
    TempDir dir;
    PrintableTable table;
    table.captions = {"Nomer", "Tekst"};
    for (int i = 1; i <= 118; ++i) table.rows.push_back({QString::number(i), "row" + QString::number(i)});
    table.fractions = {0.3, 0.7};
    TablePrintSettings s;
    s.wrap = false;
    const std::string pdf = dir.path() + "/table.pdf";
    {
        QPrinter printer(QPrinter::HighResolution);
        printer.setOutputFormat(QPrinter::PdfFormat);
        printer.setOutputFileName(QString::fromStdString(pdf));
        std::string err;
        ASSERT_TRUE(PrintTable(printer, table, s, err)) << err;
    }
    const std::string info = run("pdfinfo '" + pdf + "'");
    const size_t at = info.find("Pages:");
    ASSERT_NE(at, std::string::npos) << info;
    EXPECT_EQ(std::stoi(info.substr(at + 6)), 3) << info;
    const int rows[] = {54, 54, 10};
    for (int page = 1; page <= 3; ++page) {
        const std::string text =
            run("pdftotext -f " + std::to_string(page) + " -l " + std::to_string(page) + " '" + pdf + "' -");
        EXPECT_EQ(count(text, "Nomer"), 1) << "page " << page;
        EXPECT_EQ(count(text, "Tekst"), 1) << "page " << page;
        EXPECT_EQ(count(text, "row"), rows[page - 1]) << "page " << page;
    }
    s.fromPage = s.toPage = 2;
    {
        QPrinter printer(QPrinter::HighResolution);
        printer.setOutputFormat(QPrinter::PdfFormat);
        printer.setOutputFileName(QString::fromStdString(pdf));
        std::string err;
        ASSERT_TRUE(PrintTable(printer, table, s, err)) << err;
    }
    const std::string only = run("pdftotext '" + pdf + "' -");
    EXPECT_NE(only.find("row55"), std::string::npos);
    EXPECT_EQ(count(only, "row"), 54);
}

}  // namespace

namespace {

// The viewer's "Печать": without widths the operator is asked, then a PDF of the day comes out;
// the preview shows the same pages and keeps its zoom within its limits.
TEST(TablePrintDialog, PrintsADayIntoAPdfAndPreviewsIt) {
    if (run("command -v pdftotext").empty()) GTEST_SKIP() << "pdftotext (poppler-utils) is missing";
    TempDir dir;
    FakeDialogs dialogs;
    TlogConfiPrint print;
    TableSource source;
    source.captions = {"Nomer", "Tekst", "Hidden"};
    source.visible = {true, true, false};
    source.gridRows = 122;
    source.rows = [] {
        std::vector<QStringList> rows;
        for (int i = 1; i <= 120; ++i) rows.push_back({QString::number(i), "row" + QString::number(i), "secret"});
        return rows;
    };
    print.setSource(source);
    ASSERT_EQ(print.columnBoxes.size(), 3u);
    EXPECT_FALSE(print.columnBoxes[2]->isChecked());
    print.CbPrinter->setCurrentText(TlogConfiPrint::kPdfPrinter);
    print.CbWrap->setChecked(false);
    dialogs.saveFile = QString::fromStdString(dir.path() + "/day.pdf");
    dialogs.okCancel = false;
    EXPECT_FALSE(print.BtPrintClick());  // the operator declined the default widths
    dialogs.okCancel = true;
    ASSERT_TRUE(print.BtPrintClick());
    ASSERT_EQ(print.widths.size(), 3u);
    EXPECT_EQ(print.widths[2], -1);
    const std::string text = run("pdftotext '" + dir.path() + "/day.pdf' -");
    EXPECT_EQ(count(text, "Nomer"), 3);  // three pages, a caption row each
    EXPECT_EQ(count(text, "secret"), 0);

    // The format falls back from A3; "По центру" and "Перенос" exclude each other.
    print.CbFormat->setCurrentIndex(2);
    EXPECT_EQ(print.CbFormat->currentIndex(), 1);
    print.CbCenter->setChecked(true);
    EXPECT_FALSE(print.CbWrap->isChecked());
    EXPECT_FALSE(print.SeIndent->isEnabled());

    PrintableTable table;
    table.captions = source.captions;
    table.rows = source.rows();
    table.fractions = print.widths;
    TablePrintSettings s = print.settings();
    s.wrap = false;
    Tprint_preview preview(table, s);
    EXPECT_EQ(preview.blocks(), 3);
    const QImage first = preview.pageImage(0);
    preview.goTo(2);
    EXPECT_NE(preview.pageImage(0), first);
    EXPECT_FALSE(preview.BtNext->isEnabled());
    for (int i = 0; i < 20; ++i) preview.zoomIn();
    EXPECT_DOUBLE_EQ(preview.scale(), 2.75);
    for (int i = 0; i < 20; ++i) preview.zoomOut();
    EXPECT_DOUBLE_EQ(preview.scale(), 0.5);
}

}  // namespace
