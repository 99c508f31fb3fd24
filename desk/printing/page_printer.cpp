// Printers and plain-text pages.
#include "page_printer.h"

#include <QFontDatabase>
#include <QPainter>
#include <QPrinterInfo>
#include <QTextDocument>

namespace {

// Keeps the replacement source in a function-local static, so a function set through
// setPrinterSource lasts for the whole process until it is replaced again.
std::function<QStringList()>& source() {
    static std::function<QStringList()> s;
    return s;
}

}  // namespace

// A set source is returned as it is; otherwise the default printer is moved to the front, but only
// when it appears in the list, and removeAll also drops any duplicates of it.
QStringList installedPrinters() {
    if (source()) return source()();
    QStringList names = QPrinterInfo::availablePrinterNames();
    const QString def = QPrinterInfo::defaultPrinterName();
    if (!def.isEmpty() && names.removeAll(def) > 0) names.prepend(def);
    return names;
}

void setPrinterSource(std::function<QStringList()> s) { source() = std::move(s); }

// Turns lone "\r" into "\n" as well as "\r\n", so all three break styles give the same lines.
bool printPlainText(QPrinter& printer, const QString& text, int fontSize) {
    QString body = text;
    body.replace("\r\n", "\n");
    body.replace('\r', '\n');
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSize(fontSize > 0 ? fontSize : 12);
    QTextDocument doc;
    doc.setDefaultFont(font);
    doc.setPlainText(body);
    // QTextDocument::print returns nothing, so a painter is started and then ended once first, to
    // find out whether the printer can start at all.
    QPainter probe;
    if (!probe.begin(&printer)) return false;
    probe.end();
    doc.print(&printer);
    return true;
}
