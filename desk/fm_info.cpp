// The statistics window.
#include "fm_info.h"

#include <QGridLayout>
#include <QMouseEvent>
#include <algorithm>
#include <cmath>

// Qt::Tool makes a small utility window. The stay-on-top hint is set from the start and can be
// changed later with setStayOnTop.
TFmInfo::TFmInfo(QWidget* parent) : QWidget(parent, Qt::Tool | Qt::WindowStaysOnTopHint) {
    setObjectName("FmInfo");
    setWindowTitle("Ларет - информация");
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(6, 4, 6, 4);
    grid->setVerticalSpacing(2);
    lTime = new QLabel(" 00:00:00 ", this);
    lTime->setObjectName("lTime");
    lTime->setAlignment(Qt::AlignCenter);
    QFont big = lTime->font();
    big.setBold(true);
    lTime->setFont(big);
    grid->addWidget(lTime, 0, 0, 1, 2);
    // The first string of each pair becomes the value label's object name. setCounter and
    // counterText look labels up by these names with findChild, so an unknown name changes
    // nothing.
    const char* rows[][2] = {{"lunWorked", "Необработанных"}, {"lUnSend", "Ждущих отправки"},
                             {"lUnKwit", "Недоставленных"},   {"lUnPdt", "Недоведенных"},
                             {"lUnTime", "Просроченных"},     {"lErr", "Ошибочных"}};
    int r = 1;
    for (auto& row : rows) {
        grid->addWidget(new QLabel(QString::fromUtf8(row[1]), this), r, 0);
        auto* value = new QLabel(" 0 ", this);
        value->setObjectName(row[0]);
        value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        value->setAutoFillBackground(true);
        // The minimum width fits a five-digit count with padding, so the layout does not jump as
        // the counts grow.
        value->setMinimumWidth(value->fontMetrics().horizontalAdvance(" 00000 "));
        grid->addWidget(value, r++, 1);
    }
    setWindowTitle(captionFor(nowDateTime()));
    adjustSize();
}

QLabel* TFmInfo::counter(const char* name) const { return findChild<QLabel*>(name); }

void TFmInfo::setCounter(const char* name, int value) {
    QLabel* l = counter(name);
    if (l == nullptr) return;
    l->setText(" " + QString::number(value) + " ");
    // The background is reset to the window colour on every call, so a count dropping back to 0
    // loses its highlight. Only lUnTime (fuchsia) and lErr (red) get a highlight when above 0.
    QPalette p = l->palette();
    QColor bg = palette().color(QPalette::Window);
    if (value > 0 && qstrcmp(name, "lUnTime") == 0) bg = QColor("fuchsia");
    if (value > 0 && qstrcmp(name, "lErr") == 0) bg = QColor("red");
    p.setColor(QPalette::Window, bg);
    l->setPalette(p);
}

QString TFmInfo::counterText(const char* name) const {
    QLabel* l = counter(name);
    return l ? l->text() : QString();
}

QString TFmInfo::captionFor(TDateTime now) {
    // The weekday table starts with Monday, matching dayOfWeek 1, which is clamped into 1..7.
    static const char* days[] = {"пн", "вт", "ср", "чт", "пт", "сб", "вс"};
    static const char* months[] = {"Янв. ", "Февр.", "Март ", "Апр. ", "Май  ", "Июнь ",
                                   "Июль ", "Авг. ", "Сент.", "Окт. ", "Нояб.", "Дек. "};
    DateTimeParts p;
    // When the date cannot be decoded, only the bare prefix is shown.
    if (!decodeDateTime(now, p)) return " Ларет.  ";
    QString date = QString("%1 %2 %3").arg(p.day, 2, 10, QChar('0'))
                       .arg(QString::fromUtf8(months[p.month - 1]))
                       .arg(p.year, 4, 10, QChar('0'));
    // Every month name is exactly 5 characters. So 2 day digits, a space, 5 month characters, a
    // space and a 4-digit year make 13 characters, and left(13) keeps the whole date.
    return " Ларет.  " + QString::fromUtf8(days[std::clamp(p.dayOfWeek, 1, 7) - 1]) + ",  " + date.left(13);
}

void TFmInfo::updateClock(TDateTime now) {
    DateTimeParts p;
    if (!decodeDateTime(now, p)) return;
    lTime->setText(QString(" %1:%2:%3 ").arg(p.hour, 2, 10, QChar('0')).arg(p.minute, 2, 10, QChar('0'))
                       .arg(p.second, 2, 10, QChar('0')));
    // The whole part of the date-time value marks the day. captionDay_ starts at -1, so the first
    // call always sets the caption, and later calls reset it only when the day changes.
    int day = static_cast<int>(std::floor(now));
    if (day != captionDay_) {
        captionDay_ = day;
        setWindowTitle(captionFor(now));
    }
}

void TFmInfo::setStayOnTop(bool on) {
    // Changing the window flags hides a top-level widget, so the call returns early when nothing
    // changes, and shows the window again only if it was visible.
    if (stayOnTop() == on) return;
    const bool shown = isVisible();
    setWindowFlag(Qt::WindowStaysOnTopHint, on);
    if (shown) show();
}

bool TFmInfo::stayOnTop() const { return windowFlags().testFlag(Qt::WindowStaysOnTopHint); }

void TFmInfo::mouseDoubleClickEvent(QMouseEvent* event) {
    emit bringMain();
    QWidget::mouseDoubleClickEvent(event);
}
