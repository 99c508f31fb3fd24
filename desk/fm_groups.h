// The addressee groups editor "Список групп адресатов": the groups with their members, every
// reachable object, creating and removing groups, adding and removing members, and writing the
// groups file.
#pragma once

#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QTreeWidget>

#include "address_groups.h"
#include "transport_objects.h"

class TFm_Groups : public QDialog {
    Q_OBJECT
public:
    explicit TFm_Groups(QWidget* parent = nullptr);

    QTreeWidget* TreeGroups = nullptr;
    QTableWidget* GridObjects = nullptr;
    QLabel* LModified = nullptr;
    QPushButton *BtnCreateGroup = nullptr, *BtnAddObj = nullptr, *BtnDel = nullptr,
                *BtnSave = nullptr, *BtnClose = nullptr;

    bool modified() const { return modified_; }
    // The program is ending: no question on close.
    static bool programEnding;
    // Selects a group (and a member of it, when member >= 0) in the tree.
    void selectNode(int group, int member = -1);
    // Selects an object's row in the grid.
    bool selectObject(const QString& name);

public slots:
    // Reloads when forced, when the file changed or the objects are newer.
    void FormActivate(bool force = false);
    void ActCreateGroupExecute();
    void ActAddObjExecute();
    void ActdelExecute();
    void ActSaveExecute();

    // The close box and "Закрыть" both come here.
    void reject() override;

private:
    bool canClose();
    void fillTree();
    void fillGrid();
    void setModified(bool on);
    o_trobList objects_;
    bool modified_ = false;
};
