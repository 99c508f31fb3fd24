// What the message reader and its printout say about a message: the texts of its fields, the
// number with its date, the text with the additional information, the printed page. No Qt here.
#pragma once

#include <string>

#include "messages.h"

// "dd.mm.yy  hh:nn:ss", " - " when unset.
std::string readerTimeText(TDateTime value);
// The attachment's size as the lists give it; " - " when the size is negative.
std::string readerSizeText(const o_msh& msg);
// "срочное" for urgency codes up to 2, otherwise "несрочное".
std::string readerUrgencyText(const o_msh& msg);
// The number, its creation date and the secondary number: "12 / 05.03.25 / 0".
std::string numberDetailText(const o_msh& msg);
// The message text followed by the separator line and the additional information.
std::string textWithExtraInfo(const o_msh& msg);
// Label of the text while the additional information is shown.
inline constexpr const char* kTextWithInfoLabel = "Текст сообщения / Доп.инфо";
inline constexpr const char* kTextLabel = "Текст сообщения";

// The printed page: header lines, the text between dashed rules ("\r\n" line breaks).
std::string printedMessageText(const o_msh& msg);
// Title of a print job of the message.
std::string printJobTitle(const o_msh& msg);
