// The addressee chooser "Выбор адресатов": every group with its members and every reachable
// object on the left, the chosen addressees on the right.
#pragma once

#include <QDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>
#include <vector>

#include "compose_rules.h"
#include "transport_objects.h"

class TFmSelectDest : public QDialog {
    Q_OBJECT
public:
    explicit TFmSelectDest(QWidget* parent = nullptr);

    QTreeWidget* TreeAll = nullptr;
    QTreeWidget* TreeSel = nullptr;
    QLineEdit* EdFind = nullptr;
    QPushButton *BtnAdd = nullptr, *BtnDel = nullptr, *BtnApply = nullptr, *BtnCancel = nullptr;

    // The objects of the list (own one excluded by ownID) and the current addressees.
    void setup(const o_trobList& objects, int32_t ownID, const std::vector<Addressee>& chosen);
    const std::vector<Addressee>& chosen() const { return chosen_; }
    // Selects the node of the left tree with that text (a member: "group/member").
    bool selectInAll(const QString& path);

public slots:
    void ActAddExecute();
    void ActDelExecute();
    void EdFindChange();

private:
    void buildAll();
    void buildSel();
    void enableButtons();
    const o_trobList* objects_ = nullptr;
    int32_t ownID_ = 0;
    std::vector<Addressee> all_;  // the left tree's entries (groups hold their members)
    std::vector<Addressee> chosen_;
};
