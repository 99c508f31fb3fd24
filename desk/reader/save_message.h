// Saving messages as the operator runs it from the reader and the lists: the folder chooser
// (the last folder used is offered again), the removable-medium question, the notice window
// while attachments are unpacked and the main window's progress while they are checksummed.
#pragma once

#include <QString>
#include <QWidget>

#include "message_saving.h"

// "Выберите каталог для записи сообщений"; empty when cancelled.
QString chooseSaveFolder(QWidget* parent);
// saveMessage with the windows' questions and progress. Boxes about the result are the caller's.
SaveOutcome SaveMessage(QWidget* parent, const o_msh& msg, bool writeText, bool deleteAfter,
                        const std::string& dir, const o_trobList& objects);
