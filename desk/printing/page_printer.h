// Putting text on paper: the printers the system's print service offers (a source tests can
// replace) and plain text laid out on a printer's pages at a font size. The reader prints
// messages with it; the journal viewer prints its tables with it.
#pragma once

#include <QPrinter>
#include <QString>
#include <QStringList>
#include <functional>

// Names of the installed printers, the default one first.
QStringList installedPrinters();
// Replaces the source of installedPrinters (an empty function restores the system's).
void setPrinterSource(std::function<QStringList()> source);

// Prints text ("\r\n" or "\n" line breaks) in a fixed-pitch font of the size (12 when it is not
// positive), so columns of label and value stay aligned; long lines wrap. False when the
// printer could not start.
bool printPlainText(QPrinter& printer, const QString& text, int fontSize);
