// Fuzz target: a captured line fed to the block assembler in varying chunks; every block found
// has its stream head, identity record and chat prefix decoded as the engine would.
#include <cstddef>
#include <cstdint>
#include <string>

#include "blocks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // The first byte picks the chunk size, so the fuzzer also explores split headers.
    const int32_t chunk = 1 + data[0] % 64;
    ++data, --size;
    o_memBlock2 assembler;
    size_t at = 0;
    while (at < size) {
        const int32_t n = static_cast<int32_t>(std::min<size_t>(chunk, size - at));
        int32_t pos = 0;
        while (pos < n) {
            const int32_t r = assembler.add(data + at, n, pos);
            if (r == 0) break;
            if (r == 1) {
                if (const uint8_t* head = assembler.streamHead()) {
                    o_strmHead h;
                    std::string err;
                    readStrmHead(head, kStrmHeadSize, h, &err);
                }
                const int32_t offset = assembler.contentOffset();
                if (offset >= 0 && assembler.dataSize() >= offset) {
                    std::string first, second, err;
                    readIdentity(assembler.data() + offset, static_cast<size_t>(assembler.dataSize() - offset),
                                 first, second, &err);
                }
                (void)assembler.chatText();
            }
            assembler.reset();
        }
        at += static_cast<size_t>(n);
    }
    return 0;
}
