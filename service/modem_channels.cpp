// The serial link channels: switched modem, dedicated AT modem line, direct serial line.
#include "modem_channels.h"

#include "common/data_tree.h"
#include "common/diag_log.h"
#include "model/channel_status.h"

namespace {

// Scales a count of seconds by kOneSecond into the time unit that both the monotonic and the wall
// clocks use here; seconds(60) is the one-minute step of the schedule checks and of the device
// rebuild delay.
TDateTime seconds(double s) { return s * kOneSecond; }

// The restore command for an operator's mode 0..3 (so that the channel built in this one's
// place takes it back on its first tick).
int restoreCode(uint8_t mode) {
    // cmOff, cmReceive and cmOutgoing map to their own commands; any other mode value, cmOn
    // included, maps to chCmd::on.
    switch (mode) {
    case cmOff: return chCmd::off;
    case cmReceive: return chCmd::receive;
    case cmOutgoing: return chCmd::outgoing;
    default: return chCmd::on;
    }
}

// Copies the port's CTS, DSR, DCD and RING lines and both speed fields into the status record;
// callers pass 0 for a speed that their kind of line does not have.
void addLines(o_chStatRec& record, const o_devComPort& port, int32_t speed1, int32_t speed2) {
    record.cts = port.cts();
    record.dsr = port.dsr();
    record.dcd = port.dcd();
    record.ring = port.ring();
    record.lineSpeed1 = speed1;
    record.lineSpeed2 = speed2;
}

}  // namespace

// The old device is taken out of the dispatcher before this reference to it is dropped, and the
// new one is put in after it is made. A failure in either registration is only logged, and the
// swap goes on. If make() returns null, the channel is left without a device and nothing is
// registered.
void recreateSerialDevice(o_mdmAny& channel, std::shared_ptr<o_blockDev2>& device,
                          const std::function<std::shared_ptr<o_blockDev2>()>& make) {
    std::string err;
    if (device && !channel.services().unregisterDevice(*device, err))
        channel.log(5, "err recreateDev (del from piper): " + err);
    device.reset();
    device = make();
    if (device && !channel.services().registerDevice(*device, err))
        channel.log(5, "err recreateDev (add to piper): " + err);
}

// ---------------------------------------------------------------- o_mdmComm

o_mdmComm::o_mdmComm(int32_t number, o_linkContext& context, bool toneDial, const std::string& initString,
                     const o_tm2List& schedule, uint8_t type)
    : o_mdmAny(number, context, type), toneDial_(toneDial), initString_(initString) {
    // The channel keeps its own copy of the schedule, so later changes to the list it was given do
    // not reach it.
    schedule_.copyFrom(schedule);
    // The device exists from construction on; makeDevice also points the device's events at this
    // channel.
    makeDevice();
}

o_mdmComm::~o_mdmComm() {
    // Only modes up to cmOn write a restore command for this channel number; a failed write is
    // logged with its error text.
    if (mode <= cmOn) {
        std::string err;
        if (!writeCommand(chNo, restoreCode(mode), "", err)) log(5, err);
    }
}

std::shared_ptr<o_blockDev2> o_mdmComm::newDevice() {
    // The device is named "COM" plus the channel number. It takes this channel's init string and
    // dial mode, and the channel itself as its last argument.
    auto modem = std::make_shared<o_devMdm>(*ctx_.pollSet, ctx_.inputTempDir, ctx_.inputDir, initString_, toneDial_,
                                            selfName, selfName, "COM" + std::to_string(chNo), this);
    // The dedicated AT variant uses the same modem device, marked as a leased-line modem.
    if (chType == chDedicatedAT) modem->setDeviceKind(dk_leasedModem);
    return modem;
}

void o_mdmComm::makeDevice() {
    dev = newDevice();
    connectEvents();
}

uint8_t o_mdmComm::effectiveMode() {
    // Outside schedule mode the operator's mode stands. In schedule mode the mode comes from the
    // o_chRec1 interval that holds the current wall time, and it is cmOff when no such element is
    // found.
    if (mode != cmSchedule) return mode;
    const int i = schedule_.findInterval(0, nowDateTime());
    auto* el = dynamic_cast<o_chRec1*>(schedule_.item(i));
    return el ? el->mode : static_cast<uint8_t>(cmOff);
}

void o_mdmComm::tmCheck() {
    // Runs at most once a minute per channel, measured on the monotonic clock, and does nothing
    // without a schedule or a device.
    if (schedule_.count() == 0 || !dev) return;
    const MonoTime due = monoNow();
    if (due < nextSchedCheck) return;
    nextSchedCheck = due + seconds(60);
    const TDateTime now = nowDateTime();  // the schedule is in wall time
    // The interval found last stays current while the wall time lies inside it, with half a second
    // of tolerance; once it has ended, schedIndex drops to -1 and a new interval is looked up.
    if (schedIndex >= 0) {
        o_tm2El* el = schedule_.at(schedIndex);
        if (!el || !el->containsTime(now, 0.5 * kOneSecond)) schedIndex = -1;
    }
    if (schedIndex >= 0) return;
    schedIndex = schedule_.findInterval(0, now);
    // No interval covers the current time, so a device whose state is still above cst_closing is
    // hung up.
    if (schedIndex < 0) {
        if (dev->connState() > cst_closing) dev->hangUp("mdmComm.tmCheck.mdmstate in [cst_closed, cst_closing]");
        return;
    }
    // A new interval has started: the channel goes to schedule mode and any connection that is not
    // fully up is hung up. The port is then opened, but only for receive or on intervals and only
    // while the device is not connected.
    mode = cmSchedule;
    if (dev->connState() != cst_connected) dev->hangUp("mdmComm.tmCheck.not mdmstate in [cst_connected]");
    auto* el = dynamic_cast<o_chRec1*>(schedule_.item(schedIndex));
    if (el && (el->mode == cmReceive || el->mode == cmOn) && dev->connState() != cst_connected) openDevice();
}

bool o_mdmComm::openDevice() {
    // Every open attempt sets recreateAt one minute ahead, and the error from openPort is dropped.
    // release(true) rebuilds the device only after that minute has passed, so a port that keeps
    // failing is rebuilt at most about once per open attempt.
    recreateAt = monoNow() + seconds(60);
    std::string err;
    return modem()->openPort(chNo, 1, {}, err);
}

void o_mdmComm::release(bool recreate) {
    o_mdmAny::release(recreate);
    // The base release always runs. The device is replaced only when a rebuild is asked for, an
    // open has set recreateAt, and more than a minute has passed since then. recreateAt is
    // cleared, so the next rebuild needs another open first.
    if (!recreate || recreateAt == 0 || monoNow() <= recreateAt) return;
    recreateAt = 0;
    recreateSerialDevice(*this, dev, [this] { return newDevice(); });
    connectEvents();
    log(10, "канал реинициализирован: COM" + std::to_string(chNo));
}

bool o_mdmComm::answerRing() {
    const MonoTime ring = modem()->lastRingTime();
    const MonoTime now = monoNow();
    // Answers only a ring seen in the last 4 seconds; a ring time of 0 or less means no ring has
    // been seen. For example, with the ring at t, a call at t+3 s answers and a call at t+5 s
    // returns false. The answer's error is ignored, and true is returned anyway.
    if (ring <= 0 || now - ring >= seconds(4)) return false;
    log(4, "ответ на входящий звонок", true);
    statusText = "ответ на звонок";
    stateSince = now;
    std::string err;
    modem()->answer(err);
    return true;
}

std::string o_mdmComm::connectProgress() { return modem()->lastModemMessage(); }

bool o_mdmComm::statusRecord(o_chStatRec& record, std::vector<o_chStat>& rows) {
    if (!o_mdmAny::statusRecord(record, rows)) return false;
    // Only switched lines report the modem's second speed; a dedicated AT line reports 0 there.
    addLines(record, *modem(), modem()->speed1(), chType == chSwitched ? modem()->speed2() : 0);
    if (modem()->noModemLines()) record.statusText += ", выключен ?";
    return true;
}

// Without a device, the error text is empty and the last data time is 0.
std::string o_mdmComm::deviceErrorText() const { return dev ? modem()->lastError() : std::string(); }

MonoTime o_mdmComm::lastIncomingData() const { return dev ? modem()->lastDataTime() : 0; }

// On a dedicated modem line, an attempt answers and a wait originates; the error text of either
// call is dropped.
void o_mdmComm::dedicatedAttempt() {
    std::string err;
    modem()->answer(err);
}

void o_mdmComm::dedicatedWait() {
    std::string err;
    modem()->originate(err);
}

// ---------------------------------------------------------------- o_mdmDirectAT

o_mdmDirectAT::o_mdmDirectAT(int32_t number, o_linkContext& context, bool toneDial, const std::string& initString,
                             const o_tm2List& schedule)
    : o_mdmComm(number, context, toneDial, initString, schedule, chDedicatedAT) {
    // This class passes the schedule on but overrides tmCheck to do nothing and effectiveMode to
    // the base rule, so the schedule never drives a dedicated line.
    retryDelayMax = 60;
}

// ---------------------------------------------------------------- o_mdmDirectCOM

o_mdmDirectCOM::o_mdmDirectCOM(int32_t number, o_linkContext& context) : o_mdmAny(number, context, chDirectCOM) {
    // Same retry cap as the dedicated AT line; the device exists from construction on.
    retryDelayMax = 60;
    makeDevice();
}

std::shared_ptr<o_blockDev2> o_mdmDirectCOM::newDevice() {
    // The serial device gets kBufferSize (8192) as its buffer size and the channel number as its
    // port.
    return std::make_shared<o_devCom>(*ctx_.pollSet, ctx_.inputTempDir, ctx_.inputDir, kBufferSize, chNo, selfName,
                                      selfName, this);
}

void o_mdmDirectCOM::makeDevice() {
    dev = newDevice();
    connectEvents();
}

bool o_mdmDirectCOM::openDevice() {
    // Sets the same one-minute recreateAt window as the modem channel before opening the line.
    recreateAt = monoNow() + seconds(60);
    std::string err;
    return line()->openPort(err);
}

void o_mdmDirectCOM::release(bool recreate) {
    o_mdmAny::release(recreate);
    // Same rebuild rule as o_mdmComm::release: a rebuild needs recreate, a set recreateAt, and a
    // minute passed since the last open.
    if (!recreate || recreateAt == 0 || monoNow() <= recreateAt) return;
    recreateAt = 0;
    recreateSerialDevice(*this, dev, [this] { return newDevice(); });
    connectEvents();
    log(10, "канал реинициализирован: COM" + std::to_string(chNo));
}

bool o_mdmDirectCOM::statusRecord(o_chStatRec& record, std::vector<o_chStat>& rows) {
    if (!o_mdmAny::statusRecord(record, rows)) return false;
    // A direct line has a single speed; the second speed field is 0.
    addLines(record, *line(), line()->lineSpeed(), 0);
    return true;
}

std::string o_mdmDirectCOM::deviceErrorText() const { return dev ? line()->lastError() : std::string(); }

MonoTime o_mdmDirectCOM::lastIncomingData() const { return dev ? line()->lastDataTime() : 0; }

void o_mdmDirectCOM::dedicatedAttempt() {
    std::string err;
    // A dedicated attempt connects with an empty address, and the error text is dropped.
    line()->connect("", err);
}
