// Printing a message.
#include "print_message.h"

#include <QPrinter>
#include <QPrinterInfo>

#include "desk_seams.h"
#include "message_journal.h"
#include "page_printer.h"
#include "reader_texts.h"

namespace {

// Shared by both outputs: the job is named from printJobTitle, and the printout is journalled only
// after printPlainText succeeds. On failure the box "Ошибка печати сообщения" is shown, nothing is
// journalled and false is returned.
bool printOn(QWidget* parent, QPrinter& printer, const o_msh& msg, int fontSize) {
    printer.setDocName(qs(printJobTitle(msg)));
    if (!printPlainText(printer, qs(printedMessageText(msg)), fontSize)) {
        deskDialogs().inform(parent, "Ошибка", "Ошибка печати сообщения");
        return false;
    }
    journalMessage(2, "Печать сообщения", msg);
    return true;
}

}  // namespace

// Takes the front entry of whatever installedPrinters returns and prints in high resolution. An
// empty list is refused before any QPrinter is built.
bool PrintMessage(QWidget* parent, const o_msh& msg, int fontSize) {
    const QStringList printers = installedPrinters();
    if (printers.isEmpty()) {
        deskDialogs().inform(parent, "Ошибка", "Нет установленных принтеров");
        return false;
    }
    QPrinter printer(QPrinterInfo::printerInfo(printers.front()), QPrinter::HighResolution);
    return printOn(parent, printer, msg, fontSize);
}

// No printer is needed here. The output format is switched to PDF and pointed at the given file,
// so a write failure surfaces through printOn's error box.
bool PrintMessageToPdf(QWidget* parent, const o_msh& msg, int fontSize, const std::string& pdf) {
    QPrinter printer(QPrinter::HighResolution);
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setOutputFileName(qs(pdf));
    return printOn(parent, printer, msg, fontSize);
}
