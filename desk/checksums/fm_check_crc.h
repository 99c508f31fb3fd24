// The window "Проверка контрольных сумм", docked by the main window: the issued files of a
// chosen month on the left, the checks of a chosen month on the right, and the check of a file
// the operator picks, entered in the register.
#pragma once

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QWidget>
#include <string>

class WaitHost;

class TFm_CheckCRC : public QWidget {
    Q_OBJECT
public:
    explicit TFm_CheckCRC(QWidget* parent = nullptr, WaitHost* host = nullptr);
    ~TFm_CheckCRC() override;

    QComboBox *cbOut = nullptr, *cbHist = nullptr;
    QTableWidget *sgOut = nullptr, *sgHist = nullptr;
    QPushButton* BtnCheck = nullptr;
    QLabel *lFile = nullptr, *lCRC = nullptr;

    // Rebuilds both month lists (deleting what does not belong in the folder) and shows the
    // chosen months.
    void refresh();
    // Checks a file: the size rules, the CRC-32 with the main window's progress, the entry.
    // False when a box said why not.
    bool checkFile(const std::string& path);

public slots:
    void BtnCheckClick();
    void cbOutChange(int index);
    void cbHistChange(int index);

private:
    void showMonth(QComboBox* box, QTableWidget* grid);
    WaitHost* host_;
};

// Registers the window with the main window ("Fm_CheckCRC").
void registerChecksumWindow();
