// Writing the metrics file.
#include "metrics_file.h"

#include <sys/stat.h>

#include "common/data_tree.h"
#include "common/diag_log.h"
#include "common/durable_file.h"
#include "common/site_metrics.h"
#include "model/transport_objects.h"
#include "queue_index.h"

namespace {

// The files waiting in an object's queue ("now" and unfinished files apart) and the oldest's age.
QueueGauge queueOf(o_queueIndex& queues, const o_TrobLocal& object, TDateTime now) {
    QueueGauge q;
    q.object = object.name;
    // 0 means that no file has been seen yet.
    int64_t oldest = 0;
    for (const std::string& path : queues.files(object.ID)) {
        struct stat st {};
        // A file that cannot be stat'ed or is not a regular file is not counted.
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        ++q.files;
        if (oldest == 0 || st.st_mtim.tv_sec < oldest) oldest = st.st_mtim.tv_sec;
    }
    if (q.files > 0) {
        // The difference is in days, so it is multiplied by 86400 to give seconds; a file dated
        // after now gives 0, not a negative age.
        const double age = (now - fromUnixTime(oldest, 0)) * 86400.0;
        q.oldestAgeSeconds = age > 0 ? age : 0;
    }
    return q;
}

}  // namespace

void o_metricsFile::writeIfDue(o_queueIndex& queues, const o_trobList& objects, const o_TrobLocal* own, int linksUp,
                               bool force) {
    if (!enabled()) return;
    const MonoTime now = monoNow();
    // The force flag skips the interval check.
    if (!force && now < next_) return;
    // The next due time is set before writing, so a failed write also waits a full interval;
    // MonoTime counts days, so 60 seconds is 60/86400.
    next_ = now + intervalSec_ / 86400.0;
    queues.catchUp();
    std::vector<QueueGauge> gauges;
    const TDateTime wall = nowDateTime();
    for (int i = 0; i < objects.count(); ++i)
        if (const o_TrobLocal* o = objects.at(i); o && o != own && !(own && o->ID == own->ID))
            gauges.push_back(queueOf(queues, *o, wall));
    std::string err;
    if (writeFileDurably(path_, siteMetrics().text(gauges, linksUp), err, DurableSync::none)) {
        // Only the first failure of a run is logged; a success re-arms the log.
        failing_ = false;
    } else if (!failing_) {
        failing_ = true;
        logBoth(3, true, "Ошибка записи файла метрик " + path_ + ": " + err);
    }
}
