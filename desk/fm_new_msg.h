// The new-message alert "Внимание !": two panels that blink red and yellow while it is shown,
// and "Закрыть".
#pragma once

#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QWidget>

class TFmNewMsg : public QWidget {
    Q_OBJECT
public:
    explicit TFmNewMsg(QWidget* parent = nullptr);

    QLabel* Panel1 = nullptr;
    QFrame* Panel2 = nullptr;
    QPushButton* Button1 = nullptr;
    bool urgent = false;  // the alert shows an urgent message
    bool phase = false;   // blink phase bit

    // Colours both panels: red when the phase bit is set, yellow when clear.
    void paintPhase();
    QColor panelColour() const;

signals:
    void closed();

public slots:
    void Button1Click();

protected:
    void closeEvent(QCloseEvent* event) override;
};
