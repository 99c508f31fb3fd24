// The block engine's reading side: assembling what the device read, checking every block,
// dispatching receipts and data to channels, opening incoming channels, adapting block size.
#include <algorithm>

#include "common/text.h"
#include "common/diag_log.h"
#include "common/site_metrics.h"
#include "block_engine.h"

namespace {

bool logOn(int level) { return level <= logSettings().level; }

o_inRep repOf(const o_blockHead& h) {
    o_inRep r;
    r.repType = h.repType;
    r.repStrmID = h.repStrmID;
    r.repPos = h.repPos;
    r.sndType = h.sndType;
    r.sndPos = h.sndPos;
    r.blockNoRep = h.blockNoRep;
    return r;
}

}  // namespace

void o_blockDev2::procRead(const std::string& caller) {
    if (closing_) return;
    const uint32_t now = tickCount();
    if (reading_.exchange(true)) {
        if (readTick_ != now && logOn(11))
            log(11, "procread: inside, step=" + std::to_string(readStep_) + ", mbNo=" + std::to_string(readPass_) +
                        ", Size=" + std::to_string(readSize_) + ", Pos=" + std::to_string(readPos_) +
                        ", prev.from=" + readCaller_ + ", tick=" + std::to_string(readTick_) + ", now from=" +
                        caller + ", tick=" + std::to_string(now));
        return;
    }
    struct Release {
        std::atomic<bool>& f;
        ~Release() { f = false; }
    } release{reading_};
    readCaller_ = caller;
    readTick_ = now;
    readStep_ = 1;
    readPass_ = readSize_ = readPos_ = 0;

    auto dampedLog = [&](const char* text) {
        if (!blockDebug().dumpBadPkt && emptyReadLogged_ && ticksSince(lastEmptyReadLog_, now) < 4000) return;
        emptyReadLogged_ = true;
        lastEmptyReadLog_ = now;
        log(11, text);
    };
    if (!hasInput()) {
        if (connState_ != cst_closed && connState_ != cst_free) dampedLog("procread: nothing to read");
        return;
    }
    readStep_ = 2;
    int32_t n = readInput();
    if (n <= 0) {
        dampedLog("procread: read empty");
        return;
    }
    if (n > static_cast<int32_t>(inBuf_.size())) n = static_cast<int32_t>(inBuf_.size());
    bytesInMin_ += n;
    lastInTick_ = now;
    anyInput_ = true;
    lastRead_ = nowDateTime();
    readSize_ = n;
    readStep_ = 3;
    const uint32_t gen = connGen_;
    int32_t pos = 0;
    int32_t pass = 0;
    while (pos < n) {
        const int32_t before = pos;
        const int32_t r = asm_.add(inBuf_.data(), n, pos, kAssemblerMaxLength);
        if (r == 0) break;
        ++pass;
        readPass_ = pass;
        readPos_ = pos;
        handleBlock(r);
        asm_.reset(false);
        if (gen != connGen_) break;  // the connection ended inside; the rest belongs to it
        if (pass >= 3 && pos - before < 8000 && pos - before < n / 10 && logOn(9))
            log(9, "procread, pass=" + std::to_string(pass) + ", pos=" + std::to_string(pos) + "/" + std::to_string(n));
    }
    readStep_ = 4;
    adaptBlockSize();
}

void o_blockDev2::adaptBlockSize() {
    // The size follows the damage rate the remote side reports per byte we send (the error
    // score alone moves too slowly on a noisy call and settles on blocks that are hit one time
    // in five); the score is still kept for the log and the status, within its bounds.
    std::lock_guard<std::recursive_mutex> g(lock_);
    sizeTuner_.noteSentCounter(bytesOutMin_);
    const int32_t size = sizeTuner_.choose(curBlockSize_, minBlockSize_, maxBlockSize_);
    if (size > curBlockSize_) {
        curBlockSize_ = size;
        log(12, "размер блока увеличен до " + std::to_string(curBlockSize_));
    } else if (size < curBlockSize_) {
        curBlockSize_ = size;
        log(7, "размер блока уменьшен до " + std::to_string(curBlockSize_));
    }
    if (errScore_ > 5 || errScore_ < -5) errScore_ = 0;
}

void o_blockDev2::handleBlock(int32_t r) {
    const o_blockHead& h = asm_.header();
    {
        const bool quiet = r > 0 && asm_.checksumOk() &&
                           (h.sndType == 0 || h.sndType == 3 || h.sndType == 6 || h.sndType == 7 || h.sndType == 9) &&
                           (h.repType == 0 || h.repType == 5);
        const int level = quiet ? 16 : 11;
        if (logOn(level))
            logLine("", name_ + ".procread: " + std::to_string(h.len) + ", blkVer=" + hexText(h.blockVer, 2) +
                            ", blkNo=" + std::to_string(h.blockNoRep) + "/" + std::to_string(h.blockNo) + ", " +
                            repTypeName(h.repType) + " ID=" + std::to_string(h.repStrmID) + ", pos=" +
                            std::to_string(h.repPos) + ", " + sndTypeName(h.sndType) + " ID=" +
                            std::to_string(h.sndStrmID) + ", pos=" + std::to_string(h.sndPos) +
                            ". blokok=" + std::to_string(errScore_),
                    level);
    }
    if (r < 0) {
        addRep(1, rep_erCRC, 0, h.len);
        siteMetrics().countCrcError();
        if (blockDebug().dumpBadPkt) dumpBlockIn(asm_.rawHeader(), asm_.data(), static_cast<size_t>(std::max(0, asm_.dataSize())), h.blockNo);
        return;
    }
    if (!asm_.checksumOk()) {
        addRep(1, rep_erCRC, 0, h.len);
        siteMetrics().countCrcError();
        log(1, "!Несовпадение контр.суммы блока: " + hexText(asm_.checksum(), 4) + "<>" + hexText(h.crc, 4));
        if (blockDebug().dumpBadPkt) dumpBlockIn(asm_.rawHeader(), asm_.data(), static_cast<size_t>(std::max(0, asm_.dataSize())), h.blockNo);
        return;
    }
    std::lock_guard<std::recursive_mutex> g(lock_);
    lastRcvBlockNo_ = h.blockNo;
    lastRcvLen_ = h.len;
    if (h.repType != rep_none) notePeerSeen(h.blockNoRep);
    emptyBlocks_ = h.sndType != snd_None ? 0 : emptyBlocks_ + 1;

    if (h.blockVer == kBlockVerB) {
        const std::string line = asm_.chatText();
        if (!line.empty()) {
            // Lines are numbered by their sequence byte, so the oldest line not yet handed on
            // can be named back to the sender.
            chatIn_.push_back({line, static_cast<uint8_t>(std::max(0, asm_.chatSeq()))});
            if (chatIn_.size() > kMaxChatIn) {
                // Nobody reads the chat pipe: memory must not grow with what the remote sends.
                log(5, "чат: принятая строка не передана клиенту и удалена: " + chatIn_.front().text);
                chatIn_.pop_front();
            }
            log(12, "o_blockDev.procRead chat: " + line);
        } else if (logOn(12)) {
            log(12, "o_blockDev.procRead chat: #" + std::to_string(asm_.chatAck()) + "/" + std::to_string(asm_.chatSeq()));
        }
    }

    handleReceipt(h);

    // Error score of the line.
    switch (h.repType) {
    case rep_erBadHead:
    case rep_erBadBlock:
        --errScore_;
        break;
    case rep_erCRC:
        if (curBlockSize_ >= h.repPos) errScore_ -= 4;
        sizeTuner_.noteDamaged();
        // A file channel keeps its place: its receiver holds what arrives behind a gap and asks
        // for the gap itself (rep_ReqPos, also when the repeated end block finds it), so going
        // back would only send again what already arrived. Pipe channels go back.
        for (auto& c : active_)
            if (!c->isFile()) c->backToConfirmed();
        break;
    case rep_OKpos:
        if (h.repPos != scoreRepPos_) {
            ++errScore_;
            if (h.repStrmID == scoreChan_ && curBlockSize_ >= minBlockSize_ && curBlockSize_ > 0) {
                const int64_t advance = static_cast<int64_t>(h.repPos) - scoreRepPos_;
                if (advance > curBlockSize_) errScore_ += static_cast<int32_t>(std::min<int64_t>(advance / curBlockSize_, 1000));
            }
            scoreChan_ = h.repStrmID;
            scoreRepPos_ = h.repPos;
        }
        break;
    default:
        break;
    }

    // Data part.
    uint8_t sid = h.sndStrmID;
    uint8_t answer = 0;
    int32_t position = 0;
    if (sid >= 1 && sid <= 31) {
        if (o_bChanIn* ch = in_[sid].get()) {
            o_inBlock blk;
            blk.sndType = h.sndType;
            blk.sndStrmID = h.sndStrmID;
            blk.sndPos = h.sndPos;
            blk.blockNo = h.blockNo;
            blk.blockNoRep = h.blockNoRep;
            const int32_t off = asm_.contentOffset();
            if (off >= 0 && off <= asm_.dataSize()) {
                blk.content = asm_.data() + off;
                blk.contentSize = asm_.dataSize() - off;
            } else {
                blk.content = nullptr;
                blk.contentSize = -1;
            }
            std::string text;
            answer = ch->ChanInFromMemBlock(ownBlockNo_, h.blockNoRep, text, blk, reReqBlocks_, reReqMs_);
            position = ch->position;
            // A complete file is confirmed as held for now; its end is confirmed by recvDone once
            // the file lies in the input folder, on the disk.
            if (answer == rep_OKendStrm && ch->isFile() && ch->state() == chs_done) answer = rep_OKpos;
        } else if (inClosedIn(sid)) {
            // The end receipt says what the closed channel held: its whole length when it
            // completed, less when it was dropped, so a sender never takes it for a delivery.
            answer = rep_OKendStrm;
            position = closedInPosition(sid);
            log(11, "procread: ,входной блок для уже закрытого канала " + std::to_string(sid));
        } else {
            answer = rep_erStrmID;
            log(11, "procread: ,входной блок для неинициализированного канала " + std::to_string(sid));
        }
    } else if (sid >= 32) {
        answer = rep_erStrmID;
        log(11, "procread: ,входной блок для неизвестного канала " + std::to_string(sid));
    } else if (h.sndType == snd_StrmHead) {
        openIncoming(h, sid, answer, position);
    } else if (h.sndType == snd_iAm || h.sndType == snd_WhoAreYou) {
        const int32_t off = asm_.contentOffset();
        std::string a, b;
        if (off >= 0 && off <= asm_.dataSize() &&
            readIdentity(asm_.data() + off, static_cast<size_t>(asm_.dataSize() - off), a, b)) {
            peerIdent1_ = a;
            peerIdent2_ = b;
        }
    } else if (h.sndType == snd_StrmBreak || h.sndType >= 11) {
        log(9, "procread: принят блок необрабатываемого типа " + sndTypeCaption(h.sndType));
    }
    if (sid != 0 || answer != 0) {
        addRep(sid, answer, h.blockNo, position);
        ++receiptsOwed_;
    }
}

void o_blockDev2::handleReceipt(const o_blockHead& h) {
    const o_inRep rep = repOf(h);
    const int32_t n = h.repStrmID;
    const bool acceptance = h.repType == rep_ReqPos && h.repPos == 0 && h.sndType == snd_extRepInfo;
    if (n > 1) {
        for (size_t i = 0; i < active_.size(); ++i) {
            o_bChanOut& c = *active_[i];
            if (c.number != n) continue;
            if (acceptance && !c.answersOwnHead(h.blockNoRep) && pending_ && pending_->answersOwnHead(h.blockNoRep)) {
                // The receiver gave this number to our pending head: the channel we still keep under
                // it is gone on its side (its end receipt was lost). It must not take the new
                // stream's acceptance; it ends here, complete only if its whole length was confirmed.
                std::unique_ptr<o_bChanOut> old = std::move(active_[i]);
                active_.erase(active_.begin() + static_cast<std::ptrdiff_t>(i));
                // A service stream whose every byte went out ended on the receiver's side: its
                // numbers are handed out again only when a stream is finished with, and offered
                // again it would arrive twice.
                const bool allSent = old->isServiceKey() && old->position >= old->length;
                if ((old->repPos >= old->length || allSent) && old->length > 0) {
                    old->setState(chs_done, "подтверждение завершения");
                    std::string path;
                    finishOut(std::move(old), path);
                } else {
                    log(5, "снятие с передачи канала " + old->key + " id=" + std::to_string(n) +
                               ": номер передан приемной стороной другому потоку, позиция " +
                               std::to_string(old->repPos) + "/" + std::to_string(old->length));
                    old->resetForRequeue();
                    old->number = static_cast<uint8_t>(nextOutNumber());
                    insertSorted(waiting_, std::move(old));
                }
                break;
            }
            c.getRep(rep, ownBlockNo_);
            return;
        }
        if (pending_ && h.repType == rep_ReqPos && h.repPos == 0) {
            // A late copy of the acceptance of the channel started last is ignored; an acceptance
            // answering this channel's own head is not, even when the receiver handed out the
            // same number again (it had no other free one).
            if (n == lastStarted_ && !pending_->answersOwnHead(h.blockNoRep)) {
                log(8, "-начало передачи для предыдущего канала ид=" + std::to_string(n));
                return;
            }
            if (n < 10 && pending_->isFile()) {
                auto* f = dynamic_cast<o_bChanOutFile*>(pending_.get());
                if (f && (f->fileName.empty() || f->fileName[0] != '-')) {
                    log(8, "?начало передачи для служебного канала ид=" + std::to_string(n) + ", а в ожидании канал \"" +
                               f->fileName + "\" (" + f->key + ")");
                    return;
                }
            }
            std::unique_ptr<o_bChanOut> ch = std::move(pending_);
            ch->number = static_cast<uint8_t>(n);
            ch->refusals = 0;
            ch->getRep(rep, ownBlockNo_);
            ch->startTime = nowDateTime();
            log(8, "начало передачи ожидающего канала: ид=" + std::to_string(n) + " \"" + ch->key + "\"");
            lastStarted_ = n;
            insertSorted(active_, std::move(ch));
            return;
        }
        if (inClosedOut(n)) log(15, "procread: ответ на уже закрытый канал " + std::to_string(n));
        else log(11, "procread: ответ на неизвестный канал " + std::to_string(n));
        addRep(0, rep_extSndChClosed, 0, n);
        return;
    }
    if (n == 0 && (h.repType == rep_erBadHead || h.repType == rep_erOverload || h.repType == rep_erBadPipeHead ||
                   h.repType == rep_erPipeDenied)) {
        if (pending_ && pending_->answersOwnHead(h.blockNoRep)) pendingRefused(h);
        return;
    }
    if (n == 0 && h.repType == rep_extSndChClosed) {
        const int32_t c = h.repPos;
        if (c < 1 || c > 31) return;
        if (in_[c]) {
            in_[c]->setState(chs_cancelled, "снятие с передачи");
            addRep(c, rep_extSndChClosed, 0, 0);
            log(10, "procread: получено уведомление о закрытии входящего канала " + std::to_string(c));
        } else {
            const auto before = reps_.size();
            reps_.erase(std::remove_if(reps_.begin(), reps_.end(), [c](const RepEntry& e) { return e.h.repStrmID == c; }),
                        reps_.end());
            if (reps_.size() != before)
                log(11, "повтор квитанций прекращается, входящий канал закрыт: " + std::to_string(c));
        }
    }
}

void o_blockDev2::pendingRefused(const o_blockHead& h) {
    // The remote side answered our head with a refusal about no channel: the head would otherwise
    // be sent again and again while every later channel waits behind it. It goes back to wait,
    // behind the channels of its priority; after ten refusals in a row it pauses longer each time.
    std::unique_ptr<o_bChanOut> ch = std::move(pending_);
    ++ch->refusals;
    const int32_t extra = std::min(ch->refusals - 10, 6);
    const uint32_t pauseMs = extra <= 0 ? 1000u : std::min<uint32_t>(1000u << extra, 60000u);
    ch->retryTick = tickCount() + pauseMs;
    log(7, "заголовок канала \"" + ch->key + "\" отвергнут: " + repTypeCaption(h.repType) + " (" +
               std::to_string(ch->refusals) + "), повтор через " + std::to_string(pauseMs / 1000) + " с");
    insertSorted(waiting_, std::move(ch));
}

int32_t o_blockDev2::allocInNumber(const std::string& name) {
    int32_t num = 0;
    if (name == "-") {
        num = 3;
    } else if (name == "-!") {
        num = 4;
    } else if (!name.empty() && name[0] == '-') {
        for (int32_t i = 5; i <= 9 && !num; ++i)
            if (!in_[i]) num = i;
    } else {
        if (nextIn_ < 10 || nextIn_ > 31) nextIn_ = 10;
        for (int32_t i = nextIn_; i <= 31 && !num; ++i)
            if (!in_[i]) num = i;
        for (int32_t i = 10; i < nextIn_ && !num; ++i)
            if (!in_[i]) num = i;
        if (num) nextIn_ = num >= 30 ? 10 : num + 1;
    }
    return num;
}

bool o_blockDev2::admitHead(const std::string& name, uint8_t kind, int32_t length, uint8_t& answer) {
    const bool service = kind != kStrmKindPipe && name[0] == '-';
    if (service && length > kMaxServiceStream) {
        answer = rep_erBadHead;
        log(5, "procread: служебный поток длиннее " + std::to_string(kMaxServiceStream) + " байт отвергается: " +
                   safeIncomingName(name) + ", длина " + std::to_string(length));
        return false;
    }
    if (peerAccepted()) return true;
    if (kind == kStrmKindPipe) {
        answer = rep_erPipeDenied;
        log(5, "procread: канал до опознания удаленного объекта отвергается: " + safeIncomingName(name));
        return false;
    }
    if (!service) {
        answer = rep_erBadHead;
        log(11, "procread: входной файл до визитки отвергается: " + safeIncomingName(name));
        return false;
    }
    for (const char* known : kIdentStreams)
        if (name == known) return true;
    answer = rep_erBadHead;
    log(5, "procread: служебный поток неизвестного типа до визитки отвергается: " + safeIncomingName(name));
    return false;
}

void o_blockDev2::openIncoming(const o_blockHead& h, uint8_t& sid, uint8_t& answer, int32_t& position) {
    const uint8_t* rec = asm_.streamHead();
    o_strmHead head;
    std::string err;
    if (!rec || !readStrmHead(rec, kStrmHeadSize, head, &err)) {
        answer = rep_erBadHead;
        log(11, "procread: не найден заголовок файла");
        return;
    }
    const std::string raw = strmHeadNameField(rec);
    for (int32_t n = 1; n < kMaxIn; ++n) {
        if (in_[n] && in_[n]->headName == raw && in_[n]->length == head.length) {
            // A file of the same name and length but another time is another file.
            if (auto* f = dynamic_cast<o_bChanInFile*>(in_[n].get()); f && f->fileTime != head.fileTime) continue;
            if (in_[n]->state() > chs_open1 && in_[n]->state() != chs_done) {
                // Taken off or failed, and not yet freed: the head opens a new channel, which
                // resumes from what the old one stored.
                dropIncoming(n);
                break;
            }
            answer = kAcceptance;
            position = in_[n]->position;
            sid = static_cast<uint8_t>(n);
            log(9, "procread: повтор создания входного канала: " + in_[n]->key);
            return;
        }
    }
    const std::string fname = head.name.empty() ? std::string("?") : head.name;
    if (!admitHead(fname, head.kind, head.length, answer)) return;
    if (head.kind == kStrmKindPipe) {
        int32_t number = 0;
        if (getPipe(head, number, err)) {
            answer = rep_ReqPos;
            position = 0;
            sid = static_cast<uint8_t>(number);
        } else {
            answer = rep_erPipeDenied;
            log(9, "procread: создание канала для входного потока отклонено: " + err);
        }
        return;
    }
    const int32_t num = allocInNumber(fname);
    if (!num) {
        answer = rep_erOverload;
        log(9, "procread: не могу создать еще один входной канал");
        return;
    }
    if (head.length < 1) {
        answer = rep_erBadHead;
        log(11, "procread: принят заголовок файла нулевой длины");
        return;
    }
    if (refuseFiles_ && fname[0] != '-') {
        // A folder that was full and has room again takes files at once, without waiting out
        // the pause; other write failures wait it out.
        if (tickAfter(refuseFilesUntil_, tickCount()) && !(refusedForRoom_ && roomForFile(head.length))) {
            answer = rep_erBadHead;
            log(11, "procread: прием файлов приостановлен после ошибок записи: " + logSafe(fname));
            return;
        }
        refuseFiles_ = false;
        logBoth(3, true, name_ + ": прием файлов возобновлен");
    }
    if (fname[0] != '-' && completedRecently(inputDir_, raw, head.length, head.fileTime)) {
        // Filed here already; the end receipt never reached the sender. The stream is accepted
        // as held in full and its end is confirmed as for a closed channel: no second copy.
        noteClosedIn(num, head.length);
        answer = kAcceptance;
        position = head.length;
        sid = static_cast<uint8_t>(num);
        log(6, "повторно предложен уже принятый файл \"" + safeIncomingName(fname) + "\", прием подтверждается");
        return;
    }
    o_headInfo info;
    info.kind = head.kind;
    info.prty = head.prty;
    info.backChId = head.backChId;
    info.length = head.length;
    info.fileTime = head.fileTime;
    info.value2 = head.pipeValue2;
    info.name = raw;
    bool ok = false;
    auto ch = std::make_unique<o_bChanInFile>(err, ok, info, inTempDir_, serviceTempDir_, static_cast<uint8_t>(num),
                                              lastRcvBlockNo_);
    if (ok) {
        position = ch->position;
        takeInNumber(num);
        in_[num] = std::move(ch);
        answer = kAcceptance;
        sid = static_cast<uint8_t>(num);
        if (fname == "-!" || fname == "-") cardReceived_ = true;
        return;
    }
    answer = rep_erBadHead;
    log(11, "procread: ошибка создания входного канала: " + err);
    const bool storageFailed = ch->writeFailed();
    ch.reset();
    in_[num].reset();
    noteClosedIn(num);
    if (storageFailed) {
        // The link is fine, the disk is not: the sender keeps the file and offers it later.
        if (fname[0] != '-') suspendFiles(safeIncomingName(fname), err);
        return;
    }
    hangUp("er creating in file");
}
