// The rules of writing and sending a message, without any window: addressees and their
// expansion into destinations, the deadline clamps, the title history, the text limits, the
// attachment list checks, the reply text, the removable-medium note and the writing of one
// queue file per destination. No Qt here.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "date_time.h"
#include "messages.h"
#include "transport_objects.h"

// ---- addressees
// One entry of the addressee list: a transport object, a group with its members, or a member
// of a group chosen by itself.
struct Addressee {
    enum class Kind { object, group, member };
    Kind kind = Kind::object;
    std::string name;
    int32_t id = 0;
    std::string strID;
    std::vector<Addressee> members;  // a group's members (kind member)
};
Addressee objectAddressee(const o_TrobLocal& object);
// The names for "Получатель"/"Получатели": joined by "; ".
std::string addresseeNames(const std::vector<Addressee>& list);
// Whether the list already holds an entry of that kind and name (case-insensitive).
bool holdsAddressee(const std::vector<Addressee>& list, const Addressee& entry);

// One copy of the message goes to each destination.
struct Destination {
    std::string name;
    int32_t id = 0;
    int32_t id2 = 0;
};
// Expands the list in order: objects and members by name in `objects` (case-insensitive; a name
// not found goes to `unknown`), groups into their members (members whose name is gone are
// skipped, with the member's own ID). Each object appears once, however often it is named.
std::vector<Destination> expandAddressees(const std::vector<Addressee>& list,
                                          const o_trobList& objects,
                                          std::vector<std::string>& unknown);
// A circular: every object of the list, in list order.
std::vector<Destination> circularDestinations(const o_trobList& objects);

// ---- deadline
inline constexpr double kMinDeadlineAhead = 1.0 / 48;  // 30 minutes
inline constexpr double kDefaultDeadlineAhead = 3.0;   // days
// A chosen moment before now + 30 minutes becomes now + 30 minutes.
TDateTime clampDeadline(TDateTime chosen, TDateTime now);
// The pickers' first value: the message's deadline (when after 31.12.1899, then `ticked`),
// never before now + 3 days; now + 3 days when there is none.
TDateTime initialDeadline(TDateTime deadline, TDateTime now, bool& ticked);

// ---- text
inline constexpr int kMaxTextChars = 65535;
inline constexpr int64_t kMaxTextFileBytes = 65535;
// "вставить из файла...": the whole file as the new text (UTF-8, or cp1251 when it is not
// UTF-8). False with the message box text ("Размер файла не должен превышать 64 Кб" or
// "Ошибка открытия файла \"name\"").
bool loadTextFromFile(const std::string& path, std::string& text, std::string& errorText);

// ---- title history
// "Шифртелеграмма", "Приложение к шифртелеграмме", "Подтверждение".
const std::vector<std::string>& fixedTitles();
inline constexpr size_t kTitleHistorySize = 32;
// The list starts with the fixed titles; a title not yet in it goes in after them; the list is
// cut to 32 entries from the end.
void noteTitle(std::vector<std::string>& history, const std::string& title);

// ---- attachments
inline constexpr int64_t kMaxAttachBytes = 2000000000;
struct AttachItem {
    std::string path;
    int64_t size = 0;  // -1 missing, -2 too large to size
};
// A file's entry: its size, -1 when missing, -2 when too large to size.
AttachItem attachItem(const std::string& path);
// Sum of the sizes; the largest int64 when one is too large to size.
int64_t attachTotal(const std::vector<AttachItem>& items);
// "Добавить": the refusal text for a file, empty when it may be added.
std::string checkNewAttachment(const std::vector<AttachItem>& items, const std::string& path);
// "Готово": every attached file must exist; the warning text listing the missing ones, or
// empty.
std::string missingAttachmentsText(const std::vector<std::string>& paths);
// "Применить" of the attachment list: the existing files stay; the warning for the others
// (blank paths are dropped silently), or empty.
std::vector<std::string> keepExisting(const std::vector<std::string>& paths, std::string& warning);
// The list-of-attachments text: the names joined by ";".
std::string attachmentListText(const std::vector<std::string>& paths);
// Names joined by "; " for the attachment field.
std::string attachmentNames(const std::vector<std::string>& paths);

// ---- reply
// The reply's receiver (the original's sender), title "Ответ на: ..." and quoted header text.
void prepareReply(const o_msh& original, o_msh& reply);

// ---- removable medium
inline constexpr const char* kUnregisteredMedium = "ГМД не регистрирован";
inline constexpr const char* kUnregisteredQuestion = "ГМД не регистрирован. Отправить все равно ?";
// For an attachment that comes from a removable drive: the register's owner, or, after "Yes"
// to the question, "ГМД не регистрирован". False when the operator declined.
bool mediumNoteFor(const std::string& drive, const std::function<bool(const std::string&)>& ask,
                   std::string& note);

// "Скопировано 40% (4.0Kб из 10.0Kб)", or without a positive total "Скопировано 4.0Kб из 0".
std::string copyProgressText(int64_t done, int64_t total);

// ---- sending
// Writes one copy; errorText on failure. The default writes with queueMessage.
using QueueJob = std::function<bool(o_msh& msg, const Destination& to, const std::string& attachment,
                                    int how, std::string& errorText)>;
bool queueCopy(o_msh& msg, const Destination& to, const std::string& attachment, int how,
               std::string& errorText, const CopyProgress& progress = {});
struct SendReport {
    int written = 0;
    std::vector<std::string> unknown;   // addressees not found ("Указан неверный адрес")
    std::vector<std::string> failures;  // error texts of copies that failed
};
// One copy per destination (a circular: every object of the list; else the expanded
// addressees), the receiver object set to each destination's name; a failed copy is reported
// and the next one written. After a send that is not a circular the service is told to scan
// the queues at once. onUnknown is called for each unknown addressee as it comes up.
SendReport sendCopies(o_msh& msg, const std::vector<Addressee>& list, bool circular,
                      const o_trobList& objects, const std::string& attachment, int how,
                      const QueueJob& job,
                      const std::function<void(const std::string&)>& onUnknown = {});
