// Writing the metrics file.
#include "metrics_file.h"

#include <sys/stat.h>

#include <filesystem>

#include "common/data_tree.h"
#include "common/diag_log.h"
#include "common/durable_file.h"
#include "common/site_metrics.h"
#include "model/transport_objects.h"
#include "queue_files.h"

namespace {

// The files waiting in a queue folder ("now" and unfinished files apart) and the oldest's age.
QueueGauge queueOf(const o_TrobLocal& object, TDateTime now) {
    QueueGauge q;
    q.object = object.name;
    std::error_code ec;
    int64_t oldest = 0;
    for (std::filesystem::directory_iterator it(msgDir(object.ID), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        struct stat st {};
        if (isUnfinishedFile(name) || ::stat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        ++q.files;
        if (oldest == 0 || st.st_mtim.tv_sec < oldest) oldest = st.st_mtim.tv_sec;
    }
    if (q.files > 0) {
        const double age = (now - fromUnixTime(oldest, 0)) * 86400.0;
        q.oldestAgeSeconds = age > 0 ? age : 0;
    }
    return q;
}

}  // namespace

void o_metricsFile::writeIfDue(const o_trobList& objects, const o_TrobLocal* own, int linksUp, bool force) {
    if (!enabled()) return;
    const MonoTime now = monoNow();
    if (!force && now < next_) return;
    next_ = now + intervalSec_ / 86400.0;
    std::vector<QueueGauge> queues;
    const TDateTime wall = nowDateTime();
    for (int i = 0; i < objects.count(); ++i)
        if (const o_TrobLocal* o = objects.at(i); o && o != own && !(own && o->ID == own->ID))
            queues.push_back(queueOf(*o, wall));
    std::string err;
    if (writeFileDurably(path_, siteMetrics().text(queues, linksUp), err, DurableSync::none)) {
        failing_ = false;
    } else if (!failing_) {
        failing_ = true;
        logBoth(3, true, "Ошибка записи файла метрик " + path_ + ": " + err);
    }
}
