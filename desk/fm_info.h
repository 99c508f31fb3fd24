// The always-on-top statistics window "Ларет - информация": the clock and the counters the
// message lists write (unprocessed, waiting, undelivered, not brought, overdue, erroneous).
#pragma once

#include <QLabel>
#include <QWidget>

#include "date_time.h"

class TFmInfo : public QWidget {
    Q_OBJECT
public:
    explicit TFmInfo(QWidget* parent = nullptr);

    // Counter labels by their names: lunWorked, lUnSend, lUnKwit, lUnPdt, lUnTime, lErr.
    void setCounter(const char* labelName, int value);
    QString counterText(const char* labelName) const;
    // The clock, and once per day the caption with the weekday and the date.
    void updateClock(TDateTime now);
    void setStayOnTop(bool on);
    bool stayOnTop() const;
    // " Ларет.  " + weekday + ",  " + the first 13 characters of "dd Month yyyy".
    static QString captionFor(TDateTime now);

    QLabel* lTime = nullptr;

signals:
    void bringMain();

protected:
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    QLabel* counter(const char* name) const;
    int captionDay_ = -1;
};
