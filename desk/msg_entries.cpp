// Entries of the message lists: reading a file, cells, delivery states, sorting, confirmations.
#include "msg_entries.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "date_time.h"
#include "file_helpers.h"
#include "text.h"

namespace fs = std::filesystem;

namespace {

// Turns an entry into a plain-file entry: the record is cleared, so nothing from a failed load
// survives, and the path goes into both fileName and dir. The size is capped to fit int32_t, so a
// 3 GiB file shows 2147483647 bytes.
void makePlain(MsgEntry& e, const std::string& path, int64_t size) {
    e.msg.clear();
    e.msg.descr = kPlainFileType;
    e.msg.attachedSize = static_cast<int32_t>(std::min<int64_t>(size, INT32_MAX));
    e.msg.fileName = e.msg.dir = path;
    e.plainFile = true;
}

// Lowered so that the callers' comparisons with lowercase extensions such as ".hold" also match
// "X.HOLD".
std::string lowerExt(const std::string& path) { return lowerCase1251(extractFileExt(path)); }

}  // namespace

// Returns false when the status cannot be read, when the path is not a regular file, when the size
// cannot be read, or when a file that fails to load has disappeared. An empty file becomes a plain
// entry without any load attempt, and so does a file that exists but does not load.
bool readMsgEntry(const std::string& path, MsgEntry& entry) {
    // Reset first, so a reused entry keeps no field from the previous file.
    entry = MsgEntry{};
    entry.path = path;
    std::error_code ec;
    auto st = fs::status(path, ec);
    if (ec || !fs::is_regular_file(st)) return false;
    // The connection request is recognised by its lowered file name alone. Its content and size
    // are never read, so it always shows as a plain entry of size 0 with the fixed title.
    if (lowerCase1251(fileNameOf(path)) == kHoldRequestName) {
        makePlain(entry, path, 0);
        entry.msg.setName(kHoldRequestTitle);
        return true;
    }
    // The file can vanish between the status check and this call; the error code then makes the
    // entry fail instead of throwing.
    int64_t size = static_cast<int64_t>(fs::file_size(path, ec));
    if (ec) return false;
    if (size > 0) {
        std::string err;
        if (entry.msg.load(path, err)) {
            entry.msg.fileName = path;
            return true;
        }
        // Tells a damaged message, which still exists and is listed as a plain file, from one
        // removed during the read, which is dropped.
        if (!fileExists(path)) return false;  // gone between listing and reading
    }
    makePlain(entry, path, size);
    return true;
}

// ---------------------------------------------------------------- cells

std::string listTimeText(TDateTime value) { return timeText("0", value); }

// A zero size gives an empty cell rather than a zero.
std::string listSizeText(int64_t bytes) { return bytes == 0 ? std::string() : sizeText(bytes); }

// With an attachment list the cell reads "unpacked (attached)", both parts formatted by
// listSizeText, so a zero part appears empty.
std::string sizeCell(const o_msh& msg) {
    if (msg.attachedList.empty()) return listSizeText(msg.attachedSize);
    return listSizeText(msg.unpackedSize) + " (" + listSizeText(msg.attachedSize) + ")";
}

std::string attachCell(const o_msh& msg) {
    if (msg.attachedList.empty()) return msg.attachedName;
    return msg.attachedList + " (" + msg.attachedName + ")";
}

std::string addressCell(const std::string& obj, const std::string& ksa, const std::string& user) {
    // Both parts give "obj\ksa" (for example "N1" and "K" give "N1\K"); otherwise whichever part
    // is set, or an empty string when neither is.
    std::string where = (!obj.empty() && !ksa.empty()) ? obj + "\\" + ksa : (obj.empty() ? ksa : obj);
    std::string u = trimBlanks(user);
    // The user is trimmed before the checks, so " * " counts as "*".
    if (u.empty() || u == ".") return where;
    if (u == "*") return "всем в " + where;
    return u + " (" + where + ")";
}

std::string senderCell(const o_msh& m) { return addressCell(m.sourObj, m.senderKSA, m.sender); }

std::string receiverCell(const o_msh& m) {
    return addressCell(m.destObj, m.receiverKSA, m.receiver);
}

// The row arrives already counted from 1 (cellText passes row + 1): row 3 of "a.HOLD" gives "3
// уд".
std::string outgoingNumberCell(int row, const std::string& path) {
    std::string ext = lowerExt(path);
    std::string n = decText(row);
    if (ext == ".hold") return n + " уд";
    if (ext == ".wait") return n + " ож";
    return n;
}

// ---------------------------------------------------------------- delivery states

SentClass sentClass(const o_msh& m, TDateTime now) {
    const int s = m.kwitLevel;
    // The deadline test comes before the state switch, so for example a state 4 message past its
    // deadline is overdue, not "not brought". A tmLast of 1.0 or less counts as no deadline.
    if (s != 1 && s != 5 && s != 6 && m.tmLast > 1.0 && m.tmLast < now) return SentClass::overdue;
    switch (s) {
    case 1: return SentClass::erroneous;
    case 3: return SentClass::overdue;
    case 4: return SentClass::notBrought;
    case 5:
    case 6: return SentClass::none;
    default: return SentClass::undelivered;
    }
}

std::string stateText(const o_msh& m) { return levelName(m.kwitLevel, m.kwitInfo); }

// Overdue wins over the state colours, so the aqua of state 4 shows only while the deadline has
// not passed. An empty pair leaves the row in the grid's colours.
RowColours sentRowColours(const o_msh& m, TDateTime now) {
    if (sentClass(m, now) == SentClass::overdue) return {"fuchsia", "yellow"};
    switch (m.kwitLevel) {
    case 1: return {"red", "white"};
    case 4: return {"aqua", ""};
    case 5: return {"yellow", "purple"};
    case 6: return {"lime", "black"};
    default: return {};
    }
}

// Filter 0 and any unknown value take every class, including none. The other filters never take
// none.
bool sentFilterTakes(int filter, SentClass c) {
    switch (filter) {
    case 1: return c == SentClass::undelivered;
    case 2: return c == SentClass::notBrought;
    case 3: return c == SentClass::overdue;
    case 4: return c == SentClass::erroneous;
    default: return true;
    }
}

// The none class is not counted, so the four counters can add up to fewer than the entries.
void SentCounts::add(SentClass c) {
    switch (c) {
    case SentClass::undelivered: ++undelivered; break;
    case SentClass::erroneous: ++erroneous; break;
    case SentClass::overdue: ++overdue; break;
    case SentClass::notBrought: ++notBrought; break;
    case SentClass::none: break;
    }
}

// ---------------------------------------------------------------- sorting

int sortKeyColumn(MsgPage page, int c) {
    // Each table is indexed by the grid column and gives the key column of o_mshList. Their
    // lengths match the header lists of the pages: 7 outgoing, 8 sent, 6 for the other message
    // pages.
    static const int outgoing[] = {14, 1, 4, 12, 7, 10, 9};
    static const int inbox[] = {3, 6, 12, 7, 10, 9};
    static const int sent[] = {-1, 13, 4, 12, 7, 8, 10, 9};
    switch (page) {
    case MsgPage::outgoing: return c >= 0 && c < 7 ? outgoing[c] : -1;
    case MsgPage::sent: return c >= 0 && c < 8 ? sent[c] : -1;
    case MsgPage::incoming:
    case MsgPage::saved:
    case MsgPage::errors: return c >= 0 && c < 6 ? inbox[c] : -1;
    default: return -1;
    }
}

// The extension is compared lowered. Any other extension, or none at all, gives '9', the highest
// digit.
char queueStateDigit(const std::string& path) {
    std::string ext = lowerExt(path);
    if (ext == ".hold") return '1';
    if (ext == ".wait") return '2';
    if (ext == ".msh") return '3';
    if (ext == ".msf") return '4';
    return '9';
}

// An unsortable column leaves the order untouched. Keys are built once per entry, lowered and
// converted, and compared as byte strings. Entries are then moved into a new vector in key order.
void sortEntries(std::vector<MsgEntry>& entries, MsgPage page, int gridColumn, bool descending) {
    int column = sortKeyColumn(page, gridColumn);
    if (column < 0) return;
    std::vector<std::pair<std::string, size_t>> keys;
    keys.reserve(entries.size());
    for (size_t i = 0; i < entries.size(); ++i)
        keys.emplace_back(toCp1251(lowerCase1251(o_mshList::sortKey(entries[i].msg, column))), i);
    // Equal keys keep their scanned order either way.
    std::stable_sort(keys.begin(), keys.end(), [descending](const auto& a, const auto& b) {
        // Descending swaps the arguments rather than negating the comparison. A negated "<" would
        // return true for equal keys, which breaks the strict weak ordering that stable_sort
        // needs.
        return descending ? b.first < a.first : a.first < b.first;
    });
    std::vector<MsgEntry> sorted;
    sorted.reserve(entries.size());
    // Each index appears once in keys, so each entry is moved exactly once. The moved-from
    // originals are dropped when the vector is replaced.
    for (auto& k : keys) sorted.push_back(std::move(entries[k.second]));
    entries = std::move(sorted);
}

// ---------------------------------------------------------------- confirmations

std::string describeSelection(const std::vector<const MsgEntry*>& selected) {
    // Every pointer must be non-null. A single plain file is named by its file name, a single
    // message by its title.
    if (selected.size() == 1) {
        const MsgEntry& e = *selected.front();
        if (e.plainFile) return "файл " + fileNameOf(e.path);
        return "сообщение " + e.title();
    }
    // Any other count is written as a number with a word form: 0 gives "0 сообщений", 3 gives "3
    // сообщения", and 5 or more gives "сообщений".
    size_t n = selected.size();
    std::string count = decText(static_cast<int64_t>(n));
    if (n == 1) return count + " сообщение";
    if (n >= 2 && n <= 4) return count + " сообщения";
    return count + " сообщений";
}

// The outgoing page builds its plural question from the bare count, not from describeSelection.
// The objects and statistics pages get an empty string.
std::string deleteQuestion(MsgPage page, const std::vector<const MsgEntry*>& selected) {
    const std::string what = describeSelection(selected);
    switch (page) {
    case MsgPage::outgoing:
        // A single outgoing entry also names its receiver address, using receiverCell.
        if (selected.size() == 1)
            return "Вы действительно хотите снять с отправки \"" + what + "\" для " +
                   receiverCell(selected.front()->msg) + " ?";
        return "Вы действительно хотите снять с отправки " +
               decText(static_cast<int64_t>(selected.size())) + " сообщений ?";
    case MsgPage::sent: return "Вы действитель хотите снять с контроля " + what + " ?";
    case MsgPage::incoming: return "Вы действительно хотите удалить из входных " + what + " ?";
    case MsgPage::saved: return "Вы действительно хотите удалить " + what + " ?";
    case MsgPage::errors: return "Вы действитель хотите удалить " + what + " ?";
    default: return {};
    }
}
