// Fuzz target: the hexadecimal text form of a record.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "records.h"

// Any bytes are taken as hex text; a failed parse may leave an error but must not crash.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string err;
    o_ioRaw raw;
    // Only a record that parsed is dumped and turned back into hex.
    if (raw.fromHexStr(text, err)) {
        (void)raw.dumpString();
        (void)raw.toHexStr();
    }
    // The same text is read again as a list holder, and its dump runs whatever fromHexStr
    // returned.
    o_ioOfList holder;
    holder.fromHexStr(text, err);
    (void)holder.dumpString();
    return 0;
}
