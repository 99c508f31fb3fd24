// The rules of writing and sending a message.
#include "compose_rules.h"

#include <algorithm>
#include <limits>
#include <set>

#include "data_tree.h"
#include "file_helpers.h"
#include "media_register.h"
#include "msg_entries.h"
#include "text.h"

namespace {

// All name comparisons in these rules lowercase in cp1251, so case never matters.
std::string lower(const std::string& s) { return lowerCase1251(s); }

// The name is looked up without regard to case. Null means no object has that name.
const o_TrobLocal* objectNamed(const o_trobList& objects, const std::string& name) {
    int i = objects.indexOfNameCI(name);
    return i >= 0 ? objects.at(i) : nullptr;
}

}  // namespace

// ---------------------------------------------------------------- addressees

Addressee objectAddressee(const o_TrobLocal& object) {
    Addressee a;
    a.kind = Addressee::Kind::object;
    a.name = object.name;
    a.id = object.ID;
    a.strID = object.strID;
    return a;
}

std::string addresseeNames(const std::vector<Addressee>& list) {
    std::string out;
    for (const Addressee& a : list) out += (out.empty() ? "" : "; ") + a.name;
    return out;
}

// A match needs the same kind and the same name ignoring case, so a group and an object with one
// name are different entries.
bool holdsAddressee(const std::vector<Addressee>& list, const Addressee& entry) {
    for (const Addressee& a : list)
        if (a.kind == entry.kind && lower(a.name) == lower(entry.name)) return true;
    return false;
}

std::vector<Destination> expandAddressees(const std::vector<Addressee>& list,
                                          const o_trobList& objects,
                                          std::vector<std::string>& unknown) {
    std::vector<Destination> out;
    std::set<std::string> taken;
    // The first entry for a lowercased name wins. A name reached both directly and through a group
    // gets one destination.
    auto take = [&](const std::string& name, int32_t id, int32_t id2) {
        if (!taken.insert(lower(name)).second) return;
        out.push_back({name, id, id2});
    };
    for (const Addressee& a : list) {
        if (a.kind == Addressee::Kind::group) {
            for (const Addressee& m : a.members) {
                const o_TrobLocal* o = objectNamed(objects, m.name);
                if (o == nullptr) continue;  // removed since the group was built
                // A group member keeps the ID stored in the group, while id2 comes from the
                // current object.
                take(o->name, m.id, o->id2);
            }
            continue;
        }
        const o_TrobLocal* o = objectNamed(objects, a.name);
        // Unlike a missing group member, a direct name that is not found is passed back to the
        // caller.
        if (o == nullptr) {
            unknown.push_back(a.name);
            continue;
        }
        take(o->name, o->ID, o->id2);
    }
    return out;
}

// Every object in the list becomes a destination. With the "Добавить" list the own object has
// already been removed.
std::vector<Destination> circularDestinations(const o_trobList& objects) {
    std::vector<Destination> out;
    for (int i = 0; i < objects.count(); ++i)
        if (const o_TrobLocal* o = objects.at(i)) out.push_back({o->name, o->ID, o->id2});
    return out;
}

// ---------------------------------------------------------------- deadline

TDateTime clampDeadline(TDateTime chosen, TDateTime now) {
    // A deadline is never earlier than now + kMinDeadlineAhead. An earlier choice is moved forward
    // to that point.
    return std::max(chosen, now + kMinDeadlineAhead);
}

TDateTime initialDeadline(TDateTime deadline, TDateTime now, bool& ticked) {
    // 31.12.1899 is day 1.
    ticked = deadline > 1.0;
    const TDateTime earliest = now + kDefaultDeadlineAhead;
    // A deadline that was set is kept unless it is earlier than now + kDefaultDeadlineAhead, in
    // which case it is moved up to that point.
    return ticked ? std::max(deadline, earliest) : earliest;
}

// ---------------------------------------------------------------- text

bool loadTextFromFile(const std::string& path, std::string& text, std::string& errorText) {
    int64_t size = fileSize(path);
    // -1 is taken as "cannot open". Any other negative size, or one above kMaxTextFileBytes, gets
    // the size text.
    if (size == -1) {
        errorText = "Ошибка открытия файла \"" + path + "\"";
        return false;
    }
    if (size < 0 || size > kMaxTextFileBytes) {
        errorText = "Размер файла не должен превышать 64 Кб";
        return false;
    }
    std::string data;
    // The read is also capped at kMaxTextFileBytes.
    if (!readWholeFile(path, data, kMaxTextFileBytes)) {
        errorText = "Ошибка открытия файла \"" + path + "\"";
        return false;
    }
    // The bytes are decoded as UTF-8 or cp1251.
    text = utf8OrCp1251(data);
    return true;
}

// ---------------------------------------------------------------- titles

const std::vector<std::string>& fixedTitles() {
    static const std::vector<std::string> titles = {"Шифртелеграмма", "Приложение к шифртелеграмме",
                                                    "Подтверждение"};
    return titles;
}

void noteTitle(std::vector<std::string>& history, const std::string& title) {
    const auto& fixed = fixedTitles();
    // The fixed titles always lead, in their order.
    std::vector<std::string> rest;
    for (const std::string& t : history)
        if (std::find(fixed.begin(), fixed.end(), t) == fixed.end()) rest.push_back(t);
    // The history is rebuilt as the fixed titles, then the new title, then the old user titles in
    // their order. With [fixed, "A", "B"] and title "C" it becomes [fixed, "C", "A", "B"]. A title
    // already present keeps its place. The list is then cut to kTitleHistorySize.
    history = fixed;
    if (!title.empty() && std::find(fixed.begin(), fixed.end(), title) == fixed.end() &&
        std::find(rest.begin(), rest.end(), title) == rest.end())
        history.push_back(title);
    history.insert(history.end(), rest.begin(), rest.end());
    if (history.size() > kTitleHistorySize) history.resize(kTitleHistorySize);
}

// ---------------------------------------------------------------- attachments

AttachItem attachItem(const std::string& path) {
    AttachItem it;
    it.path = path;
    it.size = fileSize(path);
    // A size that could be read is still set to -1 when fileExists says the file is not there.
    if (it.size >= 0 && !fileExists(path)) it.size = -1;
    return it;
}

int64_t attachTotal(const std::vector<AttachItem>& items) {
    int64_t total = 0;
    for (const AttachItem& it : items) {
        // A size of -2 makes the total the int64 maximum, so any further file exceeds the limit.
        if (it.size == -2) return std::numeric_limits<int64_t>::max();
        if (it.size > 0) total += it.size;
    }
    return total;
}

std::string checkNewAttachment(const std::vector<AttachItem>& items, const std::string& path) {
    const std::string name = lower(fileNameOf(path));
    for (const AttachItem& it : items) {
        // Names are compared without case, so two files with the same name from different folders
        // are refused, as the attachment list keeps only names.
        if (it.path == path) return "Файл уже есть в списке";
        if (lower(fileNameOf(it.path)) == name)
            return "Файл с таким именем уже есть в списке: \"" + name + "\"";
    }
    AttachItem it = attachItem(path);
    if (it.size == -2 || it.size > kMaxAttachBytes)
        return "Размер файла не должен превышать " + decText(kMaxAttachBytes) + " байт";
    if (it.size < 0) return "Файл не найден";
    int64_t total = attachTotal(items);
    // The check is written as total > max − size so it cannot overflow. With a total of the int64
    // maximum, for example, any size exceeds the limit.
    if (total > kMaxAttachBytes - it.size)
        return "Общий размер не должен превышать " + decText(kMaxAttachBytes) + " байт";
    return "";
}

std::string missingAttachmentsText(const std::vector<std::string>& paths) {
    std::vector<std::string> missing;
    for (const std::string& p : paths)
        if (!fileExists(p)) missing.push_back(p);
    if (missing.empty()) return "";
    std::string text = missing.size() == 1 ? "Не найден прикрепляемый файл:\r"
                                           : "Не найдены прикрепляемые файлы:\r";
    // The entries are separated by "\r" with no trailing separator.
    for (size_t i = 0; i < missing.size(); ++i) text += (i ? "\r" : "") + missing[i];
    return text;
}

std::vector<std::string> keepExisting(const std::vector<std::string>& paths, std::string& warning) {
    std::vector<std::string> kept, missing;
    for (const std::string& p : paths) {
        if (fileExists(p)) kept.push_back(p);
        else if (!trimBlanks(p).empty()) missing.push_back(p);
    }
    warning.clear();
    if (!missing.empty()) {
        warning = missing.size() == 1 ? "файл не найден:\r" : "файлы не найдены:\r";
        for (size_t i = 0; i < missing.size(); ++i) warning += (i ? "\r" : "") + missing[i];
    }
    return kept;
}

std::string attachmentListText(const std::vector<std::string>& paths) {
    std::string out;
    // The list uses ";" with no space, which is the form stored in msg.attachedList.
    // attachmentNames below uses "; " instead.
    for (size_t i = 0; i < paths.size(); ++i) out += (i ? ";" : "") + fileNameOf(paths[i]);
    return out;
}

std::string attachmentNames(const std::vector<std::string>& paths) {
    std::string out;
    for (size_t i = 0; i < paths.size(); ++i) out += (i ? "; " : "") + fileNameOf(paths[i]);
    return out;
}

// ---------------------------------------------------------------- reply

void prepareReply(const o_msh& m, o_msh& reply) {
    // The reply goes back to the source object, with the original sender as the receiver.
    reply.destObj = m.sourObj;
    reply.receiverKSA = m.senderKSA;
    reply.receiver = m.sender;
    reply.setName("Ответ на: " + m.name);
    std::string sizePart;
    // The size line appears only when the original had an attachment list or an unpacked size.
    if (!m.attachedList.empty() || m.unpackedSize > 0)
        sizePart = "\r\nРазмер влож.: " + decText(m.unpackedSize);
    reply.msgText = "Ответ на:\r\n--------------------------\r\nНазвание    : " + m.caption() +
                    "\r\nОтправитель : " + senderCell(m) + "\r\nПолучатель  : " + receiverCell(m) +
                    "\r\nВремя отпр  : " + listTimeText(m.tmSend) +
                    "\r\nКрайний срок: " + listTimeText(m.tmLast) +
                    "\r\nВложение    : " + attachCell(m) + sizePart +
                    "\r\n--------------------------";
}

// ---------------------------------------------------------------- medium

bool mediumNoteFor(const std::string& drive, const std::function<bool(const std::string&)>& ask,
                   std::string& note) {
    MediumCheck c = CheckMedium(drive);
    // A result of 1 gives the medium's owner as the note without asking. Any other result asks,
    // and a refusal returns false.
    if (c.result == 1) {
        note = c.owner;
        return true;
    }
    if (!ask(kUnregisteredQuestion)) return false;
    note = kUnregisteredMedium;
    return true;
}

std::string copyProgressText(int64_t done, int64_t total) {
    // A total of 0 or less avoids the division. Example: 512 of 2048 bytes shows "25%".
    if (total <= 0) return "Скопировано " + msgSizeText(done) + " из " + msgSizeText(total);
    return "Скопировано " + decText(done * 100 / total) + "% (" + msgSizeText(done) + " из " +
           msgSizeText(total) + ")";
}

// ---------------------------------------------------------------- sending

bool queueCopy(o_msh& msg, const Destination& to, const std::string& attachment, int how,
               std::string& errorText, const CopyProgress& progress) {
    // The copy is queued for the destination's id and id2.
    return queueMessage(msg, to.id, to.id2, errorText, progress, attachment, how);
}

SendReport sendCopies(o_msh& msg, const std::vector<Addressee>& list, bool circular,
                      const o_trobList& objects, const std::string& attachment, int how,
                      const QueueJob& job, const std::function<void(const std::string&)>& onUnknown) {
    SendReport report;
    std::vector<Destination> targets;
    if (circular) {
        targets = circularDestinations(objects);
    } else {
        // Every name is looked up before the first copy is written; unknown ones are reported
        // and the others still get their copy.
        for (const Addressee& a : list) {
            std::vector<std::string> unknown;
            // Each addressee is expanded on its own, so unknown names are reported one by one. The
            // loop below then drops destinations that an earlier addressee already gave, comparing
            // names without case.
            std::vector<Destination> one = expandAddressees({a}, objects, unknown);
            for (const std::string& u : unknown) {
                report.unknown.push_back(u);
                if (onUnknown) onUnknown(u);
            }
            for (Destination& d : one) {
                bool seen = false;
                for (const Destination& t : targets) seen = seen || lower(t.name) == lower(d.name);
                if (!seen) targets.push_back(d);
            }
        }
    }
    for (const Destination& d : targets) {
        // msg.destObj is set before each job, so each copy carries its own destination name.
        msg.destObj = d.name;
        std::string err;
        if (job(msg, d, attachment, how, err)) ++report.written;
        else report.failures.push_back(err);
    }
    // The send scan is signalled only for addressed sends, not for circulars.
    if (!circular) signalSendScan();
    return report;
}
