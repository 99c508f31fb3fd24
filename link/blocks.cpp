// Wire layer of the block link: frame, CRC-16, vocabularies, payload records, assembler.
// The byte layouts are drawn at the top of blocks.h; every field is read and written here
// byte by byte in the order drawn there.
#include "blocks.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>

#include "crc16_fold.h"
#include "ini_file.h"
#include "file_helpers.h"
#include "text.h"
#include "diag_log.h"
#include "data_tree.h"

namespace {

// ---- little-endian / big-endian field access ----
inline void put16le(uint8_t* p, uint16_t v) {
    // Low byte first. put16le writes the crc field and also the length as the checksum sees it,
    // while put16be writes the length as it travels.
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
// Big-endian is used only for the header's len field at offset 4. writeHeader writes it this way,
// and so does endsAtShorterLength when it stores a repaired length into raw_.
inline void put16be(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline void put32le(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void put64le(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
// Each byte is promoted to int before the shift, so p[1] << 8 stays below 65536 and the cast to
// uint16_t drops nothing.
inline uint16_t get16le(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint16_t get16be(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t get32le(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
// Walks from the last byte down, so p[7] ends in the top eight bits and p[0] in the lowest; the
// bytes 01 00 00 00 00 00 00 00 give 1.
inline uint64_t get64le(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// ---- CRC tables: table[0] is the classic byte table, table[k] the effect of a byte followed
// by k zero bytes, so eight bytes are folded with eight independent lookups. ----
using CrcTables = std::array<std::array<uint16_t, 256>, 8>;

// Being constexpr, kCrc is built by the compiler and no start-up code has to fill it.
constexpr CrcTables makeCrcTables() {
    CrcTables t{};
    for (unsigned i = 0; i < 256; ++i) {
        uint16_t c = static_cast<uint16_t>(i);
        // Bitwise division, least significant bit first: shift right, and xor 0xA001 whenever a 1
        // falls out. For i = 1 the eight steps leave 0xC0C1, the value the static_assert below
        // checks.
        for (int b = 0; b < 8; ++b) c = (c & 1) ? static_cast<uint16_t>((c >> 1) ^ 0xA001) : static_cast<uint16_t>(c >> 1);
        t[0][i] = c;
    }
    // Each row advances the row before it by one zero byte. The low byte of the state indexes
    // table 0 and the high byte shifts down, exactly as crc16Bytewise does when fed a 0. So
    // t[k][i] is the crc contribution of byte i with k more bytes behind it.
    for (int k = 1; k < 8; ++k)
        for (unsigned i = 0; i < 256; ++i)
            t[k][i] = static_cast<uint16_t>((t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF]);
    return t;
}
constexpr CrcTables kCrc = makeCrcTables();
// A compile-time spot check of table 0; a changed polynomial or shift direction stops the build.
static_assert(kCrc[0][1] == 0xC0C1);

// Entries are indexed by the wire code of the type, so their order is the protocol: an entry
// inserted in the middle renames every code after it.
struct TypeText {
    const char* name;
    const char* caption;
};
constexpr TypeText kSndTypes[] = {
    {"snd_None", "Пустой блок"},         {"snd_Reset", "Сброс передачи"},
    {"snd_StrmHead", "Заголовок потока"}, {"snd_StrmNext", "Очередной блок"},
    {"snd_StrmEnd", "Конец потока"},      {"snd_Cancel", "Запрос разрыва"},
    {"snd_iAm", "Информация"},            {"snd_WhoAreYou", "Запрос информации"},
    {"snd_StrmBreak", "Прекращение потока"}, {"snd_empty", "Пустой блок"},
    {"snd_extRepInfo", "Доп.инфо"},
};
constexpr TypeText kRepTypes[] = {
    {"rep_none", "Не на что отвечать"},
    {"rep_erBadHead", "Ошибка заголовка"},
    {"rep_erBadBlock", "Ошибка длины блока"},
    {"rep_erStrmID", "Ошибка ИД потока"},
    {"rep_erCRC", "Ошибка контрольной суммы"},
    {"rep_OKpos", "Подтверждение"},
    {"rep_ReqPos", "Запрос повтора"},
    {"rep_OKendStrm", "Подтв.конца потока"},
    {"rep_Cancel", "Подтв.разъединения"},
    {"rep_erBlockType", "Необрабатыаемый тип блока"},
    {"rep_erOverload", "Нет возможности открыть новый канал"},
    {"rep_erBadPipeHead", "Ошибка заголовка трубы"},
    {"rep_erPipeDenied", "Ошибка: труба отвергнута"},
    {"rep_erPipeOver", "Ошибка: труба переполнена"},
    {"rep_extSndChClosed", "Уведомление об уже закрытом канале"},
};
// These counts bound the lookups below; any code at or past them, or below 0, falls back to a "?"
// text carrying the number.
constexpr int kSndTypeCount = sizeof(kSndTypes) / sizeof(kSndTypes[0]);
constexpr int kRepTypeCount = sizeof(kRepTypes) / sizeof(kRepTypes[0]);

// Callers pass a null errorText when they only want the bool result.
void setError(std::string* errorText, std::string text) {
    if (errorText) *errorText = std::move(text);
}

// Header bytes as the checksum sees them: sync 0xE1, len little-endian, crc field zero.
void crcViewOfHeader(const uint8_t* wire, uint8_t* out24) {
    // Copies the 24 wire bytes, then forces the sync bytes, rewrites len from big-endian on the
    // wire to little-endian, and clears the crc field. The same view is used when sending, before
    // the crc is known (finishBlock), when receiving (headerReady seeds crc_ with it) and when
    // trying a repaired length (endsAtShorterLength), so all three agree byte for byte. For
    // example, wire len bytes 01 40 become 40 01.
    std::memcpy(out24, wire, kBlockHeadSize);
    std::memset(out24, kBlockSync, kBlockSyncLen);
    put16le(out24 + 4, get16be(wire + 4));
    out24[22] = out24[23] = 0;
}

// No conversion here: the bytes are only wrapped in a std::string, either for fromCp1251 or for
// callers that want the raw field.
std::string cp1251Bytes(const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Vocabularies

std::string sndTypeName(int type) {
    // For example, type 3 gives "snd_StrmNext" and type 42 gives "? snd_42".
    if (type >= 0 && type < kSndTypeCount) return kSndTypes[type].name;
    return "? snd_" + std::to_string(type);
}
std::string sndTypeCaption(int type) {
    if (type >= 0 && type < kSndTypeCount) return kSndTypes[type].caption;
    return "? пакет с кодом " + std::to_string(type);
}
std::string repTypeName(int type) {
    if (type >= 0 && type < kRepTypeCount) return kRepTypes[type].name;
    return "? rep_" + std::to_string(type);
}
std::string repTypeCaption(int type) {
    if (type >= 0 && type < kRepTypeCount) return kRepTypes[type].caption;
    return "? ответ с кодом " + std::to_string(type);
}

// ---------------------------------------------------------------------------------------------
// CRC-16

uint16_t crc16Bytewise(const uint8_t* data, size_t n, uint16_t crc) {
    // One table step per byte. crc16Table also uses it to finish the tail shorter than eight
    // bytes.
    for (size_t i = 0; i < n; ++i) crc = static_cast<uint16_t>((crc >> 8) ^ kCrc[0][(crc ^ data[i]) & 0xFF]);
    return crc;
}

// Uses crc16Fold when crc16FoldSupported reports support and crc16Table otherwise. Every variant
// takes and returns a running crc, so calls can be chained over pieces of one block.
uint16_t crc16(const uint8_t* data, size_t n, uint16_t crc) {
    // Decided once: the processor does not change under a running program.
    static const bool fold = crc16FoldSupported();
    return fold ? crc16Fold(data, n, crc) : crc16Table(data, n, crc);
}

uint16_t crc16Table(const uint8_t* data, size_t n, uint16_t crc) {
    // Eight bytes per round: the crc is folded into the first two, every byte then looks up
    // the table for the number of bytes still following it in the round.
    while (n >= 8) {
        // The 16-bit crc is xored into the first two bytes only; the upper bytes of lo and all of
        // hi are data alone. Byte j of the round then goes through table 7 - j, because 7 - j
        // bytes follow it in the round, and xoring the eight lookups gives the crc after the
        // round.
        const uint32_t lo = get32le(data) ^ crc;
        const uint32_t hi = get32le(data + 4);
        crc = static_cast<uint16_t>(kCrc[7][lo & 0xFF] ^ kCrc[6][(lo >> 8) & 0xFF] ^
                                    kCrc[5][(lo >> 16) & 0xFF] ^ kCrc[4][lo >> 24] ^
                                    kCrc[3][hi & 0xFF] ^ kCrc[2][(hi >> 8) & 0xFF] ^
                                    kCrc[1][(hi >> 16) & 0xFF] ^ kCrc[0][hi >> 24]);
        data += 8;
        n -= 8;
    }
    // Handles the last n % 8 bytes: for 21 bytes, two rounds take 16 and five go bytewise.
    return crc16Bytewise(data, n, crc);
}

// ---------------------------------------------------------------------------------------------
// Header

void writeHeader(uint8_t* out, const o_blockHead& h) {
    // Layout: sync at 0..3, len big-endian at 4, version at 6, reserved at 7, rep and snd types at
    // 8 and 9, stream ids at 10 and 11, positions as 32-bit little-endian at 12 and 16, block
    // numbers at 20 and 21, crc little-endian at 22. out must hold 24 bytes; nothing here checks
    // it.
    std::memset(out, kBlockSync, kBlockSyncLen);
    put16be(out + 4, h.len);
    out[6] = h.blockVer;
    out[7] = h.reserved;
    out[8] = h.repType;
    out[9] = h.sndType;
    out[10] = h.repStrmID;
    out[11] = h.sndStrmID;
    // The cast keeps the two's-complement bits and parseHeader casts back, so negative positions
    // survive the round trip.
    put32le(out + 12, static_cast<uint32_t>(h.repPos));
    put32le(out + 16, static_cast<uint32_t>(h.sndPos));
    out[20] = h.blockNoRep;
    out[21] = h.blockNo;
    put16le(out + 22, h.crc);
}

// Only the size and the sync run are checked. len, version and crc are taken as they stand; the
// assembler judges them in headerStart and headerReady.
bool parseHeader(const uint8_t* p, size_t n, o_blockHead& h, std::string* errorText) {
    if (!p || n < kBlockHeadSize) {
        setError(errorText, "block header needs 24 bytes, got " + std::to_string(n));
        return false;
    }
    for (size_t i = 0; i < kBlockSyncLen; ++i) {
        if (p[i] != kBlockSync) {
            setError(errorText, "block header does not start with four 0xE1 bytes");
            return false;
        }
    }
    h.len = get16be(p + 4);
    h.blockVer = p[6];
    h.reserved = p[7];
    h.repType = p[8];
    h.sndType = p[9];
    h.repStrmID = p[10];
    h.sndStrmID = p[11];
    h.repPos = static_cast<int32_t>(get32le(p + 12));
    h.sndPos = static_cast<int32_t>(get32le(p + 16));
    h.blockNoRep = p[20];
    h.blockNo = p[21];
    h.crc = get16le(p + 22);
    return true;
}

// A block shorter than a header gives 0. The header view and the payload are summed as one stream
// by passing the header's crc into the second call. Because the view has its crc field zeroed, the
// same function checks a received block: the result equals the stored crc when the block arrived
// whole.
uint16_t blockCrc(const uint8_t* block, size_t n) {
    if (n < kBlockHeadSize) return 0;
    uint8_t head[kBlockHeadSize];
    crcViewOfHeader(block, head);
    uint16_t crc = crc16(head, kBlockHeadSize, kCrcInit);
    return crc16(block + kBlockHeadSize, n - kBlockHeadSize, crc);
}

// The header is first written with crc 0 so blockCrc sees every other field, then only bytes
// 22..23 are patched. h is updated with the final len and crc for the caller. total must lie
// within kBlockMinLen..kBlockMaxLen, and block must hold total bytes.
bool finishBlock(uint8_t* block, size_t total, o_blockHead& h) {
    if (!block || total < static_cast<size_t>(kBlockMinLen) || total > static_cast<size_t>(kBlockMaxLen)) return false;
    h.len = static_cast<uint16_t>(total);
    h.crc = 0;
    writeHeader(block, h);
    h.crc = blockCrc(block, total);
    put16le(block + 22, h.crc);
    return true;
}

// The payload may already sit in place at out + 24, in which case nothing moves; memmove also
// allows it to overlap the destination. Returns the block length, or 0 when the block exceeds cap
// or kBlockMaxLen. h is copied, so the caller's header keeps its own len and crc.
size_t buildBlock(uint8_t* out, size_t cap, const o_blockHead& h, const uint8_t* payload, size_t n) {
    const size_t total = kBlockHeadSize + n;
    if (!out || total > cap || total > static_cast<size_t>(kBlockMaxLen)) return 0;
    if (n > 0 && payload != out + kBlockHeadSize) std::memmove(out + kBlockHeadSize, payload, n);
    o_blockHead head = h;
    finishBlock(out, total, head);
    return total;
}

// ---------------------------------------------------------------------------------------------
// Chat prefix

size_t chatPrefixSize(std::string_view lineUtf8) { return kChatPrefixSize + cp1251Length(lineUtf8); }

// Converts first, because the limits count cp1251 bytes. The prefix is ackNo, seqNo and a length
// byte, followed by the text. A text longer than kChatLineMax, or a cap too small, writes nothing
// and returns 0; otherwise the count of bytes written is returned.
size_t writeChatPrefix(uint8_t* out, size_t cap, uint8_t ackNo, uint8_t seqNo, std::string_view lineUtf8) {
    const std::string line = toCp1251(lineUtf8);
    if (line.size() > kChatLineMax || !out || kChatPrefixSize + line.size() > cap) return 0;
    out[0] = ackNo;
    out[1] = seqNo;
    out[2] = static_cast<uint8_t>(line.size());
    std::memcpy(out + kChatPrefixSize, line.data(), line.size());
    return kChatPrefixSize + line.size();
}

bool readChatPrefix(const uint8_t* payload, size_t n, o_chatPrefix& c) {
    if (!payload || n < kChatPrefixSize) return false;
    // The length byte is checked against n before any text is read. c.size then tells the caller
    // where the content after the prefix begins.
    const size_t len = payload[2];
    if (kChatPrefixSize + len > n) return false;
    c.ackNo = payload[0];
    c.seqNo = payload[1];
    c.line = fromCp1251(cp1251Bytes(payload + kChatPrefixSize, len));
    c.size = kChatPrefixSize + len;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Stream head record

bool writeStrmHead(uint8_t* out, const o_strmHead& head, std::string* errorText) {
    std::string field;
    // A file head's field is two counted strings, name then extra. For example, name "a.txt" with
    // an empty extra makes the 7 bytes 05 'a' '.' 't' 'x' 't' 00. A pipe head stores its name
    // uncounted, and the field length byte at 20 is its only count.
    if (head.kind == kStrmKindFile) {
        const std::string name = toCp1251(head.name);
        const std::string extra = toCp1251(head.extra);
        if (name.size() > 255 || extra.size() > 255 || 2 + name.size() + extra.size() > kStrmHeadNameMax) {
            setError(errorText, "stream head: file name and extra text take " +
                                    std::to_string(2 + name.size() + extra.size()) + " bytes, at most 255 fit");
            return false;
        }
        field.push_back(static_cast<char>(name.size()));
        field += name;
        field.push_back(static_cast<char>(extra.size()));
        field += extra;
    } else if (head.kind == kStrmKindPipe) {
        field = toCp1251(head.name);
        if (field.size() > kStrmHeadNameMax) {
            setError(errorText, "stream head: pipe name takes " + std::to_string(field.size()) +
                                    " bytes, at most 255 fit");
            return false;
        }
    } else {
        setError(errorText, "stream head: unknown kind " + std::to_string(head.kind));
        return false;
    }
    // The record is zeroed first, so byte 2 and the unused tail of the name area are always 0. out
    // must hold kStrmHeadSize bytes.
    std::memset(out, 0, kStrmHeadSize);
    out[0] = head.kind;
    out[1] = head.prty;
    out[2] = 0;
    out[3] = head.backChId;
    put32le(out + 4, static_cast<uint32_t>(head.length));
    // The double's bit pattern is copied through memcpy and written little-endian, so the eight
    // bytes do not depend on host byte order; readStrmHead reverses both steps.
    uint64_t timeBits = 0;
    static_assert(sizeof(double) == 8);
    std::memcpy(&timeBits, &head.fileTime, 8);
    put64le(out + 8, timeBits);
    put32le(out + 16, static_cast<uint32_t>(head.pipeValue2));
    out[20] = static_cast<uint8_t>(field.size());
    std::memcpy(out + 21, field.data(), field.size());
    return true;
}

// No bounds check: record must hold 21 + record[20] bytes. A record of the size readStrmHead
// demands always does, since the count is a byte.
std::string strmHeadNameField(const uint8_t* record) { return cp1251Bytes(record + 21, record[20]); }

bool readStrmHead(const uint8_t* p, size_t n, o_strmHead& head, std::string* errorText) {
    if (!p || n < kStrmHeadSize) {
        setError(errorText, "stream head needs 276 bytes, got " + std::to_string(n));
        return false;
    }
    if (p[0] != kStrmKindFile && p[0] != kStrmKindPipe) {
        setError(errorText, "stream head: unknown kind " + std::to_string(p[0]));
        return false;
    }
    // Fields go into a local first, so head changes only when the whole record is accepted.
    o_strmHead h;
    h.kind = p[0];
    h.prty = p[1];
    h.backChId = p[3];
    h.length = static_cast<int32_t>(get32le(p + 4));
    const uint64_t timeBits = get64le(p + 8);
    std::memcpy(&h.fileTime, &timeBits, 8);
    h.pipeValue2 = static_cast<int32_t>(get32le(p + 16));
    const size_t fieldLen = p[20];  // a byte: never beyond the record's 256-byte name area
    const uint8_t* field = p + 21;
    // A file field of length 0 leaves both name and extra empty. Otherwise the name's count must
    // fit inside the field, and the extra text is read only if bytes remain after the name. For
    // example, the field 05 'a.txt' 00 of length 7 ends the name at 6; extraAt 6 < 7, and extraLen
    // 0 fits exactly.
    if (h.kind == kStrmKindPipe) {
        h.name = fromCp1251(cp1251Bytes(field, fieldLen));
    } else if (fieldLen > 0) {
        const size_t nameLen = field[0];
        if (1 + nameLen > fieldLen) {
            setError(errorText, "stream head: file name of " + std::to_string(nameLen) +
                                    " bytes runs past the name field of " + std::to_string(fieldLen));
            return false;
        }
        h.name = fromCp1251(cp1251Bytes(field + 1, nameLen));
        const size_t extraAt = 1 + nameLen;
        if (extraAt < fieldLen) {
            const size_t extraLen = field[extraAt];
            if (extraAt + 1 + extraLen > fieldLen) {
                setError(errorText, "stream head: extra text of " + std::to_string(extraLen) +
                                        " bytes runs past the name field of " + std::to_string(fieldLen));
                return false;
            }
            h.extra = fromCp1251(cp1251Bytes(field + extraAt + 1, extraLen));
        }
    }
    head = std::move(h);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Identity record

void writeIdentity(uint8_t* out, std::string_view firstUtf8, std::string_view secondUtf8) {
    // Bytes 0..63 of the record stay zero. Each text is a length byte at 64 or 128, followed by up
    // to kIdentTextMax bytes. cutChars limits characters before conversion, and the min caps the
    // byte count, so a written length never exceeds what readIdentity accepts.
    std::memset(out, 0, kIdentSize);
    const std::string texts[2] = {toCp1251(cutChars(firstUtf8, kIdentTextMax)),
                                  toCp1251(cutChars(secondUtf8, kIdentTextMax))};
    const size_t at[2] = {64, 128};
    for (int i = 0; i < 2; ++i) {
        const size_t len = std::min(texts[i].size(), kIdentTextMax);
        out[at[i]] = static_cast<uint8_t>(len);
        std::memcpy(out + at[i] + 1, texts[i].data(), len);
    }
}

bool readIdentity(const uint8_t* p, size_t n, std::string& first, std::string& second, std::string* errorText) {
    if (!p || n < kIdentSize) {
        setError(errorText, "identity record needs 192 bytes, got " + std::to_string(n));
        return false;
    }
    // A length above 63 in either slot rejects the record, so neither text can run into the next
    // slot or past the record's end.
    if (p[64] > kIdentTextMax || p[128] > kIdentTextMax) {
        setError(errorText, "identity record: text length " + std::to_string(std::max(p[64], p[128])) +
                                " exceeds 63");
        return false;
    }
    first = fromCp1251(cp1251Bytes(p + 65, p[64]));
    second = fromCp1251(cp1251Bytes(p + 129, p[128]));
    return true;
}

// ---------------------------------------------------------------------------------------------
// Debug options

BlockDebugSettings& blockDebug() {
    // One instance, shared by every caller and built on first use. It holds its defaults until
    // loadBlockDebug fills it.
    static BlockDebugSettings settings;
    return settings;
}

void loadBlockDebug(const std::string& iniPath) {
    // An empty path means the program's own ini file. Keys are read from the [debug] section
    // exactly as spelled, with "LogBlock" capitalised unlike the others.
    const std::string ini = iniPath.empty() ? programIniPath() : iniPath;
    BlockDebugSettings& s = blockDebug();
    s.dumpBadPkt = iniReadBool(ini, "debug", "dumpBadPkt", false);
    s.logBlock = iniReadBool(ini, "debug", "LogBlock", false);
    s.dbgLogName = iniReadBool(ini, "debug", "dbgLogName", false);
    s.dumpPipe = iniReadBool(ini, "debug", "dumpPipe", false);
    // The log file names are the program file with its extension replaced, and dumps go to the
    // base directory.
    const std::string program = programFile();
    s.dumpDir = baseDir();
    s.blockLogFile = changeFileExt(program, "_block.log");
    s.dbgLogFile = changeFileExt(program, "_dbg.log");
}

std::string hexDump(const uint8_t* data, size_t n) {
    // Upper-case digit pairs joined by single spaces: the bytes E1 05 give "E1 05", so n bytes
    // take 3n - 1 characters, and n = 0 gives "".
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(n * 3);
    for (size_t i = 0; i < n; ++i) {
        if (i) out.push_back(' ');
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 15]);
    }
    return out;
}

namespace {
void writeDump(const std::string& name, const uint8_t* a, size_t an, const uint8_t* b, size_t bn) {
    // Falls back to baseDir when dumpDir is empty, as it is before loadBlockDebug runs. Both
    // pieces land in one file, the header before the payload for incoming blocks, and trunc makes
    // a later dump under the same name replace the earlier one. Only a failed stream is logged;
    // the caller is not told.
    const std::string dir = blockDebug().dumpDir.empty() ? baseDir() : blockDebug().dumpDir;
    const std::string path = joinPath(dir, name);
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (a && an) f.write(reinterpret_cast<const char*>(a), static_cast<std::streamsize>(an));
    if (b && bn) f.write(reinterpret_cast<const char*>(b), static_cast<std::streamsize>(bn));
    if (!f) logLine({}, "block dump: cannot write " + path, 1);
}
}  // namespace

void dumpBlockIn(const uint8_t* head24, const uint8_t* payload, size_t n, uint8_t blockNo) {
    if (!blockDebug().dumpBadPkt) return;
    // The name comes from the block number alone, so only the latest dump for each number value is
    // kept.
    writeDump("pktIn." + decText(blockNo, -2), head24, kBlockHeadSize, payload, n);
}

void dumpBlockOut(const uint8_t* block, size_t n, uint8_t blockNo) {
    if (!blockDebug().dumpBadPkt) return;
    writeDump("pktOut." + decText(blockNo, -2), block, n, nullptr, 0);
}

void logSentBlockHex(const uint8_t* block, size_t n) {
    // Logs only blocks under 512 bytes, and only when dbgLogName is set.
    if (!blockDebug().dbgLogName || n >= 512) return;
    logLine(blockDebug().dbgLogFile, "out " + std::to_string(n) + ": " + hexDump(block, n), 11);
}

void traceBlock(std::string_view text) {
    if (!blockDebug().logBlock) return;
    const BlockDebugSettings& s = blockDebug();
    // Until loadBlockDebug sets blockLogFile, the same name is derived here on each call.
    logLine(s.blockLogFile.empty() ? changeFileExt(programFile(), "_block.log") : s.blockLogFile, text, 1);
}

// ---------------------------------------------------------------------------------------------
// o_memBlock2

o_memBlock2::o_memBlock2() : buf_(kInitialBufSize) {}

o_memBlock2::~o_memBlock2() = default;

// Puts the assembler back to hunting for a sync run. Without shrink, replay_ keeps its bytes, so a
// sync run carried over from a rejected header or a repaired block still starts the next search.
// With shrink, those bytes are dropped and a grown buffer returns to kInitialBufSize.
void o_memBlock2::reset(bool shrink) {
    head_ = o_blockHead{};
    std::memset(raw_, 0, sizeof raw_);
    inBlockPos_ = 0;
    waitSize_ = 0;
    crc_ = kCrcInit;
    chat0_ = chat1_ = -1;
    headStart_ = -1;
    shorterCount_ = shorterNext_ = 0;
    if (shrink) {
        replayLen_ = 0;
        if (buf_.size() > static_cast<size_t>(kInitialBufSize)) {
            std::vector<uint8_t> small(kInitialBufSize);
            buf_.swap(small);
        }
    }
}

// Returns 1 when a block is complete, -1 when the bytes held are rejected, and 0 when all of data
// was read with neither. bpos is advanced past the bytes consumed; on a nonzero result it stops
// just after the block or the rejected header, and the caller calls again from there. Null data or
// a bpos outside data returns 0 before any replay.
int32_t o_memBlock2::add(const uint8_t* data, int32_t blen, int32_t& bpos, int32_t maxLength) {
    if (!data || bpos < 0 || bpos >= blen) return 0;
    const bool trace = blockDebug().logBlock;
    if (trace)
        traceBlock("o_memBlock2.add, on entry: blen=" + std::to_string(blen) + ",bpos=" + std::to_string(bpos) +
                   ",inBlockPos=" + std::to_string(inBlockPos_) + ",BufSize=" + std::to_string(buf_.size()));
    // The caller's limit can lower kBlockMaxLen but never raise it.
    const int32_t maxLen = std::min(maxLength, kBlockMaxLen);
    int32_t r = 0;
    // Replayed bytes come before the new data. If they alone end a block or a header, the new data
    // is left untouched this call and bpos does not move.
    if (replayLen_ > 0) {
        // Bytes of a header rejected by the last call: a sync run may begin among them.
        uint8_t held[kBlockHeadSize];
        const int32_t n = replayLen_;
        std::memcpy(held, replay_, static_cast<size_t>(n));
        replayLen_ = 0;
        int32_t hp = 0;
        r = feed(held, n, hp, maxLen, false);
        // Bytes the replay did not reach are put back in front of any bytes that feed has just
        // queued in replay_, so on the next call they are replayed first, in their order of
        // arrival.
        if (hp < n) {  // cannot complete a block from three bytes, but keep what is left anyway
            std::memmove(replay_ + (n - hp), replay_, static_cast<size_t>(replayLen_));
            std::memcpy(replay_, held + hp, static_cast<size_t>(n - hp));
            replayLen_ += n - hp;
        }
    }
    if (r == 0) r = feed(data, blen, bpos, maxLen, trace);
    if (trace)
        logLine(logFile_, "o_memBlock2.add, on exit: bpos=" + std::to_string(bpos) + ",inBlockPos=" +
                              std::to_string(inBlockPos_), 1);
    return r;
}

// A state machine on inBlockPos_: 0..3 counts sync bytes, 4..7 collect len, version and reserved,
// 8..23 the rest of the header, and after that the payload goes to buf_ with crc_ updated as it
// arrives. Each state consumes what it can and loops, so a block split across calls resumes where
// it stopped.
int32_t o_memBlock2::feed(const uint8_t* p, int32_t n, int32_t& pos, int32_t maxLen, bool trace) {
    while (pos < n) {
        if (inBlockPos_ < static_cast<int32_t>(kBlockSyncLen)) {
            while (pos < n && inBlockPos_ < static_cast<int32_t>(kBlockSyncLen)) {
                // A non-sync byte drops the run and counts as skipped together with it: E1 E1 41
                // adds 3 to skipped_.
                if (p[pos] == kBlockSync) {
                    ++inBlockPos_;
                } else {
                    skipped_ += static_cast<uint64_t>(inBlockPos_) + 1;
                    inBlockPos_ = 0;
                }
                ++pos;
            }
            if (inBlockPos_ == static_cast<int32_t>(kBlockSyncLen)) {
                std::memset(raw_, kBlockSync, kBlockSyncLen);
                // Position just after the sync run in the current input; it is used only in log
                // lines.
                headStart_ = pos;
            }
            continue;
        }
        if (inBlockPos_ < 8) {
            // len, version and the reserved byte decide early whether this is a header at all.
            raw_[inBlockPos_++] = p[pos++];
            if (inBlockPos_ == 8) {
                const int32_t r = headerStart(maxLen);
                if (r != 0) return r;
            }
            continue;
        }
        if (inBlockPos_ < static_cast<int32_t>(kBlockHeadSize)) {
            // Once length and version have passed, the rest of the header is copied in one piece.
            const int32_t k = std::min(static_cast<int32_t>(kBlockHeadSize) - inBlockPos_, n - pos);
            std::memcpy(raw_ + inBlockPos_, p + pos, static_cast<size_t>(k));
            inBlockPos_ += k;
            pos += k;
            if (inBlockPos_ == static_cast<int32_t>(kBlockHeadSize)) {
                const int32_t r = headerReady(maxLen);
                if (trace)
                    traceBlock("o_memBlock2.add, head completed,bpos=" + std::to_string(pos) + ",inBlockPos=" +
                               std::to_string(inBlockPos_) + ",waitSize=" + std::to_string(waitSize_));
                if (r != 0) return r;
            }
            continue;
        }
        const int32_t len = head_.len;
        // dataSize() is the payload held so far, and want starts as what remains of the announced
        // length.
        const int32_t held = dataSize();
        int32_t want = len - inBlockPos_;
        // Stop where the sync run behind a one-bit-shorter length would be complete.
        const bool check = shorterNext_ < shorterCount_;
        // The copy pauses exactly when at + 4 payload bytes are held; running on would pull bytes
        // of the next block into this one. For example, len 320 (0x140) gives candidates at 40
        // (len 64) and at 232 (len 256), so the copy pauses after 44 and after 236 payload bytes.
        if (check) want = std::min(want, shorter_[shorterNext_] + static_cast<int32_t>(kBlockSyncLen) - held);
        const int32_t k = std::min(want, n - pos);
        uint8_t* dst = buf_.data() + held;
        std::memcpy(dst, p + pos, static_cast<size_t>(k));
        crc_ = crc16(dst, static_cast<size_t>(k), crc_);
        inBlockPos_ += k;
        pos += k;
        // For version B, the first two payload bytes (ackNo and seqNo of the chat prefix) are
        // captured once, the first time more than two are held.
        if (head_.blockVer == kBlockVerB && chat0_ < 0 && dataSize() > 2) {
            chat0_ = buf_[0];
            chat1_ = buf_[1];
        }
        // shorterNext_ moves on whenever its point is reached, match or not; a match makes the
        // block complete at the shorter length.
        if (check && dataSize() == shorter_[shorterNext_] + static_cast<int32_t>(kBlockSyncLen) &&
            endsAtShorterLength(shorter_[shorterNext_++]))
            return 1;
        if (inBlockPos_ == len) return payloadDone(n, pos);
    }
    return 0;
}

int32_t o_memBlock2::headerStart(int32_t maxLen) {
    // At this point raw_[4..7] hold len's high and low byte, the version and the reserved byte.
    const uint16_t len = get16be(raw_ + 4);
    const bool plausible = len >= kBlockMinLen && len <= maxLen && blockVerKnown(raw_[6]);
    // The two readings of a 0xE1 here are told apart by plausibility. Only a plausible header with
    // reserved 0 keeps it as len's high byte. Otherwise raw_ shifts one place left, and
    // inBlockPos_ 7 waits for one more byte before headerStart runs again.
    if (raw_[4] == kBlockSync) {
        if (!(plausible && raw_[7] == 0)) {
            // One more sync byte, not the high byte of len: the header starts one byte later.
            std::memmove(raw_ + 4, raw_ + 5, 3);
            inBlockPos_ = 7;
            ++skipped_;
            return 0;
        }
        // A block of 57600..57855 bytes: its len begins with 0xE1 like the sync run.
        logLine(logFile_, "E1Warning. blen/bpos/inBlocPos=" + std::to_string(len) + "/" +
                              std::to_string(headStart_) + "/" + std::to_string(inBlockPos_) + " " +
                              hexDump(raw_, 8), 11);
    }
    if (plausible) return 0;
    // A rejected start still records len, version and reserved in head_. replay_ takes raw_[5..7]
    // but not raw_[4]: reaching here means raw_[4] is not 0xE1, while any of the last three bytes
    // may begin the next sync run.
    head_ = o_blockHead{};
    head_.len = len;
    head_.blockVer = raw_[6];
    head_.reserved = raw_[7];
    // A sync run of the next block may already have started inside these bytes.
    std::memcpy(replay_, raw_ + 5, 3);
    replayLen_ = 3;
    return -1;
}

int32_t o_memBlock2::headerReady(int32_t maxLen) {
    // parseHeader cannot fail here, because raw_ holds 24 bytes starting with the sync run.
    parseHeader(raw_, kBlockHeadSize, head_);
    if (head_.len < kBlockMinLen || head_.len > maxLen) return -1;  // checked at byte 8 already
    // crc_ is seeded with the header view now, so the payload continues the same sum as it arrives
    // and payloadDone only has to compare.
    waitSize_ = head_.len - static_cast<int32_t>(kBlockHeadSize);
    uint8_t view[kBlockHeadSize];
    crcViewOfHeader(raw_, view);
    crc_ = crc16(view, kBlockHeadSize, kCrcInit);
    // The buffer grows before any payload is copied, and only when the announced payload exceeds
    // it.
    if (waitSize_ > static_cast<int32_t>(buf_.size())) growBuffer();
    findShorterLengths();
    // A block of exactly kBlockMinLen is reported complete here, without entering the payload
    // state.
    return head_.len == kBlockMinLen ? 1 : 0;
}

// Clearing each set bit of len gives the lengths one flipped bit shorter. Each is kept as the
// payload offset at which its next sync run would begin, provided it is at least 0 and the run
// fits inside the announced payload. Clearing higher bits first yields ascending offsets, the
// order in which feed meets them; there are at most 16 candidates.
void o_memBlock2::findShorterLengths() {
    shorterCount_ = shorterNext_ = 0;
    // Clearing the highest bits first gives the shortest lengths first.
    for (int bit = 15; bit >= 0; --bit) {
        const int32_t len = head_.len;
        if (!(len & (1 << bit))) continue;
        const int32_t at = (len & ~(1 << bit)) - static_cast<int32_t>(kBlockHeadSize);
        if (at >= 0 && at + static_cast<int32_t>(kBlockSyncLen) <= waitSize_) shorter_[shorterCount_++] = at;
    }
}

bool o_memBlock2::endsAtShorterLength(int32_t at) {
    // The shorter length is accepted only if all three hold together: four sync bytes at offset
    // at, room in replay_ for them, and a crc over the header with len replaced plus the first at
    // payload bytes that equals the stored crc.
    for (size_t i = 0; i < kBlockSyncLen; ++i)
        if (buf_[static_cast<size_t>(at) + i] != kBlockSync) return false;
    if (replayLen_ + static_cast<int32_t>(kBlockSyncLen) > static_cast<int32_t>(sizeof replay_)) return false;
    const int32_t len = at + static_cast<int32_t>(kBlockHeadSize);
    uint8_t view[kBlockHeadSize];
    crcViewOfHeader(raw_, view);
    put16le(view + 4, static_cast<uint16_t>(len));
    const uint16_t crc = crc16(buf_.data(), static_cast<size_t>(at), crc16(view, kBlockHeadSize, kCrcInit));
    if (crc != head_.crc) return false;
    logLine(logFile_, "o_memBlock2: длина блока " + std::to_string(head_.len) + " исправлена на " + std::to_string(len) +
                          ", blkNo=" + std::to_string(head_.blockNo), 11);
    ++repairs_;
    // Accepting rewrites the state as if the block had been announced this short: len in head_ and
    // raw_, waitSize_, inBlockPos_ at its end, and crc_ for that length.
    head_.len = static_cast<uint16_t>(len);
    put16be(raw_ + 4, head_.len);
    waitSize_ = at;
    inBlockPos_ = len;
    crc_ = crc;
    // With at ≤ 2 the shorter block holds at most two payload bytes, and the captured chat values
    // are cleared.
    if (at <= 2) chat0_ = chat1_ = -1;
    // The sync run belongs to the next block.
    std::memset(replay_ + replayLen_, kBlockSync, kBlockSyncLen);
    replayLen_ += static_cast<int32_t>(kBlockSyncLen);
    shorterCount_ = shorterNext_ = 0;
    return true;
}

void o_memBlock2::growBuffer() {
    // Logs the old and new sizes before the swap.
    logLine(logFile_, "o_memBlock2. sizeBuff: " + std::to_string(buf_.size()) + " -> " + std::to_string(waitSize_), 12);
    // Nothing of the payload is held yet, so the old contents need not survive.
    std::vector<uint8_t> bigger(static_cast<size_t>(waitSize_));
    buf_.swap(bigger);
}

int32_t o_memBlock2::payloadDone(int32_t blen, int32_t bpos) {
    // A matching sum completes the block. On a mismatch the header fields are logged, and the raw
    // header and payload are dumped when dumpBadPkt is set, before returning -1. blen and bpos
    // serve only the log.
    if (crc_ == head_.crc) return 1;
    const o_blockHead& h = head_;
    logLine(logFile_,
            "Несовпадение контр.суммы: " + hexText(crc_, 4) + "<>" + hexText(h.crc, 4) + ",blen=" +
                std::to_string(blen) + ",bpos=" + std::to_string(headStart_) + " -> " + std::to_string(bpos) +
                ",inBlockPos=" + std::to_string(inBlockPos_) + ",h.len=" + std::to_string(h.len) +
                ",h.blockVer=" + hexText(h.blockVer, 2) + ",h.blockNo=" + std::to_string(h.blockNoRep) + "/" +
                std::to_string(h.blockNo) + ",h.repStrmID=" + std::to_string(h.repStrmID) +
                ",repType=" + repTypeName(h.repType) + ",repPos=" + std::to_string(h.repPos) +
                ",h.sndStrmID=" + std::to_string(h.sndStrmID) + ",sndType=" + sndTypeName(h.sndType) +
                ",sndPos=" + std::to_string(h.sndPos) + ",waitSize=" + std::to_string(waitSize_),
            1);
    dumpBlockIn(raw_, buf_.data(), static_cast<size_t>(dataSize()), h.blockNo);
    return -1;
}

std::string o_memBlock2::chatText() const {
    // Returns empty unless a version B header is complete and the prefix with its whole line is
    // held. The line can be read before the rest of the payload arrives.
    if (head_.blockVer != kBlockVerB || inBlockPos_ < static_cast<int32_t>(kBlockHeadSize)) return {};
    o_chatPrefix c;
    if (!readChatPrefix(buf_.data(), static_cast<size_t>(dataSize()), c)) return {};
    return c.line;
}

int32_t o_memBlock2::contentOffset() const {
    int32_t off;
    // Versions A and colon carry no chat prefix: content starts after the stream head record for
    // snd_StrmHead, and at 0 otherwise. Version B content follows the prefix and its line. -2
    // means the prefix is not held yet; -1 means an unknown version or an offset with no content
    // byte after it, since off must be below waitSize_.
    if (head_.blockVer == kBlockVerA || head_.blockVer == kBlockVerColon) {
        off = head_.sndType == snd_StrmHead ? static_cast<int32_t>(kStrmHeadSize) : 0;
    } else if (head_.blockVer == kBlockVerB) {
        if (inBlockPos_ < static_cast<int32_t>(kBlockHeadSize) || dataSize() < static_cast<int32_t>(kChatPrefixSize))
            return -2;
        off = static_cast<int32_t>(kChatPrefixSize) + buf_[2];
    } else {
        return -1;
    }
    return off < waitSize_ ? off : -1;
}

const uint8_t* o_memBlock2::streamHead() const {
    // The pointer aims into buf_ and stays valid until growBuffer or reset(true) replaces the
    // buffer. It is null unless the whole record is already held.
    if (head_.sndType != snd_StrmHead || inBlockPos_ < static_cast<int32_t>(kBlockHeadSize)) return nullptr;
    int32_t at;
    if (head_.blockVer == kBlockVerA || head_.blockVer == kBlockVerColon) {
        at = 0;
    } else if (head_.blockVer == kBlockVerB) {
        at = contentOffset();
        if (at < 0) return nullptr;
    } else {
        return nullptr;
    }
    if (at + static_cast<int32_t>(kStrmHeadSize) > dataSize()) return nullptr;
    return buf_.data() + at;
}
