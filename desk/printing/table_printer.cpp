// Laying out and drawing the pages of a printed table.
#include "table_printer.h"

#include <QFontMetricsF>
#include <QPageLayout>
#include <QPageSize>
#include <algorithm>
#include <cmath>

// Converts the settings from millimetres to device pixels, measures the caption row and every data
// row, then splits the rows into blocks down. Each page is one block down crossed with one group
// across. table_ is only a reference, so the PrintableTable passed in must outlive this object.
TablePages::TablePages(const PrintableTable& table, const TablePrintSettings& settings,
                       const QPaintDevice& device)
    : table_(table), s_(settings) {
    // Logical dots per inch divided by 25.4 mm per inch gives pixels per millimetre. For example,
    // 96 dpi gives about 3.78 px/mm, so a 210 mm A4 width becomes about 794 px.
    dpmX_ = device.logicalDpiX() / 25.4;
    dpmY_ = device.logicalDpiY() / 25.4;
    pageW_ = paperWidthMm(s_.format, s_.portrait) * dpmX_;
    pageH_ = paperHeightMm(s_.format, s_.portrait) * dpmY_;
    printW_ = pageW_ - (s_.leftMm + s_.rightMm) * dpmX_;
    printH_ = pageH_ - (s_.topMm + s_.bottomMm) * dpmY_;
    rowH_ = s_.rowMm * dpmY_;
    font_ = QFont(s_.fontName);
    font_.setPointSize(std::max(1, s_.fontSize));
    // Rebuilding the font for the device makes its metrics match the device's resolution, so the
    // measured heights agree with what is drawn.
    font_ = QFont(font_, &device);
    groups_ = pagesAcross(table_.fractions);
    // With no group there are no pages: pageCount() is 0, PrintTable reports that no column can be
    // printed, and paintPage draws nothing.
    if (groups_.empty()) return;

    // The caption row grows to its longest wrapped caption; with "Перенос" each data row grows
    // to its longest wrapped cell, otherwise every row is one row high.
    captionH_ = rowH_;
    // Captions are always measured wrapped, whatever "Перенос" says, because paintPage always
    // draws the caption row wrapped.
    for (const auto& g : groups_)
        for (int c : g)
            captionH_ = std::max(captionH_, lineHeightFor(table_.captions.value(c),
                                                          table_.fractions[c] * printW_, true));
    rowHeights_.reserve(table_.rows.size());
    for (const QStringList& r : table_.rows) {
        double h = rowH_;
        if (s_.wrap)
            for (const auto& g : groups_)
                for (int c : g) h = std::max(h, lineHeightFor(r.value(c), table_.fractions[c] * printW_, true));
        rowHeights_.push_back(h);
    }
    // Blocks of rows down: as many as fit under the caption row, at least one per page.
    const double room = printH_ - captionH_;
    int first = 0;
    const int n = static_cast<int>(rowHeights_.size());
    while (first < n) {
        int last = first;
        double used = 0;
        while (last < n && (last == first || used + rowHeights_[last] <= room + 0.01)) used += rowHeights_[last++];
        blocks_.emplace_back(first, last);
        first = last;
    }
    // A table without data rows still gets one block, so each group across prints its caption row.
    if (blocks_.empty()) blocks_.emplace_back(0, 0);  // the caption row alone
}

double TablePages::lineHeightFor(const QString& text, double width, bool wrap) const {
    // Empty or unwrapped text takes exactly one row height.
    if (text.isEmpty() || !wrap) return rowH_;
    // The indent is taken off both sides, as paintCell does. The width is kept at 1 px or more so
    // a narrow column still measures.
    const double indent = s_.centered ? 0 : s_.indentMm * dpmX_;
    QFontMetricsF fm(font_);
    const QRectF need = fm.boundingRect(QRectF(0, 0, std::max(1.0, width - 2 * indent), 1e9),
                                        Qt::TextWordWrap, text);
    // Counted to the nearest whole line: a font's leading may make one line's box a little
    // taller or shorter than its line spacing.
    const int lines = std::max(1, static_cast<int>(std::floor(need.height() / fm.lineSpacing() + 0.5)));
    return lines * rowH_;
}

void TablePages::paintCell(QPainter& painter, const QRectF& cell, const QString& text, bool wrap) const {
    // The frame is drawn even for an empty cell, so the grid stays closed.
    painter.drawRect(cell);
    if (text.isEmpty()) return;
    const double indent = s_.centered ? 0 : s_.indentMm * dpmX_;
    const QRectF inside = cell.adjusted(indent, 0, -indent, 0);
    int flags = Qt::AlignVCenter | (s_.centered ? Qt::AlignHCenter : Qt::AlignLeft);
    if (wrap) {
        painter.drawText(inside, flags | Qt::TextWordWrap, text);
    } else {
        // Unwrapped text is cut with an ellipsis to the width inside the indents.
        QFontMetricsF fm(painter.font());
        painter.drawText(inside, flags, fm.elidedText(text, Qt::ElideRight, inside.width()));
    }
}

void TablePages::paintPage(QPainter& painter, int page) const {
    if (groups_.empty() || page < 0 || page >= pageCount()) return;
    // Page numbers run across first: page = block × groupsAcross + group. For example, with 3
    // groups across, page 4 is block 1, group 1.
    const int block = page / groupsAcross();
    const std::vector<int>& cols = groups_[static_cast<size_t>(page % groupsAcross())];
    painter.save();
    painter.setFont(font_);
    QPen pen(Qt::black);
    // The lines are 0.2 mm thick, but never thinner than one device pixel.
    pen.setWidthF(std::max(1.0, dpmX_ * 0.2));
    painter.setPen(pen);
    // Coordinates are measured from the paper corner, because PrintTable prints full-page, so the
    // margins are added here.
    double y = s_.topMm * dpmY_;
    // text is called per column index. x restarts at the left margin for every row, and y moves
    // down by the row's height.
    auto drawRow = [&](double h, auto text, bool wrap) {
        double x = s_.leftMm * dpmX_;
        for (int c : cols) {
            const double w = table_.fractions[c] * printW_;
            paintCell(painter, QRectF(x, y, w, h), text(c), wrap);
            x += w;
        }
        y += h;
    };
    drawRow(captionH_, [&](int c) { return table_.captions.value(c); }, true);
    const auto [first, last] = blocks_[static_cast<size_t>(block)];
    for (int r = first; r < last; ++r)
        drawRow(rowHeights_[r], [&](int c) { return table_.rows[r].value(c); }, s_.wrap);
    painter.restore();
}

bool PrintTable(QPrinter& printer, const PrintableTable& table, const TablePrintSettings& settings,
                std::string& errorText) {
    // settings.format, taken as an integer, indexes this table: 0 is A5, 1 is A4, 2 is A3.
    static const QPageSize::PageSizeId sizes[] = {QPageSize::A5, QPageSize::A4, QPageSize::A3};
    printer.setFullPage(true);  // the margins are the table's own
    printer.setPageLayout(QPageLayout(QPageSize(sizes[static_cast<int>(settings.format)]),
                                      settings.portrait ? QPageLayout::Portrait : QPageLayout::Landscape,
                                      QMarginsF()));
    // The pages are laid out only after the page layout is set, so their sizes use the new paper
    // and orientation.
    TablePages pages(table, settings, printer);
    if (pages.pageCount() == 0) {
        errorText = "нет столбцов для печати";
        return false;
    }
    const int from = std::max(1, settings.fromPage);
    // A fromPage below 1 becomes 1, and a toPage of 0 or above the count becomes the last page.
    // For example, with 5 pages, 3..9 prints 3..5, while from 6 fails the check below.
    const int to = settings.toPage > 0 ? std::min(settings.toPage, pages.pageCount()) : pages.pageCount();
    if (from > to) {
        errorText = "в указанном диапазоне нет страниц";
        return false;
    }
    QPainter painter;
    if (!painter.begin(&printer)) {
        errorText = "принтер не начал печать";
        return false;
    }
    for (int p = from; p <= to; ++p) {
        // begin() already opened the first page, so a new page is requested only before each later
        // one.
        if (p > from && !printer.newPage()) {
            errorText = "ошибка печати страницы " + std::to_string(p);
            painter.end();
            return false;
        }
        // The range counts from 1, while paintPage counts from 0.
        pages.paintPage(painter, p - 1);
    }
    painter.end();
    return true;
}
