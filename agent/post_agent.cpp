// The send agent: command line, send operation and registration.
#include "post_agent.h"

#include <QApplication>

#include "agent_registration.h"
#include "compose_and_send.h"
#include "compose_rules.h"
#include "data_tree.h"
#include "desk_seams.h"
#include "diag_log.h"
#include "event_journal.h"
#include "file_helpers.h"
#include "form_state.h"
#include "ini_file.h"
#include "messages.h"
#include "qt_translations.h"
#include "switches.h"
#include "transport_objects.h"

TFmSendFile::TFmSendFile(QWidget* parent) : QWidget(parent) {
    setObjectName("FmSendFile");
    setWindowTitle("Отправка файла");
}

// Checks against an empty list of attachments; a nonempty refusal gets "\r" and the path added so
// the text names the file.
std::string attachmentRefusal(const std::string& path) {
    if (!fileExists(path) || dirExists(path)) return missingAttachmentsText({path});
    const std::string refusal = checkNewAttachment({}, path);
    return refusal.empty() ? refusal : refusal + "\r" + path;
}

bool sendFileOperation(QWidget* form, const std::string& path) {
    // Checked before the operator fills in the form, not after: a file that is gone or too
    // large would only be refused at the end.
    const std::string refusal = attachmentRefusal(path);
    if (!refusal.empty()) {
        deskDialogs().inform(form, "Ошибка", qs(refusal));
        return false;
    }
    o_msh msg;
    msg.regNo = nextRegNo();
    msg.ID = msg.regNo;
    msg.descr = "..Файл";
    msg.setName("Файл " + fileNameOf(path));
    msg.msgText = msg.name;
    o_trobList objects;
    objects.loadAll(true);
    return ComposeAndSend(form, msg, objects, path);
}

int postAgentRun(const std::vector<std::string>& args, const std::string& exe) {
    const AgentCommand command = parseAgentCommand(args);
    {
        TFmSendFile form;
        restoreForm(programIniPath(), &form, false);
        if (command.noArguments) deskDialogs().inform(&form, kAgentTitle, kNotForDirectStart);
        else if (command.send) sendFileOperation(&form, command.path);
        form.close();
        saveForm(programIniPath(), &form);
    }
    std::vector<std::string> problems;
    // Registration runs on every start, whatever was sent; its problems are only logged, and the
    // exit code is always 0.
    registerAgent(exe, command.uninstall, problems);
    for (const std::string& p : problems) logLine("", "postAgent: " + p, 2);
    return 0;
}

int runPostAgent(int argc, char** argv) {
    // QApplication takes argc by reference and may strip Qt's own options from argv, so the
    // arguments collected below are only the rest.
    QApplication app(argc, argv);
    installQtTranslations(app);
    QApplication::setApplicationDisplayName(kAgentTitle);
    setCommandLine(argc, argv);
    registerMessageModel();
    registerTrobClasses();
    ensureJournals();
    applyLogSwitches(programIniPath());
    if (logSettings().mainLog.empty()) logSettings().mainLog = mainLogFile();
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    const int code = postAgentRun(args, programFile());
    flushLog();
    return code;
}
