// The workstation settings dialog.
#include "fm_cfg.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>
#include <algorithm>

#include "channel_config.h"
#include "channel_status.h"
#include "data_tree.h"
#include "desk_seams.h"
#include "text.h"

namespace {

// Builds a titled box with three radio buttons whose group ids are 0, 1 and 2, in the order
// listed. The button group is handed back through the reference, so FormActivate can check a
// button by its stored setting value and BtnOKClick can read that value back with checkedId. The
// box and the group get the same object name.
QGroupBox* modeGroup(QWidget* parent, const QString& title, const QString& name,
                     QButtonGroup*& group) {
    auto* box = new QGroupBox(title, parent);
    box->setObjectName(name);
    auto* v = new QVBoxLayout(box);
    group = new QButtonGroup(box);
    group->setObjectName(name);
    const char* items[] = {"Отсутствует", "Однократная", "До отключения"};
    for (int i = 0; i < 3; ++i) {
        auto* b = new QRadioButton(QString::fromUtf8(items[i]), box);
        group->addButton(b, i);
        v->addWidget(b);
    }
    return box;
}

}  // namespace

TFmCfg::TFmCfg(QWidget* parent) : QDialog(parent) {
    setObjectName("FmCfg");
    setWindowTitle("Настройка АРМ");
    auto* v = new QVBoxLayout(this);
    auto* alerts = new QGroupBox("Звуковая сигнализация о новых сообщениях", this);
    auto* ah = new QHBoxLayout(alerts);
    ah->addWidget(modeGroup(alerts, " Срочных ", "rgbeepOnNewMessage2", rgbeepOnNewMessage2));
    ah->addWidget(modeGroup(alerts, " Несрочных ", "rgbeepOnNewMessage4", rgbeepOnNewMessage4));
    v->addWidget(alerts);

    CBWinStat = new QCheckBox("Показывать окно статистики", this);
    CBWinStat->setObjectName("CBWinStat");
    v->addWidget(CBWinStat);

    auto* days = new QHBoxLayout;
    auto* daysLabel = new QLabel("Дней хранения записанных сообщений", this);
    eEdDaysKeepSavedMsg = new QLineEdit(this);
    eEdDaysKeepSavedMsg->setObjectName("eEdDaysKeepSavedMsg");
    // The pattern also accepts empty text. Empty text fails toInt in BtnOKClick, and the saved
    // value then becomes 32.
    eEdDaysKeepSavedMsg->setValidator(
        new QRegularExpressionValidator(QRegularExpression("[0-9]{0,3}"), eEdDaysKeepSavedMsg));
    eEdDaysKeepSavedMsg->setMaxLength(3);
    days->addWidget(daysLabel);
    days->addWidget(eEdDaysKeepSavedMsg);
    v->addLayout(days);
    // Saved messages are not offered in this configuration.
    daysLabel->hide();
    eEdDaysKeepSavedMsg->hide();

    auto* tcp = new QGroupBox("Канал TCP", this);
    auto* tv = new QVBoxLayout(tcp);
    auto* count = new QHBoxLayout;
    count->addWidget(new QLabel("Исходящих каналов TCP", tcp));
    cbTCPChOutCount = new QComboBox(tcp);
    cbTCPChOutCount->setObjectName("cbTCPChOutCount");
    // Index i-1 holds the count i. FormActivate shows clamp(count, 1, 4) - 1, and BtnOKClick reads
    // the index back as index + 1. For example, a stored count of 6 shows as "4".
    for (int i = 1; i <= 4; ++i) cbTCPChOutCount->addItem(QString::number(i));
    count->addWidget(cbTCPChOutCount);
    count->addStretch();
    tv->addLayout(count);
    LTCPLong = new QLabel("Интервал между пакетами", tcp);
    LTCPLong->setObjectName("LTCPLong");
    TrackInterval = new QSlider(Qt::Horizontal, tcp);
    TrackInterval->setObjectName("TrackInterval");
    // The slider ranges match the clamps in FormActivate, so a value read from status is always
    // shown inside them.
    TrackInterval->setRange(1, 100);
    LTCPblockCount = new QLabel("Блоков в пакете", tcp);
    LTCPblockCount->setObjectName("LTCPblockCount");
    TrackBlockCount = new QSlider(Qt::Horizontal, tcp);
    TrackBlockCount->setObjectName("TrackBlockCount");
    TrackBlockCount->setRange(1, 8);
    for (QWidget* w : {static_cast<QWidget*>(LTCPLong), static_cast<QWidget*>(TrackInterval),
                       static_cast<QWidget*>(LTCPblockCount), static_cast<QWidget*>(TrackBlockCount)})
        tv->addWidget(w);
    auto* def = new QPushButton("Восстановить рекомендуемые значения", tcp);
    def->setObjectName("BtnTCPDefault");
    tv->addWidget(def);
    v->addWidget(tcp);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto* ok = new QPushButton("Принять", this);
    ok->setObjectName("BtnOK");
    auto* cancel = new QPushButton("Отмена", this);
    cancel->setObjectName("BtnCancel");
    buttons->addWidget(ok);
    buttons->addWidget(cancel);
    v->addLayout(buttons);

    // valueChanged also fires on setValue from code, which is why the two Change slots check
    // filling_ before marking a slider as moved.
    connect(TrackInterval, &QSlider::valueChanged, this, &TFmCfg::TrackIntervalChange);
    connect(TrackBlockCount, &QSlider::valueChanged, this, &TFmCfg::TrackBlockCountChange);
    connect(def, &QPushButton::clicked, this, &TFmCfg::BtnTCPDefaultClick);
    connect(ok, &QPushButton::clicked, this, &TFmCfg::BtnOKClick);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    setMinimumSize(CBWinStat->sizeHint().width() * 2, sizeHint().height());
}

void TFmCfg::FormActivate() {
    // While filling_ is set, the setValue calls below do not count as user moves, so opening the
    // dialog alone never sends commands.
    filling_ = true;
    DeskSettings s = readDeskSettings();
    rgbeepOnNewMessage2->button(s.beepOnNewMessage2)->setChecked(true);
    rgbeepOnNewMessage4->button(s.beepOnNewMessage4)->setChecked(true);
    CBWinStat->setChecked(s.showWinStat);
    eEdDaysKeepSavedMsg->setText(QString::number(s.daysKeepSavedMsg));
    ChannelSettings ch = readChannelSettings();
    // The unclamped stored count is kept here. BtnOKClick writes only when the chosen count
    // differs from it. With a stored 6 shown as 4, accepting without touching the combo box still
    // writes 4 and calls signalReconfigure.
    shownClientCount_ = ch.tcpClientCount;
    cbTCPChOutCount->setCurrentIndex(std::clamp(ch.tcpClientCount, 1, 4) - 1);
    // These fallbacks are used when no channel reads as TCP. They are the same values
    // BtnTCPDefaultClick sets.
    int interval = 2, blocks = 6;
    tcpChannel_ = 0;
    std::vector<int> channels = statusChannels();
    const int highest = channels.empty() ? 0 : channels.back();
    // Every channel number from 1 up to the last entry of the list is tried, and numbers that fail
    // to read are skipped. The loop does not stop at the first TCP channel, so the last one found
    // supplies the slider values and tcpChannel_. tcpChannel_ stays 0 when none is found.
    for (int n = 1; n <= highest; ++n) {
        o_chStatRec rec;
        std::vector<o_chStat> rows;
        std::string err;
        if (!readStatus(n, false, rec, rows, err) || rec.chType != chKind::tcp) continue;
        interval = rec.tcpInterval;
        blocks = rec.tcpBlockCount;
        tcpChannel_ = n;
    }
    TrackInterval->setValue(std::clamp(interval, 1, 100));
    TrackBlockCount->setValue(std::clamp(blocks, 1, 8));
    // setValue emits nothing when the value is unchanged, so the slots are called directly to make
    // sure the labels show the numbers.
    TrackIntervalChange(TrackInterval->value());
    TrackBlockCountChange(TrackBlockCount->value());
    // The flags are cleared again so that reopening the dialog starts with no pending commands.
    intervalMoved_ = blockCountMoved_ = false;
    filling_ = false;
}

void TFmCfg::TrackIntervalChange(int value) {
    if (!filling_) intervalMoved_ = true;
    LTCPLong->setText("Интервал между пакетами (" + QString::number(value) + ")");
}

void TFmCfg::TrackBlockCountChange(int value) {
    if (!filling_) blockCountMoved_ = true;
    LTCPblockCount->setText("Блоков в пакете (" + QString::number(value) + ")");
}

// This runs with filling_ false, so each slider whose value actually changes is marked as moved
// and its command is sent on OK. Index 1 means two outgoing channels.
void TFmCfg::BtnTCPDefaultClick() {
    TrackInterval->setValue(2);
    TrackBlockCount->setValue(6);
    cbTCPChOutCount->setCurrentIndex(1);
}

void TFmCfg::BtnOKClick() {
    // The settings are read again so that fields this dialog does not show keep their stored
    // values.
    DeskSettings s = readDeskSettings();
    s.beepOnNewMessage2 = rgbeepOnNewMessage2->checkedId();
    s.beepOnNewMessage4 = rgbeepOnNewMessage4->checkedId();
    bool isNumber = false;
    int days = eEdDaysKeepSavedMsg->text().toInt(&isNumber);
    s.daysKeepSavedMsg = isNumber ? days : 32;
    s.showWinStat = CBWinStat->isChecked();
    writeDeskSettings(s);
    std::string err;
    // A command goes out only for a slider moved since FormActivate, and only when a TCP channel
    // was found. A failed write shows its error text, but the rest of the settings are still saved
    // and the dialog still closes.
    if (intervalMoved_ && tcpChannel_ > 0 &&
        !writeCommand(tcpChannel_, chCmd::tcpInterval, decText(TrackInterval->value()), err))
        deskDialogs().inform(this, "Ошибка", qs(err));
    if (blockCountMoved_ && tcpChannel_ > 0 &&
        !writeCommand(tcpChannel_, chCmd::tcpBlockCount, decText(TrackBlockCount->value()), err))
        deskDialogs().inform(this, "Ошибка", qs(err));
    const int chosen = cbTCPChOutCount->currentIndex() + 1;
    // signalReconfigure is called only when the outgoing channel count actually changed.
    if (chosen != shownClientCount_) {
        ChannelSettings ch = readChannelSettings();
        ch.tcpClientCount = chosen;
        writeChannelSettings(ch);
        signalReconfigure();
    }
    intervalMoved_ = blockCountMoved_ = false;
    accept();
}
