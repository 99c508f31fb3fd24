// The rules of a valid site description that both the workstation's configuration windows and
// siteCtl apply, kept once so that the command line and the windows can never disagree: object
// names and their clashes, the telephone number's characters, the name an object publishes
// itself, the free COM port of a new channel, the ports an object may use that no channel has,
// and the own object's published record written whenever the table is saved.
#pragma once

#include <cstdint>
#include <string>

#include "records.h"

class o_TrobLocal;
class o_trobList;

inline constexpr size_t kMaxObjectNameChars = 80;  // the object dialog's name edit
inline constexpr size_t kMaxObjectFieldChars = 80; // telephone number, IP address

inline constexpr const char* kNoNameMessage = "Название объекта не задано";
inline constexpr const char* kDupNameMessage = "Дублирующееся имя объекта";
inline constexpr const char* kNoDeleteOwnMessage = "Нельзя удалять собственный объект";

// The name trimmed; false with the message when it is empty, too long or holds control
// characters.
bool checkObjectName(const std::string& raw, std::string& name, std::string& message);
// Another object of the list (not except) has the name, compared without regard to case.
bool objectNameTaken(const o_trobList& list, const std::string& name, const o_TrobLocal* except);
// "объекты с одинаковыми названиями A(1), a(2)" for the first pair of objects whose names
// differ only in case; empty when there is none.
std::string duplicateNamesText(const o_ioList& list);

// A character the telephone number may hold: digits, blank, comma, w W p P t T S.
bool phoneCharAllowed(char c);
bool checkPhone(const std::string& text, std::string& message);

// The name of an object other than the own one is the object's own when its record came from
// the object itself or through transit: the operator cannot change it.
bool nameFixed(const o_TrobLocal& object);

// The smallest port number from 1 up that no channel of the list (except the one at
// exceptIndex) uses, stopping at ownPort when that is reached first.
int32_t freeComPort(const o_ioList& channels, int exceptIndex, int32_t ownPort);
// The allowed ports (one byte each) that no channel of the list has as its port, as
// "3, 7"; empty when all are connected.
std::string unconnectedPorts(const std::string& comPorts, const o_ioList& channels);
// The port numbers joined by ", " (empty for any port).
std::string portNumbersText(const std::string& comPorts);

// The own object's published record as written whenever the object table is saved: its
// transit list, number, telephone, time and transit flag, into its ".self" record. True when
// the list has no own object.
bool writeOwnRecord(o_trobList& list, std::string& errorText);
