// Settings the link channels share: the time limits of a connection, the idle rules, the
// dedicated-line interval, and the two trust settings for business cards.
//
// Program ini file (the program file's name with ".ini"):
//   [time]     "TimeOutInConnectionSec"  60   answer time-out while connected, 1..600; any
//                                             other value gives 60
//              "TimeOutConnectingTCPSec" 8    TCP connecting time-out, the same rule
//              "TicsWaitFree"            2    idle full ticks before an idle connection may
//                                             end; only values above 0 are taken
//   [security] "refuse unknown objects"  no   a card naming an object that is not in the
//                                             object list ends the connection
//              "check TCP address"       no   an incoming TCP card naming a known object is
//                                             taken only from that object's configured or
//                                             last seen address
//              "error folder limit MB"   256  the input error folder and the error folder
//                                             each keep at most this much (oldest out);
//                                             1..1000000, any other value gives 256
//              "unidentified connections" 16  accepted TCP connections not identified yet,
//                                             1..10000 (other values give 16); one more ends
//                                             the oldest of them
//   [metrics]  "textfile"                     the file the counters are written to for a
//                                             metrics collector (Prometheus text format);
//                                             empty: none are written
//              "interval seconds"        60   how often, 1..3600 (other values give 60)
// "opDesk.cfg" [common] (channel_config.h): "sec wait chan to close", "secWaitATD".
#pragma once

#include <cstdint>
#include <string>

struct o_linkSettings {
    int32_t answerTimeoutSec = 60;      // no incoming data for this long ends a connection
    int32_t tcpConnectTimeoutSec = 8;   // limit of cst_connecting on TCP channels
    int32_t freeWaitTicks = 2;          // idle full ticks before an idle end
    int32_t closeDelaySec = 4;          // seconds since the last file activity before it
    int32_t atdIntervalSec = 120;       // dedicated AT lines: longest wait after "ATD"
    bool refuseUnknownObjects = false;  // see the table above
    bool checkTcpAddress = false;
    int64_t errorFolderBytes = int64_t{256} << 20;
    int32_t unidentifiedMax = 16;       // see the table above
    std::string metricsFile;            // see the table above
    int32_t metricsIntervalSec = 60;
};

inline constexpr const char* kIniTimeSection = "time";
inline constexpr const char* kIniSecuritySection = "security";
inline constexpr const char* kIniRefuseUnknown = "refuse unknown objects";
inline constexpr const char* kIniCheckTcpAddress = "check TCP address";
inline constexpr const char* kIniErrorFolderLimit = "error folder limit MB";
inline constexpr const char* kIniUnidentifiedMax = "unidentified connections";
inline constexpr const char* kIniMetricsSection = "metrics";
inline constexpr const char* kIniMetricsFile = "textfile";
inline constexpr const char* kIniMetricsInterval = "interval seconds";

// Reads the table above (with write-back, so the files list every key). Empty paths mean the
// program's ini file and "opDesk.cfg" of the program folder. secWaitATD outside 10..600 keeps 120.
o_linkSettings readLinkSettings(const std::string& iniPath = {}, const std::string& cfgPath = {});
