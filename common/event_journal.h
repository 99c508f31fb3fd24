// The event journal: typed records of what happened to messages and what users did, one
// record file per journal kind and day, and the description file per kind that tells the
// journal viewer the field names and types.
//
// Day file: journalDir()/KIND/yyyymmdd.log (the date of writing). Nothing but records, one
// after the other; every site's viewer reads them, so the layout is fixed (little-endian,
// texts in cp1251):
//
//   +0   int32    length: 4 + per field (text: FULL cp1251 length + 2, integer: 5, moment: 9).
//                 A text cut to 255 still counts its whole length, so the value may exceed
//                 the bytes that follow; readers skip it and never rely on it.
//   +4   fields in the order of the kind's description; no kind bytes are stored:
//          text     +0 uint8 n (0..255)   +1 n cp1251 characters (the text cut to 255)
//          integer  +0 int32
//          moment   +0 float64            days since 30.12.1899, fraction = time of day
//
// Description file: programDir()/KIND.ini, an ini file for people and the viewer (UTF-8),
// written only when missing (the viewer keeps its column widths in it):
//
//   [log]        descr=<description>  type=<digit per field: 1 text, 2 integer, 3 moment>
//                index=<digit per field: 1 key field, else 0>  vis=<digit per field>
//                day=365  add=<each index value above 0 followed by ";">
//                (conf=, confTyp= only when a configuration number of 0 or more is given)
//   [start_log]  0=<caption of field 0>  1=...
//   or, when the index or visibility list does not fit the field list:
//   [ERROR]      means=Списки (тип, индекс, видимость) имеют разный размер!
//
// Writers: several programs append to the same day file. A writer opens it with O_APPEND (and
// keeps it open between records, looking at the name under the lock to find it replaced),
// takes an advisory flock (LOCK_EX) for one record only, writes the whole record with one
// write() and lets go. When the lock is busy it waits a bounded time (journalLockWaitMs)
// before it gives up on that record and reports it; a short write is cut back off the file
// so that no later record is misread. A writer that was killed in the middle of its write (or
// a power loss) can still leave the first part of a record at the end: the next writer, under
// the lock, finds such a torn tail behind whole records of its own layout and cuts it off
// before it appends (checking only what was added since its last look). Readers never lock,
// read records by the layout alone (the length field is not trusted) and drop a torn tail.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "date_time.h"

enum class LogFieldKind : uint8_t { text = 0, integer = 1, moment = 2 };

// One field of a record; in a field definition, text is the caption.
struct Tlog_field {
    LogFieldKind kind = LogFieldKind::text;
    int32_t intValue = 0;
    TDateTime moment = 0;
    std::string text;

    static Tlog_field ofText(std::string value);
    static Tlog_field ofInt(int32_t value);
    static Tlog_field ofMoment(TDateTime value);
    // A field definition: caption and kind.
    static Tlog_field define(std::string caption, LogFieldKind kind);
};

// One record: its fields in order.
struct TrecLog {
    std::vector<Tlog_field> fields;

    TrecLog& addText(std::string value);
    TrecLog& addInt(int32_t value);
    TrecLog& addMoment(TDateTime value);
};

// ---- journal kinds ----
namespace journalKind {
inline constexpr std::string_view msgIn = "MsgLogIn";
inline constexpr std::string_view msgOut = "MsgLogOut";
inline constexpr std::string_view msgWork = "MsgLogWork";
inline constexpr std::string_view msgErr = "MsgLogErr";
inline constexpr std::string_view sent = "Msg_LogOut2";
inline constexpr std::string_view received = "Msg_LogIn2";
inline constexpr std::string_view user = "UserDo";
}  // namespace journalKind

struct JournalKindInfo {
    std::string_view name;           // also the folder and the description file name
    std::string_view descr;          // empty: the kind has no description file
    std::vector<Tlog_field> fields;  // definitions: caption and kind
    int keyField = 0;                // the field marked in "index"
};
// Every kind this system writes, in the order of the table above.
const std::vector<JournalKindInfo>& journalKinds();
const JournalKindInfo* findJournalKind(std::string_view name);
// Type digits of field definitions: "1" text, "2" integer, "3" moment.
std::string journalTypeDigits(const std::vector<Tlog_field>& defs);

// ---- files ----
// journalDir()/kind/yyyymmdd.log for the day of `day`.
std::string journalFile(std::string_view kind, TDateTime day);
// programDir()/kind.ini.
std::string journalDescrFile(std::string_view kind);

// ---- writing ----
// The record as stored (see the drawing at the top).
std::string encodeJournalRecord(const TrecLog& record);

// How long a writer waits for another writer's lock, in milliseconds (process-wide).
extern int journalLockWaitMs;

// Appends the record to today's file of the kind, creating the folder and the file as needed.
bool journalAppend(std::string_view kind, const TrecLog& record, std::string& errorText);

// Writes the description file of a kind when it does not exist yet (an existing one is left
// as it is, true). visibility and index hold one value per field; confNumber below 0 leaves
// "conf" and "confTyp" out.
bool journalDefine(std::string_view kind, std::string_view description,
                   const std::vector<Tlog_field>& defs, int days, int confType, int confNumber,
                   const std::vector<int>& visibility, const std::vector<int>& index,
                   std::string& errorText);
// At program start: the description files of every kind that has one, when missing. False
// when one could not be written (logged).
bool ensureJournals();

// ---- the journal operations ----
// The action text when none is given: 0 "Получение сообщения", 1 "Подготовка к отправке",
// 2 "Работа с сообщением", other "?Неизвестное действие с сообщением".
std::string journalActionText(int action);
// The kind an action goes to: 0 MsgLogIn, 1 MsgLogOut, 2 MsgLogWork, other MsgLogErr.
std::string_view journalActionKind(int action);
// Logs the action (actions 0 and 1 also to the site journal) and appends a message action
// record. Never throws; a failure is logged. True when the record was written.
bool journalAction(int action, const std::string& text, const std::string& sender,
                   int32_t attachSize, TDateTime deadline, TDateTime created,
                   const std::string& urgency, const std::string& secrecy,
                   const std::string& attachment, const std::string& title,
                   const std::string& receiver);
// The user the process runs as; "Unknown" when it cannot be read.
std::string journalUserName();
// A user action record: now, the user, the text.
bool journalUser(const std::string& text, std::string& errorText);
// logJournal(logFile, level, text) and, with withUser, a user action record.
void logWithJournal(const std::string& logFile, int level, const std::string& text, bool withUser);

// ---- reading ----
// Reads every record of a day file with the given type digits ("1"/"4" text, "2" integer,
// "3"/"5"/"6" moment). A missing file: false, "Указанного журнала нет " + path. A record cut
// short ends the list and is dropped (broken tells so).
bool journalRead(const std::string& file, std::string_view types, std::vector<TrecLog>& records,
                 std::string& errorText, bool* broken = nullptr);

// A description file as the viewer reads it.
struct JournalDescr {
    std::string kind;
    std::string descr;
    std::string types;                  // [log] type
    std::string vis;                    // [log] vis
    std::vector<std::string> captions;  // [start_log] 0, 1, ... (one per type digit)
    int days = 365;                     // [log] day; 0 or less means 365
};
// False when the file is missing, names no description, or its type digits are unknown.
bool loadJournalDescr(std::string_view kind, JournalDescr& out, std::string& errorText);
// The kinds that have a description file in the program directory, sorted by name.
std::vector<std::string> describedJournals();
