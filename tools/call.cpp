// siteCtl call, answer and calls: the remote call dispatcher from the command line. "call"
// places a call to a handler at another site and relays standard input and output through the
// call's data pipe (like netcat), failing with the reason when the call's link goes; "answer"
// registers a handler and relays each incoming call to standard input and output, or to a
// command started for it; "calls" shows the handlers and their calls as the service last wrote
// them.
#include <unistd.h>

#include <cstdlib>
#include <ostream>
#include <poll.h>

#include "child_process.h"
#include "common/data_tree.h"
#include "common/file_helpers.h"
#include "common/text.h"
#include "link/local_pipe.h"
#include "model/transport_objects.h"
#include "options.h"
#include "platform/poll_set.h"
#include "platform/process.h"
#include "service/piper.h"
#include "service/piper_client.h"
#include "siteCtl.h"

namespace {

constexpr int kReplyMs = 10000;        // longest wait for the service's answer to a request
constexpr int32_t kMaxBlock = 32768;   // block size a handler of ours takes
constexpr int kIncomingPollMs = 200;   // "answer" asks for incoming calls this often
constexpr int kDeferredRetryMs = 2000;  // "call" asks again this long after a deferred call

void sleepMs(int ms) {
    pl_pollSet idle;
    idle.wait(ms);
}

std::string pipesFolder(const Options& o) { return o.has("--pipes") ? o.value("--pipes") : pipesDir(); }

// A transport object's name (its lclID2 x 100) or a raw number.
bool numberOf(const std::string& site, uint32_t& number, std::string& message) {
    bool digits = !site.empty();
    for (char c : site) digits = digits && c >= '0' && c <= '9';
    if (digits) {
        const int64_t n = parseNumber(site);
        if (n < 0 || n > 0xFFFFFFFFLL) {
            message = "number out of range: " + site;
            return false;
        }
        number = static_cast<uint32_t>(n);
        return true;
    }
    o_trobList list;
    list.loadAll(true);
    const int i = list.indexOfNameCI(trimBlanks(site));
    if (i < 0) {
        message = "no transport object \"" + site + "\"";
        return false;
    }
    const int32_t id2 = list.at(i)->lclID2;
    if (id2 <= 0 || id2 > 42949672) {
        message = "transport object \"" + site + "\" has no number (set one with 'siteCtl object set NAME --number N')";
        return false;
    }
    number = static_cast<uint32_t>(id2) * 100;
    return true;
}


// Registers the handler name; false with the reason.
bool registerAs(o_piperClient& c, const std::string& name, std::ostream& err) {
    o_pipeReq reply;
    std::string e;
    if (!c.request(pipeRequest(prq_register, name, kMaxBlock), reply, kReplyMs, e)) {
        err << "siteCtl: the service did not answer the registration: " << e << "\n";
        return false;
    }
    if (reply.type() != prq_done) {
        err << "siteCtl: registration refused: " << reply.valStr << "\n";
        return false;
    }
    return true;
}

// Names the sites that may call the handler; false with the reason.
bool allowCallers(o_piperClient& c, const std::string& sites, std::ostream& err) {
    if (trimBlanks(sites).empty()) {
        err << "siteCtl answer: --from needs at least one site\n";
        return false;
    }
    o_pipeReq reply;
    std::string e;
    if (!c.request(pipeRequest(prq_allowFrom, sites), reply, kReplyMs, e) || reply.type() != prq_done) {
        err << "siteCtl answer: the service did not take the allowed sites: " << (e.empty() ? reply.valStr : e) << "\n";
        return false;
    }
    return true;
}

// Connects to a call's data pipe (the service listens on it already).
std::unique_ptr<o_OverPipe> attach(const std::string& dir, const std::string& name, std::ostream& err) {
    std::string e;
    auto p = o_OverPipe::create(dir, name, e, 0, false, false);
    if (!p) err << "siteCtl: cannot connect to the data pipe " << name << ": " << e << "\n";
    return p;
}

// Relays inFd (-1: nothing to send) to the pipe and the pipe to outFd until the remote side
// ends the stream. The end of inFd ends our sending side only. 0 when the remote side ended, 1
// on a failure or a stop signal.
int relay(int inFd, int outFd, o_OverPipe& pipe, std::ostream& err) {
    pl_pollSet set;
    bool inReady = false;
    bool inEof = inFd < 0, shut = false;
    const int tIn = inEof ? 0 : set.add(inFd, POLLIN, [&](short) { inReady = true; });
    const int tPipe = set.add(pipe.pollFd(), POLLIN, [](short) {});
    std::vector<char> buf(65536);
    std::string e;
    for (;;) {
        if (stopSignalled()) return 1;
        const bool writable = pipe.writeDone();
        if (!inEof && inReady && writable) {
            inReady = false;
            const long n = plReadFd(inFd, buf.data(), buf.size());
            if (n <= 0) {
                inEof = true;
                set.remove(tIn);
            } else if (const int32_t r = pipe.write(buf.data(), static_cast<int32_t>(n), e); r < 0) {
                if (r == kPipeClosed) return 0;
                err << "siteCtl: writing to the call failed: " << e << "\n";
                return 1;
            }
        }
        if (inEof && !shut && pipe.writeDone()) {
            pipe.shutdownWrite();
            shut = true;
        }
        for (int i = 0; i < 16; ++i) {
            const int32_t r = pipe.read(buf.data(), static_cast<int32_t>(buf.size()), e);
            if (r > 0) {
                if (outFd >= 0 && !plWriteAll(outFd, buf.data(), static_cast<size_t>(r))) {
                    err << "siteCtl: writing the output failed\n";
                    return 1;
                }
                continue;
            }
            if (r == kPipeClosed) return 0;
            if (r < 0) {
                err << "siteCtl: reading from the call failed: " << e << "\n";
                return 1;
            }
            break;
        }
        // Standard input is not watched while the pipe still holds unsent bytes: that would spin.
        if (!inEof) set.setEvents(tIn, pipe.pendingBytes() > 0 ? 0 : POLLIN);
        set.setEvents(tPipe, POLLIN | (pipe.pendingBytes() > 0 ? POLLOUT : 0));
        set.wait(100);
    }
}

void closeCall(o_piperClient& c, int32_t chID) {
    o_pipeReq reply;
    std::string e;
    c.request(pipeRequest(prq_close, {}, 0, 0, chID), reply, kReplyMs, e);
}

void unregister(o_piperClient& c) {
    std::string e;
    c.send(pipeRequest(prq_unregister), e);
}

}  // namespace

int cmdCall(const CtlArgs& args, std::ostream& out, std::ostream& err) {
    Options o;
    std::string message;
    if (!parseOptions(args, 0, {"--as", "--priority", "--pipes", "--wait"}, {}, o, message) || o.help ||
        o.plain.size() != 2) {
        (o.help ? out : err) << "usage: siteCtl call SITE HANDLER [--as NAME] [--priority P] [--wait SECONDS]\n"
                                "                     [--pipes DIR]\n"
                                "  Calls HANDLER at SITE (a transport object's name, or a raw number: object\n"
                                "  number x 100 + sub-number) and relays standard input and output through the\n"
                                "  call until the remote side ends it. --as: our handler name (default\n"
                                "  siteCtl_call_<pid>); --priority: the value the callee is given; --wait: how\n"
                                "  long to wait while the service frees a line (default 60).\n";
        if (!message.empty()) err << "siteCtl call: " << message << "\n";
        return o.help ? 0 : 2;
    }
    uint32_t number = 0;
    if (!numberOf(o.plain[0], number, message)) {
        err << "siteCtl call: " << message << "\n";
        return 1;
    }
    int32_t priority = 0, waitSeconds = 60;
    if ((o.has("--priority") && !parseInt32(o.value("--priority"), priority)) ||
        (o.has("--wait") && !parseInt32(o.value("--wait"), waitSeconds))) {
        err << "siteCtl call: --priority and --wait take whole numbers\n";
        return 2;
    }
    const std::string name = o.has("--as") ? o.value("--as") : "siteCtl_call_" + std::to_string(::getpid());
    const std::string dir = pipesFolder(o);
    installStopSignals();
    o_piperClient c;
    std::string e;
    if (!c.connect(dir, e)) {
        err << "siteCtl call: cannot reach the service: " << e << "\n";
        return 1;
    }
    if (!registerAs(c, name, err)) return 1;
    o_pipeReq reply;
    for (int waited = 0;; waited += kDeferredRetryMs) {
        if (!c.request(pipeRequest(prq_call, o.plain[1], priority, number), reply, kReplyMs, e)) {
            err << "siteCtl call: " << e << "\n";
            return 1;
        }
        if (reply.type() == prq_done) break;
        if (reply.chID != 1 || waited >= waitSeconds * 1000 || stopSignalled()) {
            err << "siteCtl call: " << reply.valStr << "\n";
            if (reply.chID == 1) c.send(pipeRequest(prq_withdraw, {}, 0, number), e);
            unregister(c);
            return 1;
        }
        err << "siteCtl call: " << reply.valStr << ", waiting\n";
        sleepMs(kDeferredRetryMs);
    }
    const int32_t chID = reply.chID;
    auto pipe = attach(dir, reply.valStr, err);
    int code = 1;
    if (pipe) code = relay(0, 1, *pipe, err);
    pipe.reset();
    // The pipe also ends when the call's link goes: the service tells why.
    if (c.request(pipeRequest(prq_state, {}, 0, 0, chID), reply, kReplyMs, e) && reply.type() == prq_done &&
        reply.valInt == pcs_error) {
        err << "siteCtl call: " << reply.valStr << "\n";
        code = 1;
    }
    closeCall(c, chID);
    unregister(c);
    return code;
}

int cmdAnswer(const CtlArgs& args, std::ostream& out, std::ostream& err) {
    // Everything after "--" is the command to start for each call.
    CtlArgs own = args;
    std::vector<std::string> command;
    for (size_t i = 0; i < args.size(); ++i)
        if (args[i] == "--") {
            own.assign(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(i));
            command.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
            break;
        }
    Options o;
    std::string message;
    if (!parseOptions(own, 0, {"--pipes", "--from"}, {"--once"}, o, message) || o.help || o.plain.size() != 1) {
        (o.help ? out : err) << "usage: siteCtl answer NAME [--from SITE[,SITE]] [--once] [--pipes DIR] [-- COMMAND ARGS...]\n"
                                "  Registers the handler NAME and takes the calls that arrive for it: each\n"
                                "  is relayed to standard input and output in turn, or, with a command, the\n"
                                "  command is started for each call with the call as its standard input and\n"
                                "  output. --from: only these sites may call (default: any identified site).\n"
                                "  --once: end after the first call.\n";
        if (!message.empty()) err << "siteCtl answer: " << message << "\n";
        return o.help ? 0 : 2;
    }
    const std::string dir = pipesFolder(o);
    installStopSignals();
    o_piperClient c;
    std::string e;
    if (!c.connect(dir, e)) {
        err << "siteCtl answer: cannot reach the service: " << e << "\n";
        return 1;
    }
    // The allowed callers are set before the name is registered, so that no call slips in between.
    if (o.has("--from") && !allowCallers(c, o.value("--from"), err)) return 1;
    if (!registerAs(c, o.plain[0], err)) return 1;
    struct Child {
        int pid;
        int32_t chID;
    };
    std::vector<Child> children;
    bool stdinOpen = true, answered = false;
    int code = 0;
    while (!stopSignalled()) {
        for (size_t i = 0; i < children.size();) {
            int exitCode = 0;
            if (!plChildEnded(children[i].pid, exitCode)) {
                ++i;
                continue;
            }
            closeCall(c, children[i].chID);
            children.erase(children.begin() + static_cast<std::ptrdiff_t>(i));
        }
        if (o.has("--once") && answered && children.empty()) break;
        o_pipeReq reply;
        if (!c.request(pipeRequest(prq_incoming), reply, kReplyMs, e)) {
            err << "siteCtl answer: " << e << "\n";
            code = 1;
            break;
        }
        if (reply.type() != prq_done || reply.chID == 0 || (o.has("--once") && answered)) {
            sleepMs(kIncomingPollMs);
            continue;
        }
        answered = true;
        auto pipe = attach(dir, reply.valStr, err);
        if (!pipe) {
            closeCall(c, reply.chID);
            continue;
        }
        if (!command.empty()) {
            int pid = -1;
            if (!plSpawnOnFd(command, pipe->pollFd(), pid, e)) {
                err << "siteCtl answer: " << e << "\n";
                pipe.reset();
                closeCall(c, reply.chID);
                code = 1;
                break;
            }
            children.push_back({pid, reply.chID});
            continue;  // the command has the call now; our end closes with `pipe`
        }
        const int r = relay(stdinOpen ? 0 : -1, 1, *pipe, err);
        stdinOpen = false;  // what was left of standard input went to this call
        pipe.reset();
        closeCall(c, reply.chID);
        if (r != 0) code = 1;
        if (o.has("--once")) break;
    }
    for (const Child& ch : children) {
        int exitCode = 0;
        while (!plChildEnded(ch.pid, exitCode)) sleepMs(50);
        closeCall(c, ch.chID);
    }
    unregister(c);
    return code;
}

int cmdCalls(const CtlArgs& args, std::ostream& out, std::ostream& err) {
    Options o;
    std::string message;
    if (!parseOptions(args, 0, {"--pipes"}, {}, o, message) || o.help || !o.plain.empty()) {
        (o.help ? out : err) << "usage: siteCtl calls [--pipes DIR]\n"
                                "  Shows the handlers registered with the service's remote call dispatcher and\n"
                                "  their calls.\n";
        if (!message.empty()) err << "siteCtl calls: " << message << "\n";
        return o.help ? 0 : 2;
    }
    const std::string file = joinPath(pipesFolder(o), kPiperCallsFile);
    std::string text;
    if (!readWholeFile(file, text, 1 << 20)) {
        err << "siteCtl calls: the dispatcher has written no list of calls (" << file
            << "): the service is not running here\n";
        return 1;
    }
    out << text;
    return 0;
}
