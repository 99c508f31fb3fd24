// The engine's pipe services: opening pipe channel pairs for local programs (sendPipe) and for
// the remote side (getPipe), closing them, the block-size reduction while pipe clients are
// served, and the chat pipe.
#include <algorithm>

#include "common/diag_log.h"
#include "pipe_channel.h"
#include "block_engine.h"

namespace {

// Any requested size below 1 or above kPipeMaxBlock becomes kPipeMaxBlock itself, not the nearer
// bound: 0 (a handler that set nothing) and an oversized request both end up at kPipeMaxBlock.
int32_t clampPipeBlock(int32_t n) { return n < 1 || n > kPipeMaxBlock ? kPipeMaxBlock : n; }

}  // namespace

// Sets the flag that reducedBlockSize and checkPipeClients read. Switching off logs only when the
// flag was on, so repeated calls make no log lines.
void o_blockDev2::switchPipeReduction(bool on, const std::string& reason) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (on) {
        const bool changed = !pipeReduction_;
        pipeReduction_ = true;
        // Every pipe block switches it on; only a real change is worth a line at that rate.
        if (changed || reason != "запись в канал")
            log(10, "уменьшение блока из-за потокового клиента: вкл (" + reason + ")");
    } else if (pipeReduction_) {
        pipeReduction_ = false;
        log(10, "уменьшение блока из-за потокового клиента: выкл (" + reason + ")");
    }
}

// A second, externally set flag that also shrinks file blocks; checkPipeClients never clears it,
// and each call logs whatever the value.
void o_blockDev2::setPipeClientReduction(bool on) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    pipeReduction2_ = on;
    log(10, std::string("уменьшение макс.блока из-за потокового клиента: ") + (on ? "вкл" : "выкл"));
}

// Pipe blocks always get the current size, and file blocks shrink only while either flag is on.
// With a pipe channel pending, active or incoming and stream channels allowed, files drop to 32
// bytes. Otherwise, with the defaults, a current size of 4096 gives 1024 (a quarter) and 8192
// gives the cap.
int32_t o_blockDev2::reducedBlockSize(bool forPipe, int32_t quarterBelow, int32_t cap) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (forPipe || (!pipeReduction_ && !pipeReduction2_)) return curBlockSize_;
    bool pipePresent = pending_ && pending_->isPipe();
    for (auto& c : active_)
        if (c->isPipe()) pipePresent = true;
    for (auto& c : in_)
        if (c && c->isPipe()) pipePresent = true;
    if (pipePresent && streamChannelsAllowed_) return 32;
    return curBlockSize_ < quarterBelow ? curBlockSize_ / 4 : cap;
}

// Clears the reduction only once no pipe channel is left pending, active or in the incoming table;
// the first pipe found keeps it on.
void o_blockDev2::checkPipeClients() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (!pipeReduction_) return;
    if (pending_ && pending_->isPipe()) return;
    for (auto& c : active_)
        if (c->isPipe()) return;
    for (auto& c : in_)
        if (c && c->isPipe()) return;
    switchPipeReduction(false, "проверка наличия каналов");
}

// Numbers outside 1..31, empty slots and file channels are ignored. The end receipt takes the
// channel's position before the slot is freed, and the slot is freed before checkPipeClients so
// the closing pipe no longer counts as present.
void o_blockDev2::closeIncomingPipe(int32_t number) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (number < 1 || number >= kMaxIn || !in_[number] || !in_[number]->isPipe()) return;
    addRep(number, rep_OKendStrm, 0, in_[number]->position);
    in_[number].reset();
    checkPipeClients();
    noteClosedIn(number);
}

// Moves what the incoming pipe holds to the local program, then queues a position request for what
// it had to refuse, named against the last received block.
void o_blockDev2::servePipeIn(int32_t number) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (number < 1 || number >= kMaxIn || !in_[number] || !in_[number]->isPipe()) return;
    auto* ch = static_cast<o_bChanInPipe*>(in_[number].get());
    ch->pushToLocal();
    // A refusal answers no later block: the sender keeps what it holds until asked for it.
    if (ch->takeReRequest()) addRep(number, rep_ReqPos, lastRcvBlockNo_, ch->position);
}

// The inner scope releases lock_ before chkAbortConnecting runs. The incoming half is closed only
// if its slot still holds this very channel, so a number since given to another channel is left
// alone.
void o_blockDev2::pairGone(o_bChanPipe2* pair, o_bChanOutPipe* out, o_bChanInPipe* in) {
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        pairs_.erase(std::remove(pairs_.begin(), pairs_.end(), pair), pairs_.end());
        if (out) {
            // Cut loose: it ends its stream with a break, or leaves the queue if never started.
            out->pair = nullptr;
            out->closing = true;
        }
        if (in) {
            in->pair = nullptr;
            const int32_t n = in->number;
            if (n >= 1 && n < kMaxIn && in_[n].get() == in) closeIncomingPipe(n);
        }
    }
    chkAbortConnecting();
}

// Each live pair loses its engine pointer, so a pair that outlives the engine no longer refers to
// it.
void o_blockDev2::detachPairs() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    for (auto* p : pairs_) p->dev = nullptr;
    pairs_.clear();
}

// The out parameters are cleared first, so a failing call leaves the caller an empty pair and an
// empty error only on success.
bool o_blockDev2::sendPipe(std::shared_ptr<o_OverPipe> pipe, const std::string& pipeName, int32_t maxBlock,
                           std::string& errorText, std::shared_ptr<o_bChanPipe2>& pair, int32_t priority,
                           int32_t value2, int32_t value1, const std::string& name) {
    errorText.clear();
    pair.reset();
    log(12, "o_blockDev.sendPipe " + name + ", " + pipeName);
    std::lock_guard<std::recursive_mutex> g(lock_);
    auto samePipe = [&](const std::unique_ptr<o_bChanOut>& c) {
        return c && c->isPipe() && static_cast<const o_bChanOutPipe*>(c.get())->pipeName == pipeName;
    };
    // A pipe name may be queued for sending once: pending, active and waiting channels are all
    // checked.
    if (samePipe(pending_) || std::any_of(active_.begin(), active_.end(), samePipe) ||
        std::any_of(waiting_.begin(), waiting_.end(), samePipe)) {
        errorText = "o_blockDev.sendPipe: дублирующееся имя на отсылку";
        log(11, errorText);
        return false;
    }
    // Pipe channels run ahead of their mapped class by 5, but never below 10: a mapped 12 gives
    // 10, a mapped 20 gives 15.
    const int32_t prty = std::max(10, mapPriority(priority) - 5);
    // The incoming slot for the answer half is reserved before anything is built, so a full table
    // fails with nothing to undo.
    const int32_t num = allocInNumber("sendpipe");
    if (!num) {
        errorText = "все входные каналы заняты";
        log(9, "sendPipe: " + errorText);
        return false;
    }
    switchPipeReduction(true, "откр.исх.канала");
    const bool noRes = pipe && pipe->noResendsFor(devKind_ == dk_tcp);
    auto p = std::make_shared<o_bChanPipe2>(this, clampPipeBlock(maxBlock), prty, value1, value2, noRes, name,
                                            pipeName, static_cast<uint8_t>(num), std::move(pipe));
    std::unique_ptr<o_bChanOutPipe> out = p->takeOut();
    std::unique_ptr<o_bChanInPipe> in = p->takeIn();
    out->number = static_cast<uint8_t>(nextOutNumber());
    log(12, "o_blockDev.sendPipe chIn prepared  with id=" + std::to_string(num) +
                ", chOut.id=" + std::to_string(out->number));
    // The reused number stops being remembered as closed before the new channel takes its slot.
    takeInNumber(num);
    in_[num] = std::move(in);
    // Marks the new channel urgent when nothing waits or it is more urgent than the first waiting
    // channel, checked before the insert changes the front.
    newUrgent_ = waiting_.empty() || prty < waiting_.front()->priority;
    insertSorted(waiting_, std::move(out));
    pairs_.push_back(p.get());
    pair = std::move(p);
    return true;
}

// A head for a back channel that an active pipe already answers with a live incoming slot is a
// repeat: the same slot number is returned and nothing new is built.
bool o_blockDev2::getPipe(const o_strmHead& head, int32_t& number, std::string& errorText) {
    number = 0;
    errorText.clear();
    log(12, "getPipe: backChId=" + std::to_string(head.backChId));
    if (!onGetPipe) {
        errorText = "Нет зарегистрированных обработчиков";
        return false;
    }
    std::lock_guard<std::recursive_mutex> g(lock_);
    for (auto& c : active_) {
        if (!c->isPipe() || c->number != head.backChId) continue;
        auto* op = static_cast<o_bChanOutPipe*>(c.get());
        if (op->pairedIn > 0 && op->pairedIn < kMaxIn && in_[op->pairedIn]) {
            number = op->pairedIn;
            log(12, "повтор запроса на открытие канала, backChId=" + std::to_string(head.backChId));
            return true;
        }
        log(7, "?повтор запроса на открытие канала, backChId=" + std::to_string(head.backChId) +
                   ", но выходной канал не связан со входным");
    }
    const int32_t num = allocInNumber("getpipe");
    if (!num) {
        errorText = "все входные каналы заняты";
        log(9, "getPipe: " + errorText);
        return false;
    }
    // The pair is built with no local pipe; the handler attaches one. The head's length field goes
    // where sendPipe passes the first pipe value.
    auto pair = std::make_shared<o_bChanPipe2>(this, kPipeMaxBlock, head.prty, head.length, head.pipeValue2, false,
                                               head.name, head.name, static_cast<uint8_t>(num), nullptr);
    int32_t maxBlock = 0, reserved = 0;
    bool ok = false;
    // A throwing handler counts as a refusal, with its message as the error text.
    try {
        ok = onGetPipe(head.name, head.name, maxBlock, errorText, reserved, pair, head.prty, head.pipeValue2,
                       head.length);
    } catch (const std::exception& e) {
        errorText = e.what();
        log(1, std::string("ошибка выполнения: ") + e.what());
        ok = false;
    }
    if (!ok) {
        pair->dev = nullptr;  // never stored: nothing of the engine to undo
        return false;
    }
    switchPipeReduction(true, "откр.вх.канала");
    // The handler's block size is clamped like a local request; one left at 0 becomes
    // kPipeMaxBlock.
    maxBlock = clampPipeBlock(maxBlock);
    std::unique_ptr<o_bChanOutPipe> out = pair->takeOut();
    std::unique_ptr<o_bChanInPipe> in = pair->takeIn();
    out->maxBlockSize = maxBlock;
    // The outgoing half takes the number the remote side chose and goes straight to the active
    // list, linked to its incoming slot for repeat detection.
    out->number = head.backChId;
    out->pairedIn = num;
    out->startTime = nowDateTime();
    log(8, "getPipe: созданы каналы, in.id=" + std::to_string(num) + ", out.id=" + std::to_string(out->number) +
               ", maxBlockSize=" + std::to_string(maxBlock));
    takeInNumber(num);
    in_[num] = std::move(in);
    insertSorted(active_, std::move(out));
    pairs_.push_back(pair.get());
    number = num;
    return true;
}

// ---- chat pipe

void o_blockDev2::setChatPipeDir(const std::string& pipesDir) {
    // Replaces any previous chat pipe. A creation failure is only logged, and chat_ stays set.
    chat_ = std::make_unique<o_chatPipe>(pipesDir, name_);
    std::string err;
    if (!chat_->create(err)) log(1, "o_blockDev.create: ошибка создания канала для служебных сообщений: " + err);
}

// The queues are read under lock_, but the pipe step runs outside it. The client is read only
// while fewer than kMaxChatOut lines wait to go out, and the front received line is offered as a
// copy.
void o_blockDev2::chatTick() {
    if (!chat_) return;
    bool canRead = false, have = false;
    std::string in;
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        canRead = chatOut_.size() < kMaxChatOut;
        have = !chatIn_.empty();
        if (have) in = chatIn_.front().text;
    }
    const o_chatStep st = chat_->tick(canRead, have ? &in : nullptr);
    if (st.lineRead) queueChatLine(st.line);
    if (st.lineWritten) {
        // Taken off only now that the client has it whole.
        std::lock_guard<std::recursive_mutex> g(lock_);
        if (!chatIn_.empty()) chatIn_.pop_front();
    }
}

size_t o_blockDev2::chatInCount() const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return chatIn_.size();
}

size_t o_blockDev2::chatOutCount() const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return chatOut_.size();
}
