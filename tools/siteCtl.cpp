// siteCtl dispatch: picks the subcommand, prints the overall help.
#include "siteCtl.h"

#include <ostream>

#include "messages.h"

namespace {

// The table order is both the order of the overall help and the order in which the dispatcher
// searches. Each run receives the arguments after its own name.
const CtlCommand kCommands[] = {
    {"init", "create the data tree of a new site", cmdInit},
    {"objects", "list the transport objects and how each is reached", cmdObjects},
    {"object", "add, change or remove a transport object", cmdObject},
    {"channel", "list, add or remove the channels the service keeps", cmdChannel},
    {"dump", "print the text dump of object, list, message or hex-text files", cmdDump},
    {"frames", "decode a captured link byte stream into its blocks", cmdFrames},
    {"send", "queue a message (and a file) for transport objects", cmdSend},
    {"queue", "list the queued messages per transport object", cmdQueue},
    {"sent", "account arrived receipts, then list the sent messages with their delivery state", cmdSent},
    {"status", "show the link state of every channel (or one), once or watching", cmdStatus},
    {"command", "give a link channel an operator command", cmdCommand},
    {"chat", "talk with the operator at the other end of a link channel", cmdChat},
    {"traffic", "show the daily traffic counters of this month and last month", cmdTraffic},
    {"metrics", "print the service's counters and gauges (Prometheus text format)", cmdMetrics},
    {"journal", "show one day of an event journal as a table", cmdJournal},
    {"call", "call a handler at another site and relay standard input and output", cmdCall},
    {"answer", "take calls for a handler name: relay them, or start a command for each", cmdAnswer},
    {"calls", "show the handlers of the remote call dispatcher and their calls", cmdCalls},
    {"tls", "make the site's key, show it, pin or unpin a remote object's key", cmdTls},
};

void printHelp(std::ostream& out) {
    out << "usage: siteCtl COMMAND [ARGS...]\n\ncommands:\n";
    // Names are padded to 10 columns: "objects" (7 characters) gets 3 blanks before its summary.
    for (const auto& c : kCommands) out << "  " << c.name << std::string(10 - std::string(c.name).size(), ' ') << c.summary << "\n";
    out << "\n'siteCtl COMMAND --help' describes a command.\n";
}

}  // namespace

int siteCtlMain(const CtlArgs& args, std::ostream& out, std::ostream& err) {
    // Message records are read by several commands (dump, queue): their class and property
    // names must be known before the first file is opened.
    registerMessageModel();
    // No command prints the help to err with exit 2; an explicit help request prints it to out
    // with exit 0.
    if (args.empty()) {
        printHelp(err);
        return 2;
    }
    if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        printHelp(out);
        return 0;
    }
    // The first entry whose name equals args[0] exactly runs. It gets args without its name, and
    // its exit code is returned unchanged.
    for (const auto& c : kCommands) {
        if (args[0] == c.name) return c.run(CtlArgs(args.begin() + 1, args.end()), out, err);
    }
    err << "siteCtl: unknown command \"" << args[0] << "\"\n";
    printHelp(err);
    return 2;
}
