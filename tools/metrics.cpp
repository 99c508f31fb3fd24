// siteCtl metrics: the counters and gauges the service last wrote for a metrics collector.
#include <ostream>
#include <string>

#include "common/data_tree.h"
#include "common/file_helpers.h"
#include "common/ini_file.h"
#include "service/link_settings.h"
#include "siteCtl.h"

namespace {

void metricsUsage(std::ostream& out) {
    out << "usage: siteCtl metrics\n"
           "\n"
           "Prints the service's counters and gauges in the Prometheus text format, as the service\n"
           "last wrote them (every \"interval seconds\", 60 unless set, and when it stops) to the\n"
           "file named by \"textfile\" in section [metrics] of linkSvc.ini.\n"
           "\n"
           "Exit code 0; 1 when no file is set or none was written yet; 2 on misuse.\n";
}

}  // namespace

// The loop returns on the first argument of any kind. So "x --help" is misuse with exit 2, and
// only a leading --help or -h prints help.
int cmdMetrics(const CtlArgs& args, std::ostream& out, std::ostream& err) {
    for (const auto& a : args) {
        if (a == "--help" || a == "-h") {
            metricsUsage(out);
            return 0;
        }
        err << "siteCtl metrics: unexpected argument \"" << a << "\"\n";
        metricsUsage(err);
        return 2;
    }
    const std::string ini = joinPath(programDir(), "linkSvc.ini");
    // The metrics file path comes from linkSvc.ini in the program folder. The empty default means
    // metrics are off, and that ends with exit 1.
    const std::string path = iniReadStr(ini, kIniMetricsSection, kIniMetricsFile, "");
    if (path.empty()) {
        err << "siteCtl metrics: metrics are off: set \"" << kIniMetricsFile << "\" in section [" << kIniMetricsSection
            << "] of " << ini << "\n";
        return 1;
    }
    std::string text;
    // Any failure of readWholeFile is reported as "nothing written yet", also when the file exists
    // but cannot be read.
    if (!readWholeFile(path, text)) {
        err << "siteCtl metrics: nothing written yet: " << path << "\n";
        return 1;
    }
    // The file is copied to out unchanged, with no newline added.
    out << text;
    return 0;
}
