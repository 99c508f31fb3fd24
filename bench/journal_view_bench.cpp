// The journal viewer on a busy day: writes N records (default 50,000) of the reception journal
// into a site of its own, then, ROUNDS times (default 5), times reading the day into the table
// and sorting it by a moment column and by a text column. The day goes into the table in steps
// on the event loop: "read" is the time before the first turn of the loop (the file read), "pause"
// the longest wait of a zero timer while the steps run, "load" the time until the last row is in.
// Prints each round and the median with the range. Runs on the offscreen platform.
//   journal_view_bench [RECORDS] [ROUNDS]
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "data_tree.h"
#include "event_journal.h"
#include "file_helpers.h"
#include "journal_rules.h"
#include "log_var_read.h"

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    const int count = argc > 1 ? std::atoi(argv[1]) : 50000;
    char pattern[] = "/tmp/journal-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return 2;
    const std::string site = pattern;
    const std::string programDir = site + "/bin";
    forceDirs(programDir);
    setenv("SITENET_PROGRAM_DIR", programDir.c_str(), 1);
    QApplication app(argc, argv);
    ensureJournals();
    const TDateTime day = nowDateTime();
    const std::string file = journalFile(journalKind::received, day);
    forceDirs(file.substr(0, file.rfind('/')));
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        for (int i = 0; i < count; ++i) {
            TrecLog r;
            r.addMoment(day - (i % 86400) / 86400.0)
                .addText("Объект " + std::to_string(i % 200))
                .addText("Сообщение")
                .addText(i % 7 ? "обычная" : "срочно")
                .addText(std::to_string(i * 37 % 100000))
                .addText("приложение " + std::to_string(i) + ".doc");
            out << encodeJournalRecord(r);
        }
    }
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    Tlog_varREAD viewer;
    viewer.resize(1000, 600);
    viewer.show();
    enum { kRead, kPause, kLoad, kSortMoment, kSortText, kFigures };
    static const char* names[kFigures] = {"read", "pause", "load", "sort by moment", "sort by text"};
    std::vector<std::vector<double>> figures(kFigures);
    bool complete = true;
    for (int round = 1; round <= rounds; ++round) {
        QElapsedTimer t, tick;
        double pause = 0;
        QTimer other;
        QObject::connect(&other, &QTimer::timeout, [&] {
            pause = std::max(pause, tick.nsecsElapsed() / 1e6);
            tick.restart();
        });
        QEventLoop loop;
        QObject::connect(&viewer, &Tlog_varREAD::dayLoaded, &loop, &QEventLoop::quit);
        t.start();
        viewer.SelectJournal(std::string(journalKind::received));
        const double read = t.nsecsElapsed() / 1e6;
        if (viewer.loading()) {
            tick.start();
            other.start(0);
            loop.exec();
            other.stop();
        }
        const double load = t.nsecsElapsed() / 1e6;
        QObject::disconnect(&viewer, &Tlog_varREAD::dayLoaded, &loop, &QEventLoop::quit);
        complete = complete && viewer.model()->recordCount() == count;
        t.restart();
        viewer.cellSelected(0, 0);
        viewer.sortClick();
        const double sortMoment = t.nsecsElapsed() / 1e6;
        t.restart();
        viewer.cellSelected(0, 5);
        viewer.sortClick();
        const double sortText = t.nsecsElapsed() / 1e6;
        const double row[kFigures] = {read, pause, load, sortMoment, sortText};
        std::printf("round %d, %d records:", round, viewer.model()->recordCount());
        for (int f = 0; f < kFigures; ++f) {
            figures[f].push_back(row[f]);
            std::printf(" %s %.0f ms%s", names[f], row[f], f + 1 < kFigures ? "," : "\n");
        }
    }
    for (int f = 0; f < kFigures; ++f) {
        std::vector<double>& v = figures[f];
        std::sort(v.begin(), v.end());
        std::printf("%-15s median %.0f ms, range %.0f..%.0f ms\n", names[f], v[v.size() / 2], v.front(),
                    v.back());
    }
    std::filesystem::remove_all(site);
    return complete ? 0 : 1;
}
