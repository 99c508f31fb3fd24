// Wire layer of the block link: the block frame, its CRC-16, the send and receipt vocabularies,
// the fixed payload records (stream head, identity record, chat prefix), building a block and
// the incoming block assembler o_memBlock2, plus the block debug options.
//
// A block on the wire (offsets from the first sync byte). Every multi-byte field is
// little-endian except `len`, which is big-endian. Everything in this drawing is relied on by
// the remote site: change nothing here without changing every site at once.
//
//   0      4      6   7   8   9   10  11  12      16      20  21  22   24
//   +------+------+---+---+---+---+---+---+-------+-------+---+---+----+-------------------+
//   | E1x4 | len  |ver| 0 |rep|snd|rep|snd|repPos |sndPos |bNo|bNo|crc | payload           |
//   | sync | (BE) |   |   |Typ|Typ|Sid|Sid|(LE,4) |(LE,4) |Rep|   |(LE)| len - 24 bytes    |
//   +------+------+---+---+---+---+---+---+-------+-------+---+---+----+-------------------+
//   len: total length, header included, 24..64512.   ver: 'A' plain, 'B' chat prefix first,
//   ':' accepted as 'A' (never sent).  crc: CRC-16/MODBUS over the whole block computed with
//   `len` in LITTLE-endian order and the crc field zero, stored little-endian.
//
// Chat prefix, at the start of the payload of every 'B' block:
//   0: number of the oldest received chat line not yet handed on (0 none)
//   1: sequence number 1..200 of the chat line in this block (0 none)
//   2: L, length of the line;   3..3+L: the line (cp1251)
//
// Stream head record (payload of snd_StrmHead, also the ".kbh" header file), 276 bytes:
//   0 kind (0 file, 1 pipe) | 1 prty | 2 reserved 0 | 3 backChId | 4..8 length or first pipe
//   value (int32 LE) | 8..16 file time (day count, IEEE double LE) | 16..20 second pipe value
//   (int32 LE) | 20..276 name: a length byte N (<= 255), then N bytes; for a file those N bytes
//   are two length-prefixed strings (file name, extra text), for a pipe the pipe's name.
//
// Identity record (payload of snd_iAm / snd_WhoAreYou), 192 bytes:
//   0..64 zero | 64 length (<= 63) + first text | 128 length (<= 63) + second text | rest zero
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// ---- constants the remote site relies on (wire) ----
inline constexpr uint8_t kBlockSync = 0xE1;
inline constexpr size_t kBlockSyncLen = 4;
inline constexpr size_t kBlockHeadSize = 24;
inline constexpr int32_t kBlockMinLen = 24;
inline constexpr int32_t kBlockMaxLen = 64512;  // 0xFC00
inline constexpr uint8_t kBlockVerA = 0x41;      // 'A'
inline constexpr uint8_t kBlockVerB = 0x42;      // 'B'
inline constexpr uint8_t kBlockVerColon = 0x3A;  // ':' received only, handled as 'A'
inline constexpr size_t kChatPrefixSize = 3;     // plus the line
inline constexpr size_t kChatLineMax = 255;      // cp1251 bytes
inline constexpr size_t kStrmHeadSize = 276;
inline constexpr size_t kStrmHeadNameMax = 255;  // bytes of the name field after its length
inline constexpr size_t kIdentSize = 192;
inline constexpr size_t kIdentTextMax = 63;      // cp1251 bytes of each identity text
inline constexpr uint16_t kCrcInit = 0xFFFF;
// Local only: what the engine passes to o_memBlock2::add as maxLength.
inline constexpr int32_t kAssemblerMaxLength = 65536;

// Send types (sndType byte). Values are wire constants.
enum SndType : uint8_t {
    snd_None = 0,
    snd_Reset = 1,
    snd_StrmHead = 2,
    snd_StrmNext = 3,
    snd_StrmEnd = 4,
    snd_Cancel = 5,
    snd_iAm = 6,
    snd_WhoAreYou = 7,
    snd_StrmBreak = 8,
    snd_empty = 9,
    snd_extRepInfo = 10,
};

// Receipt types (repType byte). Values are wire constants.
enum RepType : uint8_t {
    rep_none = 0,
    rep_erBadHead = 1,
    rep_erBadBlock = 2,
    rep_erStrmID = 3,
    rep_erCRC = 4,
    rep_OKpos = 5,
    rep_ReqPos = 6,
    rep_OKendStrm = 7,
    rep_Cancel = 8,
    rep_erBlockType = 9,
    rep_erOverload = 10,
    rep_erBadPipeHead = 11,
    rep_erPipeDenied = 12,
    rep_erPipeOver = 13,
    rep_extSndChClosed = 14,
};

// "snd_StrmNext"; unknown values "? snd_" + number.
std::string sndTypeName(int type);
// "Очередной блок"; unknown values "? пакет с кодом " + number.
std::string sndTypeCaption(int type);
// "rep_OKpos"; unknown values "? rep_" + number.
std::string repTypeName(int type);
// "Подтверждение"; unknown values "? ответ с кодом " + number.
std::string repTypeCaption(int type);

// ---- CRC-16/MODBUS (reflected 0xA001, init 0xFFFF, no final xor) ----
// Continues crc over n bytes; start with kCrcInit. crc16("123456789") == 0x4B37. Runs the
// carry-less multiplication kernel (crc16_fold.h) where the processor has it, else the table form.
uint16_t crc16(const uint8_t* data, size_t n, uint16_t crc = kCrcInit);
// The table form, eight bytes a step; the same results.
uint16_t crc16Table(const uint8_t* data, size_t n, uint16_t crc = kCrcInit);
// The one-lookup-per-byte form (reference for tests and benchmarks).
uint16_t crc16Bytewise(const uint8_t* data, size_t n, uint16_t crc = kCrcInit);

// ---- the 24-byte header ----
// The header as values (len as a number, not in wire order). The engine also keeps its queued
// receipts in this form.
struct o_blockHead {
    uint16_t len = 0;
    uint8_t blockVer = kBlockVerA;
    uint8_t reserved = 0;
    uint8_t repType = rep_none;
    uint8_t sndType = snd_None;
    uint8_t repStrmID = 0;
    uint8_t sndStrmID = 0;
    int32_t repPos = 0;
    int32_t sndPos = 0;
    uint8_t blockNoRep = 0;
    uint8_t blockNo = 0;
    uint16_t crc = 0;  // as stored at offset 22
};
using BlockHeader = o_blockHead;

// Writes the 24 header bytes in wire order (sync, big-endian len, crc as given in h.crc).
void writeHeader(uint8_t* out24, const o_blockHead& h);
// Reads 24 wire bytes starting at the first sync byte. False (with a reason) when fewer than 24
// bytes are given or the sync bytes are not 0xE1; no range check of the fields.
bool parseHeader(const uint8_t* data, size_t n, o_blockHead& h, std::string* errorText = nullptr);
// True for 'A', 'B' and ':'.
inline bool blockVerKnown(uint8_t v) { return v == kBlockVerA || v == kBlockVerB || v == kBlockVerColon; }
// CRC of a whole wire block of n bytes (n >= 24) as the sender computed it: len restored to
// little-endian, crc field zero.
uint16_t blockCrc(const uint8_t* block, size_t n);

// Builds a whole block into out: header from h (len, crc and the sync bytes are computed,
// h.len/h.crc are ignored), then n payload bytes (for 'B' the payload must start with the chat
// prefix, see writeChatPrefix). Returns the total length, or 0 when 24 + n exceeds cap or
// kBlockMaxLen. payload may be out + 24 (already in place) or any non-overlapping buffer.
size_t buildBlock(uint8_t* out, size_t cap, const o_blockHead& h, const uint8_t* payload, size_t n);
// Same, for a block whose payload already lies at block + 24: writes the header of a block of
// total bytes and stores the computed len and crc into h. False when total is out of 24..64512.
bool finishBlock(uint8_t* block, size_t total, o_blockHead& h);

// Block counter: 1..100, then 1 again; 0 (never sent yet) also goes to 1.
inline uint8_t nextBlockNo(uint8_t blockNo) { return blockNo >= 100 ? 1 : static_cast<uint8_t>(blockNo + 1); }

// ---- chat prefix ----
struct o_chatPrefix {
    uint8_t ackNo = 0;  // payload byte 0
    uint8_t seqNo = 0;  // payload byte 1
    std::string line;   // UTF-8 in memory
    size_t size = 0;    // bytes the prefix takes in the payload (3 + L) after readChatPrefix
};
// Prefix size for a UTF-8 line (3 + its cp1251 length); lines longer than kChatLineMax cannot
// be sent whole and must be cut by the caller (cutChars).
size_t chatPrefixSize(std::string_view lineUtf8);
// Writes the prefix; returns its size, 0 when the line is longer than kChatLineMax or does not
// fit into cap.
size_t writeChatPrefix(uint8_t* out, size_t cap, uint8_t ackNo, uint8_t seqNo,
                       std::string_view lineUtf8);
// False when n < 3 or the line runs past n.
bool readChatPrefix(const uint8_t* payload, size_t n, o_chatPrefix& c);

// ---- stream head record ----
struct o_strmHead {
    uint8_t kind = 0;        // 0 file, 1 pipe
    uint8_t prty = 0;        // pipe: the channel's priority (low byte)
    uint8_t backChId = 0;    // pipe: the opener's incoming channel paired with this one
    int32_t length = 0;      // file length, or the first pipe value
    double fileTime = 0;     // day count; 0 for pipes
    int32_t pipeValue2 = 0;  // second pipe value; 0 for files
    std::string name;        // file name (no folder) or pipe name, UTF-8
    std::string extra;       // file: the sender's extra text, UTF-8; pipe: unused
};
inline constexpr uint8_t kStrmKindFile = 0;
inline constexpr uint8_t kStrmKindPipe = 1;
// Fills 276 bytes. False when the name field would exceed 255 bytes (file: 2 + name + extra in
// cp1251; pipe: the name) or the kind is neither 0 nor 1. The file name is not checked here
// (received names are checked where a file is created).
bool writeStrmHead(uint8_t* out276, const o_strmHead& head, std::string* errorText = nullptr);
// Reads a record of n bytes (n >= 276). False with a reason for a short record, an unknown kind
// or inner strings that run past the name field. A file head with an empty name field gives
// empty name and extra.
bool readStrmHead(const uint8_t* data, size_t n, o_strmHead& head, std::string* errorText = nullptr);
// The raw name field (cp1251 bytes after the length byte): the key the engine compares heads by.
std::string strmHeadNameField(const uint8_t* record276);

// ---- identity record ----
// Fills 192 bytes; each text is cut to 63 cp1251 characters.
void writeIdentity(uint8_t* out192, std::string_view firstUtf8, std::string_view secondUtf8);
// False with a reason when n < 192 or a length byte exceeds 63.
bool readIdentity(const uint8_t* data, size_t n, std::string& first, std::string& second,
                  std::string* errorText = nullptr);

// ---- debug options of the ini section "debug" ----
struct BlockDebugSettings {
    bool dumpBadPkt = false;   // pktIn./pktOut. files; also undamps empty-read messages
    bool logBlock = false;     // assembly trace to blockLogFile
    bool dbgLogName = false;   // hex dump of every sent block below 512 bytes to dbgLogFile
    bool dumpPipe = false;     // used by the pipe channels
    std::string dumpDir;       // where pktIn./pktOut. go: the parent of the program folder
    std::string blockLogFile;  // program file with "_block.log" as extension
    std::string dbgLogFile;    // program file with "_dbg.log" as extension
};
// The process-wide settings (all off until loadBlockDebug or a test sets them).
BlockDebugSettings& blockDebug();
// Reads the section "debug" of the ini file (empty: the program's ini) once at start and fills
// the file names from the program's path.
void loadBlockDebug(const std::string& iniPath = {});
// Writes the 24 header bytes and the payload to dumpDir/"pktIn." + blockNo (two digits at
// least), replacing earlier contents; nothing unless dumpBadPkt.
void dumpBlockIn(const uint8_t* head24, const uint8_t* payload, size_t n, uint8_t blockNo);
// Writes a sent block to dumpDir/"pktOut." + blockNo; nothing unless dumpBadPkt.
void dumpBlockOut(const uint8_t* block, size_t n, uint8_t blockNo);
// "out " n ": " hex to dbgLogFile at level 11 for blocks below 512 bytes; nothing unless
// dbgLogName.
void logSentBlockHex(const uint8_t* block, size_t n);
// A line of the block trace file; nothing unless logBlock.
void traceBlock(std::string_view text);
// Upper-case hex of the bytes, separated by blanks.
std::string hexDump(const uint8_t* data, size_t n);

// ---- the incoming block assembler ----
// Turns byte chunks of any size into whole blocks. One per engine; not thread-safe (the engine's
// read guard keeps calls apart).
class o_memBlock2 {
public:
    static constexpr int32_t kInitialBufSize = 4096;

    o_memBlock2();
    ~o_memBlock2();
    o_memBlock2(const o_memBlock2&) = delete;
    o_memBlock2& operator=(const o_memBlock2&) = delete;

    // Takes bytes data[bpos..blen) and advances bpos past what it took. 1: a whole block is
    // assembled (bpos stops right after it); 0: all bytes were taken and more are needed; -1:
    // the block is bad (length out of 24..min(maxLength, 64512), unknown version, or a payload
    // whose checksum does not match). A header-only block returns 1 without comparing
    // checksums: the caller tests checksumOk() for every block. Call reset() after each 1 or -1.
    //
    // A len damaged on the line into a larger value would make the assembler swallow the
    // blocks behind it (up to 64 KB, seconds on a modem). So wherever a length with one set bit
    // of len cleared would end, and a sync run begins right there, the block is checked at that
    // length: when the checksum, computed with that len, matches the header's, the block ends
    // there (returned as 1, header().len corrected, checksumOk() true) and the sync run is kept
    // for the next call. A block whose len arrived intact matches at a shorter length only if
    // its checksum collides, so good blocks are never cut.
    int32_t add(const uint8_t* data, int32_t blen, int32_t& bpos, int32_t maxLength = kAssemblerMaxLength);
    // The running checksum equals the header's crc field.
    bool checksumOk() const { return crc_ == head_.crc; }
    uint16_t checksum() const { return crc_; }
    // Forgets the current block. With shrink (a new connection) a grown buffer goes back to
    // 4096 bytes and bytes held back from a rejected header are dropped too.
    void reset(bool shrink = false);

    const o_blockHead& header() const { return head_; }
    const uint8_t* rawHeader() const { return raw_; }  // as received, len big-endian
    const uint8_t* data() const { return buf_.data(); }  // the payload held so far
    int32_t dataSize() const { return inBlockPos_ - static_cast<int32_t>(kBlockHeadSize); }
    int32_t waitSize() const { return waitSize_; }
    int32_t bufSize() const { return static_cast<int32_t>(buf_.size()); }
    int32_t inBlockPos() const { return inBlockPos_; }
    // Chat prefix bytes 0 and 1 of a 'B' block, -1 until the payload has 3 bytes.
    int32_t chatAck() const { return chat0_; }
    int32_t chatSeq() const { return chat1_; }
    // The chat line of a 'B' block whose payload holds the whole line (UTF-8), else empty.
    std::string chatText() const;
    // Where the block's content starts in the payload: 'A'/':' 0 (276 for snd_StrmHead); 'B'
    // 3 + L (-2 while fewer than 3 payload bytes are held); -1 when not below waitSize or for
    // another version.
    int32_t contentOffset() const;
    // The 276-byte stream head of a snd_StrmHead block, or nullptr (other type, bad offset,
    // record not wholly inside the payload).
    const uint8_t* streamHead() const;

    // Garbage bytes passed over by the sync search since creation (extra sync bytes included).
    uint64_t skippedBytes() const { return skipped_; }
    // Bytes of a rejected header that will be searched again by the next add (0..4).
    int32_t heldBack() const { return replayLen_; }
    // Blocks taken at a length one bit shorter than their header said (see add).
    uint64_t lengthRepairs() const { return repairs_; }
    // Log file of the assembler's messages (empty: the main log).
    void setLogFile(std::string file) { logFile_ = std::move(file); }

private:
    int32_t feed(const uint8_t* p, int32_t n, int32_t& pos, int32_t maxLen, bool traceExit);
    int32_t headerStart(int32_t maxLen);
    int32_t headerReady(int32_t maxLen);
    int32_t payloadDone(int32_t blen, int32_t bpos);
    void findShorterLengths();
    bool endsAtShorterLength(int32_t payloadOffset);
    void growBuffer();

    uint8_t raw_[kBlockHeadSize] = {};
    o_blockHead head_;
    std::vector<uint8_t> buf_;
    int32_t waitSize_ = 0;
    uint16_t crc_ = kCrcInit;
    int32_t inBlockPos_ = 0;
    int32_t chat0_ = -1;
    int32_t chat1_ = -1;
    uint64_t skipped_ = 0;
    uint8_t replay_[kBlockHeadSize] = {};  // bytes to search again before the next chunk
    int32_t replayLen_ = 0;
    int32_t headStart_ = -1;
    // Payload offsets where a len with one bit cleared would end, ascending, and the next to
    // look at.
    int32_t shorter_[16] = {};
    int32_t shorterCount_ = 0, shorterNext_ = 0;
    uint64_t repairs_ = 0;
    std::string logFile_;
};
