// Saving messages from the windows.
#include "save_message.h"

#include <QApplication>
#include <algorithm>
#include <climits>
#include <QPointer>

#include "desk_seams.h"
#include "desk_settings.h"
#include "fm_msg_lists.h"
#include "fm_long_proc.h"
#include "fm_say.h"
#include "ini_file.h"
#include "text.h"

namespace {

// The main window's wait panel, when the main window is open.
WaitHost* mainWaitHost() {
    // Returns the first top-level widget that is a WaitHost. When none is found, SaveMessage
    // leaves the checksum hooks unset, and checksumming runs without a progress display.
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* host = dynamic_cast<WaitHost*>(w)) return host;
    return nullptr;
}

}  // namespace

// The folder comes from key saveDir in section Fm_q17MsgLists of the desk ini file, with "/" as
// the default. It is written back only when the user picked one, so cancelling keeps the previous
// folder.
QString chooseSaveFolder(QWidget* parent) {
    // The lists and the reader offer the same last folder.
    const std::string ini = deskIniFile();
    const QString start = qs(iniReadStr(ini, "Fm_q17MsgLists", "saveDir", "/"));
    const QString dir =
        deskDialogs().chooseDirectory(parent, "Выберите каталог для записи сообщений", start);
    if (!dir.isEmpty()) iniWriteStr(ini, "Fm_q17MsgLists", "saveDir", ss(dir));
    return dir;
}

// Wires each callback of saveMessage to this window's dialogs and progress displays, then runs
// saveMessage once with them.
SaveOutcome SaveMessage(QWidget* parent, const o_msh& msg, bool writeText, bool deleteAfter,
                        const std::string& dir, const o_trobList& objects) {
    SaveHooks hooks;
    hooks.ask = [parent](const std::string& caption, const std::string& text) {
        return deskDialogs().ask(parent, qs(caption), qs(text));
    };
    hooks.inform = [parent](const std::string& caption, const std::string& text) {
        deskDialogs().inform(parent, qs(caption), qs(text));
    };
    // The copy job runs inside a TFmLongProc window. It gets that window's copy progress sized to
    // total, and err receives the job's error text.
    hooks.longJob = [parent](const SaveHooks::CopyJob& job, int64_t total, std::string& err) {
        TFmLongProc w(parent);
        return w.run("Запись файла-приложения",
                     [&](TFmLongProc& self, std::string& e) { return job(self.copyProgress(total), e); },
                     err);
    };
    // The notice is closed after each entry and goes once the save returns to the event loop.
    QPointer<TFmSay> say;
    // An empty name closes the notice. Any other name reuses one TFmSay, created on first use;
    // with delete-on-close off, closing between entries keeps that window alive for the next
    // entry.
    hooks.unpacking = [&say, parent](const std::string& name) {
        if (name.empty()) {
            if (say) say->close();
            return;
        }
        if (!say) {
            say = new TFmSay(parent);
            say->setAttribute(Qt::WA_DeleteOnClose, false);
        }
        say->say(QApplication::applicationDisplayName(),
                 qs("Извлечение " + name + "  Минуточку..."));
    };
    WaitHost* host = mainWaitHost();
    if (host != nullptr) {
        // BeginWait and StepWait take int, so byte counts are clamped. For a 3 GiB total the bar's
        // maximum becomes 2147483647, and done values past that stay at the maximum.
        hooks.checksumBegin = [host](int64_t total) {
            host->BeginWait(qs("Подсчет контрольной суммы, " + sizeText(total)),
                            static_cast<int>(std::min<int64_t>(total, INT_MAX)));
        };
        hooks.progress = [host](int64_t done, int64_t) {
            host->StepWait(static_cast<int>(std::min<int64_t>(done, INT_MAX)));
        };
        hooks.checksumEnd = [host] { host->EndWait(); };
    }
    SaveOutcome out = saveMessage(msg, writeText, deleteAfter, dir, objects, hooks);
    // The QPointer is null here when no entry was unpacked, so no notice window was ever made.
    if (say) say->deleteLater();
    return out;
}
