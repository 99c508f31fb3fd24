// The request record of the dispatcher's service pipe (both directions), its request types and
// call states with their words, request identifiers, and the log line of a received request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/date_time.h"

// Local programs rely on these values (the record is their whole interface).
inline constexpr uint32_t kPipeReqSign = 0x5403;
inline constexpr size_t kPipeReqSize = 292;
// A record must carry more than the fixed fields before the text to count as a request.
inline constexpr size_t kPipeReqMinValid = 37;
inline constexpr size_t kPipeReqStrMax = 255;  // cp1251 characters of valStr

// Request types (reqType, low byte significant).
enum : uint8_t {
    prq_empty = 0,
    prq_done = 1,
    prq_register = 2,
    prq_unregister = 3,
    prq_call = 4,
    prq_close = 5,
    prq_state = 6,
    prq_incoming = 7,
    prq_registerEx = 8,
    prq_error = 9,
    prq_withdraw = 10,
    // The sites that may call this client's handler: valStr "SITE,SITE" (empty: any identified
    // site). Sent before or after the registration; a client that never sends it is called by
    // any identified site.
    prq_allowFrom = 11,
};

// Call states (the state byte of a call).
enum : uint8_t {
    pcs_none = 0,
    pcs_incoming = 1,
    pcs_ending = 2,
    pcs_waiting = 3,
    pcs_working = 4,
    pcs_error = 5,
};

// "пустой запрос" ... "снятие ожидания соединения"; others "? запрос с кодом " + code.
std::string pipeReqTypeWord(int32_t reqType);
// "-" ... "ошибка"; others "? состояние с кодом " + value.
std::string pipeCallStateWord(int32_t state);

// One request or reply. valStr is UTF-8 here and cp1251 in the record.
struct o_pipeReq {
    uint32_t sign = kPipeReqSign;
    int32_t len = static_cast<int32_t>(kPipeReqSize);
    int32_t chID = 0;
    uint32_t reqID = 0;
    int32_t reqType = prq_empty;
    TDateTime tm = 0;
    int32_t valInt = 0;
    uint32_t valDWord = 0;
    std::string valStr;

    uint8_t type() const { return static_cast<uint8_t>(reqType & 0xFF); }
};

// A request of the given type with its arguments (reqID 0: a new one when it is written).
o_pipeReq pipeRequest(int32_t type, const std::string& valStr = {}, int32_t valInt = 0, uint32_t valDWord = 0,
                      int32_t chID = 0);

// The 292-byte record. A reqID of 0 is replaced by a new one (newPipeReqID). valStr is cut to
// 255 cp1251 characters.
void encodePipeReq(const o_pipeReq& req, uint8_t out[kPipeReqSize]);
// Reads the fields that lie within the n bytes given (n may be short of 292: the fields beyond
// stay at their defaults, valStr is cut to what is there). Never reads past n.
o_pipeReq decodePipeReq(const uint8_t* data, size_t n);
// Whether n bytes read for a request make a valid one: more than the fixed fields, the sign,
// and at least the announced length.
bool pipeReqValid(const o_pipeReq& req, size_t n);

// A new request identifier: the fraction of (now / 365) scaled to 2^30, raised above the last
// one issued in this process.
uint32_t newPipeReqID();

// "запрос: sign=... , valStr=..." (the part compared when folding repeats) and the rest
// (", reqID=..., tm=dd.mm.yy  hh:nn:ss").
std::string pipeReqLogHead(const o_pipeReq& req);
std::string pipeReqLogTail(const o_pipeReq& req);
