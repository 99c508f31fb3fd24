// Local stream socket pairs: the thin non-blocking layer over the socket calls for in-process
// links (test lines, pipes between threads of one process).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Creates a connected AF_UNIX stream socket pair, both ends non-blocking and close-on-exec.
bool plSocketPair(int fds[2], std::string* errorText = nullptr);
// Reads up to cap bytes. Returns the count (0 when nothing is waiting); closed becomes true when
// the peer has shut down its sending side or the socket failed (errorText says which).
size_t plSocketRead(int fd, uint8_t* buf, size_t cap, bool& closed, std::string* errorText = nullptr);
// Writes up to n bytes without blocking and without SIGPIPE. Returns the count taken (0 when
// the socket buffer is full); closed becomes true when the peer is gone.
size_t plSocketWrite(int fd, const uint8_t* data, size_t n, bool& closed, std::string* errorText = nullptr);
// Bytes waiting to be read (0 on error).
size_t plSocketAvailable(int fd);
// True when the peer has shut down and everything it sent has been read (or the socket failed).
bool plSocketAtEnd(int fd);
// Ends both directions; the peer reads what is already under way, then end of stream.
void plSocketShutdown(int fd);
// Closes and sets fd to -1; nothing for -1.
void plSocketClose(int& fd);
