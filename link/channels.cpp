// Virtual channels of the block engine: the common part, the incoming and the outgoing base.
#include "channels.h"

#include <algorithm>

#include "common/text.h"
#include "common/diag_log.h"
#include "blocks.h"

// Head name of a file channel (the 256-byte name field of a stream head holds it as one
// length-prefixed string):
//   +0      L1   length of the file name
//   +1      L1 bytes of file name (cp1251)
//   +1+L1   L2   length of the extra text
//   +2+L1   L2 bytes of extra text (cp1251)
// L1 + L2 + 2 never exceeds 255.
std::string buildFileHeadName(std::string_view fileNameUtf8, std::string_view extraUtf8) {
    std::string name = toCp1251(fileNameUtf8);
    std::string extra = toCp1251(extraUtf8);
    // When name and extra text together pass 252 bytes, the extra text is cut to 126 and the name
    // to 253 minus the extra text, so the two length bytes plus both strings stay within 255. For
    // example, a 300-byte name with a 10-byte extra becomes 243 + 10, 255 in all.
    if (name.size() + extra.size() > 252) {
        if (extra.size() > 126) extra.resize(126);
        const size_t maxName = 253 - extra.size();
        if (name.size() > maxName) name.resize(maxName);
    }
    std::string raw;
    raw.reserve(name.size() + extra.size() + 2);
    // Each length fits in one byte because neither string can exceed 253 after the cut.
    raw += static_cast<char>(static_cast<uint8_t>(name.size()));
    raw += name;
    raw += static_cast<char>(static_cast<uint8_t>(extra.size()));
    raw += extra;
    return raw;
}

void splitFileHeadName(std::string_view raw, std::string& fileNameUtf8, std::string& extraUtf8) {
    fileNameUtf8.clear();
    extraUtf8.clear();
    if (raw.empty()) return;
    // Both lengths are clamped to the bytes actually present, so a short field gives shortened
    // strings and never reads past raw.
    size_t l1 = static_cast<uint8_t>(raw[0]);
    if (l1 > raw.size() - 1) l1 = raw.size() - 1;
    fileNameUtf8 = fromCp1251(raw.substr(1, l1));
    const size_t at = 1 + l1;
    // A field that ends right after the name leaves the extra text empty.
    if (at >= raw.size()) return;
    size_t l2 = static_cast<uint8_t>(raw[at]);
    if (l2 > raw.size() - at - 1) l2 = raw.size() - at - 1;
    extraUtf8 = fromCp1251(raw.substr(at + 1, l2));
}

int32_t mapPriority(int32_t value) {
    // Negative values map to 154, 0..9 map to 104..194 in steps of 10 (3 gives 134), 200 and above
    // map to 200, and 10..199 pass unchanged.
    if (value < 0) return 154;
    if (value <= 9) return 104 + 10 * value;
    if (value >= 200) return 200;
    return value;
}

int32_t priorityClass(int32_t priority) {
    // Integer division truncates toward zero and the result is floored at 0. So 134 gives 3, 200
    // gives 10, and anything below 110 gives 0.
    const int32_t cls = (priority - 100) / 10;
    return cls < 0 ? 0 : cls;
}

// ---- o_bChan

o_bChan::o_bChan(uint8_t kind_, std::string key_, int32_t priority_)
    : kind(kind_), priority(priority_), initPriority(priority_), key(std::move(key_)) {
    created = nowDateTime();
    createdMono = monoNow();
    stateTime_ = created;
}

void o_bChan::setCurPos(int32_t p) {
    const uint32_t now = tickCount();
    // Sampling restarts on the first call, when the position goes backwards, or when the stored
    // tick lies after the current one. Otherwise a new sample is taken only after 1000 ticks since
    // the last one.
    if (!sampled_ || p < sampleCurPos_ || tickAfter(sampleCurTick_, now)) {
        sampleStartTick_ = samplePrevTick_ = sampleCurTick_ = now;
        sampleStartPos_ = samplePrevPos_ = sampleCurPos_ = p;
        sampled_ = true;
    } else if (ticksSince(sampleCurTick_, now) >= 1000) {
        samplePrevTick_ = sampleCurTick_;
        samplePrevPos_ = sampleCurPos_;
        sampleCurTick_ = now;
        sampleCurPos_ = p;
    }
    // The position and its tick are updated on every call, sampled or not.
    position = p;
    posSetTick = now;
}

double o_bChan::speed() const {
    // Gives units per tick over the whole span since the sampling start. Starting at 0 and
    // reaching 40000 after 2000 ticks gives 20. It returns 0 until two samples lie at different
    // ticks.
    if (!sampled_ || !tickAfter(sampleCurTick_, sampleStartTick_)) return 0;
    return static_cast<double>(sampleCurPos_ - sampleStartPos_) /
           static_cast<double>(ticksSince(sampleStartTick_, sampleCurTick_));
}

void o_bChan::setState(uint8_t newState, std::string_view reason) {
    // States only move upward here: a lower value is ignored, while an equal one refreshes the
    // reason and time.
    if (newState < state_) return;
    state_ = newState;
    stateReason_ = std::string(reason);
    stateTime_ = nowDateTime();
}

std::string o_bChan::logPrefix() const {
    const char* letter = kind == chk_file ? "F" : kind == chk_pipe ? "P" : "C";
    return std::string(dirWord()) + letter + std::to_string(number) + "\"" + key + "\":";
}

void o_bChan::log(int level, std::string_view text) const {
    // The level is checked before the prefixed text is built.
    if (level > logSettings().level) return;
    logLine("", logSafe(logPrefix() + std::string(text)), level);
}

// ---- o_bChanIn

bool o_bChanIn::fflush(std::string& errorText, bool force) {
    // The base reports success with no error text whatever force is.
    errorText.clear();
    return true;
}

uint8_t o_bChanIn::ChanInFromMemBlock(int32_t ownCounter, int32_t answeredNo, std::string& text,
                                      const o_inBlock& block, int32_t blockLimit,
                                      int32_t timeLimitMs) {
    prevBlockTick = lastBlockTick;
    lastBlockTick = tickCount();
    // A negative content size is recorded as 0. The base consumes nothing and returns 0.
    lastPayloadSize = block.contentSize < 0 ? 0 : block.contentSize;
    blockNoAtSend = ownCounter;
    return 0;
}

// ---- o_bChanOut

void o_bChanOut::setRepPos(int32_t p) {
    // The first receipt fixes startPos; only resetForRequeue clears anyRep to let another set it.
    if (!anyRep) {
        startPos = p;
        anyRep = true;
    }
    repPos = p;
}

bool o_bChanOut::ChanOutToDev(uint8_t* dst, int32_t room, std::string& text, bool flag,
                              int32_t& outPosition, int32_t& size) {
    // The base writes no bytes and reports the current position. It returns true while the state
    // is below chs_failed.
    lastRoom = room;
    size = 0;
    outPosition = position;
    return state_ < chs_failed;
}

void o_bChanOut::noteHeadBlock(uint8_t blockNo) {
    headOwnBlockNo = blockNo;
    // Keeps the last four block numbers that carried this channel's head in a ring indexed modulo
    // 4.
    headBlocks_[headBlockAt_] = blockNo;
    headBlockAt_ = (headBlockAt_ + 1) % 4;
}

bool o_bChanOut::answersOwnHead(uint8_t blockNoRep) const {
    // 0 marks an empty ring slot and nextBlockNo never yields it, so it must not match.
    if (blockNoRep == 0) return false;
    for (uint8_t b : headBlocks_)
        if (b == blockNoRep) return true;
    return false;
}

void o_bChanOut::resetForRequeue() {
    // A new offer is a new channel on the remote side: what the old one confirmed says
    // nothing about it, the receiver names the point to go on from.
    repPos = 0;
    anyRep = false;
    // -1 in both headOwnBlockNo and reposBlockNo means none, so no later re-request counts as
    // stale.
    headOwnBlockNo = -1;
    std::fill(std::begin(headBlocks_), std::end(headBlocks_), 0);
    state_ = chs_open;
    stateReason_ = "повторная постановка в очередь";
    stateTime_ = nowDateTime();
    startTime = 0;
    repCount = 0;
    lastRepType = 0;
    reposBlockNo = -1;
}

void o_bChanOut::backToConfirmed() {
    log(15, "получена квитанция об ошибке CRC, возврат на последнюю подтвержденную позицию: " +
                std::to_string(position) + " -> " + std::to_string(repPos));
    // Rewinding below the current sample also restarts the speed sampling in setCurPos.
    setCurPos(repPos);
}

void o_bChanOut::noteReceiptTime() {
    const uint32_t now = tickCount();
    // The average halves toward each new gap: an average of 400 and a gap of 200 give 300. A gap
    // is skipped when the tick has not advanced, but lastRepTick still moves.
    if (tickAfter(now, lastRepTick)) {
        const uint32_t delay = ticksSince(lastRepTick, now);
        avgDelay = delayKnown ? (avgDelay + delay) / 2 : delay;
        delayKnown = true;
    }
    lastRepTick = now;
}

void o_bChanOut::getRep(const o_inRep& rep, int32_t ownCounter) {
    noteReceiptTime();
    // repCount counts consecutive receipts of the same type; several cases below decide by it.
    if (rep.repType == lastRepType) {
        ++repCount;
    } else {
        lastRepType = rep.repType;
        repCount = 1;
    }
    const std::string caption = repTypeCaption(rep.repType);
    switch (rep.repType) {
    case rep_none:
        break;
    case rep_erBadHead:
        // Before any confirmed position the position goes to -1 at once. After that, repeats 1..4
        // are only logged, and the fifth clears repPos and sets -1.
        if (repPos < 1) {
            setCurPos(-1);
            log(11, "получение квитанции об ошибке типа " + caption);
        } else if (repCount <= 4) {
            log(11, "получение неожиданной квитанции типа " + caption + ", " + std::to_string(repCount));
        } else {
            repPos = 0;
            setCurPos(-1);
            log(5, "получение квитанции об ошибке типа " + caption);
        }
        break;
    case rep_erBadBlock:
        // Rewinds to the last confirmed position.
        setCurPos(repPos);
        log(11, "получение квитанции об ошибке типа " + caption);
        break;
    case rep_erStrmID:
        // Repeats 1..3 are only logged. The fourth decides, and repCount goes back to 1 so the
        // next decision needs three more.
        if (repCount < 4) {
            log(7, "получение квитанции " + caption + ", счетчик=" + std::to_string(repCount));
        } else {
            repCount = 1;
            // Everything sent is not everything held: only a confirmed end lets the file go,
            // otherwise it is offered again and the receiver resumes from what it has.
            if (position < length || repPos < length) {
                setState(chs_failed, "Приемная сторона не подтвержает канал с данным номером: " +
                                         std::to_string(number));
                log(7, "получение квитанции о серьезной ошибке типа " + caption);
            } else {
                setState(chs_done, "подтверждение завершения");
                log(7, "Завершение: адресат уже закрыл канал");
            }
        }
        break;
    case rep_OKpos:
    case rep_erPipeOver:
        setRepPos(rep.repPos);
        // The position moves forward to what the receiver confirms, never back.
        if (position < rep.repPos) {
            log(9, "ch:\"" + key + "\":сдвиг передаваемой позиции вперед " + std::to_string(position) +
                       "->" + std::to_string(rep.repPos));
            setCurPos(rep.repPos);
        }
        break;
    case rep_ReqPos: {
        repositioned = true;
        // This extended form carries the requested position in sndPos, with repPos 0 and sndType
        // snd_extRepInfo.
        if (rep.repPos == 0 && rep.sndType == snd_extRepInfo) {
            log(11, "получена квитанция: запрос начала передачи с позиции " + std::to_string(rep.sndPos) +
                        ", curPos=" + std::to_string(position) + ", lastRepPos=" + std::to_string(repPos));
            setRepPos(rep.sndPos);
            setCurPos(rep.sndPos);
            repCount = 1;
            reposBlockNo = ownCounter;
            break;
        }
        // A re-request answering a block that left before our last repositioning was already
        // served by it; repeating the move would only resend the same data again.
        bool stale = false;
        if (reposBlockNo >= 0) {
            // Block numbers cycle 1..100, so this is how far the answered block lies before the
            // repositioning block. With reposBlockNo 3 and blockNoRep 98 it is 5 (stale); with
            // blockNoRep 10 it is 93 (not stale).
            const int32_t back = ((reposBlockNo - rep.blockNoRep) % 100 + 100) % 100;
            stale = back < 50;
        }
        // Only a stale repeat of the same nonzero position with repCount 2..10 is ignored. From
        // the eleventh repeat the move happens anyway and repCount restarts at 1.
        if (rep.repPos == repPos && repPos != 0 && repCount >= 2 && repCount <= 10 && stale) {
            log(14, "получена повторная (" + std::to_string(repCount) + ") квитанции типа " + caption +
                        ". Поз: " + std::to_string(position) + "/" + std::to_string(rep.repPos) + "/" +
                        std::to_string(repPos));
            break;
        }
        log(11, "получена квитанция типа " + caption + ". curPos=" + std::to_string(position) +
                    ", reqPos=" + std::to_string(rep.repPos) + ", lastRepPos=" + std::to_string(repPos));
        setRepPos(rep.repPos);
        setCurPos(rep.repPos);
        repCount = 1;
        reposBlockNo = ownCounter;
        break;
    }
    case rep_OKendStrm:
        log(9, std::string("getRep ") + repTypeName(rep.repType));
        setRepPos(rep.repPos);
        // Done only when the receiver holds the whole length: an end receipt also answers data
        // for a channel the receiver already closed, and then says what it held, often nothing.
        if (repPos >= length) {
            setState(chs_done, "подтверждение завершения");
        } else if (repCount >= 4) {
            repCount = 1;
            setState(chs_failed, "Приемная сторона считает поток завершенным, канал: " + key +
                                     ", id=" + std::to_string(number) + " позиция " +
                                     std::to_string(position) + "/" + std::to_string(length));
            log(7, "получение квитанции о серьезной ошибке типа " + caption);
        }
        break;
    default:
        log(11, "получение необрабатываемой квитанции типа " + caption);
        break;
    }
    // Records every type handled, rep_none and unhandled types included.
    lastHandledRep = rep.repType;
}
