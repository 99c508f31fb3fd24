// The column width layout and the pagination of a printed table.
#include "table_layout.h"

#include <algorithm>
#include <cmath>

namespace {

// Indexed by the PaperFormat value (A5 = 0, A4 = 1, A3 = 2). For example, A4 portrait is 210 wide
// and 297 high, and A4 landscape is 297 by 210.
constexpr double kShortSideMm[] = {148, 210, 297};
constexpr double kLongSideMm[] = {210, 297, 420};

// Writes whole millimetres for the operator's message: 190.4 becomes "190".
std::string number(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.0f", v);
    return buf;
}

}  // namespace

double paperWidthMm(PaperFormat format, bool portrait) {
    const int i = static_cast<int>(format);
    return portrait ? kShortSideMm[i] : kLongSideMm[i];
}

double paperHeightMm(PaperFormat format, bool portrait) {
    const int i = static_cast<int>(format);
    return portrait ? kLongSideMm[i] : kShortSideMm[i];
}

// Example with a page of 100 mm, 2 pages and widths {60, 35, 50}. The 60 ends 40 before the
// border, which is not less than its reach of 40, so it stays. The 35 ends at 95, within 23.3, so
// it grows to 40 and the border moves to 200. The last one ends at 150, 50 away, so it stays.
// Result: {60, 40, 50}.
bool fitColumnWidths(std::vector<double>& widthsMm, double pageWidthMm, int pages,
                     std::string& message) {
    message.clear();
    double sum = 0;
    for (size_t i = 0; i < widthsMm.size(); ++i) {
        if (widthsMm[i] > pageWidthMm) {
            message = "Ширина столбца №" + std::to_string(i + 1) + " превышает ширину страницы!";
            return false;
        }
        sum += widthsMm[i];
    }
    // This check only looks at the plain sum. Columns that get pushed onto the next page can still
    // run past the last border.
    if (sum > pageWidthMm * pages) {
        message = "Столбцы не умещаются в указанное количество страниц";
        return false;
    }
    double border = pageWidthMm;  // the right border of the current page
    double left = 0;              // the left edge of the current column
    for (size_t i = 0; i < widthsMm.size(); ++i) {
        double& w = widthsMm[i];
        const double right = left + w;
        // The reach is relative to the column's own width. A column of 30 mm snaps when it ends
        // within 20 mm of the border, or within 15 mm when it is the last one.
        const double reach = (i + 1 == widthsMm.size() ? 0.5 : 2.0 / 3.0) * w;
        if (std::fabs(border - right) < reach) {
            w = border - left;  // ends exactly at the border
            left = border;
            border += pageWidthMm;
        } else if (right > border) {
            // The column does not fit what is left of this page: it starts the next one.
            left = border;
            border += pageWidthMm;
            left += w;
        } else {
            left = right;
        }
    }
    return true;
}

bool applyColumnWidths(const std::vector<double>& widthsMm, const std::vector<bool>& chosen,
                       const std::vector<std::string>& captions, double pageWidthMm,
                       std::vector<double>& fractions, std::string& message) {
    fractions.clear();
    message.clear();
    for (size_t i = 0; i < widthsMm.size(); ++i) {
        if (i >= chosen.size() || !chosen[i]) {
            fractions.push_back(-1);
            continue;
        }
        // When the page width is zero or negative, the fraction becomes 2, so every chosen column
        // fails with the message.
        const double f = pageWidthMm > 0 ? widthsMm[i] / pageWidthMm : 2;
        if (f > 1) {
            // Falls back to the column's 1-based number when there are fewer captions than widths.
            const std::string caption = i < captions.size() ? captions[i] : std::to_string(i + 1);
            message = "Значение ширины столбца \"" + caption + "\" (" + number(widthsMm[i]) +
                      " мм) превышает ширину страницы (" + number(pageWidthMm) + " мм)";
            fractions.clear();
            return false;
        }
        fractions.push_back(f);
    }
    return true;
}

std::vector<std::vector<int>> pagesAcross(const std::vector<double>& fractions) {
    std::vector<std::vector<int>> pages;
    // Starting above 1 forces the first printed column to open a page. For {0.5, -1, 0.6, 0.4} the
    // result is {{0}, {2, 3}}, because 0.6 + 0.4 fits within 1 + 1e-9.
    double used = 2;  // start a page at the first printed column
    for (size_t i = 0; i < fractions.size(); ++i) {
        const double f = fractions[i];
        // Columns that are not printed (-1) or have zero width are skipped and appear on no page.
        if (f <= 0) continue;
        if (used + f > 1 + 1e-9) {
            pages.emplace_back();
            used = 0;
        }
        pages.back().push_back(static_cast<int>(i));
        used += f;
    }
    return pages;
}

// For example, 277 mm of printable height with 5 mm rows gives 55 − 1 = 54 data rows. A row height
// of zero or less gives 1.
int rowsPerPage(double printableHeightMm, double rowHeightMm) {
    if (rowHeightMm <= 0) return 1;
    return std::max(1, static_cast<int>(printableHeightMm / rowHeightMm) - 1);
}

std::vector<double> defaultColumnFractions(const std::vector<std::vector<std::string>>& rows,
                                           const std::vector<std::string>& captions,
                                           const std::vector<bool>& chosen, int pages) {
    const size_t n = captions.size();
    std::vector<double> longest(n, 0);
    auto chars = [](const std::string& s) {
        double c = 0;
        // Counts every byte that is not a UTF-8 continuation byte, so a Cyrillic letter counts as
        // one character, not two.
        for (unsigned char ch : s) c += (ch & 0xC0) != 0x80 ? 1 : 0;  // UTF-8 characters
        return c;
    };
    // Two chosen columns whose longest texts are 8 and 24 characters get 0.25 and 0.75 on one
    // page. On 2 pages they get 0.5 and min(1, 1.5) = 1.
    for (size_t c = 0; c < n; ++c) longest[c] = std::max(8.0, chars(captions[c]));
    for (const auto& r : rows)
        for (size_t c = 0; c < n && c < r.size(); ++c) longest[c] = std::max(longest[c], chars(r[c]));
    double total = 0;
    for (size_t c = 0; c < n; ++c)
        if (c < chosen.size() && chosen[c]) total += longest[c];
    std::vector<double> fractions(n, -1);
    // When no column is chosen, every entry stays at -1.
    if (total <= 0) return fractions;
    // Share the pages across by text length; a column never takes more than a page.
    pages = std::max(1, pages);
    for (size_t c = 0; c < n; ++c)
        if (c < chosen.size() && chosen[c])
            fractions[c] = std::min(1.0, longest[c] / total * pages);
    return fractions;
}
