// The entries of the message lists: one file of a message folder read as a message record or as
// a plain file, and everything the lists show about it (cells, delivery states, colours,
// counts, sort keys) and the texts of the operator's confirmations. No Qt here, so every rule is
// testable on its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "messages.h"

// The pages of the message lists window, in the order of its tabs.
enum class MsgPage { objects = 0, outgoing = 1, incoming = 2, sent = 3, saved = 4, errors = 5,
                     statistics = 6 };
inline constexpr int kMsgPageCount = 7;

// Type text of a plain file entry.
inline constexpr const char* kPlainFileType = "Файл";
// Title of the connection request "-hold" in an outgoing queue.
inline constexpr const char* kHoldRequestTitle = "Запрос на подключение";
// The connection request's file name.
inline constexpr const char* kHoldRequestName = "-hold";

struct MsgEntry {
    o_msh msg;             // the record; a plain file keeps only descr, size and the path
    std::string path;      // full path of the file
    uint8_t addrKind = 0;  // outgoing: the destination object's addrKind (0 unreachable)
    bool plainFile = false;

    const std::string& title() const { return msg.name; }
};

// Reads one file of a message folder. False only when the file is gone or is not a plain file
// (the service renames and deletes files at any moment); anything else becomes an entry.
bool readMsgEntry(const std::string& path, MsgEntry& entry);

// ---- cells
// "dd.mm.yy  hh:nn:ss"; " - " for a moment not after 30.12.1899 or beyond day 109800.
std::string listTimeText(TDateTime value);
// Empty for 0, else the list size format.
std::string listSizeText(int64_t bytes);
// Size column: the size, or with a list of attachments "total (size)".
std::string sizeCell(const o_msh& msg);
// Attachment column: the name, or with a list of attachments "list (name)".
std::string attachCell(const o_msh& msg);
// An address: object and sub-address joined with "\"; the user trimmed: empty or "." the path
// alone, "*" "всем в " + path, otherwise "user (path)".
std::string addressCell(const std::string& obj, const std::string& ksa, const std::string& user);
std::string senderCell(const o_msh& msg);
std::string receiverCell(const o_msh& msg);
// Outgoing "№": the row number (from 1) and " уд" for ".hold", " ож" for ".wait".
std::string outgoingNumberCell(int row, const std::string& path);

// ---- delivery states of the sent-control page
enum class SentClass { undelivered, erroneous, overdue, notBrought, none };
// A state that is neither 1, 5 nor 6 with a deadline set (above 1.0) and past is overdue;
// otherwise by the state: 1 erroneous, 3 overdue, 4 not brought, 5 and 6 none, the rest
// undelivered.
SentClass sentClass(const o_msh& msg, TDateTime now);
// Text of "Состояние".
std::string stateText(const o_msh& msg);

// Row colours by name (Qt-free): "" means the grid's own colour.
struct RowColours {
    const char* background = "";
    const char* text = "";
};
RowColours sentRowColours(const o_msh& msg, TDateTime now);

// The filter of the sent-control page: 0 all, 1 undelivered, 2 not brought, 3 overdue,
// 4 erroneous.
bool sentFilterTakes(int filter, SentClass c);

struct SentCounts {
    int undelivered = 0, erroneous = 0, overdue = 0, notBrought = 0;
    void add(SentClass c);
};

// ---- sorting
// The column of the list's sort key for a page's grid column; -1 when the column does not sort
// (sent-control "№").
int sortKeyColumn(MsgPage page, int gridColumn);
// Sorts ascending by the key of the chosen grid column (the key text of o_mshList with the
// queue-state digit for outgoing column 0), compared without case.
void sortEntries(std::vector<MsgEntry>& entries, MsgPage page, int gridColumn,
                 bool descending = false);
// The queue-state digit: ".hold" 1, ".wait" 2, ".msh" 3, ".msf" 4, other 9.
char queueStateDigit(const std::string& path);

// ---- confirmations
// One entry: "сообщение <title>" or "файл <name>"; several: the count and " сообщение" (1),
// " сообщения" (2..4) or " сообщений" (5 and more).
std::string describeSelection(const std::vector<const MsgEntry*>& selected);
// The question of a page's delete action.
std::string deleteQuestion(MsgPage page, const std::vector<const MsgEntry*>& selected);
inline constexpr const char* kConfirmCaption = "Запрос подтверждения";
