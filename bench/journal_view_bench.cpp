// The journal viewer on a busy day: writes N records (default 50,000) of the reception journal
// into a site of its own, then times reading the day into the table and sorting it by a moment
// column and by a text column. Runs on the offscreen platform.
//   journal_view_bench [RECORDS]
#include <QApplication>
#include <QElapsedTimer>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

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
    Tlog_varREAD viewer;
    viewer.resize(1000, 600);
    viewer.show();
    QElapsedTimer t;
    t.start();
    viewer.SelectJournal(std::string(journalKind::received));
    const qint64 load = t.restart();
    viewer.cellSelected(0, 0);
    viewer.sortClick();
    const qint64 sortMoment = t.restart();
    viewer.cellSelected(0, 5);
    viewer.sortClick();
    const qint64 sortText = t.restart();
    std::printf("%d records: load %lld ms, sort by moment %lld ms, sort by text %lld ms\n",
                viewer.model()->recordCount(), static_cast<long long>(load),
                static_cast<long long>(sortMoment), static_cast<long long>(sortText));
    std::filesystem::remove_all(site);
    return viewer.model()->recordCount() == count ? 0 : 1;
}
