// Serial ports over termios: settings, the 28-byte settings record, background writes, modem lines.
//
// The port settings record (28 bytes, little-endian), as the devices keep it:
//
//   offset size field
//   0      4    DCBlength    always 28
//   4      4    BaudRate     bit/s
//   8      4    flag bits    bit 0 fBinary, 1 fParity (check parity), 2 fOutxCtsFlow,
//                            3 fOutxDsrFlow, 4-5 fDtrControl (0 off, 1 on, 2 handshake),
//                            6 fDsrSensitivity, 7 fTXContinueOnXoff, 8 fOutX, 9 fInX,
//                            10 fErrorChar, 11 fNull, 12-13 fRtsControl (0 off, 1 on,
//                            2 handshake, 3 toggle), 14 fAbortOnError, 15-31 unused
//   12     2    wReserved
//   14     2    XonLim
//   16     2    XoffLim
//   18     1    ByteSize     5..8
//   19     1    Parity       0 none, 1 odd, 2 even, 3 mark, 4 space
//   20     1    StopBits     0 one, 1 one and a half, 2 two
//   21     1    XonChar
//   22     1    XoffChar
//   23     1    ErrorChar
//   24     1    EofChar
//   25     1    EvtChar
//   26     2    wReserved1
//
// Rates: only rates with a termios constant (B50 .. B4000000) can be set. A rate without one
// (56000, 128000, 256000 of some old configurations) is refused with an error rather than
// silently replaced by a neighbour, which would leave the two ends of a line at different speeds.
#include "com_port.h"

#include "poll_set.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace {

constexpr size_t kRecordSize = 28;

uint32_t getLe32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void putLe32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}
void putLe16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

struct BaudConst {
    int32_t rate;
    speed_t code;
};
constexpr BaudConst kBauds[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

bool baudCode(int32_t rate, speed_t& code) {
    for (const auto& b : kBauds)
        if (b.rate == rate) {
            code = b.code;
            return true;
        }
    return false;
}

std::string sysText(const std::string& what, int err) {
    return what + ": " + std::strerror(err);
}

bool validSettings(const pl_comSettings& s, std::string& errorText) {
    speed_t code;
    if (s.baud <= 0 || !baudCode(s.baud, code)) {
        errorText = "baud rate " + std::to_string(s.baud) + " cannot be set on this system";
        return false;
    }
    if (s.dataBits < 5 || s.dataBits > 8) {
        errorText = "data bits " + std::to_string(s.dataBits) + " out of range 5..8";
        return false;
    }
    if (s.parity > 4) {
        errorText = "parity code " + std::to_string(s.parity) + " out of range 0..4";
        return false;
    }
    if (s.stopBits > 2) {
        errorText = "stop bits code " + std::to_string(s.stopBits) + " out of range 0..2";
        return false;
    }
    return true;
}

// Unix98 pseudo-terminal slaves live on majors 136..143: they never have modem lines, whatever a
// driver might answer to TIOCMGET.
bool isPtySlave(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
    unsigned maj = major(st.st_rdev);
    return maj >= 136 && maj <= 143;
}

bool noLinesErrno(int err) { return err == ENOTTY || err == EINVAL; }

}  // namespace

bool comSettingsFromRecord(const uint8_t* record, size_t size, pl_comSettings& out,
                           std::string& errorText) {
    if (record == nullptr || size < kRecordSize) {
        errorText = "port settings record too short: " + std::to_string(size) + " bytes, 28 needed";
        return false;
    }
    uint32_t length = getLe32(record);
    if (length != kRecordSize) {
        errorText = "port settings record length field is " + std::to_string(length) + ", not 28";
        return false;
    }
    uint32_t baud = getLe32(record + 4);
    uint32_t flags = getLe32(record + 8);
    pl_comSettings s;
    if (baud == 0 || baud > 4000000) {
        errorText = "port settings record: baud rate " + std::to_string(baud) + " out of range";
        return false;
    }
    s.baud = int32_t(baud);
    s.parityCheck = (flags >> 1) & 1;
    s.ctsFlow = (flags >> 2) & 1;
    s.dsrFlow = (flags >> 3) & 1;
    s.dtrOn = ((flags >> 4) & 3) != 0;  // enabled or handshake: raised while open
    s.xonXoffOut = (flags >> 8) & 1;
    s.xonXoffIn = (flags >> 9) & 1;
    s.dataBits = record[18];
    s.parity = record[19];
    s.stopBits = record[20];
    s.xonChar = record[21];
    s.xoffChar = record[22];
    if (s.dataBits < 5 || s.dataBits > 8 || s.parity > 4 || s.stopBits > 2) {
        errorText = "port settings record: byte size " + std::to_string(s.dataBits) +
                    ", parity " + std::to_string(s.parity) + ", stop bits " +
                    std::to_string(s.stopBits) + " out of range";
        return false;
    }
    out = s;
    return true;
}

std::vector<uint8_t> comSettingsRecord(const pl_comSettings& s) {
    std::vector<uint8_t> r(kRecordSize, 0);
    putLe32(&r[0], kRecordSize);
    putLe32(&r[4], uint32_t(s.baud));
    uint32_t flags = 1;  // fBinary: the only mode there is
    if (s.parityCheck) flags |= 1u << 1;
    if (s.ctsFlow) flags |= 1u << 2;
    if (s.dsrFlow) flags |= 1u << 3;
    if (s.dtrOn) flags |= 1u << 4;
    if (s.xonXoffOut) flags |= 1u << 8;
    if (s.xonXoffIn) flags |= 1u << 9;
    flags |= (s.ctsFlow ? 2u : 1u) << 12;  // RTS handshake goes with CTS flow, else RTS on
    putLe32(&r[8], flags);
    putLe16(&r[14], 10);  // XonLim, XoffLim: not used here, the usual values
    putLe16(&r[16], 10);
    r[18] = s.dataBits;
    r[19] = s.parity;
    r[20] = s.stopBits;
    r[21] = s.xonChar;
    r[22] = s.xoffChar;
    return r;
}

pl_comPort::~pl_comPort() {
    close();
    detach();
}

bool pl_comPort::open(const std::string& devicePath, const pl_comSettings& settings,
                      std::string& errorText) {
    close();
    if (!validSettings(settings, errorText)) {
        errorText = devicePath + ": " + errorText;
        return false;
    }
    // Non-blocking, so that the open does not wait for carrier on a modem port.
    int fd = ::open(devicePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        errorText = sysText(devicePath, errno);
        return false;
    }
    if (!::isatty(fd)) {
        errorText = devicePath + ": not a terminal device";
        ::close(fd);
        return false;
    }
    // Exclusive: a second program opening the same line would steal bytes from us.
    if (::ioctl(fd, TIOCEXCL) != 0 && errno != ENOTTY) {
        errorText = sysText(devicePath + ": TIOCEXCL", errno);
        ::close(fd);
        return false;
    }
    int status = 0;
    isPty_ = isPtySlave(fd);
    hasLines_ = !isPty_ && ::ioctl(fd, TIOCMGET, &status) == 0;
    fd_ = fd;
    path_ = devicePath;
    hungUp_ = false;
    failed_ = false;
    txEmptyDue_ = false;
    pending_.clear();
    pendingPos_ = 0;
    if (!applySettings(settings, errorText)) {
        errorText = devicePath + ": " + errorText;
        ::close(fd_);
        fd_ = -1;
        return false;
    }
    if (hasLines_) setDTR(settings.dtrOn);
    if (set_ != nullptr) registerWithSet();
    return true;
}

bool comSettingsToTermios(const pl_comSettings& s, bool hasModemLines, termios& t,
                          std::string& errorText) {
    if (!validSettings(s, errorText)) return false;
    ::cfmakeraw(&t);
    speed_t code = B115200;
    baudCode(s.baud, code);
    ::cfsetispeed(&t, code);
    ::cfsetospeed(&t, code);
    t.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
    static const tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
    t.c_cflag |= sizes[s.dataBits - 5] | CREAD | HUPCL;  // HUPCL: closing drops DTR
    // CLOCAL unless asked to watch carrier: the modem devices judge carrier from DCD and result
    // codes themselves, and a port hung up by the driver would lose the "NO CARRIER" text.
    if (s.carrierHangUp && hasModemLines)
        t.c_cflag &= ~CLOCAL;
    else
        t.c_cflag |= CLOCAL;
    switch (s.parity) {
        case 1: t.c_cflag |= PARENB | PARODD; break;
        case 2: t.c_cflag |= PARENB; break;
        case 3: t.c_cflag |= PARENB | CMSPAR | PARODD; break;
        case 4: t.c_cflag |= PARENB | CMSPAR; break;
        default: break;
    }
    if (s.stopBits != 0) t.c_cflag |= CSTOPB;  // one and a half is taken as two
    if (s.ctsFlow) t.c_cflag |= CRTSCTS;
    t.c_iflag &= ~(INPCK | IGNPAR | PARMRK | IXON | IXOFF | IXANY);
    if (s.parityCheck && s.parity != 0) t.c_iflag |= INPCK | IGNPAR;  // bad bytes are dropped
    if (s.xonXoffOut) t.c_iflag |= IXON;
    if (s.xonXoffIn) t.c_iflag |= IXOFF;
    t.c_cc[VSTART] = s.xonChar;
    t.c_cc[VSTOP] = s.xoffChar;
    // VMIN 1: a non-blocking read then tells "nothing yet" (EAGAIN) from "hung up" (0).
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    return true;
}

bool pl_comPort::applySettings(const pl_comSettings& s, std::string& errorText) {
    if (fd_ < 0) {
        errorText = "port not open";
        return false;
    }
    termios t{};
    if (::tcgetattr(fd_, &t) != 0) {
        errorText = sysText("tcgetattr", errno);
        return false;
    }
    if (!comSettingsToTermios(s, hasLines_, t, errorText)) return false;
    if (isPty_) {
        // The pty driver keeps only 8 bits without parity and refuses (EINVAL) a request that
        // changes nothing else: ask for what it keeps, the frame does not exist on a pty anyway.
        t.c_cflag = (t.c_cflag & ~(CSIZE | PARENB | PARODD | CMSPAR)) | CS8;
    }
    if (::tcsetattr(fd_, TCSANOW, &t) != 0) {
        errorText = sysText("tcsetattr", errno);
        return false;
    }
    settings_ = s;
    return true;
}

void pl_comPort::close() {
    unregisterFromSet();
    if (fd_ < 0) return;
    if (hasLines_) setDTR(false);
    // Discard what is queued: close() of a serial port would otherwise wait (up to its closing
    // time, 30 s by default) for output held up by flow control. A pty never waits, and there
    // an output flush would destroy what the other end has not read yet.
    ::tcflush(fd_, isPty_ ? TCIFLUSH : TCIOFLUSH);
    ::close(fd_);
    fd_ = -1;
    pending_.clear();
    pendingPos_ = 0;
    txEmptyDue_ = false;
}

void pl_comPort::clearErrors() { failed_ = false; }

int32_t pl_comPort::inputCount() {
    if (fd_ < 0) return 0;
    int n = 0;
    if (::ioctl(fd_, FIONREAD, &n) != 0) return 0;
    return n;
}

int32_t pl_comPort::read(uint8_t* buf, int32_t cap, std::string* errorText) {
    auto fail = [&](const std::string& text) {
        if (errorText) *errorText = path_ + ": " + text;
        return -1;
    };
    if (fd_ < 0) return fail("port not open");
    if (failed_) return fail("port failed");
    if (cap <= 0) return 0;
    for (;;) {
        ssize_t n = ::read(fd_, buf, size_t(cap));
        if (n > 0) return int32_t(n);
        if (n == 0) {
            // With VMIN 1 a terminal reads 0 only once it has been hung up.
            hungUp_ = true;
            return fail("line hung up");
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        if (errno == EIO) {
            hungUp_ = true;
            return fail("line hung up");
        }
        failed_ = true;
        return fail(std::strerror(errno));
    }
}

bool pl_comPort::write(const uint8_t* data, size_t n, std::string* errorText) {
    auto fail = [&](const std::string& text) {
        if (errorText) *errorText = path_ + ": " + text;
        return false;
    };
    if (fd_ < 0) return fail("port not open");
    if (failed_) return fail("port failed");
    if (hungUp_) return fail("line hung up");
    pump();
    if (pendingPos_ < pending_.size()) return fail("previous write incomplete");
    pending_.assign(data, data + n);
    pendingPos_ = 0;
    pump();
    if (failed_ || hungUp_) {
        // Nothing can follow on a dead port; what went before the failure went.
        return fail(hungUp_ ? "line hung up" : "write failed");
    }
    return true;
}

void pl_comPort::pump() {
    if (fd_ < 0) return;
    bool had = pendingPos_ < pending_.size();
    while (pendingPos_ < pending_.size()) {
        ssize_t n = ::write(fd_, pending_.data() + pendingPos_, pending_.size() - pendingPos_);
        if (n > 0) {
            pendingPos_ += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n < 0 && errno == EIO)
            hungUp_ = true;
        else
            failed_ = true;
        pending_.clear();
        pendingPos_ = 0;
        updatePollEvents();
        return;
    }
    if (had && pendingPos_ >= pending_.size()) {
        pending_.clear();
        pendingPos_ = 0;
        // Told from the poll set, never from inside write(): the listener typically writes
        // again, and a nested write would find this one still in progress.
        txEmptyDue_ = true;
    }
    updatePollEvents();
}

bool pl_comPort::writeCompleted() {
    pump();
    return pendingPos_ >= pending_.size();
}

int32_t pl_comPort::outputCount() {
    if (fd_ < 0) return 0;
    int queued = 0;
    if (::ioctl(fd_, TIOCOUTQ, &queued) != 0) queued = 0;
    return int32_t(pending_.size() - pendingPos_) + queued;
}

bool pl_comPort::drain(int timeoutMs) {
    using clock = std::chrono::steady_clock;
    auto until = clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        pump();
        if (fd_ < 0 || failed_ || hungUp_) return false;
        if (outputCount() == 0) return true;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLOUT, 0};
        // The driver's queue gives no readiness event of its own: look again every 10 ms.
        ::poll(&p, 1, int(left.count() < 10 ? left.count() : 10));
    }
}

pl_linesResult pl_comPort::modemLines(pl_modemLines& out) {
    out = pl_modemLines{};
    if (fd_ < 0) return pl_linesResult::failed;
    if (!hasLines_) return pl_linesResult::none;
    int st = 0;
    if (::ioctl(fd_, TIOCMGET, &st) != 0) {
        if (noLinesErrno(errno)) {
            hasLines_ = false;
            return pl_linesResult::none;
        }
        return pl_linesResult::failed;
    }
    out.cts = st & TIOCM_CTS;
    out.dsr = st & TIOCM_DSR;
    out.ring = st & TIOCM_RNG;
    out.dcd = st & TIOCM_CAR;
    return pl_linesResult::ok;
}

bool pl_comPort::setDTR(bool on) {
    settings_.dtrOn = on;
    if (fd_ < 0 || !hasLines_) return false;
    int bits = TIOCM_DTR;
    return ::ioctl(fd_, on ? TIOCMBIS : TIOCMBIC, &bits) == 0;
}

void pl_comPort::attach(pl_pollSet& set, std::function<void()> onRxChar,
                        std::function<void()> onTxEmpty) {
    unregisterFromSet();
    set_ = &set;
    onRx_ = std::move(onRxChar);
    onTxEmpty_ = std::move(onTxEmpty);
    if (fd_ >= 0) registerWithSet();
}

void pl_comPort::detach() {
    unregisterFromSet();
    set_ = nullptr;
    onRx_ = nullptr;
    onTxEmpty_ = nullptr;
}

short pl_comPort::wantedEvents() const {
    short ev = 0;
    if (onRx_) ev |= POLLIN;
    if (pendingPos_ < pending_.size() || (txEmptyDue_ && onTxEmpty_)) ev |= POLLOUT;
    return ev;
}

void pl_comPort::updatePollEvents() {
    if (set_ != nullptr && token_ != 0) set_->setEvents(token_, wantedEvents());
}

void pl_comPort::registerWithSet() {
    unregisterFromSet();
    if (set_ == nullptr || fd_ < 0 || hungUp_) return;
    token_ = set_->add(fd_, wantedEvents(), [this](short revents) { onPoll(revents); });
}

void pl_comPort::unregisterFromSet() {
    if (set_ != nullptr && token_ != 0) set_->remove(token_);
    token_ = 0;
}

void pl_comPort::onPoll(short revents) {
    if (revents & (POLLHUP | POLLERR | POLLNVAL)) {
        // A hung-up terminal stays "ready" for ever: leave the set, so the worker does not spin,
        // and tell the reader once, whose next read reports the hang-up.
        if (revents & POLLHUP) hungUp_ = true;
        if (revents & (POLLERR | POLLNVAL)) failed_ = !hungUp_;
        unregisterFromSet();
        pending_.clear();
        pendingPos_ = 0;
        txEmptyDue_ = false;
        if (onRx_) {
            auto cb = onRx_;
            cb();
        }
        return;
    }
    bool txEmpty = false;
    if (revents & POLLOUT) {
        pump();
        if (txEmptyDue_) {
            txEmptyDue_ = false;
            txEmpty = onTxEmpty_ != nullptr;
            updatePollEvents();
        }
    }
    // Both callbacks may close, reopen or detach this port: copy them first, touch nothing after.
    auto rx = (revents & POLLIN) ? onRx_ : nullptr;
    auto tx = txEmpty ? onTxEmpty_ : nullptr;
    if (rx) rx();
    if (tx) tx();
}
