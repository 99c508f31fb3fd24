// siteCtl sent: accounts the receipts waiting in the own incoming folder against the sent copies
// (with the workstation's own receipt rules), then lists the sent copies with their delivery
// states in the workstation's words, so that a site without a desktop sees what became of its
// messages.
#include <algorithm>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "data_tree.h"
#include "date_time.h"
#include "file_helpers.h"
#include "messages.h"
#include "options.h"
#include "receipt_accounting.h"
#include "siteCtl.h"
#include "transport_objects.h"

namespace fs = std::filesystem;

namespace {

void sentUsage(std::ostream& out) {
    out << "usage: siteCtl sent [--no-account]\n"
           "\n"
           "First applies every receipt that arrived in the own incoming folder to the copy of its\n"
           "message in the sent folder (as the workstation does when it looks at its folders):\n"
           "accounted and needless receipts are filed away, receipts without a sent message go to\n"
           "the sent folder's \"kwit\" folder and are offered again next time. Then lists the sent\n"
           "messages, oldest first, with their delivery state.\n"
           "  --no-account   only list; leave the receipts where they are\n";
}

// The loaded messages of a folder's plain files (anything else is skipped).
std::vector<o_msh> messagesIn(const std::string& dir) {
    // A missing folder gives an empty list. Files that do not load as messages are skipped without
    // a word.
    std::vector<o_msh> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(dir, ec)) {
        if (!e.is_regular_file(ec)) continue;
        o_msh m;
        std::string err;
        if (m.load(e.path().string(), err)) out.push_back(std::move(m));
    }
    return out;
}

bool overdue(const o_msh& m) {
    // Levels 1, 5 and 6 are never overdue. tmLast must be past the zero day to count as a set
    // deadline, and the message is overdue once the current moment is later.
    return m.kwitLevel != 1 && m.kwitLevel != 5 && m.kwitLevel != 6 && m.tmLast > 1.0 && nowDateTime() > m.tmLast;
}

}  // namespace

// By default it first accounts the receipts, then lists the sent folder. Exit code 2 is for misuse
// and 1 when no own site is set.
int cmdSent(const CtlArgs& args, std::ostream& out, std::ostream& err) {
    const std::string cmd = "siteCtl sent";
    Options o;
    std::string message;
    // There are no valued options here, only the one flag.
    if (!parseOptions(args, 0, {}, {"--no-account"}, o, message)) {
        err << cmd << ": " << message << "\n";
        return 2;
    }
    if (o.help) {
        sentUsage(out);
        return 0;
    }
    if (!o.plain.empty()) {
        err << cmd << ": takes no arguments\n";
        return 2;
    }
    o_trobList list;
    // The result of loadAll is not checked. A missing setup shows up as a null own site.
    list.loadAll(true);
    o_TrobLocal* own = list.own();
    if (!own) {
        err << cmd << ": no site in " << trRootDir() << " (siteCtl init NAME sets one up)\n";
        return 1;
    }

    if (!o.has("--no-account")) {
        ReceiptAccounting accounting(own->name);
        ReceiptAccounting::RetryResult r;
        // Only receipts in the own incoming folder are processed, and each outcome is counted
        // once.
        for (const o_msh& m : messagesIn(msgDir(own->ID))) {
            if (!m.isReceipt()) continue;
            switch (accounting.processIncoming(m)) {
            case ReceiptOutcome::accounted: ++r.accounted; break;
            case ReceiptOutcome::notNeeded: ++r.notNeeded; break;
            case ReceiptOutcome::unmatched: ++r.unmatched; break;
            case ReceiptOutcome::failed: ++r.failed; break;
            }
        }
        // Receipts kept back earlier may match a sent copy now.
        ReceiptAccounting::RetryResult again = accounting.retryUnmatched();
        // From the retry, only accounted and needless receipts are added. The unmatched and failed
        // counts stay those of the first pass.
        r.accounted += again.accounted;
        r.notNeeded += again.notNeeded;
        // The summary is printed only when at least one receipt was handled.
        if (r.accounted + r.notNeeded + r.unmatched + r.failed > 0)
            out << "квитанций учтено: " << r.accounted << ", не нуждались в учете: " << r.notNeeded
                << ", сообщение не найдено: " << r.unmatched << ", не удалось учесть: " << r.failed << "\n";
    }

    std::vector<o_msh> sent = messagesIn(sentDir());
    // Sorted oldest first by sending moment. std::sort is not stable, so copies with equal moments
    // may come in any order.
    std::sort(sent.begin(), sent.end(), [](const o_msh& a, const o_msh& b) { return a.tmSend < b.tmSend; });
    if (sent.empty()) {
        out << "отправленных сообщений нет\n";
        return 0;
    }
    // The columns are 6, 20, 16 and 24 characters wide. padded never cuts, so an overlong value
    // pushes the later columns right.
    out << padded("№", 6) << padded("Создано", 20) << padded("Куда", 16) << padded("Название", 24) << "Состояние\n";
    for (const o_msh& m : sent) {
        // The state words come from levelName. Overdue copies get a suffix.
        std::string state = levelName(m.kwitLevel, m.kwitInfo);
        if (overdue(m)) state += " (просрочено)";
        out << padded(std::to_string(m.regNo), 6) << padded(timeText("0", m.tmSend), 20)
            << padded(m.receiverText(), 16) << padded(m.caption(), 24) << state << "\n";
    }
    return 0;
}
