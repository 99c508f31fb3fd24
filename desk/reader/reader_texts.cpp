// Texts of the message reader and of a message's printout.
#include "reader_texts.h"

#include "msg_entries.h"
#include "text.h"

std::string readerTimeText(TDateTime value) { return listTimeText(value); }

// A negative attachedSize stands for no known size. Zero still goes through sizeText.
std::string readerSizeText(const o_msh& msg) {
    return msg.attachedSize < 0 ? std::string(" - ") : msg.sizeText();
}

std::string readerUrgencyText(const o_msh& msg) { return urgencyClassName(msg.urgency); }

std::string numberDetailText(const o_msh& msg) {
    return decText(msg.regNo) + " / " + timeText("d", msg.tmSend) + " / " + decText(msg.regNo2);
}

std::string textWithExtraInfo(const o_msh& msg) {
    // The separator and the extra-information part are appended even when kwitInfo is empty. The
    // message text is kept unchanged above them.
    return msg.msgText + "\r\n————————  Доп.инфо  ————————\r\n" + msg.kwitInfo;
}

// The dashed rule appears three times: above the header lines, between the header and the text,
// and after the text. "Текст сообщения: " is followed by its own line break, so the text starts on
// a fresh line.
std::string printedMessageText(const o_msh& msg) {
    const std::string rule = "---------------------------------";
    return rule + "\r\nНазвание    : " + msg.caption() + "\r\nОтправитель : " + msg.senderText() +
           "\r\nПолучатель  : " + msg.receiverText() + "\r\nГриф секр.  : " +
           secrecyName(msg.secrecy) + "\r\nКатег.срочн.: " + readerUrgencyText(msg) +
           "\r\nВремя созд. : " + readerTimeText(msg.tmSend) + "\r\nКрайний срок: " +
           readerTimeText(msg.tmLast) + "\r\nВложение    : " + msg.attachText() +
           "\r\nРазмер влож.: " + readerSizeText(msg) + "\r\n" + rule + "\r\nТекст сообщения: " +
           "\r\n" + msg.msgText + "\r\n" + rule;
}

// The job title is a fixed prefix followed by the message's caption.
std::string printJobTitle(const o_msh& msg) { return "Ориель. Сообщение " + msg.caption(); }
