// The message journals: records built from a message, written through the event journal.
#include "message_journal.h"

#include <exception>

#include "date_time.h"
#include "diag_log.h"
#include "event_journal.h"

namespace {

// The journals classify urgency (urgent or not) rather than naming the code.
std::string urgencyWord(const o_msh& msg) { return urgencyClassName(msg.urgency); }

// The error text goes to the diagnostic log at level 3, and false is returned so that the journal
// functions can report the failure.
bool append(std::string_view kind, const TrecLog& rec) {
    std::string err;
    if (journalAppend(kind, rec, err)) return true;
    logLine("", "Ошибка при записи в журнал: " + err, 3);
    return false;
}

}  // namespace

bool journalMessage(int action, const std::string& text, const o_msh& msg) {
    // Urgency is passed as its class word and not as the code, so this journal shows only urgent
    // or non-urgent.
    return journalAction(action, text, msg.senderText(), msg.attachedSize, msg.tmLast, msg.tmSend,
                         urgencyWord(msg), secrecyName(msg.secrecy), msg.attachText(),
                         msg.caption(), msg.receiverText());
}

bool journalSent(const o_msh& msg) {
    // Anything thrown while the record is built or written is logged and turned into false, so a
    // journal failure never reaches the code that sent the message.
    try {
        TrecLog rec;
        // The field order is the sent journal's column order: the moment comes last here but first
        // in the reception record.
        rec.addText(msg.caption())
            .addText(msg.receiverText())
            .addText(urgencyWord(msg))
            .addText(msg.sizeText())
            .addText(msg.attachText())
            .addMoment(nowDateTime());
        return append(journalKind::sent, rec);
    } catch (const std::exception& e) {
        logLine("", std::string("Ошибка при записи в журнал: ") + e.what(), 3);
        return false;
    }
}

bool journalReceived(const o_msh& msg) {
    try {
        TrecLog rec;
        rec.addMoment(nowDateTime())
            .addText(msg.senderText())
            .addText(msg.caption())
            .addText(urgencyWord(msg))
            .addText(msg.sizeText())
            .addText(msg.attachText());
        return append(journalKind::received, rec);
    } catch (const std::exception& e) {
        logLine("", std::string("Ошибка при записи в журнал: ") + e.what(), 3);
        return false;
    }
}
