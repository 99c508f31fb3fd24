// Fuzz target: an object file or a bare object record, read by the registered class or raw,
// then dumped, written back and read again.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "streams.h"
#include "records.h"

namespace {

std::unique_ptr<o_io> objectFor(o_stream& s) {
    const int64_t at = s.position();
    int32_t t = 0;
    readI32(s, t);
    s.seek(at);
    if (auto obj = createIo(t)) return obj;
    return std::make_unique<o_ioRaw>();
}

void exercise(o_io& obj) {
    (void)obj.dumpString();
    std::vector<uint8_t> again;
    if (obj.toBuffer(again)) {
        auto copy = std::make_unique<o_ioRaw>();
        std::string err;
        copy->fromBuffer(again.data(), again.size(), err);
        (void)copy->dumpString();
    }
    (void)obj.toHexStr();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // As a bare record, as a sequence of records, and as an object file.
    {
        o_memStream m(data, size);
        for (int n = 0; n < 64 && m.position() < m.size(); ++n) {
            auto obj = objectFor(m);
            if (!obj->readBin(m)) break;
            exercise(*obj);
        }
    }
    {
        o_memStream m(data, size);
        std::string sig, comment;
        readShortStr(m, sig);
        readShortStr(m, comment);
        auto obj = objectFor(m);
        m.seek(0);
        int code;
        std::string err;
        if (obj->readObjectFile(m, "fuzz", code, err, comment)) exercise(*obj);
    }
    return 0;
}
