// The table printer: one function draws one page with QPainter, so the printer, a PDF file and
// the preview show the same pages.
#pragma once

#include <QPainter>
#include <QPrinter>
#include <QString>
#include <QStringList>
#include <string>
#include <vector>

#include "table_layout.h"

struct TablePrintSettings {
    PaperFormat format = PaperFormat::A4;
    bool portrait = true;
    int pagesAcross = 1;
    double topMm = 10, bottomMm = 10, leftMm = 10, rightMm = 10;
    double rowMm = 5;
    bool wrap = true;
    double indentMm = 2;
    bool centered = false;
    QString fontName = "Times New Roman";
    int fontSize = 8;
    int fromPage = 1, toPage = 0;  // page numbers from 1; toPage 0: to the end
};

struct PrintableTable {
    QStringList captions;
    std::vector<QStringList> rows;
    std::vector<double> fractions;  // one per column: share of the printable width, -1 not printed
};

// The pages of a table laid out for one paint device (a printer, or a picture of its size).
class TablePages {
public:
    TablePages(const PrintableTable& table, const TablePrintSettings& settings,
               const QPaintDevice& device);
    int pageCount() const { return static_cast<int>(blocks_.size() * groups_.size()); }
    int blocksDown() const { return static_cast<int>(blocks_.size()); }
    int groupsAcross() const { return static_cast<int>(groups_.size()); }
    // The data rows [first, last) of a block down.
    std::pair<int, int> blockRows(int block) const { return blocks_[static_cast<size_t>(block)]; }
    // Page `page` (from 0: every page across of the first block down, then the next block).
    void paintPage(QPainter& painter, int page) const;
    // The size of a page in device pixels.
    QSizeF pageSize() const { return {pageW_, pageH_}; }

private:
    double lineHeightFor(const QString& text, double width, bool wrap) const;
    void paintCell(QPainter& painter, const QRectF& cell, const QString& text, bool wrap) const;

    const PrintableTable& table_;
    TablePrintSettings s_;
    QFont font_;
    double dpmX_ = 1, dpmY_ = 1;  // device pixels per millimetre
    double pageW_ = 0, pageH_ = 0, printW_ = 0, printH_ = 0, rowH_ = 0, captionH_ = 0;
    std::vector<std::vector<int>> groups_;
    std::vector<double> rowHeights_;
    std::vector<std::pair<int, int>> blocks_;
};

// Prints the table with the settings: orientation, paper, the pages of the range; a PDF when
// the printer's output is a file. False with the reason when nothing could be printed.
bool PrintTable(QPrinter& printer, const PrintableTable& table, const TablePrintSettings& settings,
                std::string& errorText);
