// Reading the settings the link channels share.
#include "link_settings.h"

#include "common/ini_file.h"
#include "model/channel_config.h"

namespace {

// 1..600 are taken; any other value (0 or less, or above 600) gives the default.
int32_t seconds(int32_t value, int32_t defaultValue) { return value >= 1 && value <= 600 ? value : defaultValue; }

}  // namespace

// Each value starts from its default and is replaced only when the read value passes its range
// check, so a missing or out-of-range key leaves the default in place.
o_linkSettings readLinkSettings(const std::string& iniPath, const std::string& cfgPath) {
    o_linkSettings s;
    // seconds() keeps only 1..600: for example 30 stays 30, while 0 or 700 gives 60.
    s.answerTimeoutSec = seconds(iniReadInt(iniPath, kIniTimeSection, "TimeOutInConnectionSec", false, 60), 60);
    s.tcpConnectTimeoutSec = seconds(iniReadInt(iniPath, kIniTimeSection, "TimeOutConnectingTCPSec", false, 8), 8);
    const int32_t ticks = iniReadInt(iniPath, kIniTimeSection, "TicsWaitFree", false, 2);
    // Zero or a negative count keeps the default of 2.
    if (ticks > 0) s.freeWaitTicks = ticks;
    s.refuseUnknownObjects = iniReadBool(iniPath, kIniSecuritySection, kIniRefuseUnknown, false);
    s.checkTcpAddress = iniReadBool(iniPath, kIniSecuritySection, kIniCheckTcpAddress, false);
    const int32_t mb = iniReadInt(iniPath, kIniSecuritySection, kIniErrorFolderLimit, false, 256);
    // Megabytes become bytes by shifting left 20, done in 64 bits so the upper limit of 1000000 MB
    // cannot overflow; 256 gives 268435456.
    s.errorFolderBytes = int64_t{mb >= 1 && mb <= 1000000 ? mb : 256} << 20;
    const int32_t unidentified = iniReadInt(iniPath, kIniSecuritySection, kIniUnidentifiedMax, false, 16);
    s.unidentifiedMax = unidentified >= 1 && unidentified <= 10000 ? unidentified : 16;
    s.metricsFile = iniReadStr(iniPath, kIniMetricsSection, kIniMetricsFile, "");
    const int32_t every = iniReadInt(iniPath, kIniMetricsSection, kIniMetricsInterval, false, 60);
    s.metricsIntervalSec = every >= 1 && every <= 3600 ? every : 60;
    const ChannelSettings ch = readChannelSettings(cfgPath);
    // Taken as read, with no range check here.
    s.closeDelaySec = ch.secWaitClose;
    if (ch.secWaitATD >= 10 && ch.secWaitATD <= 600) s.atdIntervalSec = ch.secWaitATD;
    return s;
}
