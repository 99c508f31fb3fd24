// Where the send agent makes itself known on the desktop, and its command line. No Qt here.
//
// The agent is offered for any file by every file manager through its application entry
// ("Open with"), and in the file managers' own send menus where they have one; an autostart
// entry runs it with "/inst" at every login, which writes all of them again:
//
//   $XDG_DATA_HOME/applications/postAgent.desktop           application entry, Exec ... %f
//   $XDG_DATA_HOME/kio/servicemenus/postAgent.desktop       Dolphin (KDE 6) service menu
//   $XDG_DATA_HOME/kservices5/ServiceMenus/postAgent.desktop  Dolphin (KDE 5) service menu
//   $XDG_DATA_HOME/nautilus/scripts/Ларет                   Nautilus script
//   $XDG_DATA_HOME/nemo/scripts/Ларет                       Nemo script
//   $XDG_CONFIG_HOME/caja/scripts/Ларет                     Caja script
//   $XDG_CONFIG_HOME/autostart/postAgent.desktop            autostart entry, Exec ... /inst
//
// XDG_DATA_HOME defaults to $HOME/.local/share, XDG_CONFIG_HOME to $HOME/.config.
#pragma once

#include <string>
#include <vector>

struct AgentPlaces {
    std::string dataHome, configHome;
};
// From the environment; false when neither the XDG variables nor HOME give a folder.
bool agentPlaces(AgentPlaces& places);
// Every file the registration writes, in the order of the table above.
std::vector<std::string> registrationFiles(const AgentPlaces& places);

// The agent's program path as one argument of a desktop entry's Exec key, escaped.
std::string desktopExecArgument(const std::string& path);
// The path quoted for a POSIX shell.
std::string shellQuoted(const std::string& path);

// Writes (or, with uninstall, removes) every file for the program `exe`. Failures do not stop
// the others; their texts go to problems (the caller logs them, nobody is asked).
void registerAgent(const std::string& exe, bool uninstall, std::vector<std::string>& problems);

// ---- the command line
struct AgentCommand {
    bool send = false;       // a file to send
    std::string path;        // the file
    bool uninstall = false;  // a switch whose name begins with "uninst" ("/" or "-")
    bool noArguments = false;
};
// Only the first argument may name the file. A first argument beginning with "-" is a switch;
// one beginning with "/" is a switch when it holds no further "/" and no file of that name
// exists ("/inst", "/uninstall", "/debug=5"), and a path otherwise (every absolute path here
// begins with "/").
AgentCommand parseAgentCommand(const std::vector<std::string>& args);
