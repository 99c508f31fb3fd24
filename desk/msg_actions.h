// What the message pages' actions do to the files, without any window: holding and waiting,
// taking messages off the queue or off control, deleting, the connection request, and the
// receipt an addressee sends back. Every action that changes data is journalled.
#pragma once

#include <string>

#include "msg_entries.h"
#include "transport_objects.h"

// ".hold" / ".wait" toggle of an outgoing file: a file without that extension gets it; a file
// with it becomes ".msh" again and the service is told to scan the queues at once. newPath is
// where the file is now; false with an error text when the rename failed (the file vanished, or
// a file of the new name exists).
bool toggleQueueExt(const std::string& path, const std::string& ext, std::string& newPath,
                    std::string& errorText);
inline constexpr const char* kHoldExt = ".hold";
inline constexpr const char* kWaitExt = ".wait";

// The file and the file of the same name with the extension ".msf".
void deleteWithMsf(const std::string& path);

// Delete actions of the pages, journalled with the page's action text.
void removeOutgoing(const MsgEntry& e);  // "Снятие с отправки"
void removeSent(const MsgEntry& e);      // "Снятие с контроля"
void removeSaved(const MsgEntry& e);     // "Удаление записанного сообщения"
void removeErroneous(const MsgEntry& e); // "Удаление ошибочного сообщения"
// "Удаление входного сообщения": the files go, and a receipt "удалено" goes to the sender
// (none for a receipt or a plain file). receiptSent tells whether one was queued; a failed
// receipt leaves the deletion done and its error in errorText.
void removeIncoming(const MsgEntry& e, const o_trobList& objects, bool& receiptSent,
                    std::string& errorText);

// ---- receipts sent by the addressee
enum class ReceiptSend { sent, notMade, failed };
// Writes a receipt of the given state for msg into the queue of its sender object, named by
// the receipt's urgency digit, the size-class digit for 100 bytes, "kw" and the message's file
// name (a free name there). No receipt is made for a receipt. Errors: "отсутствует отправитель",
// "неизвестный отправитель", "ошибка записи квитанции в файл " + path in quotes.
ReceiptSend sendReceipt(const o_msh& msg, int state, const o_trobList& objects,
                        std::string& errorText);

// ---- connection request
// Creates "-hold" holding one blank in the object's queue folder. Messages (caption
// "Предупреждение"): "Объект не выбран", "Объект не имеет прямого адреса",
// "Ошибка выдачи запроса на подключение".
bool requestConnection(const o_TrobLocal* object, std::string& message);
