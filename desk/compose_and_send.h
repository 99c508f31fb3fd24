// Writing and sending a message from the windows: the dialog until it is confirmed, the
// attachment (packed when there are several), the removable-medium question, one queue file per
// destination and the signal to the service; the reply; and the seams the message lists use.
#pragma once

#include <QWidget>
#include <string>
#include <vector>

#include "compose_rules.h"
#include "messages.h"
#include "transport_objects.h"

// Runs the dialog for the record until it is confirmed with an addressee or cancelled, then
// sends. objects: the objects offered (and the circular's destinations); file: a file to
// attach. True when at least one copy was queued.
bool ComposeAndSend(QWidget* parent, o_msh& msg, const o_trobList& objects,
                    const std::string& file = {}, const std::vector<Addressee>* preset = nullptr);
// A reply to the message, with the reloaded full object list.
bool ReplyTo(QWidget* parent, const o_msh& original);

// Hooks composing into "Добавить" and "Ответить" of the message lists and registers the
// composition's windows ("Fm_Groups", "Fm_aytFlop") with the main window.
void registerComposition();
