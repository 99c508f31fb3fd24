// The notice window.
#include "fm_say.h"

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>
#include <algorithm>

// Shows a titled notice with centred text. The constructor builds the label once; say fills in
// both texts, sizes and centres the window on its screen, then paints it at once.
TFmSay::TFmSay(QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint) {
    setObjectName("FmSay");
    auto* v = new QVBoxLayout(this);
    Label1 = new QLabel(this);
    Label1->setObjectName("Label1");
    Label1->setAlignment(Qt::AlignCenter);
    v->addWidget(Label1);
}

void TFmSay::say(const QString& caption, const QString& text) {
    setWindowTitle(caption);
    Label1->setText(text);
    const QFontMetrics fm = fontMetrics();
    // Falls back to the primary screen while the widget has no screen of its own.
    QScreen* on = QWidget::screen() ? QWidget::screen() : QGuiApplication::primaryScreen();
    const QRect screen = on->availableGeometry();
    // The wider of caption and text plus 32 pixels, capped at the screen width minus 32; a
    // 500-pixel text on a 1920-wide screen gives 532.
    const int w = std::min(std::max(fm.horizontalAdvance(caption), fm.horizontalAdvance(text)) + 32,
                           screen.width() - 32);
    resize(w, sizeHint().height());
    move(screen.center() - QPoint(w / 2, height() / 2));
    show();
    raise();
    // The window is painted before the long step that follows blocks the event loop.
    QApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}
