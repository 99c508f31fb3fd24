// The request record of the dispatcher's service pipe, read and written field by field.
//
// Request record, the same in both directions (a reply carries the request's reqID). Every
// multi-byte field is little-endian. Local programs rely on every byte of this drawing.
//
//   offset size field     meaning
//   0      4    sign      0x00005403
//   4      4    len       292 (the bytes of this record)
//   8      4    chID      data pipe handle of the call concerned, 0 when none (int32)
//   12     4    reqID     request identifier (uint32)
//   16     4    reqType   request type, low byte significant (int32)
//   20     8    tm        moment: days since 30.12.1899, IEEE double
//   28     4    valInt    signed argument (int32)
//   32     4    valDWord  unsigned argument (uint32)
//   36     256  valStr    length byte L (0..255), then L characters of code page 1251, rest 0
//
#include "piper_request.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "common/text.h"
#include "link/channels.h"

namespace {

// Writes the low byte first, giving the record's little-endian order whatever the host's byte
// order.
void put32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// Assembles the value from the bytes in the same little-endian order that put32 writes.
uint32_t get32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// Copies the double's bit pattern into an integer, then writes it low byte first, like put32.
void putF64(uint8_t* p, double v) {
    uint64_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(bits >> (8 * i));
}

// Rebuilds the bit pattern by starting from the last, most significant byte and shifting each
// earlier byte in below it.
double getF64(const uint8_t* p) {
    uint64_t bits = 0;
    for (int i = 7; i >= 0; --i) bits = (bits << 8) | p[i];
    double v = 0;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// Field offsets.
constexpr size_t kOffSign = 0, kOffLen = 4, kOffChID = 8, kOffReqID = 12, kOffType = 16, kOffTm = 20,
                 kOffValInt = 28, kOffValDWord = 32, kOffValStr = 36;

// Keeps only the last two digits, so a year of 2024 prints as "24" and 5 prints as "05".
std::string twoDigits(int v) {
    char b[8];
    std::snprintf(b, sizeof b, "%02d", v % 100);
    return b;
}

// A moment that is not a finite number, or that cannot be split into date parts, is logged as "?"
// instead of being formatted.
std::string requestMoment(TDateTime tm) {
    DateTimeParts p;
    if (!std::isfinite(tm) || !decodeDateTime(tm, p)) return "?";
    return twoDigits(p.day) + "." + twoDigits(p.month) + "." + twoDigits(p.year) + "  " + twoDigits(p.hour) + ":" +
           twoDigits(p.minute) + ":" + twoDigits(p.second);
}

}  // namespace

std::string pipeReqTypeWord(int32_t reqType) {
    static const char* const kWords[] = {"пустой запрос",
                                         "подтверждение",
                                         "регистрация обработчика",
                                         "отключение обработчика",
                                         "исходящий вызов",
                                         "сброс",
                                         "запрос состояния",
                                         "запрос входящих",
                                         "регистрация обработчика с доп.параметрами",
                                         "ошибка",
                                         "снятие ожидания соединения",
                                         "разрешенные вызывающие объекты"};
    // Only the low byte names the type, so a reqType of 0x104 reads as code 4, the outgoing call
    // word. The masked code is never negative, so checking the upper bound is enough.
    const int code = reqType & 0xFF;
    if (code <= prq_allowFrom) return kWords[code];
    return "? запрос с кодом " + std::to_string(code);
}

std::string pipeCallStateWord(int32_t state) {
    static const char* const kWords[] = {"-", "входящий вызов", "завершение связи", "ожидание соединения",
                                         "канал в работе", "ошибка"};
    // The state is not masked, so both bounds are checked before indexing the six words.
    if (state >= 0 && state <= pcs_error) return kWords[state];
    return "? состояние с кодом " + std::to_string(state);
}

// reqID and tm keep their default of 0, so send fills them with a new identifier and the current
// moment.
o_pipeReq pipeRequest(int32_t type, const std::string& valStr, int32_t valInt, uint32_t valDWord, int32_t chID) {
    o_pipeReq r;
    r.reqType = type;
    r.valStr = valStr;
    r.valInt = valInt;
    r.valDWord = valDWord;
    r.chID = chID;
    return r;
}

void encodePipeReq(const o_pipeReq& req, uint8_t out[kPipeReqSize]) {
    // Zeroing the whole record first leaves the unused tail of the text field as zeros.
    std::memset(out, 0, kPipeReqSize);
    put32(out + kOffSign, req.sign);
    put32(out + kOffLen, static_cast<uint32_t>(req.len));
    put32(out + kOffChID, static_cast<uint32_t>(req.chID));
    // encodePipeReq takes the request by const reference, so an identifier generated here is
    // written to the record but never returned to the caller.
    put32(out + kOffReqID, req.reqID ? req.reqID : newPipeReqID());
    put32(out + kOffType, static_cast<uint32_t>(req.reqType));
    putF64(out + kOffTm, req.tm);
    put32(out + kOffValInt, static_cast<uint32_t>(req.valInt));
    put32(out + kOffValDWord, req.valDWord);
    std::string text = toCp1251(req.valStr);
    // cp1251 uses one byte per character, so cutting the bytes to 255 keeps the length within one
    // byte. For example, 300 characters become 255.
    if (text.size() > kPipeReqStrMax) text.resize(kPipeReqStrMax);
    out[kOffValStr] = static_cast<uint8_t>(text.size());
    std::memcpy(out + kOffValStr + 1, text.data(), text.size());
}

o_pipeReq decodePipeReq(const uint8_t* data, size_t n) {
    o_pipeReq r;
    // sign and len start at 0 rather than their defaults, so a record too short to carry them
    // fails pipeReqValid. The other fields keep their defaults.
    r.sign = 0;
    r.len = 0;
    // A field is read only when it lies wholly inside the n bytes given.
    auto has = [n](size_t off, size_t size) { return off + size <= n; };
    if (has(kOffSign, 4)) r.sign = get32(data + kOffSign);
    if (has(kOffLen, 4)) r.len = static_cast<int32_t>(get32(data + kOffLen));
    if (has(kOffChID, 4)) r.chID = static_cast<int32_t>(get32(data + kOffChID));
    if (has(kOffReqID, 4)) r.reqID = get32(data + kOffReqID);
    if (has(kOffType, 4)) r.reqType = static_cast<int32_t>(get32(data + kOffType));
    if (has(kOffTm, 8)) r.tm = getF64(data + kOffTm);
    if (has(kOffValInt, 4)) r.valInt = static_cast<int32_t>(get32(data + kOffValInt));
    if (has(kOffValDWord, 4)) r.valDWord = get32(data + kOffValDWord);
    if (has(kOffValStr, 1)) {
        size_t l = data[kOffValStr];
        // The text may not run past the given bytes or past the record. With n = 40, room is 3, so
        // a length byte of 10 yields 3 characters. With n = 292, room is 255. Reaching this line
        // means n is at least 37, so room cannot go below zero.
        const size_t room = std::min(n, kPipeReqSize) - kOffValStr - 1;
        if (l > room) l = room;
        r.valStr = fromCp1251(std::string_view(reinterpret_cast<const char*>(data + kOffValStr + 1), l));
    }
    return r;
}

bool pipeReqValid(const o_pipeReq& req, size_t n) {
    // 37 bytes covers the 36 bytes of fixed fields plus the text's length byte. A negative len is
    // rejected before it is compared as a size.
    return n >= kPipeReqMinValid && req.sign == kPipeReqSign && req.len >= 0 && n >= static_cast<size_t>(req.len);
}

uint32_t newPipeReqID() {
    static uint32_t last = 0;
    // Dividing days by 365 and keeping the fraction gives roughly the part of the year passed. For
    // example, 45000.5 / 365 = 123.289..., so the fraction is 0.289 and the id is about 310.4
    // million.
    const double x = nowDateTime() / 365.0;
    double frac = x - std::floor(x);
    if (!std::isfinite(frac) || frac < 0) frac = 0;
    uint32_t id = static_cast<uint32_t>(frac * 1073741824.0);
    // Two calls within the same clock reading, or a clock that steps back, would repeat an id, so
    // a process-wide counter keeps the ids strictly rising.
    if (id <= last) id = last + 1;
    if (id == 0) id = 1;  // 0 asks for a new identifier: never hand it out
    last = id;
    return id;
}

std::string pipeReqLogHead(const o_pipeReq& req) {
    char sign[16];
    // The sign is printed as eight hexadecimal digits, so the expected value shows as 00005403.
    std::snprintf(sign, sizeof sign, "%08X", req.sign);
    return std::string("запрос: sign=") + sign + ", len=" + std::to_string(req.len) + ", chID=" +
           std::to_string(req.chID) + ", reqType=" + pipeReqTypeWord(req.reqType) + ", valInt=" +
           std::to_string(req.valInt) + ", valDWord=" + std::to_string(req.valDWord) + ", valStr=" +
           logSafe(req.valStr);
}

std::string pipeReqLogTail(const o_pipeReq& req) {
    // Returned separately from pipeReqLogHead because reqID and tm change with every request.
    return ", reqID=" + std::to_string(req.reqID) + ", tm=" + requestMoment(req.tm);
}
