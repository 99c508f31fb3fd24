// The block engine's services for the link channel: queuing and taking files, cancelling,
// priorities, completion reports, the exchange-rate watch, the chat queues and status tests.
#include <algorithm>
#include <cstdio>
#include <unistd.h>

#include "common/file_helpers.h"
#include "common/text.h"
#include "common/diag_log.h"
#include "block_engine.h"

namespace {

std::string oneDecimal(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

std::string twoDecimals(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", v);
    return buf;
}

// Short files go ahead, long ones step back, so a small message is not stuck behind a large one
// of the same class.
int32_t lengthShift(int64_t length, int64_t blockSize) {
    // A zero or negative block size is treated as 1 so the comparisons still work. The steps run
    // -4 to 0 for up to 32 blocks and then jump to 2, with no shift of 1. With a block of 1024, a
    // length of 3000 is under 4 blocks and gives -2, and a length of 40000 is between 32 and 64
    // blocks and gives 2.
    const int64_t b = blockSize > 0 ? blockSize : 1;
    if (length < b) return -4;
    if (length < 2 * b) return -3;
    if (length < 4 * b) return -2;
    if (length < 16 * b) return -1;
    if (length <= 32 * b) return 0;
    if (length <= 64 * b) return 2;
    if (length <= 128 * b) return 3;
    if (length <= 256 * b) return 4;
    return 5;
}

}  // namespace

bool o_blockDev2::sendStream(const std::string& key, const std::string& extra,
                             std::shared_ptr<const std::string> stream, std::string& errorText,
                             const std::string& path, int32_t priority) {
    // errorText starts empty. It is filled by the duplicate test, by the channel constructor or by
    // the empty-length test below.
    errorText.clear();
    log(11, "sendStream " + key + ", " + path);
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        const std::string name = fileNameOf(path);
        // Only file channels can clash, never pipes. With a path and no stream, the comparison is
        // by file path. Otherwise a clash is the same key, or a path-less stream channel with the
        // same bare file name.
        auto same = [&](const o_bChanOut& c) {
            if (!c.isFile()) return false;
            if (!path.empty() && !stream) return c.filePath() == path;
            const auto* f = dynamic_cast<const o_bChanOutFile*>(&c);
            return c.key == key || (f && f->fullPath.empty() && f->fileName == name);
        };
        // The test covers all three places an outgoing channel can sit: the pending head, the
        // active list and the waiting queue.
        bool dup = pending_ && same(*pending_);
        for (auto& c : active_) dup = dup || same(*c);
        for (auto& c : waiting_) dup = dup || same(*c);
        if (dup) {
            errorText = "sendStream: дублирующееся имя на отсылку " + key;
            log(5, errorText);
            return false;
        }
    }
    int32_t prty = mapPriority(priority);
    bool ok = false;
    // The channel is built without the lock held. ok reports whether it could be built, and
    // errorText then carries the reason.
    auto ch = std::make_unique<o_bChanOutFile>(key, std::move(stream), errorText, ok, path, prty, lastRcvBlockNo_, extra);
    if (ok && ch->length == 0) {
        // Receivers refuse a head of length 0: queued, it would only be refused forever.
        errorText = "ошибка: отправляемый файл пуст: " + (path.empty() ? key : path);
        ok = false;
    }
    if (!ok) {
        log(5, errorText);
        return false;
    }
    std::lock_guard<std::recursive_mutex> g(lock_);
    // The number is taken under the lock and narrowed to one byte, the same width used for channel
    // ids in the status rows.
    ch->number = static_cast<uint8_t>(nextOutNumber());
    // Only priorities above 23 are adjusted by length. With a block of 1024, prty 30 and length
    // 3000 becomes 28, while length 100000 (over 64 and up to 128 blocks) becomes 33.
    if (prty > 23) {
        prty = std::max(14, prty + lengthShift(ch->length, curBlockSize_));
        // initPriority gets the shifted value too, so later priority changes are logged against
        // this start.
        ch->priority = ch->initPriority = prty;
        log(12, "sendStream: приоритет установлен в " + std::to_string(prty));
    }
    // A lower value is more urgent, as channelCounts also treats it. newUrgent_ marks that the new
    // channel is the first in the queue or beats the current front.
    newUrgent_ = waiting_.empty() || prty < waiting_.front()->priority;
    log(14, "o_blockDev.chListAddCh " + key);
    insertSorted(waiting_, std::move(ch));
    return true;
}

// Hands out the oldest completed reception first. Only the removal from received_ is locked; the
// outputs are filled afterwards from the channel now owned here.
bool o_blockDev2::getStream(bool deleteHeader, std::string& name, std::string& extra, TDateTime& fileTime,
                            int32_t& length, int32_t& priority, std::string& dataPath, std::string& headerPath,
                            o_deliveredBy* deliveredBy) {
    std::unique_ptr<o_bChanInFile> ch;
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        if (!received_.empty()) {
            ch = std::move(received_.front());
            received_.pop_front();
        }
    }
    // With nothing received, every output is reset: length and priority become -1 and the times 0,
    // and false is returned.
    if (!ch) {
        name.clear();
        extra.clear();
        fileTime = 0;
        length = -1;
        priority = -1;
        dataPath.clear();
        headerPath.clear();
        if (deliveredBy) *deliveredBy = o_deliveredBy{};
        return false;
    }
    name = ch->fileName;
    if (deliveredBy) *deliveredBy = ch->deliveredBy;
    extra = ch->extra;
    fileTime = ch->fileTime;
    length = ch->length;
    priority = ch->priority;
    dataPath = ch->dataPath();
    headerPath = ch->headerPath();
    // With deleteHeader, the header file is removed from disk and headerPath is cleared, so the
    // caller gets no path to a removed file.
    if (deleteHeader) {
        ::unlink(headerPath.c_str());
        headerPath.clear();
    }
    log(12, "o_blockDev.getStream: " + dataPath);
    return true;
}

// Counts completed receptions that getStream has not yet taken.
int32_t o_blockDev2::receivedCount() const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return static_cast<int32_t>(received_.size());
}

// Searches active channels first, then the pending head, then the waiting queue, and acts only on
// the first match.
void o_blockDev2::cancelByName(const std::string& path) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    // A file channel is named by its path, an in-memory stream (a card "-") by the name it was
    // queued under.
    auto named = [&path](const o_bChanOut& c) {
        // Pipes are never matched by name.
        if (!c.isFile()) return false;
        if (!c.filePath().empty()) return c.filePath() == path;
        const auto* f = dynamic_cast<const o_bChanOutFile*>(&c);
        // An empty name never matches a stream channel.
        return f && !path.empty() && f->streamName() == path;
    };
    for (auto& c : active_) {
        if (named(*c)) {
            std::string out;
            // cancelChannel takes the recursive lock again, which is allowed. The return comes
            // straight after, since the erase inside it invalidates the loop.
            cancelChannel(c.get(), out);
            return;
        }
    }
    // Not accepted yet: it leaves the queue. An acceptance that still comes for a withdrawn
    // pending head is answered as one for an unknown channel, so the remote side drops it.
    auto withdraw = [&](std::unique_ptr<o_bChanOut> ch) {
        log(2, "снятие с передачи \"" + ch->key + "\" приоритета " + std::to_string(priorityClass(ch->priority)) +
                   " длины " + std::to_string(ch->length) + " ожидающего отправки");
    };
    if (pending_ && named(*pending_)) {
        withdraw(std::move(pending_));
        return;
    }
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
        if (named(**it)) {
            std::unique_ptr<o_bChanOut> ch = std::move(*it);
            waiting_.erase(it);
            withdraw(std::move(ch));
            return;
        }
    }
    // A miss for "-" is not logged.
    if (path != "-") log(6, "не найден файл для прекращения передачи \"" + path + "\"");
}

// Finds the channel by pointer identity among active channels only. A pointer to the pending head
// or a waiting channel counts as nonexistent, and outPath stays empty.
void o_blockDev2::cancelChannel(const o_bChanOut* channel, std::string& outPath) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    outPath.clear();
    auto it = std::find_if(active_.begin(), active_.end(), [channel](const auto& c) { return c.get() == channel; });
    if (!channel || it == active_.end()) {
        log(5, "попытка снятия с передачи несуществующего канала");
        return;
    }
    std::unique_ptr<o_bChanOut> ch = std::move(*it);
    active_.erase(it);
    log(2, "снятие с передачи \"" + ch->key + "\" id=" + std::to_string(ch->number) + " приоритета " +
               std::to_string(priorityClass(ch->priority)) + " длины " + std::to_string(ch->length) + " в позиции " +
               std::to_string(ch->position));
    // The number is recorded as closed before the channel is destroyed at the end of the scope.
    noteClosedOut(ch->number);
    outPath = ch->filePath();
}

// The sign picks the list: a positive number is an active channel id, and a negative one a waiting
// channel, so -7 removes waiting channel 7. Zero does nothing and leaves outPath empty.
// statusSnapshot numbers its rows the same way.
void o_blockDev2::cancelByID(int32_t number, std::string& outPath) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    outPath.clear();
    if (number > 0) {
        auto it = std::find_if(active_.begin(), active_.end(), [number](const auto& c) { return c->number == number; });
        if (it == active_.end()) {
            log(2, "не найден для снятия отправляемый канал ИД=" + std::to_string(number));
            return;
        }
        // Only the active branch records the number as closed.
        noteClosedOut(number);
        std::unique_ptr<o_bChanOut> ch = std::move(*it);
        active_.erase(it);
        log(2, "снятие с передачи \"" + ch->key + "\" приоритета " + std::to_string(priorityClass(ch->priority)) +
                   " длины " + std::to_string(ch->length) + " в позиции " + std::to_string(ch->position));
        outPath = ch->filePath();
    } else if (number < 0) {
        auto it = std::find_if(waiting_.begin(), waiting_.end(), [number](const auto& c) { return c->number == -number; });
        if (it == waiting_.end()) {
            log(2, "не найден для снятия ожидающий отправки канал ИД=" + std::to_string(number));
            return;
        }
        std::unique_ptr<o_bChanOut> ch = std::move(*it);
        waiting_.erase(it);
        log(2, "снятие с передачи \"" + ch->key + "\" приоритета " + std::to_string(priorityClass(ch->priority)) +
                   " длины " + std::to_string(ch->length) + " ожидающего отправки");
        outPath = ch->filePath();
    }
}

// Uses the numbering of cancelByID, and zero selects the pending head. delta is added without
// bounds, so waiting channel 3 at priority 20 with number -3 and delta 5 goes to 25.
void o_blockDev2::changePriority(int32_t number, int32_t delta) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    o_bChanOut* ch = nullptr;
    if (number > 0) {
        for (auto& c : active_)
            if (c->number == number) ch = c.get();
        if (!ch) {
            log(2, "?не найден для изм.приор. канал ИД=" + std::to_string(number));
            return;
        }
        const int32_t old = ch->priority;
        ch->priority += delta;
        log(2, "Приоритет канала " + ch->key + " изменен: " + std::to_string(old) + "->" + std::to_string(ch->priority) +
                   " (начальный: " + std::to_string(ch->initPriority) + ")");
    } else {
        if (number < 0) {
            for (auto& c : waiting_)
                if (c->number == -number) ch = c.get();
        } else {
            ch = pending_.get();
        }
        if (!ch) {
            log(2, "?не найден канал ожидания для изменения приоритета");
            return;
        }
        ch->priority += delta;
        log(2, "*Приоритет канала ожидания " + ch->key + " изменен до " + std::to_string(ch->priority) +
                   " (начальный: " + std::to_string(ch->initPriority) + ")");
    }
    // sortActive reorders the active list after any change.
    sortActive();
}

// Called with the channel already taken out of its list, and no lock is taken here. channelNews_
// is counted even for a null channel.
void o_blockDev2::finishOut(std::unique_ptr<o_bChanOut> ch, std::string& outPath) {
    outPath.clear();
    ++channelNews_;
    if (!ch) {
        log(5, "попытка завершения передачи несуществующего канала");
        return;
    }
    // A difference of MonoTime values times 86400 gives seconds, so MonoTime counts days.
    const double seconds = (monoNow() - ch->createdMono) * 86400.0;
    // repPos is the reported position. For a file it is capped at the file length.
    int32_t len = ch->repPos;
    if (ch->isFile() && len > ch->length) len = ch->length;
    std::string speed;
    // A speed is shown only after more than 10 seconds. For example, 2048000 bytes over 20 seconds
    // gives 2048000/1024/20 = "100.0" kB/s.
    if (seconds > 10 && len > 0) speed = ", скорость: " + oneDecimal(len / 1024.0 / seconds) + " kB/s";
    // Overwritten on every completion, so a quick transfer clears the text shown in the summary
    // row.
    speedText_ = speed;
    outPath = ch->filePath();
    log(6, "завершение передачи \"" + ch->key + "\" " + (ch->isFile() ? "(" + outPath + ")" : std::string()) + " id=" +
               std::to_string(ch->number) + " приоритета " + std::to_string(priorityClass(ch->priority)) + " длины " +
               std::to_string(len) + speed);
    // Key and class are copied because the channel is destroyed before the callback runs.
    const std::string key = ch->key;
    const int32_t cls = priorityClass(ch->priority);
    ch.reset();
    if (onSendDone) onSendDone(key, outPath, len, cls);
}

void o_blockDev2::recvDone(int32_t number) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    // Valid numbers run from 1 to kMaxIn-1. An empty slot or a number out of range is ignored, and
    // moving the channel out frees its slot.
    if (number < 1 || number >= kMaxIn || !in_[number]) return;
    std::unique_ptr<o_bChanIn> ch = std::move(in_[number]);
    ++channelNews_;
    noteClosedIn(number, ch->position);
    // The speed counts only bytes received since startPos, and needs at least 2 seconds.
    const double seconds = (monoNow() - ch->createdMono) * 86400.0;
    std::string speed;
    if (seconds >= 2 && ch->position > 0)
        speed = ", скорость: " + oneDecimal((ch->position - ch->startPos) / 1024.0 / seconds) + " kB/s";
    logBoth(6, true,
            logSafe(name_ + ": завершение приема \"" + ch->key + "\" id=" + std::to_string(number) + " длины " +
                    std::to_string(ch->position) + speed));
    // A non-file channel is simply destroyed, and then checkPipeClients runs.
    if (!ch->isFile()) {
        ch.reset();
        checkPipeClients();
        return;
    }
    // The cast relies on every channel with isFile true being an o_bChanInFile.
    std::unique_ptr<o_bChanInFile> file(static_cast<o_bChanInFile*>(ch.release()));
    std::string err;
    // The peer accepted at completion is recorded as the one that delivered the file.
    file->deliveredBy = acceptedPeer_;
    if (!file->moveToInput(inputDir_, err))
        // The data is complete where it lies; it is still handed on from the temporary folder.
        log(1, err);
    // Now the sender may forget the file: its end is confirmed with the whole length.
    addRep(number, rep_OKendStrm, lastRcvBlockNo_, file->position);
    // Service-key files neither reset refuseFilesMs_ nor count as a completed reception.
    if (!file->isServiceKey()) {
        refuseFilesMs_ = 0;
        noteCompletedReception(inputDir_, file->headName, file->length, file->fileTime);
    }
    const std::string path = file->dataPath();
    // The file is queued for getStream. onRecvDone runs with the recursive lock still held, so the
    // callback can call getStream on the same thread.
    received_.push_back(std::move(file));
    if (onRecvDone) onRecvDone(path);
}

// bps is capped at 33600 and turned into a tenth of the byte rate, with a floor of 15. So 28800
// gives 3600/10 = 360, 9600 gives 120, and 100 gives 1, raised to 15. Zero or less removes the
// limit. The history is also cleared and the next measurement set a minute ahead.
void o_blockDev2::setSpeedLimit(int32_t bps) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (bps > 33600) bps = 33600;
    minRate_ = bps > 0 ? std::max(15, bps / 8 / 10) : 0;
    if (bps > 0)
        logLine("", name_ + ": установлено ограничение скорости: " + std::to_string(minRate_) + " байт/сек", 8);
    history_.clear();
    bytesOutMin_ = bytesInMin_ = 0;
    nextStatTime_ = monoNow() + 60 * kOneSecond;
}

// Acts at most once a minute. The last minute's byte counts are pushed to the front of a history
// of up to 5 minutes. The averages are the history sums over its length in seconds: 6000 and 12000
// bytes out over two minutes give 18000/120 = 150 bytes per second.
void o_blockDev2::statisticsStep() {
    const MonoTime now = monoNow();
    bool tooSlow = false;
    double sumKb = 0;
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        if (now < nextStatTime_) return;
        nextStatTime_ = now + 60 * kOneSecond;
        history_.push_front({bytesOutMin_, bytesInMin_});
        while (history_.size() > 5) history_.pop_back();
        bytesOutMin_ = bytesInMin_ = 0;
        double out = 0, in = 0;
        for (auto& m : history_) {
            out += m.first;
            in += m.second;
        }
        const double secs = 60.0 * static_cast<double>(history_.size());
        avgOut_ = out / secs;
        avgIn_ = in / secs;
        log(8, "текущая усредненная скорость обмена: исх=" + twoDecimals(avgOut_ / 1024) + ", вх=" +
                   twoDecimals(avgIn_ / 1024) + " kB/s");
        sumKb = (avgOut_ + avgIn_) / 1024;
        // A modem link is dropped for being too slow only with a limit set, a known connection
        // start and more than 600 seconds connected. Slow means combined bytes per second below
        // minRate_.
        tooSlow = devKind_ == dk_modem && minRate_ > 0 && avgOut_ + avgIn_ < minRate_ && connStartMono_ > 0 &&
                  (now - connStartMono_) * 86400.0 > 600;
    }
    // hangUp runs after the lock is released.
    if (tooSlow) {
        logLine("", name_ + ": слишком низкая скорость обмена: " + twoDecimals(sumKb) + " kB/s, соединение прекращается", 5);
        hangUp("bytesTestRecalc");
    }
}

// Drops a connection still connecting or opening when at most one channel waits. Only the queue
// size is read under the lock.
void o_blockDev2::chkAbortConnecting() {
    size_t waiting;
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        waiting = waiting_.size();
    }
    log(8, "Проверка на прекращение соединения. Сост.канала: " + connStateWord(connState_) +
               ", кол-во ждущих каналов: " + std::to_string(waiting));
    if ((connState_ == cst_connecting || connState_ == cst_opening) && waiting <= 1) {
        log(8, "Прекращение соединения.");
        hangUp("chkAbortConnecting");
    }
}

// Idle means both outgoing and incoming traffic are service only.
bool o_blockDev2::isIdle() const { return onlyServiceOut_ && onlyServiceIn_; }

// Only outgoing channels are checked for pipes: the pending head, active and waiting.
bool o_blockDev2::isIdleOrNoPipes() {
    if (isIdle()) return true;
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (pending_ && pending_->isPipe()) return false;
    for (auto& c : active_)
        if (c->isPipe()) return false;
    for (auto& c : waiting_)
        if (c->isPipe()) return false;
    return true;
}

// Counts outgoing files and pipes across pending, active and waiting. For each kind it reports the
// class of the lowest priority value; a kind with none keeps its default class.
o_chanCounts o_blockDev2::channelCounts() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    o_chanCounts r;
    int32_t bestFile = -1, bestPipe = -1;
    auto count = [&](const o_bChanOut& c) {
        int32_t& best = c.isPipe() ? bestPipe : bestFile;
        (c.isPipe() ? r.pipes : r.files)++;
        if (best < 0 || c.priority < best) best = c.priority;
    };
    if (pending_) count(*pending_);
    for (auto& c : active_) count(*c);
    for (auto& c : waiting_) count(*c);
    if (bestFile >= 0) r.fileClass = priorityClass(bestFile);
    if (bestPipe >= 0) r.pipeClass = priorityClass(bestPipe);
    return r;
}

// The block sizes are read before the lock is taken. Rows follow in this order: summary, active,
// pending (number 0), waiting (negative numbers), incoming slots, received files. On an exception
// the rows gathered so far are returned.
o_engineStatus o_blockDev2::statusSnapshot() {
    o_engineStatus s;
    const int32_t fileBlock = maxBlockSize(false), pipeBlock = maxBlockSize(true);
    try {
        std::lock_guard<std::recursive_mutex> g(lock_);
        s.peerIdent1 = peerIdent1_;
        s.peerIdent2 = peerIdent2_;
        s.maxFileBlock = fileBlock;
        s.avgOutRate = avgOut_;
        s.avgInRate = avgIn_;
        s.connState = connState_;
        s.lastFileActivity = lastFileMono_;
        // The summary row carries the engine itself: its name, the connection start, the block
        // size for pipes; then the line state with the last file activity, the adaptive block
        // size as the position, the combined average rate and the speed of the last sending.
        o_chStat summary;
        summary.rowKind = rk_summary;
        summary.key = name_;
        summary.created = connStart_;
        summary.size = pipeBlock;
        summary.position = curBlockSize_;
        summary.state = connState_;
        summary.stateTime = lastFileActivity_;
        // The summary speed is in thousands of bytes per second.
        summary.speed = (avgOut_ + avgIn_) / 1000.0;
        summary.stateReason = speedText_;
        s.rows.push_back(summary);
        auto common = [](uint8_t kind, const o_bChan& c, int32_t number) {
            o_chStat r;
            r.rowKind = kind;
            r.number = number;
            r.key = c.key;
            r.created = c.created;
            r.content = c.kind;
            r.initPriority = c.initPriority;
            r.priority = c.priority;
            r.size = c.length;
            r.startPos = c.startPos;
            // The position is never shown below startPos.
            r.position = std::max(c.position, c.startPos);
            r.state = c.state();
            r.stateTime = c.stateTime();
            r.speed = c.speed();
            r.stateReason = c.stateReason();
            return r;
        };
        // Content 2: an in-memory stream (cards and the other service streams) rather than a file.
        auto outRow = [&](uint8_t kind, const o_bChanOut& c, int32_t number) {
            o_chStat r = common(kind, c, number);
            if (c.isFile() && c.filePath().empty()) r.content = 2;
            return r;
        };
        for (auto& c : active_) s.rows.push_back(outRow(rk_active, *c, c->number));
        if (pending_) s.rows.push_back(outRow(rk_pending, *pending_, 0));
        // Waiting rows carry negated numbers, which cancelByID and changePriority accept as they
        // are.
        for (auto& c : waiting_) s.rows.push_back(outRow(rk_waiting, *c, -static_cast<int32_t>(c->number)));
        for (auto& c : in_)
            if (c) s.rows.push_back(common(rk_incoming, *c, c->number));
        for (auto& c : received_) s.rows.push_back(common(rk_received, *c, c->number));
    } catch (const std::exception& e) {
        log(1, std::string("ошибка выполнения: ") + e.what());
    }
    return s;
}

bool o_blockDev2::queueChatLine(const std::string& lineUtf8) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    // A full queue refuses the line and returns false.
    if (chatOut_.size() >= kMaxChatOut) return false;
    ++chatSeq_;
    const auto seq = static_cast<uint8_t>(chatSeq_);
    // When the counter reaches 200 it is set back to 1, so the line after seq 200 gets 2. The text
    // is cut to kChatLineMax characters.
    if (chatSeq_ >= 200) chatSeq_ = 1;
    chatOut_.push_back({cutChars(lineUtf8, kChatLineMax), seq});
    return true;
}

// Lines come out in arrival order. false with lineUtf8 untouched means none is waiting.
bool o_blockDev2::takeChatLine(std::string& lineUtf8) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (chatIn_.empty()) return false;
    lineUtf8 = chatIn_.front().text;
    chatIn_.pop_front();
    return true;
}
