// The message journals: what happened to a message, taken from the message record itself.
#pragma once

#include <string>

#include "messages.h"

// journalAction with the message's fields: sender and receiver addresses, creation moment
// (tmSend) and deadline, title, secrecy and urgency class, attachment size and text. An empty
// text takes the action's own text. True when the record was written (a failure is logged).
bool journalMessage(int action, const std::string& text, const o_msh& msg);
// A transfer journal record: caption, addressee, urgency class, size text, attachment text,
// now.
bool journalSent(const o_msh& msg);
// A reception journal record: now, sender, caption, urgency class, size text, attachment
// text.
bool journalReceived(const o_msh& msg);
