// System and socket error texts (socket codes use the numbers the sites have always logged).
#pragma once

#include <string>

// The operating system's text for an errno value (the last error when 0), at most 255 chars.
std::string systemErrorText(int code);
// The text of a socket error code 10004..10101, 11001..11004; unknown: "? ошибка с кодом N".
std::string socketErrorText(int code);
// Maps an errno value to the socket error code of the same meaning (ECONNREFUSED -> 10061);
// 0 when there is none.
int socketCodeFromErrno(int err);
// socketErrorText of the mapped code, or strerror when there is no socket code for it.
std::string socketErrnoText(int err);
