// Pipe channels: the outgoing half reads the local program's bytes into a circular buffer that
// holds the stream from the confirmed position on; the incoming half writes received content to
// the local pipe, either block by block (direct) or through a planned and an extra buffer
// (buffered). Nothing here ever waits on a pipe.
#include "pipe_channel.h"

#include <algorithm>

#include "common/text.h"
#include "common/diag_log.h"
#include "common/data_tree.h"
#include "block_engine.h"
#include "blocks.h"

namespace {

// Lets callers skip building costly log strings at levels that would be filtered out.
bool logOn(int level) { return level <= logSettings().level; }

FILE* openDump(const char* prefix, const std::string& key, auto&& logFn) {
    // Dumping happens only with the dumpPipe debug switch on. The file name joins the prefix, the
    // tick count and the sanitised key. On a failed open logFn reports it and nullptr is returned;
    // dumpBytes ignores nullptr.
    if (!blockDebug().dumpPipe) return nullptr;
    const std::string path = programDir() + "/" + prefix + std::to_string(tickCount()) + "_" +
                             safeFileName(key) + ".dmp";
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) logFn();
    return f;
}

void dumpBytes(FILE* f, const uint8_t* data, int32_t n) {
    if (f && n > 0) std::fwrite(data, 1, static_cast<size_t>(n), f);
}

}  // namespace

// A ready time of 0 or less means never ready; otherwise the channel is ready once the monotonic
// clock reaches it.
bool pipeReady(MonoTime readyTime) { return readyTime > 0 && monoNow() >= readyTime; }

// ---------------------------------------------------------------------------------------------
// o_bChanOutPipe

o_bChanOutPipe::o_bChanOutPipe(o_bChanPipe2* pair_, int32_t prty, int32_t v1, int32_t v2,
                               uint8_t backCh, const std::string& key_, const std::string& name,
                               int32_t maxBlock)
    : o_bChanOut(chk_pipe, key_, prty),
      pair(pair_),
      backChId(backCh),
      value1(v1),
      value2(v2),
      maxBlockSize(maxBlock < 1 || maxBlock > kPipeMaxBlock ? kPipeMaxBlock : maxBlock),
      pipeName(name) {
    // maxBlock outside 1..kPipeMaxBlock was replaced by kPipeMaxBlock above. readArea_ is the
    // scratch space each pipe read lands in before being appended to buf_.
    length = 0;
    readArea_.resize(kPipeBufSize);
    log(8, "o_bChanOutPipe.Created, prty=" + std::to_string(prty) + ", backChId=" + std::to_string(backChId) +
               ", maxBlockSize=" + std::to_string(maxBlockSize));
    dump_ = openDump("pipeOut ", key, [&] { log(7, "o_bChanOutPipe.Create: ошибка создания файла отладочного дампа"); });
}

o_bChanOutPipe::~o_bChanOutPipe() {
    log(14, "o_bChanOutPipe.Destroy " + key);
    // Unhooks this half from the pair, so the pair no longer points at a destroyed object.
    if (pair) pair->out_ = nullptr;
    if (dump_) std::fclose(dump_);
    if (dropped_ > 0) log(5, "сброшено: " + std::to_string(dropped_));
}

bool o_bChanOutPipe::noResends() const { return noRes; }

void o_bChanOutPipe::readFromPipe() {
    // Pulls at most what buf_ can hold. The buffer keeps the stream from repPos (confirmed) on, so
    // its first position - repPos bytes are sent but unconfirmed and the rest are unsent.
    if (closing || !pipe || clientGone_) return;
    const int32_t freeBytes = buf_.freeSpace();
    if (freeBytes <= 0) return;
    int32_t waiting = 0;
    std::string err;
    if (!pipe->peekAvailable(waiting, err)) {
        // A failed peek arms a 500-tick pause that ChanOutToDev waits out before reading again.
        retryStart_ = tickCount();
        retryArmed_ = true;
        log(9, "o_bChanOutPipe.ChanOutToDev - error peek pipe. " + err);
        // The program has gone (it was attached when the channel was made ready): what it wrote
        // is sent and confirmed first, then the stream ends with a break.
        clientGone_ = true;
        if (pair && pair->incomingClosed())
            log(9, "o_bChanOutPipe.ChanOutToDev - входящий канал уже закрыт, исходящий канал закрывается");
        return;
    }
    const uint32_t now = tickCount();
    if (waiting <= 0) {
        // The idle note is written at most once per 1000 ticks.
        if (logOn(14) && ticksSince(lastIdleLog_, now) >= 1000) {
            lastIdleLog_ = now;
            log(14, "o_bChanOutPipe.ReadFromPipe: к отправке 0");
        }
        return;
    }
    if (logOn(14)) log(14, "o_bChanOutPipe.ReadFromPipe: к отправке " + std::to_string(waiting));
    int32_t want = waiting;
    bool overflow = false;
    if (waiting > freeBytes) {
        overflow = true;
        if (noRes) {
            log(9, "канал " + key + ": исх.буфер сбрасывается из-за переполнения. Свободно: " + std::to_string(freeBytes) +
                       ", требуется: " + std::to_string(waiting));
            // What was never sent goes; the stream position stays where it is, so the receiver
            // sees a continuous stream and nothing is ever asked for again.
            const int32_t unsent = repPos + buf_.dataSize() - position;
            // Example: repPos 1000, 300 bytes buffered and position 1200 give 100 unsent bytes
            // (1200..1299) counted as dropped. Clearing and setting repPos to 1200 makes the
            // confirmed and sent positions meet.
            dropped_ += std::max(0, unsent);
            buf_.clear();
            repPos = position;
            // Even after the clear, want is capped by the free space, so a backlog larger than the
            // buffer leaves its rest in the socket for later reads.
            want = std::min(waiting, buf_.freeSpace());
        } else {
            log(9, "канал " + key + ": исх.буфер переполнен. Свободно: " + std::to_string(freeBytes) +
                       ", требуется: " + std::to_string(waiting));
            // A client with repetitions loses nothing: only what fits is read, and the rest waits
            // in the pipe.
            want = freeBytes;
        }
    }
    const int32_t n = pipe->read(readArea_.data(), want, err);
    if (n < 0) {
        log(9, "o_bChanOutPipe.ChanOutToDev - error read pipe. " + err);
        // Only the end of the stream marks the client as gone; other read errors are simply
        // retried on a later step.
        if (n == kPipeClosed) clientGone_ = true;
        return;
    }
    if (n == 0) return;
    const int32_t taken = buf_.append(readArea_.data(), n);
    const int level = overflow ? 9 : 14;
    if (logOn(level))
        log(level, "o_bChanOutPipe.ReadFromPipe: append " + std::to_string(taken) + ", buffDataSize: " +
                       std::to_string(buf_.dataSize()));
    dumpBytes(dump_, readArea_.data(), taken);
}

bool o_bChanOutPipe::ChanOutToDev(uint8_t* dst, int32_t room, std::string& text, bool flag,
                                  int32_t& outPosition, int32_t& size) {
    lastRoom = room;
    size = 0;
    outPosition = position;
    if (state_ >= chs_failed) return false;
    if (!pair || closing) {
        closing = true;
        size = -1;
        return true;
    }
    if (!pipeReady(readyTime)) return false;
    const uint32_t now = tickCount();
    if (!retryArmed_ || ticksSince(retryStart_, now) >= 500) {
        retryArmed_ = false;
        const int32_t before = buf_.dataSize();
        readFromPipe();
        if (buf_.dataSize() != before && logOn(16))
            log(16, "o_bChanOutPipe.ChanOutToDev, from pos=" + std::to_string(position));
    }
    // The end is sent only after everything the program wrote has been sent and confirmed: the
    // buffer is empty and position equals repPos.
    if (clientGone_ && buf_.dataSize() == 0 && position == repPos) {
        log(9, "канал " + key + ": клиент закрыл канал, передача завершается");
        closing = true;
        size = -1;
        return true;
    }
    // Example: repPos 1000, 500 bytes buffered and position 1200 leave 300 bytes to send, peeked
    // from offset 200 of the buffer.
    const int32_t avail = repPos + buf_.dataSize() - position;
    if (avail <= 0) return false;
    // A negative room is treated as 64 bytes.
    const int32_t r = room < 0 ? 64 : room;
    const int32_t n = std::min({maxBlockSize, r, avail});
    if (n <= 0) return false;
    const int32_t got = buf_.peek(dst, position - repPos, n);
    if (got <= 0) return false;
    if (logOn(14))
        log(14, "o_bChanOutPipe.ChanOutToDev from pos=" + std::to_string(position) + ", size=" + std::to_string(got) +
                    ", flastRepPos=" + std::to_string(repPos) + ", cib.datasize=" + std::to_string(buf_.dataSize()));
    outPosition = position;
    position += got;
    size = got;
    return true;
}

void o_bChanOutPipe::headOfChanOut(o_headInfo& head) {
    // The header carries value1 in its length field and the pipe name in cp1251; that name is kept
    // in headName as well.
    head.kind = chk_pipe;
    head.prty = static_cast<uint8_t>(priority & 0xFF);
    head.backChId = backChId;
    head.length = value1;
    head.fileTime = 0;
    head.value2 = value2;
    head.name = toCp1251(pipeName);
    headName = head.name;
    log(12, "o_bChanOutPipe.headOfChanOut");
}

void o_bChanOutPipe::setCurPos(int32_t p) {
    // Only positions inside the buffered window repPos..repPos+fill are taken as given. Below it,
    // a normal client is moved to repPos and a client without repetitions stays where it is. Above
    // it, the buffer is dropped and both positions jump ahead.
    const int32_t fill = buf_.dataSize();
    if (p == repPos) {
        o_bChanOut::setCurPos(p);
        return;
    }
    if (p < repPos) {
        // The bytes before the confirmed position are gone from the buffer: sending the buffer
        // from there would label them with the wrong positions, so the channel stays put.
        if (noRes)
            log(5, "o_bChanOutPipe.setCurPos: клиент без повторов, позиционирование на пройденную позицию игнорируется " +
                       std::to_string(p) + " (<" + std::to_string(repPos) + ")");
        else
            log(5, "o_bChanOutPipe.setCurPos: позиционирование на уже пройденную позицию " + std::to_string(p) + " (<" +
                       std::to_string(repPos) + "), данные уже удалены из буфера");
        if (!noRes) o_bChanOut::setCurPos(repPos);
        return;
    }
    if (p > repPos + fill) {
        log(5, "o_bChanOutPipe.setCurPos: позиционирование с пропуском: " + std::to_string(p) + " (>" +
                   std::to_string(position) + ")");
        // Everything buffered is counted as dropped, confirmed or not.
        dropped_ += fill;
        buf_.clear();
        o_bChanOut::setRepPos(p);
        o_bChanOut::setCurPos(p);
        return;
    }
    if (logOn(12))
        log(12, "o_bChanOutPipe.setCurPos: " + std::to_string(position) + "->" + std::to_string(p) + ")");
    o_bChanOut::setCurPos(p);
}

void o_bChanOutPipe::setRepPos(int32_t p) {
    // A confirmation inside the window frees the confirmed bytes from the front of buf_, and the
    // window then starts at p. Example: repPos 1000, fill 500 and p 1300 consume 300 bytes and
    // leave 200.
    const int32_t fill = buf_.dataSize();
    if (p == repPos) {
        if (logOn(14)) log(14, "o_bChanOutPipe.setRepPos: повторное квитирование позиции " + std::to_string(p));
        o_bChanOut::setRepPos(p);
        return;
    }
    if (p < repPos) {
        // Older confirmations never reach the base class, so repPos never moves back.
        log(5, "o_bChanOutPipe.setRepPos: квитирование уже пройденой позиции " + std::to_string(p) + " (<" +
                   std::to_string(repPos) + ")");
        return;
    }
    if (p > repPos + fill) {
        log(5, "o_bChanOutPipe.setRepPos: позиционирование с пропуском: " + std::to_string(p) + " (>" +
                   std::to_string(repPos) + "+" + std::to_string(fill) + ")");
        buf_.clear();
        o_bChanOut::setRepPos(p);
        // position only moves forward here, so a sender already past p keeps its place.
        if (position < p) o_bChanOut::setCurPos(p);
        return;
    }
    buf_.consume(p - repPos);
    if (logOn(12))
        log(12, "o_bChanOutPipe.setRepPos: " + std::to_string(repPos) + "->" + std::to_string(p) + " (bufSize: " +
                    std::to_string(fill) + "->" + std::to_string(buf_.dataSize()) + ")");
    o_bChanOut::setRepPos(p);
}

void o_bChanOutPipe::getRep(const o_inRep& rep, int32_t ownCounter) {
    if (logOn(14))
        log(14, "o_bChanOutPipe.getRep: " + repTypeCaption(rep.repType) + ", pos=" + std::to_string(rep.repPos) +
                    ", curPos=" + std::to_string(position) + ", b.dataSize=" + std::to_string(buf_.dataSize()));
    // An end confirmation is handled here. Its position, when above 0, confirms bytes; the channel
    // is marked done; the base class then gets a copy whose repType is rep_none.
    if (rep.repType == rep_OKendStrm) {
        if (rep.repPos > 0) setRepPos(rep.repPos);
        setState(chs_done, "подтверждение завершения");
        o_inRep none = rep;
        none.repType = rep_none;
        o_bChanOut::getRep(none, ownCounter);
        return;
    }
    o_bChanOut::getRep(rep, ownCounter);
}

// ---------------------------------------------------------------------------------------------
// o_bChanInPipe

o_bChanInPipe::o_bChanInPipe(o_bChanPipe2* pair_, int32_t prty, const std::string& key_, uint8_t num)
    : o_bChanIn(chk_pipe, key_, prty), pair(pair_) {
    number = num;
    length = 0;
    dump_ = openDump("pipeIn ", key, [&] { log(7, "o_bChanInPipe.Create: ошибка создания файла отладочного дампа"); });
}

o_bChanInPipe::~o_bChanInPipe() {
    log(14, "o_bChanInPipe.Destroy " + key);
    // The pair is told that the incoming half has closed, and its pointer to this half is cleared.
    if (pair) {
        pair->inClosed_ = true;
        pair->lastSndType = 4;
        pair->in_ = nullptr;
    }
    if (dump_) std::fclose(dump_);
    if (dropped_ > 0) log(5, "сброшено: " + std::to_string(dropped_));
}

bool o_bChanInPipe::noResends() const { return noRes; }

uint8_t o_bChanInPipe::ChanInFromMemBlock(int32_t ownCounter, int32_t answeredNo, std::string& text,
                                          const o_inBlock& block, int32_t blockLimit, int32_t timeLimitMs) {
    // The base class sees every block first; the answer then depends on the block type. Only next
    // blocks carry content, written by bufferedBlock or directBlock according to the pipe's
    // reception mode. Once an end has arrived, further content is answered with rep_OKendStrm and
    // not written.
    o_bChanIn::ChanInFromMemBlock(ownCounter, answeredNo, text, block, blockLimit, timeLimitMs);
    auto note = [&] {
        if (pair) {
            pair->lastSndType = block.sndType;
            pair->lastSndTime = nowDateTime();
        }
    };
    switch (block.sndType) {
    case snd_None:
        return 0;
    case snd_Reset:
        text = "ошибочный пакет на сброс канала";
        return rep_erBlockType;
    case snd_StrmHead:
        text = "Прием заголовка";
        note();
        return rep_ReqPos;
    case snd_StrmEnd:
    case snd_StrmBreak:
        note();
        text = "завершение передачи";
        // What already arrived still goes to the program; then it reads the end of the stream.
        endReceived_ = true;
        endWhenDrained();
        return rep_OKendStrm;
    case snd_Cancel:
        return rep_Cancel;
    case snd_StrmNext: {
        note();
        if (endReceived_) return rep_OKendStrm;
        const uint8_t r = pipe && pipe->bufferedReception() ? bufferedBlock(block) : directBlock(block);
        return r;
    }
    default:
        return rep_erBlockType;
    }
}

bool o_bChanInPipe::skipRepeated(const uint8_t*& data, int32_t& n, int32_t& pos) const {
    // Trims the part of a repeated block that is already written. Example: position 1000 and a
    // block at 900 with 300 bytes skip 100, leaving 200 bytes from 1000. A block at 900 with 100
    // bytes is wholly old and gives false.
    if (pos >= position) return true;
    // A repetition: only what lies beyond the written position is new.
    const int64_t skip = static_cast<int64_t>(position) - pos;
    if (skip >= n) return false;
    data += skip;
    n -= static_cast<int32_t>(skip);
    pos = position;
    return true;
}

uint8_t o_bChanInPipe::directBlock(const o_inBlock& block) {
    // Writes a block straight to the pipe, in order only for a normal client. rep_ReqPos asks for
    // the expected position again; rep_erPipeOver refuses the block for now.
    if (!block.content || block.contentSize < 0) return rep_ReqPos;
    const uint8_t* data = block.content;
    int32_t n = block.contentSize;
    int32_t pos = block.sndPos;
    if (!skipRepeated(data, n, pos)) return rep_OKpos;
    if (pos > position && !noRes) {
        if (logOn(14))
            log(14, "o_bChanInPipe.ChanInFromMemBlock wrong pos: " + std::to_string(block.sndPos) + ", expected: " +
                        std::to_string(position));
        return rep_ReqPos;
    }
    if (!pipeReady(readyTime)) {
        log(5, "канал " + key + ": клиент еще не готов");
        // A refusal sets refused_ only for a normal client, so takeReRequest can later ask for the
        // stream again from position.
        refused_ = !noRes;
        return rep_erPipeOver;
    }
    if (!pipe) {
        log(5, "канал " + key + ": ошибка записи принятых данных");
        return rep_erPipeOver;
    }
    if (!pipe->writeDone()) {
        log(5, "канал " + key + ",h=" + std::to_string(pipe->handle()) + ": предыдущая запись не завершена");
        refused_ = !noRes;
        return rep_erPipeOver;
    }
    if (pos > position) {
        // A client without repetitions takes the gap rather than waiting for it.
        log(9, "канал " + key + ": пропуск данных " + std::to_string(position) + "->" + std::to_string(pos));
        dropped_ += pos - position;
        position = pos;
    }
    if (n == 0) return rep_OKpos;
    std::string err;
    // write returns n even when part of the block stays pending in the pipe, so position moves by
    // the whole block.
    const int32_t r = pipe->write(data, n, err);
    if (r > 0) {
        if (logOn(16)) log(16, "канал " + key + ": записано в pipe " + std::to_string(n) + " с поз." + std::to_string(position));
        dumpBytes(dump_, data, n);
        position += n;
        refused_ = false;  // the stream goes on from where it was refused
        return rep_OKpos;
    }
    if (r == 0) {
        log(5, "канал " + key + ": прием переполнен");
        refused_ = !noRes;
        return rep_erPipeOver;
    }
    // The program closed its end, so reception ends as done, not failed.
    if (r == kPipeClosed) {
        setState(chs_done, "прием закрыт");
        log(5, "канал " + key + ": прием закрыт");
        return rep_OKendStrm;
    }
    log(5, "канал " + key + ": ошибка записи принятых данных " + err);
    return rep_erPipeOver;
}

void o_bChanInPipe::takeIntoExtra(int32_t pos, const uint8_t* data, int32_t n) {
    // Keeps one contiguous run of at most kPipeBufSize bytes besides the planned run. A block
    // starting inside the run or right at its end extends it, skipping the overlap. Any other
    // block replaces the run, and the old bytes count as dropped.
    if (n <= 0) return;
    const int32_t end = extraStart_ + static_cast<int32_t>(extra_.size());
    if (!extra_.empty() && pos >= extraStart_ && pos <= end) {
        const int32_t skip = end - pos;
        if (skip >= n) return;
        const int32_t take = std::min(n - skip, kPipeBufSize - static_cast<int32_t>(extra_.size()));
        if (take > 0) extra_.insert(extra_.end(), data + skip, data + skip + take);
        return;
    }
    if (!extra_.empty()) dropped_ += static_cast<int32_t>(extra_.size());
    extra_.assign(data, data + std::min(n, kPipeBufSize));
    extraStart_ = pos;
    extraInitLen_ = static_cast<int32_t>(extra_.size());
}

uint8_t o_bChanInPipe::bufferedBlock(const o_inBlock& block) {
    // The block joins the planned run when it continues it. It starts a new run when the planned
    // run is empty and the block is at position, or anywhere for a client without repetitions.
    // What does not fit or does not continue goes to the extra run. Then at most one run is
    // written.
    if (!block.content || block.contentSize < 0) return rep_ReqPos;
    const uint8_t* data = block.content;
    int32_t n = block.contentSize;
    int32_t pos = block.sndPos;
    if (!skipRepeated(data, n, pos)) return rep_OKpos;
    dumpBytes(dump_, data, n);
    // The planned run always continues what was written (a client without repetitions may
    // start it anywhere); a repetition inside it is skipped rather than appended again.
    const int32_t plannedEnd = plannedStart_ + static_cast<int32_t>(planned_.size());
    bool gap = false;
    int32_t taken = 0;
    const bool continues = !planned_.empty() && pos <= plannedEnd;
    if (planned_.empty() && (pos == position || noRes)) {
        plannedStart_ = pos;
        taken = std::min(n, kPipeBufSize);
        planned_.assign(data, data + taken);
    } else if (continues) {
        // Example: a planned run from 1000 holding 400 bytes ends at 1400. A block at 1300 with
        // 200 bytes skips 100 and appends up to 100, room permitting.
        const int32_t skip = plannedEnd - pos;
        if (skip < n) {
            taken = std::min(n - skip, kPipeBufSize - static_cast<int32_t>(planned_.size()));
            planned_.insert(planned_.end(), data + skip, data + skip + taken);
            // taken also counts the skipped overlap, so taken < n below means bytes really left
            // over.
            taken += skip;
        } else {
            taken = n;
        }
    } else {
        gap = true;
    }
    if (taken < n) {
        if (continues || taken > 0)
            log(9, "канал " + key + ": плановый буфер переполнен");
        else
            log(9, "канал " + key + ": внеплановый блок: " + std::to_string(block.sndPos) + ". Ожидался " +
                       std::to_string(planned_.empty() ? position : plannedEnd));
        takeIntoExtra(pos + taken, data + taken, n - taken);
    }
    const int32_t r = pushBuffers();
    if (r == kPipeClosed) {
        setState(chs_done, "прием закрыт");
        log(5, "канал " + key + ": прием закрыт");
        return rep_OKendStrm;
    }
    // pushBuffers returns kPipeDropped only when noRes is set, so this answers rep_OKpos.
    if (r == kPipeDropped) return noRes ? rep_OKpos : rep_erPipeOver;
    if (r < 0) {
        log(5, "канал " + key + ": ошибка записи принятых данных");
        return noRes ? rep_OKpos : rep_erPipeOver;
    }
    // A normal client must not lose the bytes before a gap: ask for them again.
    if (gap && !noRes) return rep_ReqPos;
    return rep_OKpos;
}

int32_t o_bChanInPipe::writeRun(std::vector<uint8_t>& run, int32_t start, const char* what) {
    // Writes a run minus its part below position. On success, position moves to the run's end, any
    // gap before the run counts as dropped, and the run is emptied. A run wholly below position is
    // emptied and 1 returned, as if written. A result of 0 (earlier write pending) keeps the run
    // for later.
    int32_t skip = 0;
    if (start < position) skip = std::min<int32_t>(position - start, static_cast<int32_t>(run.size()));
    const int32_t n = static_cast<int32_t>(run.size()) - skip;
    if (n <= 0) {
        run.clear();
        return 1;
    }
    std::string err;
    const int32_t r = pipe->write(run.data() + skip, n, err);
    if (r > 0) {
        if (logOn(14)) log(14, "канал " + key + what + std::to_string(n) + " с поз." + std::to_string(start + skip));
        if (start + skip > position) dropped_ += start + skip - position;
        position = start + skip + n;
        run.clear();
    }
    return r;
}

int32_t o_bChanInPipe::pushBuffers() {
    // At most one run is written per call. The result is 1 when there is nothing to do or nothing
    // may be written yet, 0 while an earlier write is pending for a normal client, kPipeDropped
    // after a drop, and otherwise write's result.
    if (planned_.empty() && extra_.empty()) return 1;
    if (!pipe) return kPipeError;
    if (!pipe->writeDone()) {
        if (noRes) {
            log(9, "канал " + key + ": pipe занят, сброшено " + std::to_string(planned_.size()) + "+" +
                       std::to_string(extra_.size()) + ", поз." + std::to_string(position));
            // A client without repetitions never waits: both runs are dropped and position jumps
            // past the later of their ends.
            dropped_ += static_cast<int64_t>(planned_.size() + extra_.size());
            const int32_t end = std::max(plannedStart_ + static_cast<int32_t>(planned_.size()),
                                         extraStart_ + static_cast<int32_t>(extra_.size()));
            position = std::max(position, end);
            planned_.clear();
            extra_.clear();
            return kPipeDropped;
        }
        log(9, "канал " + key + ": pipe занят, скопилось " + std::to_string(planned_.size()) + "+" +
                   std::to_string(extra_.size()) + " с поз." + std::to_string(plannedStart_) + "+" +
                   std::to_string(extraStart_));
        return 0;
    }
    // The extra run goes first when there is no planned run, or when it starts before the planned
    // one.
    const bool extraFirst = planned_.empty() || (!extra_.empty() && extraStart_ < plannedStart_);
    if (extraFirst) {
        // A normal client only ever gets the stream without holes.
        if (!noRes && extraStart_ > position) return 1;
        return writeRun(extra_, extraStart_, "записано из доп.буфера в pipe ");
    }
    return writeRun(planned_, plannedStart_, " записано в pipe ");
}

void o_bChanInPipe::endWhenDrained() {
    // The stream is marked done only after both runs are empty and the last write has completed; a
    // pipe already closed ends at once. pushToLocal calls this again until that holds.
    if (state_ >= chs_failed) return;
    if (pipe && pipe->isOpen()) {
        if (!planned_.empty() || !extra_.empty()) return;
        if (!pipe->writeDone()) return;
        // The program reads the end of the stream; it may still write its own last bytes.
        if (pipe->clientAttached()) pipe->shutdownWrite();
    }
    setState(chs_done, "завершение передачи");
}

bool o_bChanInPipe::takeReRequest() {
    // True at most once per refusal: when a refused normal client's pipe can take data again.
    // Clearing refused_ makes the caller ask for the stream from position a single time.
    if (!refused_ || state_ >= chs_failed || endReceived_ || !pipe) return false;
    if (!pipeReady(readyTime) || !pipe->writeDone()) return false;
    refused_ = false;
    log(11, "канал " + key + ": прием возможен, запрос передачи с поз." + std::to_string(position));
    return true;
}

void o_bChanInPipe::pushToLocal() {
    // The periodic drain: it pushes pending pipe bytes through writeDone, writes at most one run,
    // and finishes the stream once an end has arrived and everything is written.
    if (state_ >= chs_failed || !pipe) return;
    if (!pipeReady(readyTime)) return;
    pipe->writeDone();
    const int32_t r = pushBuffers();
    if (r == kPipeClosed) {
        setState(chs_done, "прием закрыт");
        log(5, "канал " + key + ": прием закрыт");
        return;
    }
    if (endReceived_) endWhenDrained();
}

// ---------------------------------------------------------------------------------------------
// o_bChanPipe2

o_bChanPipe2::o_bChanPipe2(o_blockDev2* dev_, int32_t maxBlockSize, int32_t prty, int32_t v1, int32_t v2,
                           bool noRes, const std::string& key_, const std::string& pipeName_, uint8_t inNumber,
                           std::shared_ptr<o_OverPipe> pipe_)
    : dev(dev_), noResends(noRes), key(key_), pipeName(pipeName_), value1(v1), value2(v2), priority(prty),
      inNumber_(inNumber) {
    // When value1 is 0 and the remote site id is at most 19999999, value1 becomes id × 100; id
    // 1234 gives 123400. The bound keeps the product within int32_t.
    if (value1 == 0 && dev && dev->remoteSiteId() <= 19999999u)
        value1 = static_cast<int32_t>(dev->remoteSiteId()) * 100;
    outOwned_ = std::make_unique<o_bChanOutPipe>(this, prty, value1, value2, inNumber, key, pipeName, maxBlockSize);
    inOwned_ = std::make_unique<o_bChanInPipe>(this, prty, key, inNumber);
    // The pair owns both halves until the engine takes them; out_ and in_ are the pointers used
    // from then on, and each half clears its own pointer in its destructor.
    out_ = outOwned_.get();
    in_ = inOwned_.get();
    if (pipe_) setPipe(std::move(pipe_));
    const bool tcp = dev && dev->deviceKind() == dk_tcp;
    logLine("", (dev ? dev->name() + ": " : std::string()) + "o_bChanPipe2.Create, prty=" + std::to_string(prty) +
                    ", backChId=" + std::to_string(inNumber) + (tcp ? ", TCP" : ", COM") +
                    (noResends ? ", noResends" : ""),
            12);
}

o_bChanPipe2::~o_bChanPipe2() {
    // Halves the engine holds are cut loose (and closed) by it; halves never handed over die
    // with the pair.
    o_bChanOutPipe* out = outOwned_ ? nullptr : out_;
    o_bChanInPipe* in = inOwned_ ? nullptr : in_;
    if (dev) {
        dev->pairGone(this, out, in);
    } else {
        if (out) out->pair = nullptr;
        if (in) in->pair = nullptr;
    }
    // Owned halves are destroyed after this body ends; clearing their pair pointer first keeps
    // their destructors from writing into the pair being destroyed.
    if (outOwned_) outOwned_->pair = nullptr;
    if (inOwned_) inOwned_->pair = nullptr;
}

void o_bChanPipe2::setPipe(std::shared_ptr<o_OverPipe> p) {
    // The pipe's option bit for this device kind, TCP or any other, replaces the noRes given at
    // construction. The shared pipe is then handed to both halves.
    if (!dev) logLine("", "o_bChanPipe2.setPipe: dev=nil", 5);
    if (!p) {
        logLine("", "o_bChanPipe2.setPipe: pipe=nil", 5);
        return;
    }
    pipe = std::move(p);
    noResends = pipe->noResendsFor(dev && dev->deviceKind() == dk_tcp);
    if (out_) {
        out_->pipe = pipe;
        out_->noRes = noResends;
    }
    if (in_) {
        in_->pipe = pipe;
        in_->noRes = noResends;
    }
}

void o_bChanPipe2::setReady(MonoTime when) {
    // Both halves stay idle until this time, as checked by pipeReady.
    if (out_) out_->readyTime = when;
    if (in_) in_->readyTime = when;
}
