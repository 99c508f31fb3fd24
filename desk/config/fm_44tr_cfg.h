// The transport object table "Таблица транспортных объектов": every object with how and when it
// is reached, the own object and the transit nodes, on a working list of its own that is written
// only by "Записать" (adding and removing act on disk at once).
#pragma once

#include <QButtonGroup>
#include <QDialog>
#include <QGroupBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>

#include "object_table.h"

class TFm44trCfg : public QDialog {
    Q_OBJECT
public:
    explicit TFm44trCfg(QWidget* parent = nullptr);

    ObjectTable table;
    QTableWidget* sgAbo;
    QPlainTextEdit* MemoInfo;
    QPushButton *BtnIsSelf, *BtnEdit, *BtnAdd, *BtnDel, *BtnSave, *BtnClose, *BtnNext;
    QButtonGroup *rgSearchField, *rgDirection;
    QLineEdit* EdSearch;

    // The selected object, or nullptr.
    o_TrobLocal* selected() const;
    void selectRow(int row);
    // Every opening starts from the disk state.
    void FormShow();
    // The service changed the objects: reloaded when nothing is being edited, else the new
    // objects are added to the working list.
    void objectsReconfigured();

public slots:
    void ActIsSelfExecute();
    void ActEditExecute();
    void ActAddExecute();
    void ActDelMainExecute();
    void ActsaveExecute();
    void editScheduleOfSelected();
    // From the selected row itself, or from the next one in the direction.
    bool search(bool fromNext);
    void BtnNextClick();
    void reject() override;

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void fillGrid(int32_t selectID);
    void updateActions();
    void showMemo();
    void saveTable();
    bool canClose();
    void afterClose();
    bool busy_ = false;  // a dialog of the table is open
};

// Registers the object table and the channel table with the main window.
void registerConfigWindows();
