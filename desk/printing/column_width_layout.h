// The column width layout of a printed table ("Разметка ширины столбцов"): the printable width
// of every page across drawn as a strip, one header section per printed column that the
// operator drags or sets in millimetres, "Вместить" and "Применить".
#pragma once

#include <QDialog>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QStringList>
#include <functional>
#include <vector>

#include "table_printer.h"

class QStandardItemModel;
class PageStrip;

class Tlog_PrFieldSize : public QDialog {
    Q_OBJECT
public:
    // captions and chosen: one per grid column; startMm: a width per grid column (only the
    // chosen ones are shown). "Применить" writes the fractions into *widthList.
    Tlog_PrFieldSize(const QStringList& captions, const std::vector<bool>& chosen,
                     const TablePrintSettings& settings, const std::vector<double>& startMm,
                     std::vector<double>* widthList, QWidget* parent = nullptr);

    // The printable width of one page: the paper's width less the left and right margins.
    double pageWidthMm() const { return pageMm_; }
    int pagesAcross() const { return pages_; }
    // Sections are the chosen columns, left to right.
    int sectionCount() const { return static_cast<int>(columns_.size()); }
    int sectionColumn(int section) const { return columns_[static_cast<size_t>(section)]; }
    double sectionWidthMm(int section) const;
    void setSectionWidthMm(int section, double mm);
    // Pixels on screen per millimetre of paper.
    double scale() const { return scale_; }

    // The column the exact sizes speak of ("Столбец № ").
    int currentSection() const { return current_; }
    void setCurrentSection(int section);

    // "Вместить": false with the operator told why.
    bool BtFitClick();
    // "Применить": false (and the width list emptied) when a column is wider than a page.
    bool BtApplyClick();
    // The fractions of the widths shown, without storing them; empty (the operator told)
    // when a column is wider than a page.
    std::vector<double> shownFractions(bool tell);

    // "Просмотр": handed the fractions shown.
    std::function<void(const std::vector<double>&)> onPreview;

    QHeaderView* Header = nullptr;
    // "Точные размеры": while it is unchecked only dragging sets the widths.
    QGroupBox* GbExact = nullptr;
    QLabel* LbColumn = nullptr;
    QLabel* LbCaption = nullptr;
    QSpinBox* SeWidth = nullptr;
    QPushButton* BtSetWidth = nullptr;
    QPushButton* BtSetAll = nullptr;
    QPushButton* BtPrevCol = nullptr;
    QPushButton* BtNextCol = nullptr;
    QPushButton* BtFit = nullptr;
    QPushButton* BtApply = nullptr;
    QPushButton* BtPreview = nullptr;

private:
    void sectionDragged(int section, int newPixels);
    void syncHeader();
    void enableControls();
    QStringList captions_;
    std::vector<bool> chosen_;
    std::vector<int> columns_;      // grid column of each section
    std::vector<double> widthsMm_;  // one per grid column
    std::vector<double>* widthList_;
    double pageMm_ = 0;
    int pages_ = 1;
    double scale_ = 3;
    int current_ = 0;
    bool syncing_ = false;
    QStandardItemModel* headerModel_ = nullptr;
    PageStrip* strip_ = nullptr;
};
