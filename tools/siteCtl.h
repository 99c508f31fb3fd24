// siteCtl subcommands: each takes its arguments (after the subcommand name) and two streams,
// and returns the process exit code (0 success, 1 failure, 2 misuse).
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

using CtlArgs = std::vector<std::string>;

struct CtlCommand {
    const char* name;
    const char* summary;  // one line for the overall help
    int (*run)(const CtlArgs& args, std::ostream& out, std::ostream& err);
};

// Runs siteCtl with argv[1..]; the whole program behind main().
int siteCtlMain(const CtlArgs& args, std::ostream& out, std::ostream& err);

// The subcommands, one file each.
int cmdDump(const CtlArgs& args, std::ostream& out, std::ostream& err);
int cmdFrames(const CtlArgs&, std::ostream&, std::ostream&);
int cmdSend(const CtlArgs& args, std::ostream& out, std::ostream& err);
int cmdQueue(const CtlArgs& args, std::ostream& out, std::ostream& err);
// Receipts accounted against the sent folder, and the sent messages (sent.cpp).
int cmdSent(const CtlArgs& args, std::ostream& out, std::ostream& err);
// Site set-up (site.cpp).
int cmdInit(const CtlArgs& args, std::ostream& out, std::ostream& err);
int cmdObjects(const CtlArgs& args, std::ostream& out, std::ostream& err);
int cmdObject(const CtlArgs& args, std::ostream& out, std::ostream& err);
// The channel list (channels.cpp).
int cmdChannel(const CtlArgs& args, std::ostream& out, std::ostream& err);
// Link status, operator commands and traffic counters (status.cpp).
int cmdStatus(const CtlArgs& args, std::ostream& out, std::ostream& err);
int cmdCommand(const CtlArgs& args, std::ostream& out, std::ostream& err);
int cmdTraffic(const CtlArgs& args, std::ostream& out, std::ostream& err);
int cmdMetrics(const CtlArgs& args, std::ostream& out, std::ostream& err);
// Lines to and from the operator at the other end of a channel (chat.cpp).
int cmdChat(const CtlArgs& args, std::ostream& out, std::ostream& err);
// One day of an event journal (journal.cpp).
int cmdJournal(const CtlArgs& args, std::ostream& out, std::ostream& err);
// The remote call dispatcher from the command line (call.cpp).
int cmdCall(const CtlArgs& args, std::ostream& out, std::ostream& err);
int cmdAnswer(const CtlArgs& args, std::ostream& out, std::ostream& err);
int cmdCalls(const CtlArgs& args, std::ostream& out, std::ostream& err);
// The site's key for encrypted links and the pinned keys (tls.cpp).
int cmdTls(const CtlArgs& args, std::ostream& out, std::ostream& err);
