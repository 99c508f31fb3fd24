// The access schedule of an object "Расписание доступа к абоненту ..." on a copy of its
// schedule, with the interval dialog "Выбор интервала времени".
#pragma once

#include <QCheckBox>
#include <QDialog>
#include <QPushButton>
#include <QTableWidget>
#include <QTimeEdit>
#include <string>

#include "transport_objects.h"

class TFm_edTmAbo1 : public QDialog {
    Q_OBJECT
public:
    TFm_edTmAbo1(TDateTime from, TDateTime till, bool dedicated, bool offerDedicated, QWidget* parent = nullptr);
    QTimeEdit *tmFrom, *tmTill;
    QCheckBox* cbDedicated;
    QPushButton *BtnOK, *BtnCancel;
};
// EditInterval: the two times of the day and the dedicated-line box.
bool EditInterval(QWidget* parent, TDateTime& from, TDateTime& till, bool& dedicated, bool offerDedicated);

class TFmTmList : public QDialog {
    Q_OBJECT
public:
    TFmTmList(const std::string& name, const o_tm2List& schedule, QWidget* parent = nullptr);
    QTableWidget* Grid;
    QPushButton *BtnEdit, *BtnAdd, *BtnDel, *BtnOK, *BtnCancel;
    o_tm2List copy;
    // The element shown in a row (the rows are in name order).
    o_tmCallEl* elementAt(int row) const;

public slots:
    void ActEditExecute();
    void ActAddExecute();
    void ActDelExecute();

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void fill(const o_tmCallEl* select);
    std::vector<o_tmCallEl*> rows_;
};
// EditSchedule: on acceptance the copy replaces the schedule.
bool EditSchedule(QWidget* parent, const std::string& name, o_tm2List& schedule);
// The interval the next "Добавить" offers (00:00 to 23:59 after program start).
void resetOfferedInterval();
