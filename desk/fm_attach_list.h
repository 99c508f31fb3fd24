// The attachment list "Список файлов - вложений": the files of a message with their sizes and
// total, added with their checks and removed.
#pragma once

#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <string>
#include <vector>

#include "compose_rules.h"

class TFm_AttachList : public QDialog {
    Q_OBJECT
public:
    explicit TFm_AttachList(QWidget* parent = nullptr);

    QTableWidget* Grid = nullptr;
    QLabel* PnTotal = nullptr;
    QPushButton *BtnAdd = nullptr, *BtnDel = nullptr, *BtnApply = nullptr, *BtnCancel = nullptr;

    void setFiles(const std::vector<std::string>& files);
    const std::vector<AttachItem>& items() const { return items_; }
    // After "Применить": the files that exist.
    const std::vector<std::string>& result() const { return result_; }
    // Adds one file with the checks; false when refused (the refusal was shown).
    bool addFile(const std::string& path);

public slots:
    void ActAddExecute();
    void ActDelExecute();
    void BtnApplyClick();

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void refill();
    std::vector<AttachItem> items_;
    std::vector<std::string> result_;
};
