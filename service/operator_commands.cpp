// The operator's commands to a link channel, one per full tick from the channel's command file.
#include "common/data_tree.h"
#include "common/file_helpers.h"
#include "common/text.h"
#include "devices/modem.h"
#include "devices/tcp_device.h"
#include "devices/tcp_module.h"
#include "link_channel.h"
#include "model/channel_status.h"

// Takes at most one command per call. It returns false when no command was taken, and logs the
// error only when takeCommand filled in error text. Otherwise it returns whether the command was a
// reset or an off.
bool o_mdmAny::takeOperatorCommand() {
    int code = 0;
    std::string parameter, err;
    if (!takeCommand(chNo, code, parameter, err)) {
        if (!err.empty()) log(5, err);
        return false;
    }
    bool resetOrOff = false;
    executeCommand(code, parameter, resetOrOff);
    return resetOrOff;
}

void o_mdmAny::executeCommand(int code, const std::string& parameter, bool& resetOrOff) {
    resetOrOff = false;
    // The parameter is trimmed and parsed as a channel id; text that does not parse gives -1,
    // which is still logged and passed to the device.
    auto channelId = [&parameter] {
        int32_t id = -1;
        if (!parseInt32(trimBlanks(parameter), id)) id = -1;
        return id;
    };
    switch (code) {
    // A reset ends the connection, clears the pause and retry moments, and sets the retry delay
    // back to 2.
    case chCmd::reset:
        log(1, "команда сброса", true);
        endConnect("Сброс соединения по команде оператора");
        pauseUntil = 0;
        retryAt = 0;
        retryDelay = 2;
        resetOrOff = true;
        return;
    case chCmd::on:
        log(1, "команда включения", true);
        mode = cmOn;
        return;
    case chCmd::outgoing:
        log(1, "команда переключения в режим исходящих", true);
        mode = cmOutgoing;
        return;
    case chCmd::receive:
        log(1, "команда переключения в режим приема", true);
        mode = cmReceive;
        return;
    case chCmd::off:
        log(1, "команда отключения", true);
        mode = cmOff;
        // The device is hung up before release(true), which may also rebuild a serial channel's
        // device if its minute has passed.
        if (dev) dev->hangUp("команда отключения");
        release(true);
        resetOrOff = true;
        return;
    case chCmd::hold:
        if (chType == chDedicatedAT || chType == chDirectCOM) {
            log(1, "команда удержания - неприменима к выделенным линиям");
            return;
        }
        // The command toggles the hold: if either hold flag is set, both are cleared; if neither
        // is set, the operator hold is set. For example, a queue hold with no operator hold leaves
        // both flags false.
        holdByOperator = !(holdByQueue || holdByOperator);
        holdByQueue = false;
        log(1, "команда удержания линии: " + onOffText('e', holdByOperator));
        return;
    case chCmd::priorityUp:
    case chCmd::priorityDown: {
        const bool up = code == chCmd::priorityUp;
        const int32_t id = channelId();
        log(1, std::string("команда ") + (up ? "увеличения" : "уменьшения") + " приоритета для вирт.канала " +
                   std::to_string(id), true);
        // Raising the priority passes -10 to the device and lowering it passes +10.
        if (dev) dev->changePriority(id, up ? -10 : 10);
        return;
    }
    case chCmd::cancel: {
        const int32_t id = channelId();
        log(1, "команда снятия с передачи для вирт.канала " + std::to_string(id), true);
        std::string path;
        if (dev) dev->cancelByID(id, path);
        // A file taken for sending lies in the "now" folder of its queue; it goes back held.
        if (!path.empty() && fileNameOf(parentDir(path)) == "now" && fileExists(path)) {
            const std::string queue = parentDir(parentDir(path));
            std::string target = joinPath(queue, changeFileExt(fileNameOf(path), ".hold"));
            for (int i = 1; fileExists(target) && i < 10000; ++i)
                target = joinPath(queue, changeFileExt(fileNameOf(path), "") + "_" + std::to_string(i) + ".hold");
            if (moveFile(path, target)) log(1, "по команде снят с передачи файл " + path, true);
        }
        return;
    }
    case chCmd::answer:
        // Only a modem device can answer; for any other device kind the command is only logged.
        if (auto* modem = dynamic_cast<o_devMdm*>(dev.get())) {
            log(1, "команда ответить модемом", true);
            std::string err;
            modem->answer(err);
        } else {
            log(1, "команда ответить модемом - неприменима к данному типу канала", true);
        }
        return;
    case chCmd::tcpInterval:
    case chCmd::tcpBlockCount: {
        const bool interval = code == chCmd::tcpInterval;
        // Both TCP settings need a TCP channel with a TCP module in the context; a non-numeric or
        // negative parameter is rejected and only logged.
        if (chType != chTCP || !ctx_.tcp) {
            log(1, interval ? "команда установки интервала - неприменима к данному типу канала"
                            : "команда установки кол-ва блоков - неприменима к данному типу канала",
                true);
            return;
        }
        int32_t n = 0;
        if (!parseInt32(trimBlanks(parameter), n) || n < 0) {
            log(1, std::string(interval ? "ошибка команды установки интервала: неверный параметр: "
                                        : "ошибка команды установки кол-ва блоков: неверный параметр: ") +
                       parameter, true);
            return;
        }
        log(1, std::string(interval ? "команда установки интервала работы в " : "команда установки кол-ва блоков в ") +
                   std::to_string(n), true);
        if (interval)
            ctx_.tcp->setInterval(n);
        else
            ctx_.tcp->setBlockCount(n);
        return;
    }
    default:
        // An unknown code changes nothing and is only logged.
        log(1, "ошибка команды: неверная команда: " + std::to_string(code), true);
        return;
    }
}
