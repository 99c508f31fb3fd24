// The notice window "FmSay": a caption and one centred line, shown without waiting while a
// long step runs (unpacking attachments); not modal, no caption buttons, centred on the screen.
#pragma once

#include <QLabel>
#include <QWidget>

class TFmSay : public QWidget {
    Q_OBJECT
public:
    explicit TFmSay(QWidget* parent = nullptr);
    QLabel* Label1 = nullptr;
    // Shows the text and paints it at once; as wide as the wider of caption and text plus 32
    // pixels, at most the screen's width less 32.
    void say(const QString& caption, const QString& text);
};
