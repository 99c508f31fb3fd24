// systemd over D-Bus: LoadUnit gives the unit's object, its ActiveState tells whether it runs,
// StartUnit starts it. Every call waits at most a few seconds, so a hung bus cannot hold the
// window for long.
#include "systemd_link.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusVariant>

namespace {

// Every bus call blocks for at most this many milliseconds.
constexpr int kCallMs = 3000;
const QString kService = "org.freedesktop.systemd1";
const QString kManagerPath = "/org/freedesktop/systemd1";
const QString kManager = "org.freedesktop.systemd1.Manager";

// The error name chooses the kind, and the message, or the name when the message is empty, becomes
// the text.
SvcResult failure(const QDBusError& e) {
    return {svcErrOfDbus(e.name().toStdString()),
            (e.message().isEmpty() ? e.name() : e.message()).toStdString()};
}

// A blocking call on the system bus; only an error reply is a failure, and the reply stays
// available to the caller.
SvcResult call(QDBusMessage m, QDBusMessage& reply) {
    reply = QDBusConnection::systemBus().call(m, QDBus::Block, kCallMs);
    if (reply.type() == QDBusMessage::ErrorMessage) return failure(QDBusError(reply));
    return {};
}

// Properties.Get answers with a variant wrapped in QDBusVariant, which is unwrapped and read as a
// string; an answer without arguments is other.
SvcResult property(const QString& path, const QString& iface, const QString& name, QString& value) {
    QDBusMessage m = QDBusMessage::createMethodCall(kService, path, "org.freedesktop.DBus.Properties", "Get");
    m << iface << name;
    QDBusMessage reply;
    if (SvcResult r = call(m, reply); !r.ok()) return r;
    if (reply.arguments().isEmpty()) return {SvcErr::other, "пустой ответ"};
    value = qvariant_cast<QDBusVariant>(reply.arguments().front()).variant().toString();
    return {};
}

// When set, serviceManagerLink returns this link instead of systemd.
ServiceManagerLink* g_link = nullptr;

}  // namespace

// Without a connection, the bus's own error message is used when valid, else a fixed text.
SvcResult SystemdLink::connect() {
    QDBusConnection bus = QDBusConnection::systemBus();
    if (bus.isConnected()) return {};
    const QDBusError e = bus.lastError();
    return {SvcErr::noBus, e.isValid() ? e.message().toStdString() : "нет системной шины D-Bus"};
}

// Stores the unit before the call, since start sends it again, and the object path, which
// queryState reads, so openService must succeed first. A load state of not-found, masked or
// anything else other than loaded gives noService, masked or noPath.
SvcResult SystemdLink::openService(const std::string& unit) {
    unit_ = QString::fromStdString(unit);
    QDBusMessage m = QDBusMessage::createMethodCall(kService, kManagerPath, kManager, "LoadUnit");
    m << unit_;
    QDBusMessage reply;
    if (SvcResult r = call(m, reply); !r.ok()) return r;
    if (reply.arguments().isEmpty()) return {SvcErr::other, "пустой ответ"};
    path_ = qvariant_cast<QDBusObjectPath>(reply.arguments().front()).path();
    QString load;
    if (SvcResult r = property(path_, "org.freedesktop.systemd1.Unit", "LoadState", load); !r.ok())
        return r;
    if (load == "not-found") return {SvcErr::noService, "нет службы " + unit};
    if (load == "masked") return {SvcErr::masked, "служба " + unit + " замаскирована"};
    if (load != "loaded") return {SvcErr::noPath, "служба " + unit + ": " + load.toStdString()};
    return {};
}

SvcResult SystemdLink::queryState(bool& stopped) {
    QString active;
    if (SvcResult r = property(path_, "org.freedesktop.systemd1.Unit", "ActiveState", active); !r.ok())
        return r;
    // Only "inactive" and "failed" count as stopped; any other state, such as "activating", is
    // treated as running.
    stopped = active == "inactive" || active == "failed";
    return {};
}

// The "replace" mode is passed with the unit. Success means only that the call returned no error;
// the job it returns is not awaited.
SvcResult SystemdLink::start() {
    QDBusMessage m = QDBusMessage::createMethodCall(kService, kManagerPath, kManager, "StartUnit");
    m << unit_ << QString("replace");
    QDBusMessage reply;
    return call(m, reply);
}

ServiceManagerLink& serviceManagerLink() {
    // A function-local static, built on the first call and used whenever no other link is set.
    static SystemdLink systemd;
    return g_link != nullptr ? *g_link : systemd;
}

void setServiceManagerLink(ServiceManagerLink* link) { g_link = link; }
