// The print settings dialog of a table and its preview.
#include "table_print_dialogs.h"

#include <QApplication>
#include <QFontDatabase>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QImage>
#include <QPrinterInfo>
#include <QScrollArea>
#include <QVBoxLayout>
#include <cmath>

#include "desk_seams.h"

// The combo box entry compared by text in BtPrintClick and printerChanged. When it is chosen, the
// output goes to a PDF file instead of a printer.
const QString TlogConfiPrint::kPdfPrinter = "PDF-файл";

namespace {

// The range is set before the value, so a starting value outside the range is clamped into it. The
// object name lets the box be found by name.
QSpinBox* spin(QWidget* parent, const char* name, int low, int high, int value) {
    auto* s = new QSpinBox(parent);
    s->setObjectName(name);
    s->setRange(low, high);
    s->setValue(value);
    return s;
}

}  // namespace

// Builds three tabs: the column check boxes, the sheet and cell parameters, and the printer. The
// column tab stays empty until setSource fills it. The initial signal handlers run once at the end
// so the labels are filled in.
TlogConfiPrint::TlogConfiPrint(QWidget* parent) : QDialog(parent) {
    setObjectName("logConfiPrint");
    setWindowTitle("Печать");
    setProperty("helpContext", 84);
    auto* lay = new QVBoxLayout(this);
    PageControl = new QTabWidget(this);
    lay->addWidget(PageControl);

    columnsPage_ = new QWidget(this);
    columnsPage_->setLayout(new QVBoxLayout);
    PageControl->addTab(columnsPage_, "Столбцы для печати");

    auto* params = new QWidget(this);
    auto* pl = new QVBoxLayout(params);
    auto* sheet = new QGroupBox("Лист", params);
    auto* sf = new QFormLayout(sheet);
    CbFormat = new QComboBox(sheet);
    CbFormat->setObjectName("CbFormat");
    CbFormat->addItems({"A5 (148 на 210 мм)", "A4 (210 на 297 мм)", "A3 (297 на 420 мм)"});
    // The format index is cast straight to PaperFormat in settings(), so the order of these three
    // entries must match that enum.
    CbFormat->setCurrentIndex(1);
    sf->addRow("Формат:", CbFormat);
    SePages = spin(sheet, "SePages", 1, 20, 1);
    sf->addRow("Кол-во страниц в ширину:", SePages);
    CbOrientation = new QComboBox(sheet);
    CbOrientation->setObjectName("CbOrientation");
    // settings() treats index 0 as portrait and any other index as landscape.
    CbOrientation->addItems({"книжное", "альбомное"});
    sf->addRow("Положение:", CbOrientation);
    auto* margins = new QGroupBox("Отступы, мм ", sheet);
    auto* mf = new QFormLayout(margins);
    SeTop = spin(margins, "SeTop", 0, 100, 10);
    SeBottom = spin(margins, "SeBottom", 0, 100, 10);
    SeLeft = spin(margins, "SeLeft", 0, 100, 10);
    SeRight = spin(margins, "SeRight", 0, 100, 10);
    mf->addRow("Сверху:", SeTop);
    mf->addRow("Снизу:", SeBottom);
    mf->addRow("Слева:", SeLeft);
    mf->addRow("Справа:", SeRight);
    sf->addRow(margins);
    pl->addWidget(sheet);
    auto* cells = new QGroupBox("Ячейки таблицы", params);
    auto* cf = new QFormLayout(cells);
    SeRowHeight = spin(cells, "SeRowHeight", 5, 100, 5);
    cf->addRow("Высота строчки , мм", SeRowHeight);
    CbWrap = new QCheckBox("Перенос", cells);
    CbWrap->setObjectName("CbWrap");
    CbWrap->setChecked(true);
    cf->addRow(CbWrap);
    SeIndent = spin(cells, "SeIndent", 0, 10, 2);
    cf->addRow("Левый отступ текста в ячейках, мм", SeIndent);
    CbCenter = new QCheckBox("По центру", cells);
    CbCenter->setObjectName("CbCenter");
    cf->addRow(CbCenter);
    CbFont = new QComboBox(cells);
    CbFont->setObjectName("CbFont");
    CbFont->addItems(QFontDatabase::families());
    if (CbFont->findText("Times New Roman") < 0) CbFont->insertItem(0, "Times New Roman");
    // Times New Roman is inserted when the system lacks it, so that setCurrentText always finds a
    // matching item.
    CbFont->setCurrentText("Times New Roman");
    CbFontSize = new QComboBox(cells);
    CbFontSize->setObjectName("CbFontSize");
    // settings() reads the size with toInt on the current text, so every entry here must be a
    // plain number.
    CbFontSize->addItems({"8", "9", "10", "11", "12", "14", "16", "18", "20", "24", "26"});
    auto* fontRow = new QHBoxLayout;
    fontRow->addWidget(CbFont, 1);
    fontRow->addWidget(CbFontSize);
    cf->addRow("Шрифт", fontRow);
    LbSample = new QLabel(cells);
    LbSample->setObjectName("LbSample");
    LbSample->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    cf->addRow(LbSample);
    pl->addWidget(cells);
    PageControl->addTab(params, "Параметры");

    auto* setup = new QWidget(this);
    auto* tl = new QVBoxLayout(setup);
    auto* printerBox = new QGroupBox("Принтер", setup);
    auto* pf = new QFormLayout(printerBox);
    CbPrinter = new QComboBox(printerBox);
    CbPrinter->setObjectName("CbPrinter");
    CbPrinter->addItems(QPrinterInfo::availablePrinterNames());
    CbPrinter->addItem(kPdfPrinter);  // an operator without a printer prints into a file
    const QString current = QPrinterInfo::defaultPrinterName();
    // With no default printer, the PDF entry is selected, so the dialog always starts with a
    // usable choice.
    CbPrinter->setCurrentText(current.isEmpty() ? kPdfPrinter : current);
    pf->addRow("Имя", CbPrinter);
    LbPrinterState = new QLabel(printerBox);
    LbPrinterType = new QLabel(printerBox);
    pf->addRow("состояние :", LbPrinterState);
    pf->addRow("тип:", LbPrinterType);
    tl->addWidget(printerBox);
    auto* range = new QGroupBox("Печатать страницы", setup);
    auto* rl = new QHBoxLayout(range);
    RbAll = new QRadioButton("Все", range);
    RbAll->setChecked(true);
    RbRange = new QRadioButton("Номера с ", range);
    // The from and to boxes are read only when "Номера с " is checked. Otherwise the settings keep
    // their own page range.
    SeFrom = spin(range, "SeFrom", 1, 1000, 1);
    SeTo = spin(range, "SeTo", 1, 1000, 1);
    rl->addWidget(RbAll);
    rl->addWidget(RbRange);
    rl->addWidget(SeFrom);
    rl->addWidget(new QLabel("по", range));
    rl->addWidget(SeTo);
    tl->addWidget(range);
    CbQuality = new QComboBox(setup);
    CbQuality->setObjectName("CbQuality");
    CbQuality->addItems({"Быстрое черновое", "Быстрое обычное", "Обычное", "Наилучшее"});
    // Index 2 ("Обычное") is the default; it later sets 300 dpi in BtPrintClick.
    CbQuality->setCurrentIndex(2);
    auto* ql = new QFormLayout;
    ql->addRow("Качество печати", CbQuality);
    tl->addLayout(ql);
    tl->addStretch();
    PageControl->addTab(setup, "Настройки");

    auto* buttons = new QHBoxLayout;
    BtPreview = new QPushButton("Просмотр", this);
    BtPrint = new QPushButton("Печатать", this);
    BtLayout = new QPushButton("Разметка ширины столбцов ", this);
    BtCancel = new QPushButton("Отмена", this);
    buttons->addStretch();
    for (QPushButton* b : {BtLayout, BtPreview, BtPrint, BtCancel}) buttons->addWidget(b);
    lay->addLayout(buttons);

    // A3 is offered but not taken: the format falls back to A4.
    connect(CbFormat, &QComboBox::currentIndexChanged, this, [this](int i) {
        if (i == 2) CbFormat->setCurrentIndex(1);
    });
    // Wrapping and centring exclude each other: turning one on turns the other off. Centring also
    // disables the text indent.
    connect(CbWrap, &QCheckBox::toggled, this, [this](bool on) {
        if (on) CbCenter->setChecked(false);
    });
    connect(CbCenter, &QCheckBox::toggled, this, [this](bool on) {
        if (on) CbWrap->setChecked(false);
        SeIndent->setEnabled(!on);
    });
    auto sample = [this] { LbSample->setText("Шрифт " + CbFont->currentText()); };
    connect(CbFont, &QComboBox::currentTextChanged, this, sample);
    sample();
    connect(CbPrinter, &QComboBox::currentTextChanged, this, &TlogConfiPrint::printerChanged);
    // Called once here so the state and type labels describe the printer selected at start-up.
    printerChanged();
    // The dialog closes only after a successful print. A refusal or an error leaves it open.
    connect(BtPrint, &QPushButton::clicked, this, [this] {
        if (BtPrintClick()) accept();
    });
    connect(BtPreview, &QPushButton::clicked, this, &TlogConfiPrint::BtPreviewClick);
    connect(BtLayout, &QPushButton::clicked, this, &TlogConfiPrint::BtPreviewClick);
    connect(BtCancel, &QPushButton::clicked, this, &QDialog::reject);
}

// The state index follows the order of QPrinter::PrinterState (idle, active, aborted, error). Any
// other value leaves the label blank.
void TlogConfiPrint::printerChanged() {
    const QString name = CbPrinter->currentText();
    if (name == kPdfPrinter) {
        LbPrinterType->setText("файл PDF");
        LbPrinterState->setText("готов");
        return;
    }
    const QPrinterInfo info = QPrinterInfo::printerInfo(name);
    LbPrinterType->setText(info.makeAndModel());
    static const char* states[] = {"готов", "печатает", "остановлен", "ошибка"};
    const int s = static_cast<int>(info.state());
    LbPrinterState->setText(s >= 0 && s < 4 ? states[s] : "");
}

// Rebuilds the check boxes from scratch, one per caption. A column past the end of the visible
// list starts out checked.
void TlogConfiPrint::setSource(const TableSource& source) {
    source_ = source;
    for (QCheckBox* b : columnBoxes) delete b;
    columnBoxes.clear();
    for (int c = 0; c < source.captions.size(); ++c) {
        auto* box = new QCheckBox(source.captions[c], columnsPage_);
        box->setChecked(c >= static_cast<int>(source.visible.size()) || source.visible[c]);
        columnsPage_->layout()->addWidget(box);
        columnBoxes.push_back(box);
    }
}

// With "Все" checked, fromPage and toPage keep the default values of TablePrintSettings.
TablePrintSettings TlogConfiPrint::settings() const {
    TablePrintSettings s;
    s.format = static_cast<PaperFormat>(CbFormat->currentIndex());
    s.portrait = CbOrientation->currentIndex() == 0;
    s.pagesAcross = SePages->value();
    s.topMm = SeTop->value();
    s.bottomMm = SeBottom->value();
    s.leftMm = SeLeft->value();
    s.rightMm = SeRight->value();
    s.rowMm = SeRowHeight->value();
    s.wrap = CbWrap->isChecked();
    s.indentMm = SeIndent->value();
    s.centered = CbCenter->isChecked();
    s.fontName = CbFont->currentText();
    s.fontSize = CbFontSize->currentText().toInt();
    if (RbRange->isChecked()) {
        s.fromPage = SeFrom->value();
        s.toPage = SeTo->value();
    }
    return s;
}

// Converts the rows and captions to std::string and sizes the default widths for the current
// column choice and the page count across.
std::vector<double> TlogConfiPrint::defaultFractions(const std::vector<QStringList>& rows) const {
    std::vector<std::vector<std::string>> texts;
    texts.reserve(rows.size());
    for (const QStringList& r : rows) {
        std::vector<std::string> row;
        for (const QString& c : r) row.push_back(ss(c));
        texts.push_back(std::move(row));
    }
    std::vector<std::string> captions;
    for (const QString& c : source_.captions) captions.push_back(ss(c));
    return defaultColumnFractions(texts, captions, chosenColumns(), SePages->value());
}

// One entry per check box, in caption order. This is the chosen vector every layout function
// indexes by grid column.
std::vector<bool> TlogConfiPrint::chosenColumns() const {
    std::vector<bool> chosen;
    for (QCheckBox* b : columnBoxes) chosen.push_back(b->isChecked());
    return chosen;
}

PrintableTable TlogConfiPrint::table(const std::vector<double>& fractions) const {
    PrintableTable t;
    t.captions = source_.captions;
    // Rows are read through the source's callback only when one is set. Otherwise the table has
    // captions but no rows.
    if (source_.rows) t.rows = source_.rows();
    t.fractions = fractions;
    return t;
}

// Builds the fractions to print from the width list. When there is none, it asks and then stores
// defaults. When the column choice changed since the widths were set, it asks whether to continue.
// It then picks a printer or a PDF file and prints.
bool TlogConfiPrint::BtPrintClick() {
    if (source_.captions.isEmpty() || source_.gridRows < 2 || source_.captions.front().isEmpty()) {
        deskDialogs().inform(this, "Печать", "Предупреждение!\rНет данных для вывода на печать!");
        return false;
    }
    const std::vector<bool> chosen = chosenColumns();
    PrintableTable printed = table({});  // the rows are read once, for the widths and the print
    std::vector<double> fractions = widths;
    if (fractions.empty()) {
        if (!deskDialogs().askOkCancel(this, "Печать",
                                       "Предупреждение! Не были указаны размеры столбцов для "
                                       "печати.\rШирина столбцов будет принята по умолчанию"))
            return false;
        // The defaults are stored in widths as well, so the next print or layout starts from them
        // rather than asking again.
        fractions = widths = defaultFractions(printed.rows);
    } else {
        bool same = fractions.size() == chosen.size();
        // Checks that the width list marks the same columns as printed. For example, chosen {1, 0,
        // 1} matches the fractions {0.3, -1, 0.4}.
        for (size_t i = 0; same && i < chosen.size(); ++i) same = chosen[i] == (fractions[i] > 0);
        if (!same && !deskDialogs().askOkCancel(this, "Печать",
                                                "Предупреждение! Выбор столбцов для печати был "
                                                "изменен.\rПродолжить?"))
            return false;
        // Unchecked columns are blanked only in the local copy; the stored widths keep their
        // values.
        for (size_t i = 0; i < fractions.size() && i < chosen.size(); ++i)
            if (!chosen[i]) fractions[i] = -1;
    }

    QPrinter printer(QPrinter::HighResolution);
    if (CbPrinter->currentText() == kPdfPrinter) {
        const QString file = deskDialogs().chooseSaveFile(this, "Печать в файл", {}, "PDF (*.pdf)");
        // Cancelling the file dialog ends the print with false, and nothing is printed.
        if (file.isEmpty()) return false;
        printer.setOutputFormat(QPrinter::PdfFormat);
        printer.setOutputFileName(file);
    } else {
        printer.setPrinterName(CbPrinter->currentText());
    }
    // "Обычное" and "Наилучшее" set the printer's resolution; the draft kinds leave it.
    if (CbQuality->currentIndex() == 2) printer.setResolution(300);
    if (CbQuality->currentIndex() == 3) printer.setResolution(600);
    // The wait cursor is restored before any error message, so the message box shows a normal
    // cursor.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    std::string err;
    printed.fractions = fractions;
    const bool ok = PrintTable(printer, printed, settings(), err);
    QApplication::restoreOverrideCursor();
    if (!ok) deskDialogs().inform(this, "Ошибка", "Печать не выполнена: " + qs(err));
    return ok;
}

// Opens the column width layout modally. The unique_ptr destroys the dialog once it closes.
void TlogConfiPrint::BtPreviewClick() {
    const std::unique_ptr<Tlog_PrFieldSize> layout = makeLayout();
    deskDialogs().execDialog(layout.get());
}

std::unique_ptr<Tlog_PrFieldSize> TlogConfiPrint::makeLayout() {
    const std::vector<bool> chosen = chosenColumns();
    const TablePrintSettings s = settings();
    // Printable width of one page. For example, A4 portrait with 10 mm margins gives 210 − 10 − 10
    // = 190 mm.
    const double pageMm = paperWidthMm(s.format, s.portrait) - s.leftMm - s.rightMm;
    // A column checked now that has no width in the list starts at its default width.
    std::vector<double> fractions = widths;
    // Columns added since the widths were set get -1. Extra entries past the current column count
    // are dropped.
    fractions.resize(chosen.size(), -1);
    bool missing = false;
    for (size_t c = 0; c < chosen.size(); ++c) missing = missing || (chosen[c] && fractions[c] <= 0);
    std::vector<double> defaults;
    // Defaults are computed only when some chosen column lacks a width, because that means reading
    // every row.
    if (missing && source_.rows) defaults = defaultFractions(source_.rows());
    std::vector<double> startMm(chosen.size(), 0);
    for (size_t c = 0; c < chosen.size(); ++c) {
        const double f = fractions[c] > 0 ? fractions[c] : c < defaults.size() ? defaults[c] : -1;
        // A fraction of 0.25 on a 190 mm page starts at round(47.5) = 48 mm. A column without any
        // width starts at 0.
        startMm[c] = f > 0 ? std::round(f * pageMm) : 0;
    }
    // Gets a pointer to widths, so "Применить" in the layout writes straight into this dialog's
    // width list.
    auto layout = std::make_unique<Tlog_PrFieldSize>(source_.captions, chosen, s, startMm, &widths, this);
    Tlog_PrFieldSize* l = layout.get();
    // The callback keeps a raw pointer to the layout. It is used only while the layout dialog is
    // running.
    l->onPreview = [this, l](const std::vector<double>& shown) { previewFractions(shown, l); };
    return layout;
}

void TlogConfiPrint::previewFractions(const std::vector<double>& fractions, QDialog* layout) {
    // The layout dialog is the preview's parent, so the preview opens over it.
    Tprint_preview preview(table(fractions), settings(), layout);
    bool printed = false;
    // What was looked at is what is printed: the widths shown become the width list.
    preview.setPrint([&] {
        // The shown fractions replace the width list before printing, so BtPrintClick prints
        // exactly what was previewed.
        widths = fractions;
        if (BtPrintClick()) {
            printed = true;
            preview.accept();
        }
    });
    deskDialogs().execDialog(&preview);
    // After a successful print from the preview, the layout dialog and this settings dialog are
    // closed as well.
    if (printed) {
        if (layout != nullptr) layout->accept();
        accept();
    }
}

// ---------------------------------------------------------------- the preview

Tprint_preview::Tprint_preview(const PrintableTable& table, const TablePrintSettings& settings,
                               QWidget* parent)
    : QDialog(parent), table_(table), settings_(settings) {
    setObjectName("print_preview");
    setWindowTitle("Предварительный просмотр");
    // Uses full-page mode on the preview's own printer. TablePages is then built from the copies
    // of the table and settings held in members, so it never depends on the caller's objects.
    printer_.setFullPage(true);
    pages_ = std::make_unique<TablePages>(table_, settings_, printer_);
    auto* lay = new QVBoxLayout(this);
    Menu = new QMenuBar(this);
    ActLayout = Menu->addAction("Разметка");
    ActPrint = Menu->addAction("Печать");
    ActClose = Menu->addAction("Закрыть");
    // "Печать" stays disabled until setPrint hands over a print action.
    ActPrint->setEnabled(false);
    lay->setMenuBar(Menu);
    // Closes with the BackToLayout result code, which the caller can tell apart from reject.
    connect(ActLayout, &QAction::triggered, this, [this] { done(BackToLayout); });
    connect(ActPrint, &QAction::triggered, this, [this] {
        if (print_) print_();
    });
    connect(ActClose, &QAction::triggered, this, &QDialog::reject);
    auto* bar = new QHBoxLayout;
    BtZoomIn = new QPushButton("Увеличить", this);
    BtZoomOut = new QPushButton("Уменьшить", this);
    BtFirst = new QPushButton("В начало", this);
    BtPrev = new QPushButton("Предыдущий", this);
    LbBlock = new QLabel(this);
    LbBlock->setToolTip("Номер текущей страницы/блока страниц по вертикали");
    BtNext = new QPushButton("Следующий", this);
    BtLast = new QPushButton("В конец", this);
    for (QWidget* w : std::initializer_list<QWidget*>{BtZoomIn, BtZoomOut, BtFirst, BtPrev, LbBlock,
                                                      BtNext, BtLast})
        bar->addWidget(w);
    bar->addStretch();
    lay->addLayout(bar);
    auto* scroll = new QScrollArea(this);
    canvas_ = new QWidget;
    canvas_->setLayout(new QHBoxLayout);
    scroll->setWidget(canvas_);
    scroll->setWidgetResizable(true);
    lay->addWidget(scroll, 1);
    connect(BtZoomIn, &QPushButton::clicked, this, &Tprint_preview::zoomIn);
    connect(BtZoomOut, &QPushButton::clicked, this, &Tprint_preview::zoomOut);
    connect(BtFirst, &QPushButton::clicked, this, [this] { goTo(0); });
    connect(BtPrev, &QPushButton::clicked, this, [this] { goTo(block_ - 1); });
    connect(BtNext, &QPushButton::clicked, this, [this] { goTo(block_ + 1); });
    connect(BtLast, &QPushButton::clicked, this, [this] { goTo(blocks() - 1); });
    resize(900, 700);
    // Renders the first block of pages so the dialog opens with content.
    refresh();
}

void Tprint_preview::setPrint(std::function<void()> print) {
    print_ = std::move(print);
    // An empty function disables "Печать" again.
    ActPrint->setEnabled(static_cast<bool>(print_));
}

int Tprint_preview::blocks() const { return pages_->blocksDown(); }

void Tprint_preview::zoomIn() {
    // Each click adds 0.25 to the scale, and zooming in stops once the scale reaches 2.7.
    if (scale_ < 2.7) scale_ += 0.25;
    refresh();
}

void Tprint_preview::zoomOut() {
    // The scale never drops to 0.3 or below.
    if (scale_ - 0.25 > 0.3) scale_ -= 0.25;
    refresh();
}

void Tprint_preview::goTo(int block) {
    // Out-of-range blocks are ignored, so "Предыдущий" on the first block does nothing.
    if (block < 0 || block >= blocks()) return;
    block_ = block;
    refresh();
}

QImage Tprint_preview::pageImage(int across) const {
    // The image is the page size times the scale, and the painter is scaled by the same factor, so
    // paintPage draws in page units.
    const QSizeF size = pages_->pageSize() * scale_;
    QImage image(size.toSize(), QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.scale(scale_, scale_);
    // Pages are numbered block by block. With 2 groups across, block 1 and across 0 give page 2.
    pages_->paintPage(painter, block_ * pages_->groupsAcross() + across);
    return image;
}

void Tprint_preview::refresh() {
    QLayout* row = canvas_->layout();
    // Deletes the previous page labels and their layout items before the current block is drawn.
    while (QLayoutItem* item = row->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    for (int a = 0; a < pages_->groupsAcross(); ++a) {
        auto* page = new QLabel(canvas_);
        page->setPixmap(QPixmap::fromImage(pageImage(a)));
        row->addWidget(page);
    }
    // max(1, …) keeps the label at "1 / 1" when the table has no blocks.
    LbBlock->setText(QString::number(block_ + 1) + " / " + QString::number(std::max(1, blocks())));
    BtPrev->setEnabled(block_ > 0);
    BtFirst->setEnabled(block_ > 0);
    // "Следующий" and "В конец" are enabled only when a later block exists.
    BtNext->setEnabled(block_ + 1 < blocks());
    BtLast->setEnabled(block_ + 1 < blocks());
}
