// The transport monitor; see fm44tr_moni.h.
#include "fm44tr_moni.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QScrollBar>
#include <QSplitter>
#include <QVBoxLayout>

#include "channel_status.h"
#include "data_tree.h"
#include "desk_seams.h"
#include "file_helpers.h"

namespace {

// Builds a box holding a caption and a read-only editor without line wrap, adds the box to into
// and returns the editor.
QPlainTextEdit* memo(QWidget* parent, QLayout* into, const char* name, const char* title) {
    auto* box = new QWidget(parent);
    auto* v = new QVBoxLayout(box);
    v->setContentsMargins(0, 0, 0, 0);
    v->addWidget(new QLabel(title, box));
    auto* m = new QPlainTextEdit(box);
    m->setObjectName(name);
    m->setReadOnly(true);
    m->setLineWrapMode(QPlainTextEdit::NoWrap);
    v->addWidget(m);
    into->addWidget(box);
    return m;
}

}  // namespace

// The two tails follow the main log and the site journal, which are shown in MemoModem and
// MemoLog.
TFm44trMoni::TFm44trMoni(QWidget* parent)
    : QWidget(parent), modemTail_(mainLogFile()), logTail_(siteJournalFile()) {
    setObjectName("Fm44trMoni");
    setWindowTitle("Монитор ТС");
    setToolTip("Монитор транспортной подсистемы");
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(0, 0, 0, 0);
    PageControl1 = new QTabWidget(this);
    PageControl1->setObjectName("PageControl1");
    v->addWidget(PageControl1);

    TabSheet1 = new QWidget(PageControl1);
    TabSheet1->setObjectName("TabSheet1");
    TabSheet1->setProperty("helpContext", 71);
    auto* page = new QVBoxLayout(TabSheet1);
    auto* split = new QSplitter(Qt::Vertical, TabSheet1);
    auto* splitLayout = new QVBoxLayout;  // collects the two memo boxes for the splitter
    MemoModem = memo(TabSheet1, splitLayout, "MemoModem", "  Протокол работы модемов");
    MemoLog = memo(TabSheet1, splitLayout, "MemoLog", "  Протокол работы транспортной системы");
    // The layout only collects the two boxes. Each box is moved into the splitter and its layout
    // item deleted, not its widget; then the layout itself is deleted.
    while (QLayoutItem* item = splitLayout->takeAt(0)) {
        split->addWidget(item->widget());
        delete item;
    }
    delete splitLayout;
    page->addWidget(split, 1);
    auto* bar = new QHBoxLayout;
    BtnTestCOM = new QPushButton("Опрос модема на СОМ", TabSheet1);
    BtnTestCOM->setObjectName("BtnTestCOM");
    UDComTest = new QSpinBox(TabSheet1);
    UDComTest->setObjectName("UDComTest");
    // The port number offered for the poll, from 1 to 99.
    UDComTest->setRange(1, 99);
    bar->addWidget(BtnTestCOM);
    bar->addWidget(UDComTest);
    bar->addStretch(1);
    page->addLayout(bar);
    PageControl1->addTab(TabSheet1, "Протокол работы");
    connect(BtnTestCOM, &QPushButton::clicked, this, &TFm44trMoni::BtnTestCOMClick);

    // Created now, docked at the first activation.
    Fm_mdmStat = new TFm_mdmStat(nullptr);
    // Kept as a hidden window owned by the monitor until FormActivate docks it as a tab.
    Fm_mdmStat->setParent(this, Qt::Window);
    Fm_mdmStat->hide();

    Timer1 = new QTimer(this);
    Timer1->setObjectName("Timer1");
    // The timer ticks every second but is started only on activation.
    Timer1->setInterval(1000);
    connect(Timer1, &QTimer::timeout, this, &TFm44trMoni::Timer1Timer);
    // Switching tabs copies the page's help context, and showing the protocol tab refreshes it at
    // once.
    connect(PageControl1, &QTabWidget::currentChanged, this, [this](int) {
        if (QWidget* w = PageControl1->currentWidget()) setProperty("helpContext", w->property("helpContext"));
        if (PageControl1->currentWidget() == TabSheet1) refreshProtocol();
    });
    setProperty("helpContext", 71);
}

void TFm44trMoni::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    FormActivate();
}

void TFm44trMoni::FormActivate() {
    // Only the first show does this work: Fm_mdmStat becomes the second tab and is shown at once.
    if (activated_) return;
    activated_ = true;
    Fm_mdmStat->setParent(PageControl1, Qt::Widget);
    Fm_mdmStat->setEnabled(true);
    PageControl1->addTab(Fm_mdmStat, "Состояние связи");
    Fm_mdmStat->show();
    // From tab 0 this selects index 1, the page just added; help context 72 belongs to it.
    PageControl1->setCurrentIndex(PageControl1->currentIndex() + 1);
    setProperty("helpContext", 72);
    Timer1->start();
}

void TFm44trMoni::Timer1Timer() {
    // Each tick updates only what is on view.
    if (PageControl1->currentWidget() == TabSheet1) refreshProtocol();
    if (Fm_mdmStat->isVisible()) Fm_mdmStat->timerTick();
}

void TFm44trMoni::showTail(QPlainTextEdit* m, LogTail& tail) {
    std::string err;
    // none leaves the view and its scroll position untouched.
    switch (tail.poll(err)) {
        case LogTail::Change::none:
            return;
        case LogTail::Change::failed:
            m->appendPlainText(qs("Ошибка чтения протокола: " + err));
            break;
        case LogTail::Change::appended: {
            // The view keeps about what the tail keeps; past twice that it starts over.
            if (m->document()->characterCount() > 2 * LogTail::kDefaultCap) {
                m->setPlainText(qs(tail.text()));
            } else {
                QTextCursor c(m->document());
                c.movePosition(QTextCursor::End);
                c.insertText(qs(tail.added()));
            }
            break;
        }
        case LogTail::Change::reloaded:
            m->setPlainText(qs(tail.text()));
            break;
    }
    // Any other outcome scrolls to the end.
    m->moveCursor(QTextCursor::End);
    m->verticalScrollBar()->setValue(m->verticalScrollBar()->maximum());
}

void TFm44trMoni::refreshProtocol() {
    showTail(MemoModem, modemTail_);
    showTail(MemoLog, logTail_);
}

void TFm44trMoni::BtnTestCOMClick() {
    const int port = UDComTest->value();
    const std::string path = modemTail_.path();
    // The poll line is written as the whole modem log file, and the file is erased if that fails.
    // Then the reset command goes to the chosen port.
    if (!writeWholeFile(path, modemPollLine(port, nowDateTime()))) eraseFile(path);
    Fm_mdmStat->sendPortCommand(port, chCmd::reset);
}

void registerTransportMonitor() {
    // The key is the same as the monitor's object name.
    deskSeams().forms["Fm44trMoni"] = [](QWidget* parent) -> QWidget* { return new TFm44trMoni(parent); };
}
