// linkSvc program entry: runs the service in the foreground (as the service manager starts it),
// or installs and removes its systemd unit.
//
//   linkSvc                 run until SIGTERM/SIGINT or a stop reason of the service
//   linkSvc /selfrestart    the same, and start afresh after a restart or planned stop (where
//                           no service manager does it: containers, demos, tests)
//   linkSvc /install /user=NAME     write and enable the unit sv144_mdmDialer.service; the
//                           service runs as NAME (as root only when NAME is root)
//   linkSvc /uninstall      disable and remove it
// Exit codes: 0 stopped on request, 3 restart wanted (reconfiguration or an internal error),
// 4 planned restart, 5 reinstall, 1 the unit could not be installed or removed.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/data_tree.h"
#include "common/diag_log.h"
#include "common/file_helpers.h"
#include "common/switches.h"
#include "platform/poll_set.h"
#include "platform/process.h"
#include "platform/service_notify.h"
#include "model/channel_config.h"
#include "piper.h"
#include "piper_services.h"
#include "service_host.h"

namespace {

void logToDailyFile() {
    const std::string dir = baseDir() + "/servLogs";
    forceDirs(dir);
    logSettings().mainLog = dailyLogName(dir, nowDateTime());
    logSettings().journal = siteJournalFile();
}

int install() {
    logToDailyFile();
    logBoth(0, true, "Установка службы модема для q29 ...");
    ServiceUnit unit;
    unit.name = Tsv144_mdmDialer::kServiceName;
    unit.description = Tsv144_mdmDialer::kDisplayName;
    // The program itself, wherever it lies; its program folder goes with it.
    std::error_code ec;
    unit.execStart = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    if (unit.execStart.empty()) unit.execStart = programFile();
    unit.workingDir = programDir();
    // A service that takes files from the network runs as root only when asked by name.
    if (!switchValue("user", &unit.user) || unit.user.empty()) {
        logBoth(0, true, "Ошибка установки службы: не указан пользователь службы (/user=ИМЯ; "
                         "от имени root - только /user=root)");
        return 1;
    }
    unit.environment.push_back(std::string(kProgramDirEnv) + "=" + programDir());
    // The site folder: the program folder and the data tree and logs beside it.
    unit.writablePath = baseDir().empty() ? "/" : baseDir();
    std::string err;
    if (!installServiceUnit(unit, err)) {
        logBoth(0, true, "Ошибка установки службы: " + err);
        return 1;
    }
    logBoth(0, true, std::string("Служба модема для q29 установлена, версия: ") + Tsv144_mdmDialer::kVersion);
    return 0;
}

int uninstall() {
    logToDailyFile();
    logBoth(0, true, "Удаление службы модема для q29 ...");
    std::string err;
    if (!uninstallServiceUnit(Tsv144_mdmDialer::kServiceName, err)) {
        logBoth(0, true, "Ошибка удаления службы: " + err);
        return 1;
    }
    logBoth(0, true, "Служба модема для q29 удалена");
    return 0;
}

// What the service manager is told: that the channel set is up, what the links do, and on every
// pass of the worker loop that the loop is alive. A failing notification is logged once.
class ManagerLink {
public:
    explicit ManagerLink(Tsv144_mdmDialer& host) : host_(host) {}
    void ready() { check(notify_.ready(statusText(), err_)); }
    void loopPass() {
        const auto ms = static_cast<uint64_t>(monoNow() * 86400000.0);
        check(notify_.loopPass(ms, err_));
        if (ms - lastStatusMs_ >= 1000) {
            lastStatusMs_ = ms;
            check(notify_.status(statusText(), err_));
        }
    }
    void stopping() { check(notify_.stopping(err_)); }

private:
    std::string statusText() const {
        return "каналов: " + std::to_string(host_.channels().count()) +
               ", на связи: " + std::to_string(host_.channels().identifiedCount()) +
               ", в очередях: " + std::to_string(host_.services().queues().queuedFiles());
    }
    void check(bool ok) {
        if (ok || failed_) return;
        failed_ = true;
        logBoth(1, true, "Ошибка уведомления менеджера служб: " + err_);
    }
    Tsv144_mdmDialer& host_;
    pl_serviceNotify notify_;
    std::string err_;
    uint64_t lastStatusMs_ = 0;
    bool failed_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    setProgramUmask();
    setCommandLine(argc, argv);
    if (switchValue("install")) return install();
    if (switchValue("uninstall")) return uninstall();
    installStopSignals();
    if (stderrIsJournalStream()) logSettings().journalStreamFd = 2;
    StopReason reason;
    {
        pl_pollSet set;
        Tsv144_mdmDialer host(set);
        host.startUp();
        // The remote call dispatcher: its service pipe and data pipes live in the pipes folder.
        o_piperSettings piperSettings;
        piperSettings.pipesDir = pipesDir();
        piperSettings.breakFileForPipe = readChannelSettings().breakFileForPipe;
        o52_piper piper(&set, host.channels(), host.context().trobList, host.delivery().requests(), piperSettings);
        o_piperHostDispatcher dispatcher(piper);
        host.setDispatcher(&dispatcher);
        host.buildChannels();
        ManagerLink manager(host);
        manager.ready();
        reason = host.run([&manager] {
            manager.loopPass();
            return stopSignalled();
        });
        manager.stopping();
        if (reason == StopReason::stopRequest) logBoth(0, true, "Останов работы");
        host.shutDown();
        host.setDispatcher(nullptr);
    }
    if (switchValue("selfrestart") && reason != StopReason::stopRequest && !stopSignalled()) {
        std::string err;
        restartProcess(std::vector<std::string>(argv, argv + argc), err);
        logBoth(0, true, "перезапуск не удался: " + err);
        flushLog();
    }
    return static_cast<int>(reason);
}
