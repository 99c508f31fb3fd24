// One workstation per user and site: a local socket named after the main window's class stands
// in for the window message "Msg144_6601". A client writes one int32 code (little-endian), the
// running instance answers with one int32: 668 asks it to show itself, 661 to stop.
#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>
#include <functional>

inline constexpr int kMsgShow = 668;
inline constexpr int kMsgStop = 661;

// The socket name: the class name, the user's ID and a hash of the program folder, so two
// sites of one machine (and parallel tests) keep apart.
QString instanceSocketName(const QString& className);

// Sends the code to a running instance of the class. Returns its answer, 0 when it answered
// nothing in time (a post does not wait), or -1 when no instance runs.
int sendToInstance(const QString& className, int code, bool waitAnswer);

// The listening end, owned by the main window; handler gives the answer to a code.
class InstanceServer : public QObject {
    Q_OBJECT
public:
    InstanceServer(const QString& className, std::function<int(int)> handler,
                   QObject* parent = nullptr);
    bool listening() const { return server_.isListening(); }

private:
    QLocalServer server_;
    std::function<int(int)> handler_;
};

// The start-up check. stop: the "stop" switch was given. Sets quitRequested when this process
// must not go on; a second start without "stop" is refused with the message "Повторный запуск
// программы" (caption "Ошибка. " + the program file's name) and the running instance is asked
// to show itself; with "stop" the running one is told to stop, and so is a window of class
// "TFmOutCom".
void checkSingleInstance(const QString& className, bool stop, bool& quitRequested);
