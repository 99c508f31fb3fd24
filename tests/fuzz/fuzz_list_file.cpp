// Fuzz target: a list file, read strictly and with unknown types kept raw, then dumped and
// written back.
#include <cstddef>
#include <cstdint>
#include <string>

#include "streams.h"
#include "records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    {
        o_memStream m(data, size);
        o_ioList list;
        std::string err;
        list.readBin(m, false, err);
        (void)list.dumpString();
    }
    {
        o_memStream m(data, size);
        o_ioRawList list;
        std::string err;
        list.readBin(m, false, err);
        (void)list.dumpString();
        o_memStream out;
        if (list.writeBin(out)) {
            out.seek(0);
            o_ioRawList again;
            again.readBin(out, false, err);
        }
        o_ioList copy;
        copy.copyFrom(list);
        o_ioEl tree;
        list.toEl(tree, 1, -1);
        copy.fromEl(tree);
    }
    return 0;
}
