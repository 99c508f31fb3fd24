// The removable media register window "Учет съемных носителей" and its registration dialog
// "Регистрация съемного носителя".
#pragma once

#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QWidget>
#include <vector>

#include "media_register.h"

class Tfr_addListFlop : public QDialog {
    Q_OBJECT
public:
    explicit Tfr_addListFlop(QWidget* parent = nullptr);

    QLineEdit *edOwner = nullptr, *edPosition = nullptr, *edDepartment = nullptr, *edNote = nullptr;
    QComboBox* cbRank = nullptr;
    QPushButton *bt_ok = nullptr, *bt_cancel = nullptr;

    // The drive whose medium is registered.
    void setDrive(const std::string& mountPoint) { drive_ = mountPoint; }
    void clearFields();
    // The index of the record written, -1 when none.
    int written() const { return written_; }

public slots:
    void bt_okClick();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::string drive_;
    int written_ = -1;
};

class TFm_aytFlop : public QWidget {
    Q_OBJECT
public:
    explicit TFm_aytFlop(QWidget* parent = nullptr);

    QComboBox* cb_gmd = nullptr;
    QLabel* lState = nullptr;
    QPushButton *sbt_renew = nullptr, *bt_add = nullptr, *bt_del = nullptr;
    QTableWidget* sg1 = nullptr;

    const std::string& currentDrive() const { return drive_; }
    const std::vector<DriveEntry>& entries() const { return entries_; }
    // Shows the register; the row of the record with that index is selected (-1: none).
    void showRegister(int selectIndex = -1);

public slots:
    void sbt_renewClick();
    void cb_gmdClick(int index);
    void bt_addClick();
    void bt_delClick();

protected:
    // The grid's columns keep 3, 3, 2, 2 and 2 twelfths of its width.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void fitColumns();
    std::vector<DriveEntry> entries_;
    std::vector<FlopRecord> records_;
    std::string drive_;
};
