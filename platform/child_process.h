// Starting a command whose standard input and output are one descriptor (a local socket), and
// the plain reads and writes of a program's standard streams.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Starts argv[0] (searched in PATH) with fd as its standard input and output (blocking there,
// whatever it is here); standard error stays. False with the reason when it cannot be started.
bool plSpawnOnFd(const std::vector<std::string>& argv, int fd, int& pid, std::string& errorText);
// True once the child has ended (its exit code, or 128 + the signal); never waits.
bool plChildEnded(int pid, int& exitCode);

// One read of a standard stream: the count, 0 at its end, -1 on failure (EINTR is retried).
long plReadFd(int fd, void* buf, size_t n);
// Writes all n bytes (waiting as the descriptor needs); false on failure.
bool plWriteAll(int fd, const void* data, size_t n);
