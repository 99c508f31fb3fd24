// Single instance through a per-user local socket.
#include "single_instance.h"

#include <QCryptographicHash>
#include <QFileInfo>
#include <QLocalSocket>
#include <QtEndian>
#include <unistd.h>

#include "data_tree.h"
#include "desk_seams.h"

// The hex SHA-1 of programDir is cut to its first 12 characters. The name reads className, "-",
// the numeric user ID, "-", then those 12 characters.
QString instanceSocketName(const QString& className) {
    QByteArray site = QCryptographicHash::hash(QByteArray::fromStdString(programDir()),
                                               QCryptographicHash::Sha1).toHex().left(12);
    return className + "-" + QString::number(getuid()) + "-" + QString::fromLatin1(site);
}

// Connecting has 1 second and writing 1 second. When an answer is awaited, each waitForReadyRead
// gets up to 3 seconds, and the loop ends once 4 bytes are there or one wait brings nothing; fewer
// than 4 bytes leave the answer 0.
int sendToInstance(const QString& className, int code, bool waitAnswer) {
    QLocalSocket s;
    s.connectToServer(instanceSocketName(className));
    if (!s.waitForConnected(1000)) return -1;
    char buf[4];
    qToLittleEndian<qint32>(code, buf);
    s.write(buf, 4);
    s.waitForBytesWritten(1000);
    int answer = 0;
    if (waitAnswer) {
        while (s.bytesAvailable() < 4 && s.waitForReadyRead(3000)) {
        }
        if (s.bytesAvailable() >= 4) {
            s.read(buf, 4);
            answer = qFromLittleEndian<qint32>(buf);
        }
    }
    s.disconnectFromServer();
    return answer;
}

// Each connection's socket is deleted when it disconnects. Every complete 4-byte group read gets
// one 4-byte answer; a partial group stays buffered until the next readyRead. Without a handler
// the answer is 0.
InstanceServer::InstanceServer(const QString& className, std::function<int(int)> handler,
                               QObject* parent)
    : QObject(parent), handler_(std::move(handler)) {
    const QString name = instanceSocketName(className);
    // Only reached when no instance answered: a socket file left by a crash is stale.
    QLocalServer::removeServer(name);
    // UserAccessOption restricts the socket to the current user. The result of listen is not
    // checked here; listening() reports it.
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    server_.listen(name);
    connect(&server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* s = server_.nextPendingConnection()) {
            connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
            connect(s, &QLocalSocket::readyRead, this, [this, s] {
                while (s->bytesAvailable() >= 4) {
                    char buf[4];
                    s->read(buf, 4);
                    int code = qFromLittleEndian<qint32>(buf);
                    qToLittleEndian<qint32>(handler_ ? handler_(code) : 0, buf);
                    s->write(buf, 4);
                    s->flush();
                }
            });
        }
    });
}

// The probe sends code 0 without waiting, so a running instance's handler also receives 0. Any
// successful connection counts as running.
void checkSingleInstance(const QString& className, bool stop, bool& quitRequested) {
    const bool running = sendToInstance(className, 0, false) >= 0;
    if (running) {
        quitRequested = true;
        if (stop) {
            // With stop, quitRequested is set even when no instance answered, and the TFmOutCom
            // stop is sent in every case.
            sendToInstance(className, kMsgStop, false);
        } else {
            deskDialogs().inform(nullptr, "Ошибка. " + QFileInfo(qs(programFile())).fileName(),
                                 "Повторный запуск программы");
            // The show request waits for an answer, but the answer is not used.
            sendToInstance(className, kMsgShow, true);
        }
    }
    if (stop) {
        quitRequested = true;
        sendToInstance("TFmOutCom", kMsgStop, false);
    }
}
