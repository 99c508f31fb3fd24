// The send agent postAgent: one file from the command line sent as a message through the
// workstation's message dialog, then the desktop registration.
#pragma once

#include <QWidget>
#include <string>
#include <vector>

// The agent's only form "Отправка файла"; it is never shown and closes when the work is done.
class TFmSendFile : public QWidget {
    Q_OBJECT
public:
    explicit TFmSendFile(QWidget* parent = nullptr);
};

inline constexpr const char* kAgentTitle = "агент ТРИН";
inline constexpr const char* kNotForDirectStart =
    "Программа не предназначена для непосредственного запуска";

// Why the file cannot be sent (gone, not a file, over the attachment limit), naming it; empty
// when it can.
std::string attachmentRefusal(const std::string& path);
// Offers the file in the message dialog and queues what the operator confirms; true when
// something was queued.
bool sendFileOperation(QWidget* form, const std::string& path);
// The agent's work for its arguments (argv[1..]) inside a running application: send, message
// or nothing, then the registration of `exe` (failures logged). Returns the exit code.
int postAgentRun(const std::vector<std::string>& args, const std::string& exe);
// The program.
int runPostAgent(int argc, char** argv);
