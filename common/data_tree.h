// The data tree: where every shared folder and file lies, queue file names, registration
// numbers and the system events between the programs of one site.
//
// Rules of the shared folders (every writer and reader follows them; this is the one place
// that states them):
// - All paths derive from programDir, the folder of the running program file, or from the
//   folder named by the environment variable SITENET_PROGRAM_DIR when it is set and not empty
//   (several sites on one machine, tests). baseDir is its parent, the tree lies in
//   baseDir/tsMdm. The variable is read on every call, so a test may change it at any time.
// - Path functions return full paths without a trailing "/"; they never create anything.
//   Every writer creates the folders it needs.
// - Nothing is locked. A writer creates a file under a temporary name or with the extension
//   ".hold" and renames it when it is complete; readers skip ".hold" files. In a message
//   folder the final extension is ".msh" (to be sent), ".wait" (sent only when a link to the
//   object exists anyway) or it stays ".hold" (held).
// - Queue file names begin with the urgency digit and the size-class digit, so the names of a
//   folder sort urgent and small messages first.
// - System events are marker files in trRootDir/Events, one per event, named after the event:
//   signalling creates the marker, testing removes it (the removal succeeding means the event
//   was set, so several signals before one test count once). "q17_eventReInst" is only tested,
//   never removed by the programs; an installer creates it. Events belong to one tree, so two
//   sites on one machine never see each other's signals.
// - Local sockets standing in for the named pipes lie in trRootDir/Pipes (see pipePath).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Environment variable naming another program folder.
inline constexpr const char* kProgramDirEnv = "SITENET_PROGRAM_DIR";

// ---- roots ----
std::string programDir();
// The running program file (inside programDir; the file need not exist under the override).
std::string programFile();
// Parent of programDir; empty when it has fewer than two components (the file system root).
std::string baseDir();
std::string trRootDir();

// ---- folders and files of the tree ----
// Object ID as folder name: 8 digits, zero-padded; a negative ID has "-" in place of the first
// digit ("-0000005").
std::string id8Text(int32_t id);
std::string objectsDir();
std::string trobDir(int32_t id);
// Record kinds of a transport object folder: 1 direct, 2 indirect, 3 local.
std::string trobInfoFile(int32_t id, int kind);
// "TrobInfo" + the kind's suffix (".self", ".throw", ".local", ".err").
std::string trobInfoName(int kind);
std::string selfDir();
std::string selfFile();
std::string regNoFile();
std::string channelCfgFile();
std::string tsDir();
std::string inpDir();
std::string inpTmpDir();
std::string inpErrDir();
std::string sentDir();
std::string statDir();
std::string statFile(int channel);
std::string cmdDir();
std::string msgsDir();
std::string msgDir(int32_t id);
// msgDir(id)/now: files the service has taken for sending (moved back when not sent).
std::string msgNowDir(int32_t id);
std::string flopDir();
std::string errDir();
std::string kwitDir();
// baseDir/temp; not part of the tree.
std::string tempDir();
// Folder of the event markers.
std::string eventsDir();
// Folder of the local sockets.
std::string pipesDir();

// ---- files outside the tree ----
// programDir/opDesk.cfg: service-wide settings of all programs.
std::string commonCfgFile();
// programDir/modem.log: the diagnostic log.
std::string mainLogFile();
// baseDir/"Журнал ТС.txt": the site journal.
std::string siteJournalFile();
// baseDir/logU: the event journals, one subfolder per journal kind.
std::string journalDir();

// ---- local sockets ----
// Unix socket paths are limited to 107 bytes. Every socket path is built here; false with an
// error text naming the path when the tree lies too deep or the name is not a plain name.
bool pipePath(std::string_view name, std::string& path, std::string& errorText);

// ---- queue file names ----
// The sender piece of a queue name: id2 in decimal, or, when it is 0, the name file-safe.
std::string queueSender(int32_t id2, std::string_view name);
// urgency digit + size-class digit + data file name + "#" + sender (made file-safe) + "-" +
// number + "-" + "yymmddhhnnss" (now) + "-" + regNo + (".hold" when held, else ".msh").
// A message without attachment (empty dataFile) is classed by its text length alone. The data
// file's name is shortened when the whole name would exceed 255 bytes.
std::string queueFileName(const std::string& dataFile, std::string_view sender, int64_t number,
                          int urgency, int64_t textLength, int32_t regNo, bool held);
// The two leading digits alone.
char urgencyDigit(int urgency);
char sizeClassDigit(int64_t size);

// ---- registration numbers ----
// One more than the larger of the counter file and the last number this process handed out;
// written back at once. Writers of several processes are kept apart by a lock on the folder.
int32_t nextRegNo();
// Tests: forget the last number handed out.
void resetRegNoMemory();

// ---- system events ----
inline constexpr const char* kEvReCfg = "s144_44_EvReCFG";
inline constexpr const char* kEvMsgSend = "s144_44_EvCfgMsgSend";
inline constexpr const char* kEvMsgSrv2 = "s144_44_EvCfgMsgSrv2";
inline constexpr const char* kEvMsgSrv4 = "s144_44_EvCfgMsgSrv4";
inline constexpr const char* kEvReInst = "q17_eventReInst";

// Sets the event; false when the marker could not be created (logged).
bool signalEvent(std::string_view event);
void signalReconfigure();
void signalSendScan();
// "s144_44_EvCfgMsgSrv2" when urgent, else "s144_44_EvCfgMsgSrv4".
void signalNewMessage(bool urgent);
// Test and reset: true when the event was set; it is reset in the same call.
bool checkEvent(std::string_view event);
bool checkReconfigure();
bool checkSendScan();
bool checkNewMessage(bool urgent);
// Tests "q17_eventReInst" without resetting it.
bool checkReInst();
