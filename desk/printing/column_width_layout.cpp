// The column width layout window of a printed table.
#include "column_width_layout.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QScrollArea>
#include <QStandardItemModel>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "desk_seams.h"
#include "table_layout.h"

namespace {

// These heights are also used for the scroll area height and for the canvas size in syncHeader, so
// all three stay consistent.
constexpr int kStripHeight = 28;
constexpr int kHeaderHeight = 44;

}  // namespace

// The printable width of each page across, drawn at the layout's scale above the sections, so
// the operator sees where a column crosses a page border.
class PageStrip : public QWidget {
public:
    PageStrip(double pageMm, int pages, double scale, QWidget* parent)
        : QWidget(parent), pageMm_(pageMm), pages_(pages), scale_(scale) {
        setFixedHeight(kStripHeight);
    }

protected:
    // Each page is a rectangle pageMm_ * scale_ pixels wide, with alternating shades. At 190 mm
    // and 1.75 px/mm each page is 332.5 px wide, so page 2 starts at 332.5.
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        const double w = pageMm_ * scale_;
        for (int i = 0; i < pages_; ++i) {
            // height() - 1 keeps the bottom border line inside the widget.
            const QRectF page(i * w, 0, w, height() - 1);
            p.fillRect(page, i % 2 ? QColor(226, 236, 250) : QColor(240, 246, 255));
            p.setPen(Qt::darkBlue);
            p.drawRect(page);
            p.drawText(page.adjusted(4, 0, -4, 0), Qt::AlignVCenter | Qt::AlignLeft,
                       "Страница " + QString::number(i + 1) + ": " +
                           QString::number(pageMm_, 'f', 0) + " мм");
        }
    }

private:
    double pageMm_;
    int pages_;
    double scale_;
};

// chosen_ is padded with false up to the caption count. Widths come from startMm, negatives
// clamped to 0, and missing ones are 0. columns_ collects the indices of the chosen captions in
// caption order.
Tlog_PrFieldSize::Tlog_PrFieldSize(const QStringList& captions, const std::vector<bool>& chosen,
                                   const TablePrintSettings& settings,
                                   const std::vector<double>& startMm,
                                   std::vector<double>* widthList, QWidget* parent)
    : QDialog(parent), captions_(captions), chosen_(chosen), widthList_(widthList) {
    setObjectName("log_PrFieldSize");
    setWindowTitle("Разметка ширины столбцов");
    chosen_.resize(static_cast<size_t>(captions_.size()), false);
    widthsMm_.assign(static_cast<size_t>(captions_.size()), 0);
    for (size_t c = 0; c < widthsMm_.size(); ++c) {
        if (c < startMm.size()) widthsMm_[c] = std::max(0.0, startMm[c]);
        if (chosen_[c]) columns_.push_back(static_cast<int>(c));
    }
    // At least 1 mm, so the scale division below never divides by zero.
    pageMm_ = std::max(1.0, paperWidthMm(settings.format, settings.portrait) - settings.leftMm -
                                settings.rightMm);
    pages_ = std::max(1, settings.pagesAcross);
    // Every page across on about a thousand pixels, between one and four pixels a millimetre.
    scale_ = std::clamp(std::floor(1000 / (pageMm_ * pages_) * 4) / 4, 1.0, 4.0);

    auto* lay = new QVBoxLayout(this);
    auto* canvas = new QWidget;
    auto* cl = new QVBoxLayout(canvas);
    cl->setContentsMargins(0, 0, 0, 0);
    cl->setSpacing(0);
    strip_ = new PageStrip(pageMm_, pages_, scale_, canvas);
    cl->addWidget(strip_);
    // The model only carries the captions that the header shows.
    headerModel_ = new QStandardItemModel(0, sectionCount(), this);
    for (int s = 0; s < sectionCount(); ++s)
        headerModel_->setHorizontalHeaderItem(s, new QStandardItem(captions_.value(sectionColumn(s))));
    Header = new QHeaderView(Qt::Horizontal, canvas);
    Header->setObjectName("Header");
    Header->setModel(headerModel_);
    Header->setSectionResizeMode(QHeaderView::Interactive);
    Header->setSectionsClickable(true);
    Header->setHighlightSections(true);
    // A zero-millimetre column still has a 1 px section (syncHeader also uses at least 1), so it
    // can be grabbed and widened.
    Header->setMinimumSectionSize(1);
    // Without this the last section would stretch, and its pixels would no longer mirror its
    // millimetres.
    Header->setStretchLastSection(false);
    Header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    Header->setFixedHeight(kHeaderHeight);
    cl->addWidget(Header);
    cl->addStretch();
    auto* scroll = new QScrollArea(this);
    scroll->setWidget(canvas);
    // The canvas keeps the fixed size that syncHeader gives it; the scroll area does not resize
    // it.
    scroll->setWidgetResizable(false);
    scroll->setMinimumHeight(kStripHeight + kHeaderHeight + 24);
    scroll->setMaximumHeight(kStripHeight + kHeaderHeight + 24);
    lay->addWidget(scroll);

    GbExact = new QGroupBox("Точные размеры", this);
    GbExact->setObjectName("GbExact");
    GbExact->setCheckable(true);
    GbExact->setChecked(true);
    auto* el = new QHBoxLayout(GbExact);
    LbColumn = new QLabel(GbExact);
    LbColumn->setObjectName("LbColumn");
    el->addWidget(LbColumn);
    LbCaption = new QLabel(GbExact);
    LbCaption->setMinimumWidth(120);
    el->addWidget(LbCaption, 1);
    el->addWidget(new QLabel("Ширина, мм", GbExact));
    SeWidth = new QSpinBox(GbExact);
    SeWidth->setObjectName("SeWidth");
    // Same 0..1000 range as the clamp in setSectionWidthMm.
    SeWidth->setRange(0, 1000);
    el->addWidget(SeWidth);
    BtSetWidth = new QPushButton("Применить", GbExact);
    BtSetAll = new QPushButton("Применить ко всем столбцам", GbExact);
    BtPrevCol = new QPushButton("<- Предыдущий", GbExact);
    BtNextCol = new QPushButton("Следующий ->", GbExact);
    for (QPushButton* b : {BtSetWidth, BtSetAll, BtPrevCol, BtNextCol}) el->addWidget(b);
    lay->addWidget(GbExact);

    auto* buttons = new QHBoxLayout;
    BtFit = new QPushButton("Вместить", this);
    BtFit->setToolTip("Вписать ширину колонок в границы листа");
    BtApply = new QPushButton("Применить", this);
    BtPreview = new QPushButton("Просмотр", this);
    buttons->addStretch();
    for (QPushButton* b : {BtFit, BtApply, BtPreview}) buttons->addWidget(b);
    lay->addLayout(buttons);

    // The sections are sized before the first section is chosen, which fills the labels and the
    // spin box and sets the enabled state.
    syncHeader();
    setCurrentSection(0);
    // The window fits the pages at scale plus a margin, capped at 1200 px.
    resize(std::min(1200, static_cast<int>(pageMm_ * pages_ * scale_) + 60), 200);

    // resizeSection in syncHeader also emits this signal. The syncing_ flag in sectionDragged
    // keeps that from feeding back.
    connect(Header, &QHeaderView::sectionResized, this,
            [this](int section, int, int size) { sectionDragged(section, size); });
    connect(Header, &QHeaderView::sectionClicked, this, &Tlog_PrFieldSize::setCurrentSection);
    connect(BtSetWidth, &QPushButton::clicked, this,
            [this] { setSectionWidthMm(current_, SeWidth->value()); });
    connect(BtSetAll, &QPushButton::clicked, this, [this] {
        for (int s = 0; s < sectionCount(); ++s) setSectionWidthMm(s, SeWidth->value());
    });
    connect(BtPrevCol, &QPushButton::clicked, this, [this] { setCurrentSection(current_ - 1); });
    connect(BtNextCol, &QPushButton::clicked, this, [this] { setCurrentSection(current_ + 1); });
    connect(GbExact, &QGroupBox::toggled, this, &Tlog_PrFieldSize::enableControls);
    connect(BtFit, &QPushButton::clicked, this, &Tlog_PrFieldSize::BtFitClick);
    connect(BtApply, &QPushButton::clicked, this, &Tlog_PrFieldSize::BtApplyClick);
    // Preview runs only when there are fractions and a callback is set. Any message still shows
    // first.
    connect(BtPreview, &QPushButton::clicked, this, [this] {
        const std::vector<double> fractions = shownFractions(true);
        if (!fractions.empty() && onPreview) onPreview(fractions);
    });
}

// Out-of-range sections read as 0 mm.
double Tlog_PrFieldSize::sectionWidthMm(int section) const {
    if (section < 0 || section >= sectionCount()) return 0;
    return widthsMm_[static_cast<size_t>(sectionColumn(section))];
}

// Clamped to 0..1000 mm. Resetting the current section refreshes the spin box when it is the one
// changed.
void Tlog_PrFieldSize::setSectionWidthMm(int section, double mm) {
    if (section < 0 || section >= sectionCount()) return;
    widthsMm_[static_cast<size_t>(sectionColumn(section))] = std::clamp(mm, 0.0, 1000.0);
    syncHeader();
    if (section == current_) setCurrentSection(current_);
}

void Tlog_PrFieldSize::sectionDragged(int section, int newPixels) {
    if (syncing_ || section < 0 || section >= sectionCount()) return;
    // A drag sets whole millimetres, as the exact width does.
    widthsMm_[static_cast<size_t>(sectionColumn(section))] =
        std::clamp(std::round(newPixels / scale_), 0.0, 1000.0);
    syncHeader();
    setCurrentSection(section);
}

// syncing_ is raised only while the sections are resized, so their resize signals are ignored.
void Tlog_PrFieldSize::syncHeader() {
    syncing_ = true;
    int total = 0;
    for (int s = 0; s < sectionCount(); ++s) {
        // Each section gets the rounded pixel width, at least 1 px, and total sums them.
        const int px = std::max(1, static_cast<int>(std::lround(sectionWidthMm(s) * scale_)));
        Header->resizeSection(s, px);
        total += px;
    }
    syncing_ = false;
    // The canvas reaches past the last page and past the last column, so both can be dragged.
    const int width = std::max(static_cast<int>(std::ceil(pageMm_ * pages_ * scale_)), total) + 40;
    Header->setFixedWidth(width);
    strip_->setFixedWidth(width);
    // The parent of Header is the canvas, sized to hold both the strip and the header.
    Header->parentWidget()->setFixedSize(width, kStripHeight + kHeaderHeight);
}

// With no sections the labels are emptied and current_ is 0. Otherwise the section is clamped, so
// Previous on the first or Next on the last stays put.
void Tlog_PrFieldSize::setCurrentSection(int section) {
    if (sectionCount() == 0) {
        current_ = 0;
        LbColumn->setText("Столбец № ");
        LbCaption->clear();
        enableControls();
        return;
    }
    current_ = std::clamp(section, 0, sectionCount() - 1);
    LbColumn->setText("Столбец № " + QString::number(current_ + 1));
    LbCaption->setText(captions_.value(sectionColumn(current_)));
    SeWidth->setValue(static_cast<int>(std::lround(sectionWidthMm(current_))));
    enableControls();
}

// Previous and Next are disabled at the ends, in line with the clamp in setCurrentSection. Fit,
// Apply and Preview need at least one section.
void Tlog_PrFieldSize::enableControls() {
    const bool any = sectionCount() > 0;
    // The group box switches its children itself; these rules must hold after it does.
    const bool exact = any && GbExact->isChecked();
    SeWidth->setEnabled(exact);
    BtSetWidth->setEnabled(exact);
    BtSetAll->setEnabled(exact);
    BtPrevCol->setEnabled(exact && current_ > 0);
    BtNextCol->setEnabled(exact && current_ + 1 < sectionCount());
    BtFit->setEnabled(any);
    BtApply->setEnabled(any);
    BtPreview->setEnabled(any);
}

// Widths are gathered in section order and handed to fitColumnWidths. On failure its message is
// shown and the widths stay unchanged. On success they are written back through sectionColumn.
bool Tlog_PrFieldSize::BtFitClick() {
    std::vector<double> widths;
    for (int s = 0; s < sectionCount(); ++s) widths.push_back(sectionWidthMm(s));
    std::string message;
    if (!fitColumnWidths(widths, pageMm_, pages_, message)) {
        deskDialogs().inform(this, "Ошибка!", qs(message));
        return false;
    }
    for (int s = 0; s < sectionCount(); ++s)
        widthsMm_[static_cast<size_t>(sectionColumn(s))] = widths[static_cast<size_t>(s)];
    syncHeader();
    setCurrentSection(current_);
    return true;
}

// Every caption's width and chosen flag goes to applyColumnWidths. A failure message is shown only
// when tell is set. Callers treat an empty result as nothing to use.
std::vector<double> Tlog_PrFieldSize::shownFractions(bool tell) {
    std::vector<std::string> captions;
    for (const QString& c : captions_) captions.push_back(ss(c));
    std::vector<double> fractions;
    std::string message;
    if (!applyColumnWidths(widthsMm_, chosen_, captions, pageMm_, fractions, message) && tell)
        deskDialogs().inform(this, "Разметка ширины столбцов", qs(message));
    return fractions;
}

bool Tlog_PrFieldSize::BtApplyClick() {
    const std::vector<double> fractions = shownFractions(true);
    // The target list is overwritten even when the result is empty. The return value tells whether
    // any fractions came out.
    if (widthList_ != nullptr) *widthList_ = fractions;
    return !fractions.empty();
}
