// How a table goes onto paper, without a printer: the column width layout ("Вместить",
// "Применить"), the columns of each page across and the rows of each page down.
#pragma once

#include <string>
#include <vector>

// Paper formats of the print settings.
enum class PaperFormat { A5 = 0, A4 = 1, A3 = 2 };
// The paper's width in millimetres in the orientation chosen.
double paperWidthMm(PaperFormat format, bool portrait);
double paperHeightMm(PaperFormat format, bool portrait);

// "Вместить": fits the chosen columns' widths (millimetres) into `pages` pages of pageWidth
// each. Going from the left, a column whose right edge lies less than two thirds of its width
// (half for the last column) before or after the current page border is stretched or shrunk
// to end there, and the following columns count against the next page. False with the
// operator's message: a column wider than a page ("Ширина столбца №" + n + " превышает
// ширину страницы!") or columns wider in sum than all pages.
bool fitColumnWidths(std::vector<double>& widthsMm, double pageWidthMm, int pages,
                     std::string& message);

// "Применить": one fraction of a page per grid column (width / page width), -1 for a column
// that is not printed. A fraction above 1 empties the list and gives the message naming the
// column's caption.
bool applyColumnWidths(const std::vector<double>& widthsMm, const std::vector<bool>& chosen,
                       const std::vector<std::string>& captions, double pageWidthMm,
                       std::vector<double>& fractions, std::string& message);

// The printed columns of each page across: a page takes further columns while the sum of
// their fractions stays at most 1.
std::vector<std::vector<int>> pagesAcross(const std::vector<double>& fractions);

// Data rows on one page down: the printable height over the row height, less one for the
// caption row repeated on every page; at least one.
int rowsPerPage(double printableHeightMm, double rowHeightMm);

// A default layout when the operator applies none: every chosen column gets a width in
// proportion to its longest text (caption included, at least 8 characters' worth), and the
// widths are fitted into `pages` pages.
std::vector<double> defaultColumnFractions(const std::vector<std::vector<std::string>>& rows,
                                           const std::vector<std::string>& captions,
                                           const std::vector<bool>& chosen, int pages);
