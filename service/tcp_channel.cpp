// The TCP link channel.
#include "tcp_channel.h"

#include <unistd.h>

#include "common/diag_log.h"
#include "common/text.h"
#include "devices/tcp_module.h"
#include "platform/tcp.h"

// Parses with the default port only to split the host off, so "Host:5403" and "host" both give
// "host"; an address that fails to parse gives an empty string, which the card check below never
// counts as a match.
std::string addressHost(const std::string& address) {
    std::string host, err;
    int port = 0;
    if (!o_devTCP::parseAddress(address, o_devTCP::kDefaultPort, host, port, err)) return {};
    return lowerCase1251(host);
}

// The channel name joins the device name and the channel number, e.g. device "tcp0" and number 5
// give "tcp0|5"; without a device it starts with the bar.
o_mdmTCP::o_mdmTCP(int32_t number, o_linkContext& context, std::shared_ptr<o_devTCP> device)
    : o_mdmAny(number, context, chTCP) {
    dev = std::move(device);
    connectEvents();
    connectTimeout = context.settings.tcpConnectTimeoutSec;
    chName = (dev ? dev->name() : std::string()) + "|" + std::to_string(number);
    log(4, "Создан TCP-канал, chNo=" + std::to_string(number));
}

o_mdmTCP::~o_mdmTCP() { log(4, "o_mdmTCP.Destroy, chNo=" + std::to_string(chNo)); }

// The flag is cleared before each identification so that the next card taken over this channel
// stores its socket addresses again.
void o_mdmTCP::startIdent() {
    addressesRecorded_ = false;
    o_mdmAny::startIdent();
}

std::string o_mdmTCP::deviceErrorText() const { return dev ? tcpDevice()->lastErrorText() : std::string(); }

MonoTime o_mdmTCP::lastDisconnect() const { return dev ? tcpDevice()->lastDisconnect() : 0; }

MonoTime o_mdmTCP::lastIncomingData() const { return dev ? tcpDevice()->lastDataTime() : 0; }

// Only a device on the client side calls out; a channel without a device counts as an answering
// one.
bool o_mdmTCP::callsOut() const { return dev && !tcpDevice()->serverSide(); }

std::string o_mdmTCP::linkFingerprint() const {
    const o_devTCP* d = dev ? tcpDevice() : nullptr;
    return d && d->encrypted() ? d->peerFingerprint() : std::string();
}

std::string o_mdmTCP::socketRemote() const {
    const o_devTCP* d = dev ? tcpDevice() : nullptr;
    return d && d->socket() ? d->socket()->remoteAddress() : std::string();
}

// Without a device, or on the client side, every card is accepted. On the server side two checks
// run in order: first that no other device of the module is already linked to the object's lclID2,
// then, only when checkTcpAddress is set, that the socket's address matches the object.
bool o_mdmTCP::cardSourceAllowed(o_TrobLocal& object, const std::string& file) {
    if (!dev || !tcpDevice()->serverSide()) return true;
    // Several sites may call from one address; a site is served once, told by its card.
    if (const TDM_dTCP* m = tcpDevice()->module()) {
        // Passing this channel's own device excludes it, so a card repeated over the same
        // connection is not taken for a duplicate.
        if (const o_devTCP* other = m->deviceLinkedTo(static_cast<uint32_t>(object.lclID2), dev.get())) {
            log(3, "Отвергнута визитка объекта " + object.name + " с адреса " + socketRemote() +
                       ": объект уже подключен через " + other->name(), true);
            ::unlink(file.c_str());
            stopWith("объект " + object.name + " уже подключен");
            return false;
        }
    }
    if (!ctx_.settings.checkTcpAddress) return true;
    const std::string remote = lowerCase1251(socketRemote());
    const std::string configured = addressHost(object.ipAddr), seen = addressHost(object.ipAddrSeen);
    // Either the configured address or the last seen one is enough; an empty socket address never
    // matches, even when both object addresses are empty.
    if (!remote.empty() && (remote == configured || remote == seen)) return true;
    const std::string dir = toErrorFolder(file);
    log(3, "Отвергнута визитка объекта " + object.name + " с адреса " + socketRemote() +
               ": адрес не совпадает с адресом объекта (" +
               (object.ipAddr.empty() ? std::string("не указан") : object.ipAddr) + ", последний " +
               (object.ipAddrSeen.empty() ? std::string("не известен") : object.ipAddrSeen) +
               "), файл визитки перемещен в " + dir, true);
    stopWith("адрес " + socketRemote() + " не совпадает с адресом объекта " + object.name);
    return false;
}

// Three cases: no module accepts everything; a TLS connection is accepted only when the object's
// pin is non-empty and equals the peer's key, so TLS to an object without a pin is refused; a
// plain connection is accepted only when the object has no pin.
bool o_mdmTCP::peerNameAllowed(const std::string& name, const std::string& file) {
    o_devTCP* d = dev ? tcpDevice() : nullptr;
    TDM_dTCP* m = d ? d->module() : nullptr;
    if (!m) return true;
    const std::string pin = m->tlsPinOf(name);
    if (d->encrypted()) {
        const std::string fp = d->peerFingerprint();
        if (!pin.empty() && pin == fp) return true;
        const std::string dir = toErrorFolder(file);
        log(3, "Отвергнута визитка объекта " + name + " с адреса " + socketRemote() + ": ключ TLS соединения (" + fp +
                   ") закреплен не за этим объектом, файл визитки перемещен в " + dir, true);
        stopWith("ключ TLS не принадлежит объекту " + name);
        return false;
    }
    if (pin.empty()) return true;
    const std::string dir = toErrorFolder(file);
    log(3, "Отвергнута визитка объекта " + name + " с адреса " + socketRemote() +
               ": для объекта закреплен ключ TLS, соединение без шифрования не принимается, файл визитки перемещен в " +
               dir, true);
    stopWith("объект " + name + " без шифрования не принимается");
    return false;
}

void o_mdmTCP::beforeCall(o_TrobLocal& object) {
    o_devTCP* d = dev ? tcpDevice() : nullptr;
    TDM_dTCP* m = d ? d->module() : nullptr;
    if (!m) return;
    // The device is given the object's pin and TLS port from the module before the call; without a
    // module the device is left as it is.
    d->setTlsCall(m->tlsPinOf(object.name), m->tlsPortOf(object.name));
}

// The streaming setting is reapplied on every card, since one connection may carry cards of
// different objects; the remote address is stored once per connection and only when known, and a
// failed store is logged without ending the link.
void o_mdmTCP::cardTaken(o_TrobLocal& object) {
    if (o_devTCP* d = dev ? tcpDevice() : nullptr; d && d->encrypted())
        log(6, "соединение зашифровано (TLS), ключ удаленного объекта " + d->peerFingerprint(), true);
    // Streaming may be set for this remote object apart from the site's setting.
    if (o_devTCP* d = dev ? tcpDevice() : nullptr; d && d->module()) {
        const bool on = d->module()->streamingFor(object.name);
        if (on != d->streaming()) log(6, std::string("ТСР: потоковый режим ") + (on ? "включен" : "выключен") + " для " + object.name);
        d->setStreaming(on);
    }
    remoteAddress_ = socketRemote();
    if (addressesRecorded_ || remoteAddress_.empty()) return;
    addressesRecorded_ = true;
    std::string err;
    if (!object.setAddrSeen("", remoteAddress_, remoteAddress_, err)) log(5, err);
}
