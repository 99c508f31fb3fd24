// Printing a message's header and text, on the system's printer or into a PDF file; both are
// journalled as "Печать сообщения".
#pragma once

#include <QWidget>
#include <string>

#include "messages.h"

// On the default printer (the first installed one when there is no default). Without any:
// "Нет установленных принтеров" (caption "Ошибка"), nothing printed or journalled.
bool PrintMessage(QWidget* parent, const o_msh& msg, int fontSize);
// The same printout into a PDF file.
bool PrintMessageToPdf(QWidget* parent, const o_msh& msg, int fontSize, const std::string& pdf);
