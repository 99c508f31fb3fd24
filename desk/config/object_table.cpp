// The object table's working state.
#include "object_table.h"

#include "config_rules.h"
#include "data_tree.h"
#include "date_time.h"
#include "event_journal.h"
#include "text.h"

namespace {

// Every journal entry in this file goes through here; only levels 2 and 4 are passed.
void journal(int level, const std::string& text) { logWithJournal("", level, text, true); }

std::string padTo(std::string text, size_t chars) {
    while (cp1251Length(text) < chars) text += ' ';
    return text;
}

}  // namespace

void ObjectTable::open() {
    list.loadAll(false);
    list.setOwnID(readSelfID());
    listChanged = ownChanged = false;
    fill();
}

void ObjectTable::refreshOwnFlags() {
    for (int i = 0; i < list.count(); ++i) {
        // When ownID is 0, no object is marked own.
        if (o_TrobLocal* o = list.at(i)) o->isOwn = list.ownID() != 0 && o->ID == list.ownID();
    }
}

void ObjectTable::fill() {
    for (int i = 0; i < list.count(); ++i) {
        if (o_TrobLocal* o = list.at(i)) o->sortColumn = 'n';
    }
    list.sortByName();
    refreshOwnFlags();
    // A saved table carries the name order in orderNo.
    for (int i = 0; i < list.count(); ++i) {
        if (o_TrobLocal* o = list.at(i)) {
            // The third name in order gets orderNo 6.
            o->orderNo = 2 * (i + 1);
            o->computeHasDedicated();
            o->describe();
        }
    }
}

bool ObjectTable::isOwn(int row) const {
    const o_TrobLocal* o = at(row);
    return o != nullptr && list.ownID() != 0 && o->ID == list.ownID();
}

std::vector<std::string> ObjectTable::rowTexts(int row) const {
    o_TrobLocal* o = at(row);
    // An invalid row still gets kObjectColumns texts, all of them empty.
    if (!o) return std::vector<std::string>(kObjectColumns);
    // The own mark takes precedence over the transit mark.
    std::string mark = isOwn(row) ? " сам" : o->useForTransit ? " транзит" : "";
    // With showIDs, " сам" (4 characters) is padded with 5 spaces, then a space and the ID follow,
    // so the IDs line up.
    if (showIDs) mark = padTo(mark, 9) + " " + decText(o->ID);
    const std::string line = o->describe();
    // This shows initstr, or the IP address seen when initstr is empty.
    const std::string offered = o->initstr.empty() ? o->ipAddrSeen : o->initstr;
    // Ports are shown only for addrKind 1 to 3.
    const std::string ports = o->addrKind >= 1 && o->addrKind <= 3 ? o->portsText() : std::string();
    return {decText(row + 1) + mark,
            o->name,
            o->showInList ? "да" : "нет",
            line,
            offered,
            decText(o->lclID2) + " (" + decText(o->id2) + ")",
            ports,
            o->scheduleText()};
}

std::string ObjectTable::memo(int row) const {
    o_TrobLocal* o = at(row);
    if (!o) return {};
    // hasDedicated is recomputed first, so an empty telephone with a dedicated schedule element
    // reads "Выделенная линия".
    o->computeHasDedicated();
    const std::string phone = o->phone.empty() && o->hasDedicated ? "Выделенная линия" : o->phone;
    return "Используемый/Предлагаемый тел.номер\t: " + phone + " / " + o->initstr +
           "\rИспользуемый/Предлагаемый усл.номер" + "\t" + ": " + decText(o->lclID2) + " / " +
           decText(o->id2) + "\rВремя последнего соединения/попытки" + "\t" + ": " +
           timeText("0", o->lastConnect) + " / " + timeText("0", o->lastCall) +
           "\rРасписание звонков" + "\t" + ": " + o->scheduleText();
}

std::string ObjectTable::fieldOf(const o_TrobLocal& object, SearchField field) {
    switch (field) {
        case SearchField::ip: return object.ipAddr;
        case SearchField::phone: return object.phone;
        case SearchField::name: break;
    }
    // SearchField::name, and any value not listed, search the name.
    return object.name;
}

int ObjectTable::search(SearchField field, const std::string& text, int from, bool down) const {
    const std::string wanted = lowerCase1251(trimBlanks(text));
    // The loop stops at either end without wrapping; a from outside 0..rows()-1 returns -1 at
    // once. Text that is empty after trimming matches the row at from.
    for (int i = from; i >= 0 && i < rows(); i += down ? 1 : -1) {
        const o_TrobLocal* o = at(i);
        if (o && lowerCase1251(fieldOf(*o, field)).find(wanted) != std::string::npos) return i;
    }
    return -1;
}

void ObjectTable::makeOwn(int row) {
    // An invalid row leaves everything unchanged.
    if (const o_TrobLocal* o = at(row)) {
        list.setOwnID(o->ID);
        ownChanged = true;
        fill();
    }
}

std::unique_ptr<o_TrobLocal> ObjectTable::newObject() const {
    auto o = std::make_unique<o_TrobLocal>();
    o->ID = list.newID(true);
    // An ID of 0 means no ID is left.
    if (o->ID == 0) return nullptr;
    // For example, ID 7 gives orderNo 14.
    o->orderNo = 2 * o->ID;
    o->recordKind = recKind::local;
    return o;
}

void ObjectTable::programListChanged() {
    if (reloadProgramList) reloadProgramList();
    else signalReconfigure();
}

bool ObjectTable::add(std::unique_ptr<o_TrobLocal> object, std::string& errorText) {
    // A null object or a failed saveLocal returns false; the unique_ptr then destroys the object.
    if (!object || !object->saveLocal("", errorText)) return false;
    object->computeHasDedicated();
    // The journal text is built before list.add takes ownership, because object is empty after the
    // move.
    const std::string text = "Добавление абонента " + object->name + ", " + object->phone + ", " +
                             object->scheduleText();
    list.add(std::move(object));
    programListChanged();
    fill();
    journal(2, text);
    return true;
}

bool ObjectTable::remove(int row, std::string& shownText) {
    // The object is out of the list before any check. A null or non-o_TrobLocal item returns false
    // and is not put back.
    std::unique_ptr<o_io> taken = list.takeAt(row);
    auto* object = dynamic_cast<o_TrobLocal*>(taken.get());
    if (!object) return false;
    std::string report;
    const bool ok = removeTrobData(*object, report);
    shownText = "Объект " + object->name + " удален " + (ok ? "" : " с предупреждениями") + "\r\n" + report;
    programListChanged();
    fill();
    return ok;
}

bool ObjectTable::save(std::string& errorText) {
    refreshOwnFlags();
    if (list.own() != nullptr) {
        // The own record and the self ID are written only when an own object exists. Either
        // failure returns before saveAll, and both marks stay set.
        if (!writeOwnRecord(list, errorText) || !writeSelfID(list.ownID(), errorText)) {
            journal(2, "Ошибка записи списка абонентов: " + errorText);
            return false;
        }
        ownChanged = false;
    }
    if (!list.saveAll(errorText)) {
        journal(2, "Ошибка записи списка абонентов: " + errorText);
        return false;
    }
    // listChanged is cleared only after saveAll succeeds.
    listChanged = false;
    programListChanged();
    journal(2, "Обновление списка абонентов, " + decText(list.count()) + " абонентов:");
    for (int i = 0; i < list.count(); ++i) {
        o_TrobLocal* o = list.at(i);
        if (!o) continue;
        // The own object is logged by name only; every other object also gets its describe() text.
        journal(4, o->isOwn ? o->name + " - собственный" : o->name + ", " + o->describe());
    }
    return true;
}

void ObjectTable::dropEdits() {
    list.loadAll(false);
    list.setOwnID(readSelfID());
    fill();
}

std::pair<std::string, std::string> ObjectTable::routeCheck() {
    refreshOwnFlags();
    if (list.own() == nullptr) {
        journal(4, "Собственный объект не определен");
        return {"Ошибка", "Собственный объект не определен"};
    }
    list.describeAll();
    std::string names;
    for (int i = 0; i < list.count(); ++i) {
        const o_TrobLocal* o = list.at(i);
        // addrKind 0 counts as unreachable; the own object is never listed.
        if (o && !o->isOwn && o->addrKind == 0) names += (names.empty() ? "" : ", ") + o->name;
    }
    // An empty pair tells the caller there is nothing to show.
    if (names.empty()) return {};
    journal(4, "Следующие объекты недоступны: " + names);
    return {"Предупреждение", "Следующие объекты недоступны: " + names};
}
