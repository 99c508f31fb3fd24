// The new-message alert window.
#include "fm_new_msg.h"

#include <QCloseEvent>
#include <QVBoxLayout>

// Builds the alert window and sets its look: one panel holds a bold, centred notice and the other
// holds a centred close button, and both are filled with the colour of the current blink phase.
// paintPhase colours both panels from phase, and the owner flips phase between its timer ticks.
// Button1Click clears urgent before it closes the window. Every close drops the stay-on-top flag
// and emits closed, so the owner can restore its other windows.
TFmNewMsg::TFmNewMsg(QWidget* parent) : QWidget(parent, Qt::Window) {
    setObjectName("FmNewMsg");
    setWindowTitle("Внимание !");
    auto* v = new QVBoxLayout(this);
    Panel1 = new QLabel("Получено новое сообщение", this);
    Panel1->setObjectName("Panel1");
    Panel1->setAlignment(Qt::AlignCenter);
    Panel1->setAutoFillBackground(true);
    Panel1->setFrameShape(QFrame::Panel);
    Panel1->setMargin(16);
    QFont f = Panel1->font();
    f.setPointSizeF(f.pointSizeF() * 1.4);
    f.setBold(true);
    Panel1->setFont(f);
    v->addWidget(Panel1, 1);
    Panel2 = new QFrame(this);
    Panel2->setObjectName("Panel2");
    Panel2->setAutoFillBackground(true);
    Panel2->setFrameShape(QFrame::Panel);
    auto* h = new QHBoxLayout(Panel2);
    Button1 = new QPushButton("Закрыть", Panel2);
    Button1->setObjectName("Button1");
    h->addStretch();
    h->addWidget(Button1);
    h->addStretch();
    v->addWidget(Panel2);
    connect(Button1, &QPushButton::clicked, this, &TFmNewMsg::Button1Click);
    paintPhase();
    resize(420, 170);
}

QColor TFmNewMsg::panelColour() const { return phase ? QColor("red") : QColor("yellow"); }

void TFmNewMsg::paintPhase() {
    // The casts give the initializer list a single element type, QWidget*, because Panel1 is a
    // QLabel and Panel2 is a QFrame.
    for (QWidget* w : {static_cast<QWidget*>(Panel1), static_cast<QWidget*>(Panel2)}) {
        QPalette p = w->palette();
        p.setColor(QPalette::Window, panelColour());
        w->setPalette(p);
    }
}

void TFmNewMsg::Button1Click() {
    urgent = false;
    close();
}

void TFmNewMsg::closeEvent(QCloseEvent* event) {
    setWindowFlag(Qt::WindowStaysOnTopHint, false);
    emit closed();
    QWidget::closeEvent(event);
}
