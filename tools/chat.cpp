// siteCtl chat: talks with the operator at the other end of a link channel through its engine's
// chat pipe. Lines read from standard input go out; lines from the remote operator are printed
// as they arrive.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ostream>

#include "common/data_tree.h"
#include "common/date_time.h"
#include "link/chat_client.h"
#include "model/channel_status.h"
#include "common/text.h"
#include "siteCtl.h"

namespace {

// Poll timeout, so chat.step runs at least this often even when neither the pipe nor the input has
// data.
constexpr int kPollMs = 200;
constexpr uint32_t kDrainMs = 10000;  // longest wait for the last lines to leave after input ends

void chatUsage(std::ostream& out) {
    out << "usage: siteCtl chat N [--listen]\n"
           "\n"
           "Talks with the operator at the other end of link channel N (the chat pipe of the\n"
           "channel's engine, named in its status file). Each line read from standard input goes\n"
           "out (up to 255 characters); each line from the remote operator is printed.\n"
           "At the end of the input the program waits until its lines have left and ends;\n"
           "with --listen it goes on printing until it is interrupted or the pipe closes.\n"
           "\n"
           "Exit code 0; 1 when the channel has no status or its chat pipe cannot be opened or\n"
           "closes; 2 on misuse.\n";
}

}  // namespace

// --listen is accepted anywhere in args. Everything else must be exactly one number, the channel.
int cmdChat(const CtlArgs& args, std::ostream& out, std::ostream& err) {
    bool listen = false;
    std::vector<std::string> rest;
    for (const auto& a : args) {
        if (a == "--help" || a == "-h") {
            chatUsage(out);
            return 0;
        }
        if (a == "--listen") listen = true;
        else rest.push_back(a);
    }
    int32_t channel = 0;
    if (rest.size() != 1 || !parseInt32(rest[0], channel)) {
        chatUsage(err);
        return 2;
    }
    o_chStatRec rec;
    std::vector<o_chStat> rows;
    std::string errorText;
    // Success is judged by the record size: any value other than kStatRecSize means the status was
    // not read, and errorText says why.
    readStatus(channel, true, rec, rows, errorText);
    if (rec.recSize != kStatRecSize) {
        err << "siteCtl chat: " << errorText << "\n";
        return 1;
    }
    // The summary row carries the engine's name; the device name serves when it is missing.
    const std::string engine =
        !rows.empty() && rows[0].rowKind == rk_summary && !rows[0].key.empty() ? rows[0].key : rec.deviceName;
    ChatClient chat;
    if (!chat.open(pipesDir(), engine, errorText)) {
        err << "siteCtl chat: " << errorText << "\n";
        return 1;
    }
    bool inputOpen = true;
    uint32_t drainUntil = 0;
    std::string pending;
    for (;;) {
        // Once the input ends, its entry gets fd -1, which poll ignores, so the loop goes on
        // serving only the pipe. The poll result is not checked, so each pass reads revents and
        // calls step whether it woke for data or timed out.
        pollfd fds[2] = {{chat.pollFd(), POLLIN, 0}, {inputOpen ? 0 : -1, POLLIN, 0}};
        ::poll(fds, 2, kPollMs);
        if (inputOpen && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            char buf[4096];
            const ssize_t n = ::read(0, buf, sizeof buf);
            if (n > 0) {
                pending.append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                inputOpen = false;
                drainUntil = tickCount() + kDrainMs;
                if (!pending.empty()) pending += '\n';
            }
            // Only complete lines are sent, and a trailing '\r' is dropped so CRLF input sends the
            // same text as LF input.
            for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
                std::string line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                chat.say(line);
            }
        }
        std::vector<std::string> heard;
        const bool ok = chat.step(heard, errorText);
        // std::endl flushes each line, so remote lines show at once even when out is a pipe.
        for (const auto& l : heard) out << l << std::endl;
        if (!ok) {
            err << "siteCtl chat: " << errorText << "\n";
            return 1;
        }
        // Without --listen, the program ends once the input is closed and either the client
        // reports idle or kDrainMs have passed since the input ended.
        if (!inputOpen && !listen && (chat.idle() || tickAfter(tickCount(), drainUntil))) return 0;
    }
}
