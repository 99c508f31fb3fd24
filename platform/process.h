// The process facilities of the service: the stop request by signal, the process and thread
// priority, pinning the worker thread, starting the program afresh, and the service manager
// (systemd) unit.
#pragma once

#include <string>
#include <vector>

// Messages are for the system's own account (and its group) only: every program sets this mask
// first, so whatever it creates is at most 0750 (folders) / 0640 (files).
inline constexpr unsigned kProgramUmask = 027;
// The service manager restarts a service whose loop has not been seen alive for this long (a
// step that copies a large file to another disk must fit in it).
inline constexpr int kServiceWatchdogSeconds = 120;
void setProgramUmask();

// SIGTERM and SIGINT become a stop request; SIGPIPE is ignored (a closed socket is a result).
void installStopSignals();
// A stop signal arrived since installStopSignals.
bool stopSignalled();
// Raises the process to a high scheduling priority; false with the error text.
bool setHighProcessPriority(std::string& errorText);
// The calling thread's priority: the lowest or the highest the process may set.
bool setThreadPriority(bool highest, std::string& errorText);
// Pins the calling thread to processor 0.
bool pinToFirstProcessor(std::string& errorText);
// Replaces the process by a new run of the same program with the same arguments; returns only
// on failure (with the error text).
bool restartProcess(const std::vector<std::string>& args, std::string& errorText);

// The systemd unit. The folder of the unit file is /etc/systemd/system unless SITENET_UNIT_DIR
// names another; the systemctl program is "systemctl" unless SITENET_SYSTEMCTL names another.
struct ServiceUnit {
    std::string name;         // "sv144_mdmDialer"
    std::string description;  // Description=
    std::string execStart;    // the program (a path, no arguments)
    std::string workingDir;
    std::string user;         // User=; empty: none (the service manager's default, root)
    std::vector<std::string> environment;  // "NAME=value" lines
    std::string writablePath;  // the one folder the sandbox leaves writable (the site folder)
};
// The unit's text: UMask=0027; the program in ExecStart= quoted, so blanks in its path are
// safe; "%" (and "$" in ExecStart=) doubled, as the service manager expands them. The service
// tells the manager when it is ready and feeds its watchdog; it runs sandboxed: the system
// read-only but for writablePath, no home folders, its own /tmp, no capabilities, only local
// and IP sockets, and the group of the serial ports.
std::string serviceUnitText(const ServiceUnit& unit);
std::string serviceUnitPath(const std::string& name);
// Writes the unit file and enables it (systemctl daemon-reload, enable).
bool installServiceUnit(const ServiceUnit& unit, std::string& errorText);
// Disables the unit, removes the file and reloads systemd.
bool uninstallServiceUnit(const std::string& name, std::string& errorText);
