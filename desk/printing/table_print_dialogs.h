// The print settings of a table ("Печать") and its preview ("Предварительный просмотр").
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QMenuBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTabWidget>
#include <functional>
#include <memory>
#include <vector>

#include "column_width_layout.h"
#include "table_printer.h"

// What the dialog prints: captions, visibility and the cell texts, asked for when needed.
struct TableSource {
    QStringList captions;
    std::vector<bool> visible;
    std::function<std::vector<QStringList>()> rows;
    int gridRows = 0;  // the grid's rows with its caption row and its empty last row
};

class TlogConfiPrint : public QDialog {
    Q_OBJECT
public:
    explicit TlogConfiPrint(QWidget* parent = nullptr);

    // A new table: one check box per column, checked when the column is visible.
    void setSource(const TableSource& source);
    TablePrintSettings settings() const;
    // The width list: a fraction of a page per column, -1 not printed; empty until a layout
    // is applied.
    std::vector<double> widths;

    // "Печатать": the checks and questions, then the table goes to the printer chosen (a PDF
    // file for "PDF-файл"). True when something was printed.
    bool BtPrintClick();
    // "Просмотр" and "Разметка ширины столбцов " open the column width layout, whose
    // "Просмотр" opens the preview.
    void BtPreviewClick();
    // The column width layout of the columns checked now, starting from the width list (or
    // the default widths while the list is empty).
    std::unique_ptr<Tlog_PrFieldSize> makeLayout();
    // The preview of the table with these fractions; its "Печать" prints them.
    void previewFractions(const std::vector<double>& fractions, QDialog* layout);

    QTabWidget* PageControl = nullptr;
    std::vector<QCheckBox*> columnBoxes;
    QComboBox* CbFormat = nullptr;
    QSpinBox* SePages = nullptr;
    QComboBox* CbOrientation = nullptr;
    QSpinBox *SeTop = nullptr, *SeBottom = nullptr, *SeLeft = nullptr, *SeRight = nullptr;
    QSpinBox* SeRowHeight = nullptr;
    QCheckBox* CbWrap = nullptr;
    QSpinBox* SeIndent = nullptr;
    QCheckBox* CbCenter = nullptr;
    QComboBox* CbFont = nullptr;
    QComboBox* CbFontSize = nullptr;
    QLabel* LbSample = nullptr;
    QComboBox* CbPrinter = nullptr;
    QLabel* LbPrinterState = nullptr;
    QLabel* LbPrinterType = nullptr;
    QRadioButton* RbAll = nullptr;
    QRadioButton* RbRange = nullptr;
    QSpinBox *SeFrom = nullptr, *SeTo = nullptr;
    QComboBox* CbQuality = nullptr;
    QPushButton* BtPrint = nullptr;
    QPushButton* BtPreview = nullptr;
    QPushButton* BtLayout = nullptr;
    QPushButton* BtCancel = nullptr;

    static const QString kPdfPrinter;

private:
    PrintableTable table(const std::vector<double>& fractions) const;
    std::vector<bool> chosenColumns() const;
    // Every chosen column's width in proportion to its longest text, fitted into the pages across.
    std::vector<double> defaultFractions(const std::vector<QStringList>& rows) const;
    void printerChanged();
    TableSource source_;
    QWidget* columnsPage_ = nullptr;
};

// The pages of one block down side by side, at a scale the operator changes.
class Tprint_preview : public QDialog {
    Q_OBJECT
public:
    Tprint_preview(const PrintableTable& table, const TablePrintSettings& settings,
                   QWidget* parent = nullptr);

    double scale() const { return scale_; }
    int block() const { return block_; }
    int blocks() const;
    void zoomIn();
    void zoomOut();
    void goTo(int block);
    // What "Печать" of the menu does; without it the item is disabled.
    void setPrint(std::function<void()> print);
    // The result when the operator went back to the column width layout ("Разметка").
    static constexpr int BackToLayout = 2;
    // The picture of page `page` across in the block shown, as the view draws it.
    QImage pageImage(int across) const;

    QLabel* LbBlock = nullptr;
    QMenuBar* Menu = nullptr;
    QAction *ActLayout = nullptr, *ActPrint = nullptr, *ActClose = nullptr;
    QPushButton *BtZoomIn = nullptr, *BtZoomOut = nullptr, *BtFirst = nullptr, *BtPrev = nullptr,
                *BtNext = nullptr, *BtLast = nullptr;

private:
    void refresh();
    PrintableTable table_;
    TablePrintSettings settings_;
    QPrinter printer_;
    std::unique_ptr<TablePages> pages_;
    double scale_ = 1.0;
    int block_ = 0;
    QWidget* canvas_ = nullptr;
    std::function<void()> print_;
};
