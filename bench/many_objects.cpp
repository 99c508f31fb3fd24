// Writes many transport objects into the data tree of the site named by SITENET_PROGRAM_DIR, as
// `siteCtl object add` would one by one (which rereads the whole list each time): the set-up of
// the idle bench of a site with thousands of objects. Nothing is queued to them.
#include <cstdio>
#include <memory>
#include <string>

#include "bench_options.h"
#include "model/transport_objects.h"

int main(int argc, char** argv) {
    BenchOptions opt("many_objects: writes --count objects named Obj<ID> with IDs from --first (odd,\n"
                     "as siteCtl gives them), each reached at --ip (empty: no address).");
    opt.add("count", "10000", "how many objects");
    opt.add("first", "101", "the first ID (odd)");
    opt.add("ip", "127.0.0.1:9", "the address of every object");
    if (int rc = opt.parse(argc, argv); rc >= 0) return rc;
    const long count = opt.number("count");
    const long first = opt.number("first") | 1;
    const std::string ip = opt.text("ip");
    for (long i = 0; i < count; ++i) {
        // What siteCtl gives a new object: a local record, called at any time.
        o_TrobLocal o;
        o.ID = static_cast<int32_t>(first + 2 * i);
        o.orderNo = 2 * o.ID;
        o.setName("Obj" + std::to_string(o.ID));
        o.recordKind = recKind::local;
        o.phoneAllowed = false;
        o.ipAddr = ip;
        o.ipAllowed = !ip.empty();
        auto always = std::make_unique<o_tmCallEl>();
        always->tmTill = 86399.0 / 86400.0;
        o.tmList.add(std::move(always));
        std::string err;
        if (!o.saveLocal("", err)) {
            std::fprintf(stderr, "many_objects: %s: %s\n", o.name.c_str(), err.c_str());
            return 1;
        }
    }
    std::printf("many_objects: %ld objects written\n", count);
    return 0;
}
