// Constants of the transport data model that several units and remote sites rely on.
#pragma once

#include <cstdint>

// Object type IDs of the transport model (persistent records; remote sites read them).
namespace trType {
inline constexpr int32_t chRec1 = 4215297;        // channel schedule element
inline constexpr int32_t obj52 = 4215298;         // "shell52 generic"
inline constexpr int32_t tmCallEl = 4215299;      // call schedule element
inline constexpr int32_t trob = 4215300;          // transport object (also the local view)
inline constexpr int32_t trobLocal = 4215301;     // local view, never written under this ID
inline constexpr int32_t chDescription = 4215302; // channel
inline constexpr int32_t trobAdInfo = 4215303;    // the local fields' file form
}  // namespace trType

// Record versions.
inline constexpr int32_t kTrobVerNew = 40;            // a new published record
inline constexpr int32_t kAdInfoVer = 120220;         // current "addInfo.dat" form
inline constexpr int32_t kAdInfoVerAllowFlags = 111025;  // from here the allow flags are kept

// TCP port of the site's server and of outgoing connections without a port of their own.
inline constexpr int32_t kDefaultTcpPort = 14459;
