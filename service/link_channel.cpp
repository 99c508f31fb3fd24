// The link channel: construction and destruction, the full and small ticks, the action by
// device state, calling, ending and releasing a connection, the connected phase, the status
// snapshot and the channel set.
#include "link_channel.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <random>

#include <unistd.h>

#include "common/data_tree.h"
#include "common/diag_log.h"
#include "common/site_metrics.h"
#include "common/file_helpers.h"
#include "common/text.h"
#include "devices/tcp_module.h"
#include "model/channel_status.h"
#include "queue_files.h"

namespace {

// Shared fallback used when the context carries no services, so services() always has a reference
// to return; one instance serves every such channel.
o_linkServices& defaultServices() {
    static o_linkServices none;
    return none;
}

// Turns seconds into the day-fraction unit that is added to monotonic moments, e.g. seconds(2)
// added to now gives the moment two seconds ahead.
TDateTime seconds(double s) { return s * kOneSecond; }

// A monotonic duration in whole milliseconds, the tick's unit: a time-out compared so ends
// exactly past its length, whatever the rounding of the day fractions.
int64_t wholeMs(MonoTime duration) { return std::llround(duration * 86400000.0); }

// A monotonic moment as the wall time of day it falls on.
std::string hms(MonoTime t) { return timeText("h", wallTimeOf(t)); }

}  // namespace

// Gives the text used in phase-change log lines; a value outside the enum prints "?".
const char* identPhaseName(IdentPhase phase) {
    switch (phase) {
    case IdentPhase::off: return "off";
    case IdentPhase::cardOut: return "cardOut";
    case IdentPhase::peerKnown: return "peerKnown";
    case IdentPhase::confirmed: return "confirmed";
    case IdentPhase::stopping: return "stopping";
    }
    return "?";
}

// Retry back-off ladder: +1 below 10 s, +10 below 60 s, then +60 up to the maximum. Example with
// maximum 300: 2→3, 9→10, 10→20, 50→60, 60→120, 240→300, and 300 stays 300.
int32_t growRetryDelay(int32_t delay, int32_t maximum) {
    if (delay < 10) return delay + 1;
    if (delay < 60) return delay + 10;
    if (delay < maximum) return delay + 60;
    return maximum;
}

// ---------------------------------------------------------------- construction

o_mdmAny::o_mdmAny(int32_t number, o_linkContext& context, uint8_t type) : ctx_(context) {
    chNo = number;
    chType = type;
    // Log prefix used whenever the channel has no device.
    chName = "COM" + std::to_string(number) + "-";
    // The channel advertises a published copy of the own site's card, or an empty card when no own
    // site is configured; supported is reset on either branch.
    if (ctx_.own) {
        card = ctx_.own->publishedCopy();
        selfName = ctx_.own->name;
    } else {
        card = std::make_unique<o_trob>();
    }
    card->supported.reset();
}

// Teardown runs in a fixed order: drop the published status entry, clear the link-security record
// only if a non-empty one was written, hang up, detach the three device callbacks, then release
// the peer. The callbacks capture this, so clearing them stops the device from calling into a
// destroyed channel.
o_mdmAny::~o_mdmAny() {
    std::string err;
    status_.remove(chNo, err);
    if (securityWritten_ && !securityShown_.empty()) writeLinkSecurity(chNo, "", err);
    if (dev) {
        try {
            // A throwing hang-up is caught and logged so the rest of the teardown still runs.
            dev->hangUp("mdmAny.Destroy");
        } catch (const std::exception& e) {
            log(7, std::string("ошибка выполнения: ") + e.what());
        }
        dev->setClosing(true);
        dev->onSendDone = nullptr;
        dev->onHangUp = nullptr;
        dev->onRecvDone = nullptr;
    }
    o_mdmAny::release(false);
    dev.reset();
}

// Wires the device's completion callbacks to this channel; does nothing without a device, so it
// must follow the device's creation.
void o_mdmAny::connectEvents() {
    if (!dev) return;
    dev->onSendDone = [this](const std::string& key, const std::string& path, int32_t, int32_t) {
        if (path.empty()) {
            // One of our memory streams (card, confirmation, additional card, hold request)
            // reached the peer: it takes our files now.
            if (!sendUnblocked) {
                sendUnblocked = true;
                log(1, "разблокирована отправка файлов");
            }
            return;
        }
        // A completed file goes to the services for the queue's bookkeeping.
        services().fileSent(*this, key, path);
    };
    dev->onHangUp = [this](const std::vector<std::string>& received, const std::vector<std::string>& unsent) {
        services().hungUp(*this, received, unsent);
    };
    // Only counts the arrival; the stream itself is read later in tick or tickSmall, so the
    // callback does no work in the device's own flow.
    dev->onRecvDone = [this](const std::string&) { ++recvPending_; };
}

o_linkServices& o_mdmAny::services() const { return ctx_.services ? *ctx_.services : defaultServices(); }

// Null when there is no object list or no bound peer, otherwise whatever the list holds at
// peerIndex.
o_TrobLocal* o_mdmAny::peer() const {
    return ctx_.trobList && peerIndex >= 0 ? ctx_.trobList->at(peerIndex) : nullptr;
}

// Uniform value in [0, n-1], and 0 for n ≤ 0. A context-supplied generator replaces the shared,
// once-seeded Mersenne twister.
int o_mdmAny::random(int n) const {
    if (n <= 0) return 0;
    if (ctx_.random) return ctx_.random(n);
    static std::mt19937 gen{std::random_device{}()};
    return std::uniform_int_distribution<int>(0, n - 1)(gen);
}

void o_mdmAny::log(int level, const std::string& text, bool journal) const {
    const std::string line = (dev ? dev->name() + ": " : chName + ": ") + text;
    logBoth(level, journal, line);
}

// Setting the current phase again is a no-op, so the connect metric is counted once per entry into
// confirmed.
void o_mdmAny::setPhase(IdentPhase phase) {
    if (phase == phase_) return;
    log(12, std::string("опознание: ") + identPhaseName(phase_) + " -> " + identPhaseName(phase));
    phase_ = phase;
    if (phase == IdentPhase::confirmed) siteMetrics().countConnect(peerName);
}

// Off and stopping are never left here; otherwise the phase follows the identity state. Example: a
// peer name with confirmCount 0 gives peerKnown, and with confirmCount 1 it gives confirmed.
void o_mdmAny::updatePhase() {
    if (phase_ == IdentPhase::stopping || phase_ == IdentPhase::off) return;
    if (peerName.empty())
        setPhase(IdentPhase::cardOut);
    else
        setPhase(confirmCount > 0 ? IdentPhase::confirmed : IdentPhase::peerKnown);
}

// Only records the stop. tick and tickSmall both check stopRequested() first and end the
// connection with stopReason.
void o_mdmAny::stopWith(const std::string& reason) {
    // Whatever the peer was accepted as before, nothing more is taken from it.
    if (dev) dev->acceptPeer({}, false);
    stopReason = reason;
    setPhase(IdentPhase::stopping);
}

// ---------------------------------------------------------------- ticks

int o_mdmAny::tick(bool& restartWanted) {
    if (stopRequested()) {
        endConnect(stopReason);
        return 0;
    }
    int result = 0;
    try {
        // A channel without a device, or one marked terminated, releases its peer, drops the
        // device and returns 2 on this and every later tick.
        if (terminated || !dev) {
            if (dev)
                log(10, std::string("mdm.tic: dev=") + dev->name() + ", terminated=" + (terminated ? "yes" : "no"));
            else
                log(5, "mdm.tic: fdev=nil");
            release(false);
            dev.reset();
            terminated = true;
            return 2;
        }
        // TCP channels skip the device tick here; for the others a device result of 2 also ends
        // the channel.
        if (chType != chTCP) {
            result = dev->tick();
            if (result == 2) {
                dev.reset();
                terminated = true;
                return 2;
            }
        }
        if (chType == chSwitched) tmCheck();
        const bool resetOrOff = takeOperatorCommand();
        writeStatus();
        // First drains the arrivals counted by onRecvDone, then polls once more so a stream that
        // came without a signal is taken too.
        while (recvPending_ > 0) {
            --recvPending_;
            takeIncoming();
        }
        takeIncoming();
        // Guarded again before the device is used below.
        if (!dev) return result;
        if (!resetOrOff) releaseIfClosedUnseen();  // those two released already
        const uint8_t eff = effectiveMode();
        // Acting by state waits for any back-off (retryAt) to pass and needs an effective mode in
        // the cmReceive..cmOn range. prevDevState is taken afterwards, so the next tick can see
        // transitions.
        if (monoNow() > retryAt && eff >= cmReceive && eff <= cmOn) {
            actOnState(resetOrOff);
            if (dev) prevDevState = dev->connState();
        }
    } catch (const std::exception& e) {
        log(7, std::string("ошибка выполнения: ") + e.what());
        if (dev) log(7, "доп.инфо: connectionState=" + connStateWord(dev->connState()));
        log(1, "Включено ожидание перезапуска для " + (dev ? dev->name() : chName));
        restartWanted = true;
    }
    return result;
}

// Lighter step between full ticks: it drains received streams and, while connected, advances the
// device and reacts to channel news.
void o_mdmAny::tickSmall() {
    if (stopRequested()) {
        endConnect(stopReason);
        return;
    }
    if (terminated || !dev) return;
    while (recvPending_ > 0) {
        --recvPending_;
        takeIncoming();
    }
    if (dev && dev->connState() == cst_connected) {
        dev->ticSmall();
        const uint32_t seen = seenNews_;
        actOnNews();
        // What the news brought (a card's confirmation, the next file) goes at once on a paced
        // TCP link instead of at its next step.
        if (seenNews_ != seen && dev && dev->deviceKind() == dk_tcp) dev->ticSmall();
    }
}

// A paced link would otherwise answer a card and send its next file only at the next full step,
// up to 300 ms after the event, which made that step the pace of every small message.
void o_mdmAny::actOnNews() {
    // channelNews is a counter, and an unchanged value means nothing new since the last look.
    const uint32_t news = dev->channelNews();
    if (news == seenNews_) return;
    seenNews_ = news;
    // Identification starts at the full tick that sees the connection.
    if (prevDevState != cst_connected || stopRequested()) return;
    if (phase_ == IdentPhase::cardOut || phase_ == IdentPhase::peerKnown) {
        identStep();
        return;
    }
    if (phase_ == IdentPhase::confirmed && sendUnblocked) sendNext();
}

// A serial device that hangs up on its own (its rate test, the schedule check) during a call or a
// connection passes through cst_closing inside the hang-up and is closed by the time the channel
// looks; and outside every schedule element the channel takes no action by state at all. Either
// way the connection ended without the release of the closing state: it is done here, or the
// peer would stay bound to this channel (never called by another) with its files parked, and the
// next caller would be checked against it.
void o_mdmAny::releaseIfClosedUnseen() {
    // Acts only on a device that is closed now and was connecting or connected at the last full
    // tick.
    if (dev->connState() != cst_closed || (prevDevState != cst_connecting && prevDevState != cst_connected)) return;
    log(10, "закрытие соединения...");
    release(true);
    // Recorded at once, so the next tick does not release a second time.
    prevDevState = cst_closed;
}

// ---------------------------------------------------------------- action by device state

void o_mdmAny::actOnState(bool resetOrOff) {
    const MonoTime now = monoNow();
    const uint8_t state = dev->connState();
    switch (state) {
    case cst_closed:
        // After an operator reset or switch-off the port is not reopened.
        if (resetOrOff) return;
        // A successful open clears the back-off, so a later failure starts again from 2, which
        // becomes a 3-second wait.
        if (openDevice()) {
            statusText = "Свободен";
            retryAt = 0;
            retryDelay = 2;
        } else {
            statusText = "Ошибка открытия порта";
            // Successive open failures wait 3, 4, … 10, 20, … 60 seconds and then grow by 60 up to
            // retryDelayMax.
            retryDelay = growRetryDelay(retryDelay, retryDelayMax);
            retryAt = now + seconds(retryDelay);
            log(11, "след.время попытки доступа к " + dev->name() + ": " + hms(retryAt));
            dev->hangUp("mdmAny.tic:Ошибка открытия порта");
            writeStatus();
        }
        return;
    case cst_closing:
        // A failed attempt on a dedicated AT line pushes the next one out by 60 seconds plus a
        // random share of lineDelay (at least 60), e.g. 60..119 s.
        if (chType == chDedicatedAT && prevDevState == cst_connecting) {
            lineDelay = std::max(lineDelay, 60);
            nextLineAttempt = now + seconds(random(lineDelay) + 60);
            log(10, "завершение попытки соединения, следующая в " + hms(nextLineAttempt));
        } else {
            log(10, "закрытие соединения...");
        }
        release(true);
        return;
    case cst_free:
        // Release happens only on entering the free state, not on every free tick.
        if (prevDevState != cst_free) release(true);
        freeState();
        return;
    case cst_connecting: {
        // A zero stateSince means this connecting period has not been stamped yet.
        if (stateSince == 0) stateSince = now;
        const std::string progress = connectProgress();
        statusText = "Подключение: " + (progress.empty() ? timeText("h", now - stateSince) : progress);
        // Example: connectTimeout 30 ends the attempt at 30001 ms in connecting.
        if (wholeMs(now - stateSince) > int64_t(connectTimeout) * 1000) {
            log(5, "превышение времени ожидания подключения", true);
            statusText = "...превышение времени ожидания подключения";
            dev->hangUp("mdmAny.tic:превышение времени ожидания подключения");
            release(true);
        }
        return;
    }
    case cst_connected:
        connectedPhase();
        return;
    case cst_busy: {
        // The target is read before endConnect, because release clears peerIndex.
        const std::string target = byRequest && peer() ? peer()->name : std::string();
        endConnect("занято");
        if (!target.empty()) services().requestDone(target);
        return;
    }
    case cst_noDialTone: endConnect("нет сигнала в телефонной линии"); return;
    case cst_noCarrier: endConnect("нет несущей сигнала в телефонной линии"); return;
    case cst_lostCarrier: endConnect("соединение прервалось"); return;
    case cst_error:
        // The first tick in error ends the connection and sets the back-off; later error ticks
        // hang up the device once retryAt has passed.
        if (prevDevState != cst_error) {
            endConnect("cst_err: " + deviceErrorText());
            retryDelay = growRetryDelay(retryDelay, retryDelayMax);
            retryAt = now + seconds(retryDelay);
            log(11, "время сброса " + dev->name() + ": " + hms(retryAt));
            writeStatus();
        } else if (now > retryAt) {
            dev->hangUp("mdmAny.tic:cst_error");
        }
        return;
    case cst_ATD:
        // On a dedicated AT line, a dial step held longer than atdIntervalSec is hung up and the
        // peer released.
        if (chType == chDedicatedAT && wholeMs(now - stateSince) > int64_t(ctx_.settings.atdIntervalSec) * 1000) {
            stateSince = now;
            dev->hangUp("mdmAny.tic:cst_ATD_timeout");
            release(true);
        }
        return;
    default:
        return;
    }
}

void o_mdmAny::freeState() {
    const MonoTime now = monoNow();
    const uint8_t eff = effectiveMode();
    // Without a scheduled attempt it is a coin flip (random(10) < 5); once one is scheduled, it is
    // due after nextLineAttempt.
    auto attemptDue = [&] {
        return (nextLineAttempt == 0 && random(10) < 5) || (nextLineAttempt != 0 && now > nextLineAttempt);
    };
    auto scheduleAttempt = [&] {
        // Doubles lineDelay within 60..600 and waits that plus 60 s, e.g. 60 → 120, giving the
        // next attempt 180 s later; 400 → 600.
        lineDelay = std::clamp(lineDelay * 2, 60, 600);
        nextLineAttempt = now + seconds(lineDelay + 60);
        log(4, "попытка соединения", true);
        statusText = "попытка соединения";
        stateSince = now;
    };
    if (chType == chDedicatedAT) {
        if (eff == cmOutgoing || (eff == cmOn && attemptDue())) {
            scheduleAttempt();
            dedicatedAttempt();
        } else if (eff >= cmReceive && eff <= cmOn) {
            statusText = "Свободен";
            log(14, "atd");
            stateSince = now;
            dedicatedWait();
            statusText = "Ожидание вызова...";
        }
        return;
    }
    if (chType == chDirectCOM) {
        if (attemptDue()) {
            scheduleAttempt();
            dedicatedAttempt();
        } else {
            statusText = "Свободен";
            stateSince = now;
            statusText = "Ожидание вызова...";
        }
        return;
    }
    // Serves a pause set below before any other action.
    if (now <= pauseUntil) return;
    // Answering a ring comes before calling out.
    if ((eff == cmReceive || eff == cmOn) && answerRing()) return;
    if ((eff == cmOutgoing || eff == cmOn) && callsOut()) {
        const MonoTime closedAt = lastDisconnect();
        // On TCP a new call waits at least one second after the last disconnect.
        if (chType == chTCP && closedAt > 0 && now - closedAt < seconds(1)) {
            statusText = "Перерыв между соединениями";
            return;
        }
        statusText = "Свободен";
        const o_callChoice choice = services().chooseTarget(*this);
        o_TrobLocal* target = ctx_.trobList ? ctx_.trobList->at(choice.index) : nullptr;
        if (!target) return;
        callTarget = choice.index;
        byRequest = choice.byRequest;
        // Only address kinds 1..3 carry a failure count; others give -1 and are treated as a first
        // attempt.
        const int n = target->addrKind >= 1 && target->addrKind <= 3 ? target->failCount : -1;
        // A target with failures is first given a pause of min(n, 10) seconds; once it has passed,
        // the nonzero pauseUntil lets the call through and is cleared. Example: failCount 4 gives
        // a 4 s pause, then the call.
        if (n < 1 || pauseUntil != 0) {
            pauseUntil = 0;
            if (byRequest)
                log(8, "установление соединения по запросу для потокового клиента: " + target->name + " (попытка " +
                           std::to_string(n + 1) + ")");
            else if (!choice.file.empty())
                log(8, "найден файл на отправку " + std::string(choice.direct ? "в " : "через ") + target->name +
                           " (попытка " + std::to_string(n + 1) + "): " + choice.file);
            const std::string address = addressOf(*target);
            if (byRequest) services().moveRequestToEnd(target->name);
            // A target without an address of its own is reached through its transit object, if
            // that one is marked for transit use; otherwise a requested call is reported as
            // failed.
            if (!address.empty()) {
                call(choice.index);
            } else if (!target->transObj.empty()) {
                const int t = ctx_.trobList->indexOfNameCI(target->transObj);
                o_TrobLocal* transit = ctx_.trobList->at(t);
                if (transit && transit->useForTransit) {
                    log(4, "Попытка отправки транзитом через " + transit->name);
                    call(t);
                } else {
                    log(3, "Объект недоступен: " + target->name);
                    if (byRequest) services().requestFailed(target->name);
                }
            }
        } else {
            const int pause = std::min(n, 10);
            pauseUntil = now + seconds(pause);
            statusText = "Перерыв между соединениями на " + std::to_string(pause) + " сек";
            log(8, statusText);
        }
        return;
    }
    if (eff == cmReceive) {
        stateSince = now;
        statusText = "ожидание звонка";
    }
}

// ---------------------------------------------------------------- connected phase

void o_mdmAny::connectedPhase() {
    const MonoTime now = monoNow();
    // The first full tick that sees the connection resets the line back-off, stamps the connection
    // time and starts identification, which may already have ended it.
    if (prevDevState != cst_connected) {
        lineDelay = 60;
        nextLineAttempt = 0;
        connectedAt_ = now;
        startIdent();
        if (!dev || dev->connState() != cst_connected) return;
    }
    const MonoTime heard = lastIncomingData();
    // Only data heard during this connection counts. Example: answerTimeoutSec 60 ends the link
    // once 60001 ms have passed since the last incoming data.
    if (heard > 0 && heard >= connectedAt_ && wholeMs(now - heard) > int64_t(ctx_.settings.answerTimeoutSec) * 1000) {
        endConnect("превышение тайм-аута ожидания ответа - " + timeText("H", now - heard));
        return;
    }
    if (phase_ == IdentPhase::cardOut || phase_ == IdentPhase::peerKnown) {
        identStep();
        return;
    }
    if (stopRequested()) return;
    if (!sendUnblocked) {
        log(1, "визитка не доставлена, отправка блокирована");
        return;
    }
    // Something sent keeps the link busy; dedicated AT lines never run the idle logic below.
    if (sendNext() || chType == chDedicatedAT) return;
    if (!dev->isIdle()) {
        lastCardSent = now;
        idleTicks = 0;
        idleSince = now;
    } else if (!extraCardDone) {
        additionalCard();
    } else if (holdByOperator || holdByQueue) {
        holdRequest();
    } else if (holdByRemote) {
        idleTicks = 0;
        idleSince = now;
    } else {
        // The engine's own account of its last file activity.
        const MonoTime lastFile = dev->statusSnapshot().lastFileActivity;
        // With freeWaitTicks 5 and a count reset to 0, six idle passes only count up to 6; the
        // next one ends the link unless a file moved within closeDelaySec.
        if (idleTicks <= ctx_.settings.freeWaitTicks ||
            (lastFile > 0 && now - lastFile <= seconds(ctx_.settings.closeDelaySec)))
            ++idleTicks;
        else
            endConnect("нечего отправлять/принимать, конец связи");
    }
}

bool o_mdmAny::sendNext() { return services().sendNext(*this); }

// ---------------------------------------------------------------- ending and releasing

void o_mdmAny::endConnect(const std::string& reason) {
    statusText = "..." + reason;
    log(5, " - " + reason, true);
    if (dev) dev->hangUp("mdmAny.endConnect");
    release(true);
}

// Unbinds the peer, returns its parked files and clears all identity state back to off. A repeated
// call finds peerIndex -1 and only logs and clears.
void o_mdmAny::release(bool recreate) {
    stateSince = monoNow();
    holdByRemote = false;
    holdByQueue = false;
    if (peerIndex < 0) {
        log(12, "С каналом не связан тр.об.");
    } else if (o_TrobLocal* object = peer()) {
        object->boundChannel = -1;
        log(12, "Освобожден связанный тр.об. " + object->name);
        peerIndex = -1;
        services().returnNowFiles(*object, dev.get());
    } else {
        log(11, "Не найден связанный тр.об: " + std::to_string(peerIndex));
        peerIndex = -1;
    }
    peerName.clear();
    if (dev) {
        dev->setRemoteSiteId(0);
        dev->acceptPeer({}, false);
    }
    confirmCount = 0;
    confirmSent = false;
    sendUnblocked = false;
    stopReason.clear();
    phase_ = IdentPhase::off;
}

// ---------------------------------------------------------------- calling

bool o_mdmAny::call(int index) {
    peerIndex = index;
    o_TrobLocal* object = peer();
    // The negative-index and missing-object cases both unbind and fail.
    if (index < 0 || !object) {
        peerIndex = -1;
        log(5, "ошибка вызова: тр.объект не найден", true);
        return false;
    }
    const std::string address = addressOf(*object);
    if (address.empty()) {
        log(5, "ошибка вызова: не указан " + addressWord(true) + ", тр.объект=" + object->caption(), true);
        return false;
    }
    statusText = "Подключение...";
    log(6, "вызов " + object->name + ", " + addressWord(false) + address, true);
    const MonoTime now = monoNow();
    object->setLastCall(nowDateTime());
    object->boundChannel = chNo;
    object->nextQueueLook = now + seconds(30);
    object->noteAttempt(false, chType == chTCP);
    std::string err;
    bool ok = false;
    if (dev) {
        dev->setRemoteSiteId(static_cast<uint32_t>(object->lclID2));
        beforeCall(*object);
        ok = dev->connect(address, err);
    }
    if (!ok) {
        log(5, "ошибка вызова " + object->name + ", " + addressWord(false) + address + ": " + err, true);
        // No connection will end for this call, so no release would let the object go: it is
        // freed here, for the next call by this channel or another.
        object->boundChannel = -1;
        peerIndex = -1;
        if (dev) dev->setRemoteSiteId(0);
        log(12, "Освобожден связанный тр.об. " + object->name);
    }
    // Stamped on both outcomes, so the connecting timeout counts from the dial.
    stateSince = now;
    return ok;
}

// Looks the object up by id; an unknown id logs and fails without touching the channel.
bool o_mdmAny::callByID(int32_t id) {
    const int index = ctx_.trobList ? ctx_.trobList->indexOfID(id) : -1;
    if (index < 0) {
        log(5, "ошибка вызова: тр.объект не найден,  ид=" + std::to_string(id), true);
        return false;
    }
    return call(index);
}

// ---------------------------------------------------------------- modes and status

uint8_t o_mdmAny::effectiveMode() { return mode == cmSchedule ? static_cast<uint8_t>(cmOn) : mode; }

// Builds the published record from the device's status snapshot and this channel's state; without
// a device there is nothing to show and it returns false.
bool o_mdmAny::statusRecord(o_chStatRec& record, std::vector<o_chStat>& rows) {
    if (!dev) return false;
    const o_engineStatus st = dev->statusSnapshot();
    o_chStatSource src;
    src.deviceName = dev->name();
    src.stateSince = stateSince > 0 ? wallTimeOf(stateSince) : 0;
    src.chType = chType;
    src.effMode = effectiveMode();
    src.mode = mode;
    src.statusText = statusText;
    src.hold = holdByQueue || holdByOperator;
    src.holdByRemote = holdByRemote;
    src.remoteSiteId = dev->remoteSiteId();
    src.peerName = peerName;
    if (ctx_.tcp) {
        src.tcpInterval = ctx_.tcp->tcpinterval();
        src.tcpBlockCount = ctx_.tcp->tcpblockCount();
    }
    src.avgOutRate = st.avgOutRate;
    src.avgInRate = st.avgInRate;
    src.maxFileBlock = st.maxFileBlock;
    record = buildStatusRecord(src);
    rows = st.rows;
    return true;
}

void o_mdmAny::writeStatus() {
    std::string err;
    o_chStatRec rec;
    std::vector<o_chStat> rows;
    const bool shown = statusRecord(rec, rows);
    // Without a record, the published entry is removed instead.
    if (!shown) {
        if (!status_.remove(chNo, err)) log(5, err);
    } else if (!status_.publish(chNo, rec, rows, err)) {
        log(5, err);
    }
    // Written only when it changes: it follows the connection, not every step.
    const std::string fp = shown ? linkFingerprint() : std::string();
    if (securityWritten_ && fp == securityShown_) return;
    if (!writeLinkSecurity(chNo, fp, err)) {
        log(5, err);
        return;
    }
    securityShown_ = fp;
    securityWritten_ = true;
}

// ---------------------------------------------------------------- received streams

void o_mdmAny::takeIncoming() {
    if (!dev) return;
    std::string name, extra, data, header;
    TDateTime fileTime = 0;
    int32_t length = 0, priority = 0;
    o_deliveredBy by;
    if (!dev->getStream(true, name, extra, fileTime, length, priority, data, header, &by)) return;
    if (name.empty()) return;
    if (name[0] == '-') {
        log(8, "получен служебный файл " + name + " (" + data + "), длина " + std::to_string(length));
        serviceStream(name, data, length);
        return;
    }
    services().takeReceived(*this, o_receivedStream{name, extra, data, length, by});
}

std::string o_mdmAny::toErrorFolder(const std::string& file) const {
    const std::string dir = inpErrDir();
    forceDirs(dir);
    // The name came from the remote side: it is made safe and never leaves the folder.
    std::string base = safeFileName(fileNameOf(file));
    if (base.empty() || base == "." || base == "..") base = "_";
    std::string target = joinPath(dir, base);
    for (int i = 1; fileExists(target) && i < 10000; ++i) target = joinPath(dir, base + "_" + std::to_string(i));
    // A file that cannot be moved is deleted. The folder is then trimmed to errorFolderBytes, and
    // the folder path is returned.
    if (!moveFile(file, target)) ::unlink(file.c_str());
    keepFolderWithin(dir, ctx_.settings.errorFolderBytes);
    return dir;
}

// ---------------------------------------------------------------- the channel set

o_mdmAny* o_mdmList::item(int i) const {
    // Null for an index out of range or an empty slot.
    return i >= 0 && i < count() ? items_[static_cast<size_t>(i)].get() : nullptr;
}

// One above the largest number in use, not the count: numbers 1, 2, 5 give 6, and an empty set
// gives 1.
int32_t o_mdmList::nextChNo() const {
    int32_t largest = 0;
    for (auto& c : items_)
        if (c) largest = std::max(largest, c->chNo);
    return largest + 1;
}

// -1 when no channel drives that device.
int o_mdmList::indexOfDevice(const o_blockDev2* device) const {
    for (int i = 0; i < count(); ++i)
        if (items_[static_cast<size_t>(i)] && items_[static_cast<size_t>(i)]->device() == device) return i;
    return -1;
}

int o_mdmList::identifiedCount() const {
    int n = 0;
    for (const auto& c : items_)
        if (c && c->phase() == IdentPhase::confirmed) ++n;
    return n;
}

void o_mdmList::writeAllStatus() {
    for (auto& c : items_)
        if (c) c->writeStatus();
}

int o_mdmList::add(std::unique_ptr<o_mdmAny> channel) {
    items_.push_back(std::move(channel));
    return count() - 1;
}

// An out-of-range index is ignored; erasing destroys the channel, which hangs up its device.
void o_mdmList::removeAt(int i) {
    if (i >= 0 && i < count()) items_.erase(items_.begin() + i);
}

// Pops from the back, so channels are destroyed in reverse order of addition.
void o_mdmList::clear() {
    while (!items_.empty()) items_.pop_back();
}
