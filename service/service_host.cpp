// The service host: start-up, the channel set, the service step, the stop reasons, shutdown.
#include "service_host.h"

#include <algorithm>
#include <exception>
#include <filesystem>

#include <unistd.h>

#include "common/data_tree.h"
#include "common/diag_log.h"
#include "common/durable_file.h"
#include "common/error_texts.h"
#include "common/file_helpers.h"
#include "common/ini_file.h"
#include "common/switches.h"
#include "devices/modem.h"
#include "model/channel_config.h"
#include "model/channel_status.h"
#include "model/model_constants.h"
#include "modem_channels.h"
#include "platform/process.h"
#include "queue_files.h"
#include "tcp_channel.h"

namespace {

// Converts minutes to the day-based TDateTime unit: minutes(1) is 1/1440 of a day, so minutes(60)
// is about 0.0417.
TDateTime minutes(double m) { return m / 1440.0; }

void logJ(int level, const std::string& text) { logBoth(level, true, text); }

// Files of the input error folder are kept for 31 days; both error folders within their bound.
void pruneInputErrors(int64_t maxBytes) {
    // Whole days count here, so the limit is 31 days before the current time.
    const TDateTime limit = nowDateTime() - 31;
    std::error_code ec;
    // Only the input error folder is pruned by age. Afterwards both error folders are cut down to
    // maxBytes by keepFolderWithin.
    for (auto& e : std::filesystem::directory_iterator(inpErrDir(), ec)) {
        if (e.is_regular_file(ec) && fileTime(e.path().string()) < limit) eraseFile(e.path().string());
    }
    keepFolderWithin(inpErrDir(), maxBytes);
    keepFolderWithin(errDir(), maxBytes);
}

std::string servLogsDir() { return baseDir() + "/servLogs"; }

// Temporary files that writers killed half-way left in the shared folders: no reader takes
// them, and nobody will finish them.
void removeUnfinishedFiles() {
    // Each sweep returns how many temporaries it removed, so the sums below give one total for the
    // log.
    auto sweep = [](const std::string& dir) { return removeStaleTemps(dir, StaleTemps::atStart); };
    int removed = sweep(inpDir()) + sweep(joinPath(inpDir(), ".peer")) + sweep(sentDir()) + sweep(kwitDir());
    std::error_code ec;
    // Each object's queue folder is swept, and so is its "now" subfolder. Entries that are not
    // directories are skipped.
    for (auto& e : std::filesystem::directory_iterator(msgsDir(), ec)) {
        if (!e.is_directory(ec)) continue;
        removed += sweep(e.path().string()) + sweep(e.path().string() + "/now");
    }
    if (removed > 0) logLine({}, "удалено незавершенных временных файлов: " + std::to_string(removed), 4);
}

// A device that waits without a call in progress: no connection, no dialling, no closing.
bool deviceResting(const o_blockDev2* dev) {
    // A null device counts as resting. The listed states mean no call is under way, and every
    // state not listed returns false.
    if (!dev) return true;
    switch (dev->connState()) {
        case cst_closed:
        case cst_free:
        case cst_busy:
        case cst_noDialTone:
        case cst_noCarrier:
        case cst_error:
        case cst_lostCarrier:
            return true;
        default:
            return false;
    }
}

}  // namespace

// stopRequest has no text of its own. It falls through to the general text after the switch, and
// so does any value outside the listed cases.
const char* stopReasonText(StopReason reason) {
    switch (reason) {
    case StopReason::restart: return "Останов на перезапуск сервиса";
    case StopReason::planned: return "Останов на плановый перезапуск сервиса";
    case StopReason::reinstall: return "Останов на реинсталляцию";
    case StopReason::stopRequest: break;
    }
    return "Прекращение работы";
}

// The shared context gets pointers to the object list, the services, the TCP host and the poll
// set. Channels made later through ctx_ reach these members that way.
Tsv144_mdmDialer::Tsv144_mdmDialer(pl_pollSet& set) : set_(set), tcp_(set), services_(ctx_) {
    ctx_.trobList = &objects_;
    ctx_.services = &services_;
    ctx_.tcp = &tcp_;
    ctx_.pollSet = &set_;
}

// The channels go first, so their devices are closed before the status is cleared.
Tsv144_mdmDialer::~Tsv144_mdmDialer() {
    channels_.clear();
    std::string err;
    clearStatus(err);
}

// ---------------------------------------------------------------- start-up

void Tsv144_mdmDialer::dailyLog() {
    // Later calls compare nowDateTime() against nextMidnight_ to switch to the next day's log
    // file.
    const TDateTime now = nowDateTime();
    forceDirs(servLogsDir());
    logSettings().mainLog = dailyLogName(servLogsDir(), now);
    // Truncating to the whole day and adding 1 gives the coming midnight. For example, now =
    // 45000.75 gives 45001.
    nextMidnight_ = static_cast<double>(static_cast<int64_t>(now)) + 1;
}

void Tsv144_mdmDialer::startUp() {
    ::unlink(changeFileExt(programFile(), ".hlt").c_str());
    LogSettings& log = logSettings();
    // The 4,000,000 size and the level floor of 11 are set before the ini switches are applied. At
    // level 16 or above the size is then lowered to 1,000,000.
    log.maxSize = 4000000;
    dailyLog();
    log.journal = siteJournalFile();
    if (log.level < 11) log.level = 11;
    applyLogSwitches(changeFileExt(programFile(), ".ini"));
    if (log.level >= 16) log.maxSize = 1000000;
    clearAttributes(log.journal);
    logBoth(0, true, "");
    logJ(0, "`Уровень протоколирования " + std::to_string(log.level));

    // Leftover temporaries are removed before the settings are read and before any queue is
    // indexed or listed.
    removeUnfinishedFiles();
    const std::string ini = changeFileExt(programFile(), ".ini");
    ctx_.settings = readLinkSettings(ini);
    // This needs the settings read on the line above, because the error-folder bound comes from
    // them.
    pruneInputErrors(ctx_.settings.errorFolderBytes);
    metrics_ = std::make_unique<o_metricsFile>(ctx_.settings.metricsFile, ctx_.settings.metricsIntervalSec);
    idealProcessor_ = iniReadBool(ini, "common", "setIdealProcessor", false);
    channelSettings_ = readChannelSettings();
    ctx_.inputDir = inpDir();
    ctx_.inputTempDir = inpTmpDir();
    services_.installRepeatHook();
    startedAt_ = monoNow();
    // nextExpiry_ starts at the start time, so the first full step already passes now >
    // nextExpiry_ and runs expireScan.
    nextExpiry_ = startedAt_;
    // A message queued while a link is up goes at once rather than at the next full step.
    sendScanMarker_ = joinPath(eventsDir(), kEvMsgSend);
    watchEvents();
}

void Tsv144_mdmDialer::watchEvents() {
    std::string err;
    int error = 0;
    forceDirs(eventsDir());
    // If the watch cannot be opened or the folder cannot be added, eventsWatched_ stays false.
    // sendScanWaiting then checks the marker file with access on every call.
    if (!eventsWatch_.open(err) || eventsWatch_.add(eventsDir(), error) < 0) {
        if (err.empty()) err = systemErrorText(error);
        logLine({}, "Папка событий просматривается на каждом шаге: " + err, 5);
        eventsWatch_.detach();
        return;
    }
    eventsWatched_ = true;
    // A marker written before the watch started produces no notice, so its presence is checked
    // once here.
    sendScanSeen_ = ::access(sendScanMarker_.c_str(), F_OK) == 0;
    eventsWatch_.attach(set_, [this](const pl_folderEvent& e) {
        // Only the send-scan marker's appearing or changing sets the flag. A gone notice is
        // ignored. Any other kind of notice drops the watch for good and falls back to checking
        // the file.
        if (e.kind == pl_folderEvent::appeared || e.kind == pl_folderEvent::changed) {
            if (e.name == kEvMsgSend) sendScanSeen_ = true;
        } else if (e.kind != pl_folderEvent::gone) {
            // Notices lost or the folder gone: the marker is looked at on every pass again.
            eventsWatched_ = false;
            eventsWatch_.detach();
        }
    });
}

void Tsv144_mdmDialer::buildChannels() {
    // Everything from an earlier build is torn down first: channels, incoming TCP numbers, client
    // devices and status.
    dailyLog();
    logJ(2, "---- Инициализация транспортной системы");
    logLine({}, "-- закрытие существующих каналов", 10);
    channels_.clear();
    incomingTcp_.clear();
    tcp_.clearClientDevices();
    std::string err;
    clearStatus(err);
    pruneDailyLogs(servLogsDir(), nowDateTime());

    // What is read now is the configuration the channels get: a reconfiguration signalled
    // before this point (by siteCtl or the workstation while the service was down) is served.
    checkReconfigure();
    // The image is taken after checkReconfigure, so fullStep can compare a later image against
    // exactly what these channels were built from.
    builtChannelSet_ = channelSetImage();
    // The own object leaves the shared list: the list holds the objects we talk to.
    objects_.reloadConfig(false);
    o_TrobLocal* own = objects_.own();
    if (!own) {
        logJ(1, "ошибка определения собственного объекта");
        return;
    }
    const int ownIndex = objects_.indexOfID(own->ID);
    // takeAt hands over ownership as the base type. own_ now owns the own object, and it no longer
    // sits in objects_.
    own_.reset(static_cast<o_TrobLocal*>(objects_.takeAt(ownIndex).release()));
    ctx_.own = own_.get();
    logJ(4, "собственный объект: " + own_->name +
                (own_->isTransitNode ? ", узел транзита" : ", не используется для транзита"));
    // The card: the own object's published record with the objects reachable through it.
    std::string names = o_trobList::buildSupported(*own_, objects_, false);
    if (own_->supported)
        logJ(4, "возможен транзит для объектов: " + std::to_string(own_->supported->count()) + " " + names);

    logJ(8, "список объектов: " + std::to_string(objects_.count()) + " шт.");
    bool skipped = false;
    // The first ten objects are logged, plus any later object with addrKind 0, which also goes to
    // the journal. With 15 objects and one addrKind 0 at index 12, eleven lines are logged and "
    // ..." marks the rest.
    for (int i = 0; i < objects_.count(); ++i) {
        o_TrobLocal* o = objects_.at(i);
        const std::string line = o->describe();
        if (i < 10 || o->addrKind == 0)
            logBoth(8, o->addrKind == 0, "- " + o->name + ", " + line);
        else
            skipped = true;
    }
    if (skipped) logLine({}, " ...", 8);
    // The queues are indexed before files are moved back from the "now" folders and before input
    // is recovered.
    services_.indexQueues(set_);
    returnAllNowFiles();
    // Files confirmed before a crash and not filed: only now are their addressees known.
    services_.recoverInput();

    logLine({}, "-- чтение списка каналов", 10);
    o_ioList records;
    bool wasEmpty = false;
    // A list that cannot be read is logged and treated as empty. The build goes on with no phone
    // channels.
    if (!loadChannels(channelCfgFile(), records, err, wasEmpty)) {
        logJ(1, "Ошибка чтения списка каналов: " + err);
        records.clear();
    }
    logJ(4, "-- создание списка каналов");
    std::set<int32_t> ports;
    int32_t tcpPort = 0, tcpBlock = 0;
    bool haveTcp = false;
    // Only the first TCP record with a non-zero port supplies the port and block size. Later TCP
    // records are skipped.
    for (int i = 0; i < records.count(); ++i) {
        auto* rec = dynamic_cast<o_chDescription*>(records.item(i));
        if (!rec) continue;
        if (rec->kind == chKind::tcp) {
            if (!haveTcp && rec->portNo != 0) {
                haveTcp = true;
                tcpPort = rec->portNo;
                tcpBlock = rec->blockSize;
            }
            continue;
        }
        const std::string port = std::to_string(rec->portNo);
        // When two records name the same port, the first one wins and later ones are only logged.
        if (!ports.insert(rec->portNo).second) {
            logJ(3, "-- дублирующийся СОМ-порт в списке каналов: " + port);
            continue;
        }
        std::string refusal;
        std::unique_ptr<o_mdmAny> channel = makeChannel(*rec, refusal);
        if (!channel) {
            logJ(3, "-- ошибка создания канала для СОМ" + port + " " + refusal);
            continue;
        }
        std::string text;
        // The log text follows the concrete type of the channel made. A switched channel also logs
        // its dial mode, or notes that its device is not an o_devMdm.
        if (dynamic_cast<o_mdmDirectAT*>(channel.get())) {
            text = "-- создание выделенного канала (AT-модем) на СОМ" + port;
        } else if (dynamic_cast<o_mdmDirectCOM*>(channel.get())) {
            text = "-- создание выделенного канала на СОМ" + port;
        } else if (auto* comm = dynamic_cast<o_mdmComm*>(channel.get())) {
            text = "-- создание коммутируемого канала на СОМ" + port;
            if (!dynamic_cast<o_devMdm*>(comm->device()))
                text += " (тип объекта не o_devMdm)";
            else
                text += rec->toneDial ? " (тоновый набор)" : " (импульсный набор)";
        } else {
            text = "-- создание канала на СОМ" + port;
        }
        addChannel(std::move(channel));
        logJ(4, text);
    }
    // haveTcp_ is kept so that reloadObjects can clear ipAllowed the same way later.
    haveTcp_ = haveTcp;
    if (haveTcp) tcpChannels(tcpPort, tcpBlock);
    if (channels_.count() > 0) {
        logJ(4, "-- создано каналов: " + std::to_string(channels_.count()));
        channels_.writeAllStatus();
    } else {
        logJ(1, "Ошибка: нет ни одного настроенного рабочего канала");
    }
    // Without a TCP channel, every object loses ipAllowed. A name list over 80 characters is cut
    // to 77 plus "...", giving 80.
    if (!haveTcp) {
        std::string names;
        int n = 0;
        for (int i = 0; i < objects_.count(); ++i) {
            o_TrobLocal* o = objects_.at(i);
            if (!o->ipAllowed) continue;
            o->ipAllowed = false;
            names += (n++ ? ", " : "") + o->name;
        }
        if (n > 0) {
            if (names.size() > 80) names = names.substr(0, 77) + "...";
            logLine({}, "не указаны ТСР-каналы, отправка по ТСР отключена у " + names + " (" + std::to_string(n) +
                            " шт.)",
                    5);
        }
    }
    logLine({}, "время до разрыва канала при завершении, сек: " + std::to_string(ctx_.settings.closeDelaySec), 4);
    logLine({}, std::string("разрывать канал передачи файла для потоковых соединений: ") +
                    (channelSettings_.breakFileForPipe ? "да" : "нет"),
            4);
    // The range 10..600 only picks which log line is written. The value itself is not changed
    // here.
    if (channelSettings_.secWaitATD >= 10 && channelSettings_.secWaitATD <= 600)
        logLine({}, "интервал между ATD (для выд.линий): " + std::to_string(channelSettings_.secWaitATD), 4);
    else
        logLine({}, "задано недопустимое значение интервала между ATD: " + std::to_string(channelSettings_.secWaitATD),
                4);
}

// A dial-up record needs at least one schedule entry. TCP records are refused because they are
// built by tcpChannels. Any kind outside the switch falls through to the final refusal.
std::unique_ptr<o_mdmAny> Tsv144_mdmDialer::makeChannel(const o_chDescription& rec, std::string& refusal) {
    const int32_t chNo = rec.portNo;
    switch (rec.kind) {
    case chKind::dialUp:
        if (rec.schedule.count() == 0) {
            refusal = "канал COM" + std::to_string(rec.portNo) + ": не указано расписание";
            return nullptr;
        }
        return std::make_unique<o_mdmComm>(chNo, ctx_, rec.toneDial, rec.initstr, rec.schedule);
    case chKind::dedicatedAT:
        return std::make_unique<o_mdmDirectAT>(chNo, ctx_, rec.toneDial, rec.initstr, rec.schedule);
    case chKind::direct:
        return std::make_unique<o_mdmDirectCOM>(chNo, ctx_);
    case chKind::tcp:
        refusal = "попытка создания ТСР канала среди телефонных";
        return nullptr;
    }
    refusal = "попытка создания канала неподдерживаемого типа " + std::to_string(rec.kind);
    return nullptr;
}

void Tsv144_mdmDialer::addChannel(std::unique_ptr<o_mdmAny> channel) {
    // The raw pointer is taken before ownership moves into channels_. If device registration
    // fails, the error is logged on the channel and the channel is still kept.
    o_mdmAny* c = channel.get();
    channels_.add(std::move(channel));
    std::string err;
    if (c->device() && !services_.registerDevice(*c->device(), err)) c->log(3, err);
}

void Tsv144_mdmDialer::tcpChannels(int32_t port, int32_t blockSize) {
    // The block size is clamped to 512..64512. For example, 100 becomes 512 and 70000 becomes
    // 64512.
    blockSize = std::clamp<int32_t>(blockSize, 512, 64512);
    const int32_t clients = channelSettings_.tcpClientCount;
    logJ(4, "-- создание ТСР-каналов, порт " + std::to_string(port) + ", размер блока: " + std::to_string(blockSize) +
                ", количество исх.каналов: " + std::to_string(clients));
    tcp_.setDefaultPort(kDefaultTcpPort);
    std::string err;
    // When a TCP device goes away, it is unregistered. Its o_mdmTCP channel is marked terminated,
    // and fullStep removes it if its number is in incomingTcp_.
    auto gone = [this](const std::shared_ptr<o_devTCP>& d) {
        std::string e;
        services_.unregisterDevice(*d, e);
        const int i = channels_.indexOfDevice(d.get());
        o_mdmAny* c = channels_.item(i);
        if (!c)
            logJ(5, "освобождается входящий ТСР-канал, отсутствующий в списке каналов");
        else if (dynamic_cast<o_mdmTCP*>(c))
            c->terminated = true;
        else
            logJ(5, "освобождается входящий ТСР-канал ошибочного типа");
    };
    // Each accepted connection gets the next channel number. That number is recorded in
    // incomingTcp_, which is how fullStep tells incoming channels apart.
    auto arrived = [this](const std::shared_ptr<o_devTCP>& d) {
        const int32_t chNo = channels_.nextChNo();
        incomingTcp_.insert(chNo);
        addChannel(std::make_unique<o_mdmTCP>(chNo, ctx_, d));
        logJ(4, "добавлен входящий ТСР-канал, клиент " + (d->socket() ? d->socket()->remoteAddress() : std::string()));
    };
    // A connection counts as identified only when its channel has reached the confirmed phase.
    // Connections not yet confirmed count against unidentifiedMax.
    tcp_.setUnidentifiedLimit(ctx_.settings.unidentifiedMax, [this](const o_devTCP& d) {
        const o_mdmAny* c = channels_.item(channels_.indexOfDevice(&d));
        return c && c->phase() == IdentPhase::confirmed;
    });
    // A failed start is only logged. tcpStarted_ is still set and the outgoing channels are still
    // made.
    if (!tcp_.startTCP(nullptr, "TCP исх.", own_ ? own_->name : std::string(), gone, arrived, port, "TCP вх.",
                       inpTmpDir(), inpDir(), blockSize, err))
        logJ(1, err);
    tcpStarted_ = true;
    // Client device 0 always gets a channel. Devices 1..clients-1 are added, so a count of 0 or 1
    // still yields one outgoing channel.
    addChannel(std::make_unique<o_mdmTCP>(channels_.nextChNo(), ctx_, tcp_.clientDevice(0)));
    for (int i = 1; i < clients; ++i) {
        auto dev = tcp_.addClientDevice(i, nullptr, "TCP исх." + std::to_string(i + 1));
        addChannel(std::make_unique<o_mdmTCP>(channels_.nextChNo(), ctx_, dev));
    }
}

// ---------------------------------------------------------------- the worker loop

int Tsv144_mdmDialer::waitMs() const {
    // The loop wakes for whichever comes first: the next full step or the TCP step, so that a
    // paced link gets its step on time rather than up to 10 ms late. A resting site has nothing
    // for the small and the TCP step to do: whatever changes that (a connection, data, a dial
    // answer, a queued message, a request of a local program) comes through the poll set and
    // wakes the loop at once.
    const uint32_t now = tickCount();
    // A resting site waits one full step plus 1 ms; otherwise the wait is 10 ms. After the first
    // full step, the wait is capped by the time left until the next one. Were the step 1000 ms
    // with 400 ms elapsed, the wait would be 601 ms.
    const bool rest = resting(now);
    int32_t wait = rest ? int32_t(kFullStepMs) + 1 : 10;
    if (bigStepped_) {
        const uint32_t step = newsWaiting() || sendScanWaiting() ? kNewsFullStepMs : kFullStepMs;
        wait = std::min<int32_t>(wait, int32_t(step + 1) - int32_t(ticksSince(lastBigStep_, now)));
    }
    // While not resting, a due TCP step can shorten the wait further. An overdue step gives a
    // negative value, and the max turns that into 0.
    if (tcpStarted_ && !rest) wait = std::min<int32_t>(wait, int32_t(tcp_.msUntilStep()));
    return std::max<int32_t>(wait, 0);
}

// Resting needs four things: a full step done, every device resting at the last full step, no
// poll-set dispatch since the last look, and at least kRestAfterMs without activity.
bool Tsv144_mdmDialer::resting(uint32_t now) const {
    return bigStepped_ && devicesResting_ && set_.dispatched() == seenDispatches_ &&
           ticksSince(lastActivity_, now) >= kRestAfterMs;
}

StopReason Tsv144_mdmDialer::run(const std::function<bool()>& stopWanted) {
    setLogHeader("версия " + std::string(kVersion) + ", работа с " + timeText("d", nowDateTime()) + " " +
                 timeText("h", nowDateTime()) + "\r\n");
    logJ(0, "`Начало работы, ver " + std::string(kVersion));
    std::string err;
    // With high priority wanted, the process priority is tried first, and on success the thread's
    // own raised priority is turned off. Only if that fails is the thread priority raised instead.
    if (!channelSettings_.highPriority) {
        logLine({}, "Используется нормальный приоритет", 1);
    } else if (setHighProcessPriority(err)) {
        logLine({}, "Приоритет процесса установлен в HIGH_PRIORITY_CLASS", 1);
        setThreadPriority(false, err);
    } else if (setThreadPriority(true, err)) {
        logLine({}, "Приоритет нити установлен в THREAD_PRIORITY_HIGHEST", 1);
    }
    if (idealProcessor_ && pinToFirstProcessor(err)) logLine({}, "Установлен предпочтительный процессор", 1);

    bool allIdle = false, restart = false, planned = false, reinstall = false;
    // A restart stops the loop at once. A planned restart stops it only when every channel is
    // idle. The reinstall check runs on every 12th pass only.
    for (uint64_t pass = 1;; ++pass) {
        set_.wait(waitMs());
        serviceStep(allIdle, restart, planned);
        if (restart || (allIdle && planned)) break;
        if (pass % 12 == 0 && checkReInst()) {
            reinstall = true;
            break;
        }
        if (stopWanted && stopWanted()) break;
    }
    // Restart takes precedence over planned, and planned over reinstall. planned is reported
    // whenever its time has passed, even if the loop ended on a stop request.
    StopReason reason = StopReason::stopRequest;
    if (restart)
        reason = StopReason::restart;
    else if (planned)
        reason = StopReason::planned;
    else if (reinstall)
        reason = StopReason::reinstall;
    logJ(0, stopReasonText(reason));
    return reason;
}

void Tsv144_mdmDialer::serviceStep(bool& allIdle, bool& restart, bool& planned) {
    // An exception from the dispatcher, a step or the TCP step is logged and turns into a restart,
    // not a crash.
    if (dispatcher_) {
        try {
            dispatcher_->tick();
        } catch (const std::exception& e) {
            restart = true;
            logLine({}, std::string("exception on piper.tick: ") + e.what(), 0);
        }
    }
    const uint32_t now = tickCount();
    // Any poll-set dispatch since the last look counts as activity and restarts the rest timer.
    if (set_.dispatched() != seenDispatches_) {
        seenDispatches_ = set_.dispatched();
        lastActivity_ = now;
    }
    const uint32_t since = ticksSince(lastBigStep_, now);
    // A full step runs if none has run yet, if kFullStepMs has passed, or if tickAfter reports the
    // last step as after now. With news or a send-scan marker waiting, the shorter kNewsFullStepMs
    // is enough. Otherwise a small step runs.
    if (!bigStepped_ || since > kFullStepMs || tickAfter(lastBigStep_, now) ||
        (since > kNewsFullStepMs && (newsWaiting() || sendScanWaiting()))) {
        lastBigStep_ = now;
        bigStepped_ = true;
        // The TCP news flag is taken just before the full step, so waitMs and the next step see
        // its current value.
        if (tcpStarted_) seenNews_ = tcp_.stepNews();
        logLine({}, "doSrvStep.ticBig", 19);
        try {
            fullStep(allIdle, restart);
        } catch (const std::exception& e) {
            restart = true;
            logLine({}, std::string("exception on mdm_tickBig: ") + e.what(), 0);
        }
    } else {
        logLine({}, "doSrvStep.ticSmall", 19);
        try {
            smallStep();
        } catch (const std::exception& e) {
            restart = true;
            logLine({}, std::string("exception on mdm_tickSmall: ") + e.what(), 0);
        }
    }
    // The TCP step is skipped once a restart is wanted. A restart asked for by the TCP host is
    // raised here as well.
    if (!restart && tcpStarted_) {
        try {
            tcp_.stepIfDue();
            if (tcp_.restartWanted()) restart = true;
        } catch (const std::exception& e) {
            restart = true;
            logLine({}, std::string("exception on tcp_tick: ") + e.what(), 5);
        }
    }
    // planned is recomputed on every step from the time since start-up.
    planned = monoNow() - startedAt_ > minutes(kPlannedAfterMinutes);
}

bool Tsv144_mdmDialer::sendScanWaiting() const {
    // With the watch live, the flag set by notices is used. Otherwise the marker file is checked,
    // and an empty marker path means nothing is waiting.
    if (eventsWatched_) return sendScanSeen_;
    return !sendScanMarker_.empty() && ::access(sendScanMarker_.c_str(), F_OK) == 0;
}

bool Tsv144_mdmDialer::channelIdle(o_mdmAny& c) const {
    o_blockDev2* dev = c.device();
    if (!dev) return true;
    const uint8_t state = dev->connState();
    // A switched channel is idle only in the same no-call states as deviceResting. Other channels
    // are idle when their device is idle or not connected.
    if (c.chType == chSwitched)
        return state == cst_closed || state == cst_free || state == cst_busy || state == cst_noDialTone ||
               state == cst_noCarrier || state == cst_error || state == cst_lostCarrier;
    return dev->isIdle() || state != cst_connected;
}

void Tsv144_mdmDialer::removeChannel(int index, const std::string& text) {
    // Only a channel with a device is unregistered and dropped from incomingTcp_. Null entries are
    // just removed from the list.
    if (o_mdmAny* c = channels_.item(index); c && c->device()) {
        std::string err;
        services_.unregisterDevice(*c->device(), err);
        incomingTcp_.erase(c->chNo);
    }
    channels_.removeAt(index);
    logJ(8, text);
}

void Tsv144_mdmDialer::fullStep(bool& allIdle, bool& restart) {
    // allIdle starts true and is cleared by any channel that is busy or whose tick returns
    // non-zero.
    allIdle = true;
    if (nowDateTime() > nextMidnight_) dailyLog();
    const MonoTime now = monoNow();
    if (checkReconfigure()) {
        logJ(1, "Получен сигнал на реконфигурацию");
        // A key of its own made or replaced by "siteCtl tls init" while the service runs.
        tcp_.reloadTlsIdentity();
        // Only a new channel set needs the channels built afresh; a changed object list is
        // taken in place, so that no link of any other site is cut for it.
        if (channelSetImage() != builtChannelSet_ || !reloadObjects()) {
            reconfigPending_ = true;
            restart = true;
            logLine({}, "Включено ожидание перезапуска на реконфигурацию", 1);
        }
    }
    if (metrics_) metrics_->writeIfDue(services_.queues(), objects_, own_.get(), channels_.identifiedCount());
    services_.saveTraffic(false);
    // expireScan runs at most once every 600 seconds.
    if (now > nextExpiry_) {
        nextExpiry_ = now + 600 * kOneSecond;
        services_.expireScan();
    }
    // The flag is cleared before checkSendScan, so a marker written after this point makes
    // sendScanWaiting true again.
    sendScanSeen_ = false;  // a marker set from here on is noticed again
    const bool sendScan = checkSendScan();
    bool resting = true;
    if (sendScan)
        logLine({}, "Обнаружен сигнал на внеочередной просмотр исходящих сообщений, тайм-ауты будут сброшены", 5);

    // Walking backwards lets removeAt(i) run without skipping the next entry. The walk stops as
    // soon as a tick asks for a restart.
    for (int i = channels_.count() - 1; i >= 0 && !restart; --i) {
        o_mdmAny* c = channels_.item(i);
        if (!c) {
            removeChannel(i, "Закрытый канал удален из списка");
            continue;
        }
        o_blockDev2* dev = c->device();
        const bool incoming = c->chType == chTCP && incomingTcp_.count(c->chNo) > 0;
        // A terminated channel is removed here unless it is TCP. A TCP channel is removed only if
        // it is incoming, either terminated or with its device closing. Outgoing TCP channels
        // stay.
        if (c->terminated && c->chType != chTCP) {
            removeChannel(i, "mdmTic: канал закрыт, удален из списка: " + (dev ? dev->name() : std::string()));
            continue;
        }
        if (incoming && (c->terminated || (dev && dev->closing()))) {
            removeChannel(i, "mdmTic: вх.TCP канал закрыт, удален из списка: " + (dev ? dev->name() : std::string()));
            continue;
        }
        if (!dev) {
            removeChannel(i, "канал с закрытым устройством удален из списка");
            continue;
        }
        // A tick result of 2 removes the channel. Any other non-zero result, or a channel that is
        // not idle, clears allIdle.
        const int result = c->tick(restart);
        if (result == 2) {
            removeChannel(i, "mdmTic: канал закрыт, удален из списка: " + dev->name());
            continue;
        }
        if (result != 0 || !channelIdle(*c)) allIdle = false;
        if (!deviceResting(c->device())) resting = false;
    }
    devicesResting_ = resting;

    // An object bound to a channel number that is no longer in the list is unbound, setting
    // boundChannel to -1.
    for (int i = 0; i < objects_.count(); ++i) {
        o_TrobLocal* o = objects_.at(i);
        if (o->boundChannel < 0) continue;
        bool found = false;
        for (int k = 0; k < channels_.count() && !found; ++k)
            found = channels_.item(k) && channels_.item(k)->chNo == o->boundChannel;
        if (!found) {
            o->boundChannel = -1;
            logLine({}, "Разотмечен свободный тр.об: " + o->name, 11);
        }
    }
    // A send scan zeroes every object's nextQueueLook and failCount, so each object's queue is
    // looked at again without the usual waits.
    if (sendScan) {
        for (int i = 0; i < objects_.count(); ++i) {
            objects_.at(i)->nextQueueLook = 0;
            objects_.at(i)->failCount = 0;
        }
    }
    if (allIdle) {
        // Input recovery runs at most once a minute, and only while every channel is idle.
        if (now - lastRecovery_ > minutes(1)) {
            lastRecovery_ = now;
            services_.recoverInput();
        }
        // A pending reconfiguration is checked again once all channels are idle, then cleared.
        if (reconfigPending_) {
            checkReconfigure();
            reconfigPending_ = false;
        }
    }
}

void Tsv144_mdmDialer::smallStep() {
    // The walk is backwards for the same reason as in fullStep. Channels without a device,
    // terminated channels and closing TCP channels get no small tick, but stay in the list.
    for (int i = channels_.count() - 1; i >= 0; --i) {
        o_mdmAny* c = channels_.item(i);
        if (!c) {
            removeChannel(i, "Закрытый канал удален из списка");
            continue;
        }
        o_blockDev2* dev = c->device();
        if (!dev || c->terminated || (c->chType == chTCP && dev->closing())) continue;
        c->tickSmall();
    }
}

// ---------------------------------------------------------------- the object list in place

std::string Tsv144_mdmDialer::channelSetImage() const {
    std::string image;
    // The image is the channel file's contents (read up to 16 MiB, or "-" if unreadable), followed
    // by the five channel settings, each after a "|". A change in any of them yields a different
    // image and a rebuild.
    if (!readWholeFile(channelCfgFile(), image, 16 * 1024 * 1024)) image = "-";
    const ChannelSettings s = readChannelSettings();
    for (const int32_t v : {s.tcpClientCount, s.secWaitClose, int32_t(s.breakFileForPipe), s.secWaitATD,
                            int32_t(s.highPriority)})
        image += "|" + std::to_string(v);
    return image;
}

bool Tsv144_mdmDialer::reloadObjects() {
    o_trobList fresh;
    fresh.loadAll(true);
    const o_TrobLocal* own = fresh.own();
    // The own object is what every card and every queue name is made of: a change to it is a
    // change of the site, which the channels are built for.
    if (!own || !own_ || own->ID != own_->ID || own->name != own_->name || own->isTransitNode != own_->isTransitNode) {
        logJ(4, "изменен собственный объект, требуется перезапуск");
        return false;
    }
    // The own object is removed from the fresh list, matching buildChannels, because own_ keeps
    // its own copy.
    fresh.deleteAt(fresh.indexOfID(own->ID));
    // Links hold their peer by its place in the list; they find it again by ID afterwards.
    std::vector<std::pair<o_mdmAny*, int32_t>> peers;
    // Peers are recorded by ID because list positions change below. peerIndex is looked up again
    // afterwards and is negative if the ID is absent.
    for (int i = 0; i < channels_.count(); ++i)
        if (o_mdmAny* c = channels_.item(i); c && c->peer()) peers.emplace_back(c, c->peer()->ID);
    auto linked = [&](int32_t id) {
        return std::any_of(peers.begin(), peers.end(), [id](const auto& p) { return p.second == id; });
    };
    // Schedule position, failure count, retry times, bound channel and next queue look carry over
    // to the fresh object with the same ID.
    for (int i = 0; i < fresh.count(); ++i) {
        o_TrobLocal* o = fresh.at(i);
        const int k = o ? objects_.indexOfID(o->ID) : -1;
        if (k < 0) continue;
        const o_TrobLocal* old = objects_.at(k);
        o->schedIndex = old->schedIndex;
        o->failCount = old->failCount;
        o->nextTryIp = old->nextTryIp;
        o->nextTryCall = old->nextTryCall;
        o->boundChannel = old->boundChannel;
        o->nextQueueLook = old->nextQueueLook;
    }
    // An object removed while a link to it is up stays until the link ends.
    for (int i = objects_.count() - 1; i >= 0; --i)
        if (fresh.indexOfID(objects_.idAt(i)) < 0 && linked(objects_.idAt(i))) fresh.addAsIs(objects_.takeAt(i));
    objects_.clear();
    while (fresh.count() > 0) objects_.addAsIs(fresh.takeAt(0));
    objects_.loadedAt = fresh.loadedAt;
    objects_.setOwnID(fresh.ownID());
    for (auto& [c, id] : peers) c->peerIndex = objects_.indexOfID(id);
    // Without TCP channels, ipAllowed is cleared again, as in buildChannels.
    if (!haveTcp_)
        for (int i = 0; i < objects_.count(); ++i) objects_.at(i)->ipAllowed = false;
    o_trobList::buildSupported(*own_, objects_, false);
    // The queue index is rebuilt for the new object list.
    services_.indexQueues(set_);
    logJ(4, "список объектов обновлен без перезапуска: " + std::to_string(objects_.count()) + " шт.");
    return true;
}

// ---------------------------------------------------------------- the end

void Tsv144_mdmDialer::returnAllNowFiles() {
    // Each object's files in its "now" folder go back to its queue. This runs at build and at
    // shutdown.
    for (int i = 0; i < objects_.count(); ++i) services_.returnNowFiles(*objects_.at(i), nullptr);
}

void Tsv144_mdmDialer::shutDown() {
    // Devices are unregistered from the services before the channels are destroyed.
    for (int i = channels_.count() - 1; i >= 0; --i)
        if (o_mdmAny* c = channels_.item(i); c && c->device()) {
            std::string err;
            services_.unregisterDevice(*c->device(), err);
        }
    channels_.clear();
    returnAllNowFiles();
    // Traffic and metrics get a final write. The metrics report 0 identified channels, since all
    // channels are gone by now.
    services_.saveTraffic(true);
    if (metrics_) metrics_->writeIfDue(services_.queues(), objects_, own_.get(), 0, true);
    logJ(0, "Завершение работы");
    ::unlink(changeFileExt(programFile(), ".hlt").c_str());
    std::string err;
    clearStatus(err);
    flushLog();
}
