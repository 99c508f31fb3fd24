// Addressee groups: the list file, its reload and pruning, and the editing rules.
#include "address_groups.h"

#include <algorithm>

#include "data_tree.h"
#include "diag_log.h"
#include "event_journal.h"
#include "file_helpers.h"
#include "text.h"

namespace {

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// Case is ignored only as far as lowerCase1251 maps it: Latin letters and А-Я.
bool sameName(const std::string& a, const std::string& b) {
    return lowerCase1251(a) == lowerCase1251(b);
}

// Empties the list into a vector, stable-sorts it, then puts each item back with addAsIs. Names
// are compared as cp1251 bytes of the lower-cased text, so Cyrillic (0xE0 and up) sorts after
// Latin and in alphabet order. Equal names keep their previous order.
void sortList(o_ioList& list) {
    std::vector<std::unique_ptr<o_io>> items;
    while (list.count() > 0) items.push_back(list.takeAt(0));
    std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
        return toCp1251(lowerCase1251(a->name)) < toCp1251(lowerCase1251(b->name));
    });
    for (auto& it : items) list.addAsIs(std::move(it));
}

// Objects are matched by name, ignoring case, not by ID.
bool isObjectName(const o_trobList& objects, const std::string& name) {
    return objects.indexOfNameCI(name) >= 0;
}

}  // namespace

std::string groupsFile() { return joinPath(programDir(), "opDesk.grp"); }

// A function-local static, created on the first call and shared by every caller.
AddressGroups& addressGroups() {
    static AddressGroups groups;
    return groups;
}

std::string prunedMemberText(const std::string& group, const std::string& member) {
    return "В группе " + quoted(group) + " деактивирован удаленный объект " + quoted(member);
}

// Names are joined with ", " as given, without quotes; an empty list gives an empty text.
std::string emptyGroupsText(const std::vector<std::string>& names) {
    if (names.empty()) return "";
    if (names.size() == 1) return "Группа не содержит адресатов: " + names.front();
    std::string joined;
    for (const std::string& n : names) joined += (joined.empty() ? "" : ", ") + n;
    return "Следующие группы не содержат адресатов: " + joined;
}

// Items of the list that are not groups are skipped.
int AddressGroups::findGroup(const std::string& name) const {
    for (int i = 0; i < groups.count(); ++i)
        if (group(i) != nullptr && sameName(group(i)->name, name)) return i;
    return -1;
}

void AddressGroups::sortAll() {
    for (int i = 0; i < groups.count(); ++i)
        if (o_ioOfList* g = group(i)) sortList(g->list);
    sortList(groups);
}

// Members are walked from the end, so deleteAt(m) never shifts a member that is still to be
// checked. The returned texts are in group order, with the last member of each group first.
std::vector<std::string> AddressGroups::prune(const o_trobList& objects) {
    std::vector<std::string> dropped;
    for (int i = 0; i < groups.count(); ++i) {
        o_ioOfList* g = group(i);
        if (g == nullptr) continue;
        for (int m = g->list.count() - 1; m >= 0; --m) {
            const std::string member = g->list.nameAt(m);
            if (isObjectName(objects, member)) continue;
            dropped.push_back(prunedMemberText(g->name, member));
            g->list.deleteAt(m);
        }
    }
    return dropped;
}

// A missing file gives t = 0, which never equals the initial fileTime_ of -1, so the first call
// rebuilds even without a file.
bool AddressGroups::reloadIfChanged(bool force, const o_trobList& objects) {
    const std::string path = groupsFile();
    const TDateTime t = fileExists(path) ? fileTime(path) : 0;
    if (!force && t == fileTime_ && objects.loadedAt <= builtAt_) return false;
    // The groups are cleared before reading, so a failed read leaves an empty list (logged) rather
    // than stale groups.
    groups.clear();
    if (t != 0) {
        std::string err;
        o_ioList read;
        if (!read.loadFromFile(path, err)) {
            logLine("", "Ошибка чтения списка групп: " + err, 2);
        } else {
            // Only groups are taken; anything else in the file is not ours to keep.
            while (read.count() > 0) {
                std::unique_ptr<o_io> it = read.takeAt(0);
                if (dynamic_cast<o_ioOfList*>(it.get()) != nullptr) groups.addAsIs(std::move(it));
            }
        }
    }
    fileTime_ = t;
    // Taking the later of now and loadedAt makes loadedAt <= builtAt_ hold on the next call. An
    // object list stamped ahead of the clock then does not trigger a rebuild every time.
    builtAt_ = std::max(nowDateTime(), objects.loadedAt);
    std::vector<std::string> dropped = prune(objects);
    for (const std::string& text : dropped) logWithJournal("", 2, text, true);
    sortAll();
    // The file is written back only when members were pruned. Through save, fileTime_ takes the
    // new file time, so this write does not cause another reload.
    if (!dropped.empty()) {
        std::string err;
        if (!save(err)) logLine("", "Ошибка записи списка групп: " + err, 2);
    }
    return true;
}

// After a successful write, fileTime_ is refreshed so that reloadIfChanged does not treat the
// program's own save as an outside change.
bool AddressGroups::save(std::string& errorText) {
    const std::string path = groupsFile();
    if (!groups.saveToFile(path, errorText)) return false;
    fileTime_ = fileTime(path);
    return true;
}

// The name is checked after trimming, against groups and objects alike, ignoring case. The index
// is looked up again after sorting, because sorting moves the new group.
std::string AddressGroups::createGroup(const std::string& name, const o_trobList& objects,
                                       int& index) {
    const std::string n = trimBlanks(name);
    if (n.empty()) return "Пустое название не допускается";
    if (findGroup(n) >= 0) return "Группа с таким названием уже существует";
    if (isObjectName(objects, n)) return "Объект с таким названием уже существует";
    auto g = std::make_unique<o_ioOfList>();
    g->setName(n);
    groups.add(std::move(g));
    sortList(groups);
    index = findGroup(n);
    logWithJournal("", 1, "Группа адресатов создана: " + quoted(n), true);
    return "";
}

// An invalid groupIndex returns an empty text, which the caller reads as done. The duplicate check
// compares names, not IDs.
std::string AddressGroups::addMember(int groupIndex, const o_TrobLocal& object) {
    o_ioOfList* g = group(groupIndex);
    if (g == nullptr) return "";
    if (g->list.indexOfNameCI(object.name) >= 0)
        return "Выделенная группа уже содержит выбранного адресата";
    auto m = std::make_unique<o_io>();
    m->ID = object.ID;
    m->strID = object.strID;
    m->setName(object.name);
    g->list.addAsIs(std::move(m));
    sortList(g->list);
    logWithJournal("", 1,
                   "Адресат " + quoted(object.name) + " добавлен в группу " + quoted(g->name), true);
    return "";
}

// An out-of-range group or member is ignored silently; the name is read before deleteAt so the
// journal line can still quote it.
void AddressGroups::removeMember(int groupIndex, int memberIndex) {
    o_ioOfList* g = group(groupIndex);
    if (g == nullptr || g->list.item(memberIndex) == nullptr) return;
    const std::string member = g->list.nameAt(memberIndex);
    g->list.deleteAt(memberIndex);
    logWithJournal("", 1, "Адресат " + quoted(member) + " удален из группы " + quoted(g->name), true);
}

// The name is copied before deleteAt, since the group's own string is gone after the deletion.
void AddressGroups::removeGroup(int groupIndex) {
    o_ioOfList* g = group(groupIndex);
    if (g == nullptr) return;
    const std::string name = g->name;
    groups.deleteAt(groupIndex);
    logWithJournal("", 1, "Группа адресатов удалена: " + quoted(name), true);
}

// Items that are not groups are skipped; names are returned in list order.
std::vector<std::string> AddressGroups::emptyGroups() const {
    std::vector<std::string> out;
    for (int i = 0; i < groups.count(); ++i)
        if (group(i) != nullptr && group(i)->list.count() == 0) out.push_back(group(i)->name);
    return out;
}
