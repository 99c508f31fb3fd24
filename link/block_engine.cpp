// The block engine: creation, the tick, building and sending blocks, the receipt queue,
// opening outgoing channels and hang-up.
#include "block_engine.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cstdio>

#include "common/file_helpers.h"
#include "common/text.h"
#include "common/diag_log.h"
#include "common/data_tree.h"
#include "pipe_channel.h"

namespace {

// A line is written when its level is at or below the configured level, so higher numbers are the
// more detailed lines.
bool logOn(int level) { return level <= logSettings().level; }

// Send types and receipt types after which the remote side should answer soon.
bool urgentSnd(uint8_t t) { return t == snd_Reset || t == snd_StrmHead || t == snd_StrmEnd || t == snd_Cancel || t == snd_StrmBreak; }

// Distance going forward from b to a on the cycle of 100 block numbers, always in 0..99. Example:
// a=3, b=98 gives ((3-98)%100+100)%100 = (-95+100)%100 = 5.
int32_t blockNoDiff(int32_t a, int32_t b) { return ((a - b) % 100 + 100) % 100; }

}  // namespace

// offForm changes only the wording for a free line; any code not listed comes back as a text
// carrying its number.
std::string connStateWord(int state, bool offForm) {
    switch (state) {
    case cst_closed: return "порт закрыт";
    case cst_closing: return "закрытие порта";
    case cst_free: return offForm ? "? выключен ?" : "свободен";
    case cst_connecting: return "подключение...";
    case cst_connected: return "подключен";
    case cst_busy: return "занято";
    case cst_noDialTone: return "нет гудка";
    case cst_noCarrier: return "нет несущей";
    case cst_error: return "ошибка";
    case cst_lostCarrier: return "утеряна несущая";
    case cst_ATD: return "ожидание подключения";
    case cst_opening: return "открытие порта";
    default: return "? состояние с кодом " + std::to_string(state);
    }
}

o_blockDev2::o_blockDev2(void* owner, std::string inTempDir, std::string inputDir, int32_t maxBlock,
                         std::string ident2, std::string ident1, std::string name, std::string pipesDir)
    : name_(std::move(name)),
      inputDir_(std::move(inputDir)),
      inTempDir_(std::move(inTempDir)),
      owner_(owner),
      ident1_(std::move(ident1)),
      ident2_(std::move(ident2)) {
    // Empty folders default to "inp" and "inTemp" under the program folder; the service temp
    // folder is the input temp folder plus "_" and the device name made safe for a file name.
    if (inputDir_.empty()) inputDir_ = joinPath(programDir(), "inp");
    if (inTempDir_.empty()) inTempDir_ = joinPath(programDir(), "inTemp");
    serviceTempDir_ = withoutBackslash(inTempDir_) + "_" + safeFileName(name_);
    // A maxBlock of 0, a negative one or one over kBlockMaxLen falls back to kBlockMaxLen. The
    // smallest block is then 1024 bytes for limits over 8192 and 32 otherwise; the current size
    // starts at the maximum.
    if (maxBlock <= 0 || maxBlock > kBlockMaxLen) maxBlock = kBlockMaxLen;
    maxBlockSize_ = maxBlock;
    minBlockSize_ = maxBlock > 8192 ? 1024 : 32;
    curBlockSize_ = maxBlock;
    // The receive buffer starts at 8192 bytes; inputBuffer grows it on demand and hangUp frees it
    // when it got large.
    inBuf_.resize(8192);
    connStart_ = lastRead_ = nowDateTime();
    connStartMono_ = monoNow();
    if (!pipesDir.empty()) setChatPipeDir(pipesDir);
}

o_blockDev2::~o_blockDev2() {
    // Set before the lock is taken so that Write and tick, which test it first, return at once
    // instead of waiting for the lock.
    closing_ = true;
    std::lock_guard<std::recursive_mutex> g(lock_);
    detachPairs();
    pending_.reset();
    active_.clear();
    waiting_.clear();
    for (auto& c : in_) c.reset();
    received_.clear();
}

void o_blockDev2::log(int level, std::string_view text) const {
    if (!logOn(level)) return;
    // Engine lines carry names, texts and keys that came from the remote side.
    logLine("", logSafe(name_ + ": " + std::string(text)), level);
}

uint8_t* o_blockDev2::inputBuffer(int32_t need) {
    // The buffer only grows here; a pointer returned earlier is no longer valid after a larger
    // request.
    if (need > static_cast<int32_t>(inBuf_.size())) inBuf_.resize(static_cast<size_t>(need));
    return inBuf_.data();
}

int32_t o_blockDev2::maxBlockSize(bool forPipe) { return curBlockSize_; }

void o_blockDev2::acceptPeer(const std::string& name, bool transitNode) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    acceptedPeer_.name = name;
    // A peer is taken as a transit node only when it has a name.
    acceptedPeer_.transit = transitNode && !name.empty();
}

bool o_blockDev2::connect(const std::string& address, std::string& errorText) {
    errorText.clear();
    reset();
    return true;
}

void o_blockDev2::reset() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    // Clears everything that belongs to one connection. The channel-news counter is bumped so that
    // a summing observer sees a change. peerSeenNo_ is set to ownBlockNo_ so unconfirmedBlocks
    // reads 0 until new blocks go out.
    bytesOutMin_ = bytesInMin_ = 0;
    history_.clear();
    avgOut_ = avgIn_ = 0;
    minRate_ = 0;
    // The next per-minute statistics point is one minute after the reset.
    nextStatTime_ = monoNow() + 60 * kOneSecond;
    asm_.reset(true);
    std::fill(std::begin(closedIn_), std::end(closedIn_), false);
    std::fill(std::begin(closedOut_), std::end(closedOut_), 0);
    connStart_ = lastRead_ = nowDateTime();
    connStartMono_ = monoNow();
    cardReceived_ = false;
    acceptedPeer_ = o_deliveredBy{};
    lastStarted_ = 0;
    pending_.reset();
    active_.clear();
    waiting_.clear();
    for (auto& c : in_) c.reset();
    reps_.clear();
    errScore_ = 0;
    scoreRepPos_ = scoreChan_ = -1;
    newUrgent_ = false;
    ++channelNews_;
    peerSeenNo_ = ownBlockNo_;
    peerSeenTick_ = 0;
    receiptsOwed_ = 0;
    // Finished receptions stay listed for getStream across connections.
}

// ---- recently closed rings

void o_blockDev2::noteClosedIn(int32_t number, int32_t position) {
    // Numbers outside 1..kMaxIn-1 are ignored; the position held at closing is kept for
    // closedInPosition, which answers 0 for a number not marked closed.
    if (number < 1 || number >= kMaxIn) return;
    closedIn_[number] = true;
    closedInPos_[number] = position;
}

int32_t o_blockDev2::closedInPosition(int32_t number) const {
    return inClosedIn(number) ? closedInPos_[number] : 0;
}

void o_blockDev2::noteClosedOut(int32_t number) {
    // A ring of the last four outgoing numbers closed: a fifth overwrites the oldest. inClosedOut
    // searches all four and never matches 0 or a negative number.
    closedOut_[closedOutAt_] = number;
    closedOutAt_ = (closedOutAt_ + 1) % 4;
    // The remote side then drops its incoming channel instead of confirming it forever.
    addRep(0, rep_extSndChClosed, 0, number);
}

bool o_blockDev2::inClosedIn(int32_t number) const {
    return number > 0 && number < kMaxIn && closedIn_[number];
}

bool o_blockDev2::inClosedOut(int32_t number) const {
    return number > 0 && std::find(std::begin(closedOut_), std::end(closedOut_), number) != std::end(closedOut_);
}

// ---- receipt queue

void o_blockDev2::addRep(int32_t number, int32_t type, int32_t blockNoRep, int32_t position) {
    // Keeps at most one queued receipt per channel number; receipts about no channel share one
    // entry per type, or per type and channel for closed-channel notices.
    std::lock_guard<std::recursive_mutex> g(lock_);
    RepEntry* e = nullptr;
    size_t index = 0;
    if (number > 0) {
        for (; index < reps_.size(); ++index) {
            if (reps_[index].h.repStrmID == number) {
                e = &reps_[index];
                break;
            }
        }
    } else {
        // Receipts about no channel (refused heads, closed-channel notices) are merged too: one
        // entry per kind (per channel named for a notice), so the remote side cannot grow the
        // queue block by block, nor push the confirmations of open channels far back.
        for (; index < reps_.size(); ++index) {
            const o_blockHead& q = reps_[index].h;
            if (q.repStrmID == 0 && q.repType == type && (type != rep_extSndChClosed || q.repPos == position)) {
                reps_[index].h.repPos = position;
                reps_[index].h.blockNoRep = static_cast<uint8_t>(blockNoRep);
                recomputeIsToSend(snd_None);
                return;
            }
        }
    }
    // Receipts about channel 0 or about numbers at or above kMaxIn count as strays; once
    // kMaxStrayReps of them are queued, the oldest one is removed to make room.
    if (!e && (number == 0 || number >= kMaxIn)) {
        // Receipts about no channel of ours, or about numbers nobody gave out: only the latest few
        // are kept.
        size_t strays = 0;
        for (auto& q : reps_) strays += q.h.repStrmID == 0 || q.h.repStrmID >= kMaxIn;
        if (strays >= kMaxStrayReps) {
            auto oldest = std::find_if(reps_.begin(), reps_.end(),
                                       [](const RepEntry& q) { return q.h.repStrmID == 0 || q.h.repStrmID >= kMaxIn; });
            reps_.erase(oldest);
        }
        // The new entry will be appended at the end, so its index is the queue length after any
        // removal.
        index = reps_.size();
    }
    bool added = false;
    if (!e) {
        RepEntry n;
        // An acceptance is stored as a position request; the block below then moves its start into
        // sndPos.
        n.h.repType = static_cast<uint8_t>(type == kAcceptance ? rep_ReqPos : type);
        n.h.repStrmID = static_cast<uint8_t>(number);
        n.h.repPos = position;
        n.h.blockNoRep = static_cast<uint8_t>(blockNoRep);
        reps_.push_back(n);
        index = reps_.size() - 1;
        e = &reps_.back();
        added = true;
    } else if (type != rep_extSndChClosed || e->h.repType == rep_extSndChClosed) {
        // An end receipt never changes type, and a re-request already at or beyond the confirmed
        // position stays a re-request. Example: an entry of rep_ReqPos at 5000 meeting rep_OKpos
        // 3000 keeps its type, and its position becomes 3000 through the assignment below.
        const bool keep = e->h.repType == rep_OKendStrm || (type == rep_OKpos && e->h.repPos >= position);
        if (!keep && type != kAcceptance && e->h.repType != type) {
            // A new type restarts the entry: the send fields and the sent count are cleared, so it
            // circulates like a fresh receipt.
            e->h.repType = static_cast<uint8_t>(type);
            e->h.sndType = snd_None;
            e->h.sndStrmID = 0;
            e->h.sndPos = 0;
            e->sent = 0;
        }
        // An end receipt says how much the receiver holds; a later answer for the closed channel
        // must not take that back.
        if (e->h.repType != rep_OKendStrm || position > e->h.repPos) e->h.repPos = position;
        e->h.blockNoRep = static_cast<uint8_t>(blockNoRep);
    } else {
        // A closed-channel notice for a channel whose entry is of another kind removes that entry:
        // its receipts stop repeating.
        reps_.erase(reps_.begin() + static_cast<std::ptrdiff_t>(index));
        log(11, "повтор квитанций прекращается, входящий канал снят с передачи: " + std::to_string(number));
        recomputeIsToSend(snd_None);
        return;
    }
    // The acceptance travels as a position request for 0, while its start rides in sndPos under
    // snd_extRepInfo; Write recognises that send type at the queue front and sends a block
    // carrying only the receipt.
    if (type == kAcceptance) {
        e->h.repType = rep_ReqPos;
        e->h.repPos = 0;
        e->h.sndType = snd_extRepInfo;
        e->h.sndStrmID = 0;
        e->h.sndPos = position;
        e->sent = 0;
    }
    // Only these receipt types are logged.
    if (((type >= 1 && type <= 4) || (type >= 7 && type <= 13)) && logOn(11))
        log(11, std::string(added ? "addRep" : "modiRep") + ", repIndex=" + std::to_string(index) +
                    ", chId=" + std::to_string(number) + ": " + repTypeName(type) + ", pos=" +
                    std::to_string(position) + ". blkOut: " + std::to_string(ownBlockNo_));
    recomputeIsToSend(snd_None);
}

void o_blockDev2::rotateFirstReceipt() {
    // Called after the front receipt went into a block; it decides whether the receipt returns to
    // the back of the queue and in what form.
    if (reps_.empty()) return;
    RepEntry e = reps_.front();
    reps_.pop_front();
    // Service channels (3..9) have their numbers handed out again at once, so their end must
    // reach the sender as surely as a file's: it circulates like one. Their other receipts and
    // those about no channel or the line (0, 1) go once.
    if (e.h.repStrmID < 10 && !(e.h.repStrmID >= 2 && e.h.repType == rep_OKendStrm)) return;
    switch (e.h.repType) {
    case rep_OKpos:
        // A confirmation keeps circulating, counting its sends, until addRep replaces or removes
        // it.
        ++e.sent;
        reps_.push_back(e);
        break;
    case rep_ReqPos:
        // An acceptance carried its start in sndPos; that much is held, so that is what the
        // circulating confirmation says until data moves it on.
        if (e.h.sndType == snd_extRepInfo) e.h.repPos = e.h.sndPos;
        e.h.repType = rep_OKpos;
        e.h.sndType = snd_None;
        e.h.sndStrmID = 0;
        e.h.sndPos = 0;
        e.sent = 1;
        reps_.push_back(e);
        break;
    case rep_OKendStrm:
        ++e.sent;
        // An end receipt goes back only while its count stays below 4, so it stops after its count
        // reaches 4.
        if (e.sent < 4) reps_.push_back(e);
        break;
    default:
        break;
    }
}

void o_blockDev2::recomputeIsToSend(uint8_t sndType) {
    // Blocks are wanted when a data block just went, or more than two receipts wait. They are also
    // wanted when the front receipt carries a send type other than none or iAm and went fewer than
    // twice, or the second receipt went fewer than twice.
    bool on = sndType == snd_StrmNext || reps_.size() > 2;
    if (!on && !reps_.empty()) {
        const RepEntry& f = reps_.front();
        on = f.h.sndType != snd_None && f.h.sndType != snd_iAm && f.sent < 2;
    }
    if (!on && reps_.size() > 1) on = reps_[1].sent < 2;
    isToSend_ = on;
}

size_t o_blockDev2::queuedReceipts() const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return reps_.size();
}

// ---- outgoing channel lists

void o_blockDev2::insertSorted(std::deque<std::unique_ptr<o_bChanOut>>& list, std::unique_ptr<o_bChanOut> ch) {
    // Equal priorities keep their queuing order.
    auto at = std::upper_bound(list.begin(), list.end(), ch->priority,
                               [](int32_t p, const std::unique_ptr<o_bChanOut>& c) { return p < c->priority; });
    list.insert(at, std::move(ch));
}

void o_blockDev2::sortActive() {
    // Stable sorts keep the queuing order of channels with equal priority; a smaller priority
    // value comes first.
    std::stable_sort(active_.begin(), active_.end(),
                     [](const auto& a, const auto& b) { return a->priority < b->priority; });
    std::stable_sort(waiting_.begin(), waiting_.end(),
                     [](const auto& a, const auto& b) { return a->priority < b->priority; });
}

int32_t o_blockDev2::nextOutNumber() {
    // Numbers cycle through 1..199, skipping those held by waiting channels. After 200 tries
    // nextOut_ is returned without that check.
    for (int guard = 0; guard < 200; ++guard) {
        if (nextOut_ <= 0 || nextOut_ >= 200) nextOut_ = 1;
        const int32_t n = nextOut_++;
        const bool used = std::any_of(waiting_.begin(), waiting_.end(), [n](const auto& c) { return c->number == n; });
        if (!used) return n;
    }
    return nextOut_;
}

bool o_blockDev2::chkSend(int32_t p, o_headInfo& head) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (logOn(18)) log(18, "o_blockDev.chkSend, prty=" + std::to_string(p));
    std::string msg;
    int level = 18;
    bool result = false;
    const uint32_t now = tickCount();
    if (pending_) {
        o_bChanOut& c = *pending_;
        // The head is repeated if the remote side sent more than allowance blocks since it went
        // (48 over TCP, 8 otherwise), or over 1000 ticks passed, or its tick lies after now.
        // Example over TCP: lastRcvBlockNo_=10 and blockNoAtSend=60 give 50 blocks, so it repeats.
        const int32_t allowance = devKind_ == dk_tcp ? 48 : 8;
        const int32_t blocks = blockNoDiff(lastRcvBlockNo_, c.blockNoAtSend);
        if (blocks > allowance || ticksSince(c.headTick, now) > 1000 || tickAfter(c.headTick, now)) {
            c.headOfChanOut(head);
            c.blockNoAtSend = lastRcvBlockNo_;
            c.headTick = now;
            msg = "повтор попытки создания канала передачи для \"" + c.key + "\", приоритет=" +
                  std::to_string(priorityClass(c.priority)) + ", длина=" + std::to_string(c.length);
            level = 12;
            result = true;
        } else {
            return false;
        }
    } else if (waiting_.empty()) {
        msg = "нет очереди на отправку";
    } else if (auto due = std::find_if(waiting_.begin(), waiting_.end(),
                                       [now](const auto& w) { return w->refusals == 0 || !tickAfter(w->retryTick, now); });
               due == waiting_.end()) {
        // Every waiting head was refused lately and waits out its pause.
        msg = "нет очереди на отправку";
    } else {
        // The first waiting channel, passing over those that wait out a pause after a refusal.
        o_bChanOut& c = **due;
        if (!streamChannelsAllowed_ && !c.isFile()) {
            msg = "отложено создание потокового канала \"" + c.key + "\", приоритет=" +
                  std::to_string(priorityClass(c.priority));
            level = 14;
        } else if (p >= 0 && c.priority >= p) {
            msg = "отложено создание недостаточно приоритетного канала \"" + c.key + "\", приоритет=" +
                  std::to_string(priorityClass(c.priority)) + ", длина=" + std::to_string(c.length);
            level = 14;
        } else {
            // The channel moves to pending_, the only head in flight, until it is accepted or
            // dropped.
            pending_ = std::move(*due);
            waiting_.erase(due);
            pending_->blockNoAtSend = lastRcvBlockNo_;
            newUrgent_ = false;
            pending_->headOfChanOut(head);
            pending_->headTick = now;
            msg = "попытка создания канала передачи для \"" + pending_->key + "\", приоритет=" +
                  std::to_string(priorityClass(pending_->priority)) + ", длина=" + std::to_string(pending_->length);
            level = 12;
            result = true;
        }
    }
    if (logOn(level)) log(level, "blDev: chkSend: " + msg);
    return result;
}

int32_t o_blockDev2::unconfirmedBlocks() const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    // Blocks sent since the last one the remote side confirmed. Example: own number 5, last seen
    // 98 gives 7.
    return blockNoDiff(ownBlockNo_, peerSeenNo_);
}

void o_blockDev2::notePeerSeen(uint8_t blockNo) {
    // Receipts name the block they answer; an older one (receipts of several channels take
    // turns) or one from before a wrap must not move the mark back.
    if (blockNo < 1 || blockNo > 100) return;
    // The mark moves only to a block closer behind ownBlockNo_. Example: own 20, seen 10: a
    // receipt naming 15 (distance 5 < 10) moves it, one naming 8 (distance 12) does not.
    if (blockNoDiff(ownBlockNo_, blockNo) < blockNoDiff(ownBlockNo_, peerSeenNo_)) {
        peerSeenNo_ = blockNo;
        peerSeenTick_ = tickCount();
    }
}

bool o_blockDev2::answerDue() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    // Any receipt not yet sent, other than a plain confirmation, needs an answer now.
    for (const RepEntry& r : reps_)
        if (r.sent == 0 && r.h.repType != rep_none && r.h.repType != rep_OKpos) return true;
    if (pending_ || !active_.empty()) return false;
    const uint32_t now = tickCount();
    // Otherwise, with nothing pending or active, only the first waiting channel not waiting out a
    // refusal counts: files always, streams only when allowed.
    for (const auto& w : waiting_) {
        if (w->refusals != 0 && tickAfter(w->retryTick, now)) continue;
        return w->isFile() || streamChannelsAllowed_;
    }
    return false;
}

// ---- Write

void o_blockDev2::recycleBlock(std::vector<uint8_t>&& buffer) {
    std::vector<uint8_t> owned(std::move(buffer));  // freed here unless kept
    std::lock_guard<std::mutex> g(spareLock_);
    // At most kSpareBlocks buffers with capacity are kept; others are freed when owned goes out of
    // scope. spareLock_ guards only this list, apart from lock_.
    if (spare_.size() < kSpareBlocks && owned.capacity() > 0) spare_.push_back(std::move(owned));
}

size_t o_blockDev2::spareBlockCount() const {
    std::lock_guard<std::mutex> g(spareLock_);
    return spare_.size();
}

std::vector<uint8_t> o_blockDev2::takeBlockBuffer() {
    std::lock_guard<std::mutex> g(spareLock_);
    // No spare buffer gives an empty vector, which ensure in Write then grows.
    if (spare_.empty()) return {};
    std::vector<uint8_t> b = std::move(spare_.back());
    spare_.pop_back();
    return b;
}

int32_t o_blockDev2::Write(bool small) {
    // Returns 0 when nothing went out or another Write is running, 1 for a data block with more to
    // come, -1 for a block whose content wants a prompt answer.
    if (closing_) return 0;
    if (connState_ == cst_closing) return 0;
    if (writing_.exchange(true)) return 0;
    struct Release {
        std::atomic<bool>& f;
        ~Release() { f = false; }
    } release{writing_};
    if (!canWrite()) return 0;

    // Asked before the lock: the lock is never held across a device operation.
    const int32_t limit = maxBlockSize(true);
    const int32_t fileLimit = maxBlockSize(false);
    // A buffer taken here goes back to the spare list if Write returns before handing it over.
    std::vector<uint8_t> block = takeBlockBuffer();
    struct GiveBack {  // a block that is not written after all keeps its buffer for the next
        o_blockDev2& engine;
        std::vector<uint8_t>& buffer;
        ~GiveBack() {
            if (buffer.capacity() > 0) engine.recycleBlock(std::move(buffer));
        }
    } giveBack{*this, block};
    o_blockHead h;
    int32_t total = 0;
    int32_t result = 0;
    bool reposLog = false;
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        h.blockVer = kBlockVerA;
        int32_t hdr = static_cast<int32_t>(kBlockHeadSize);
        bool withLine = false;
        // The chat prefix (version B) is used only for full blocks with chat lines to send or
        // acknowledge, and only if it fits within the limit after the header.
        if (!small && (!chatOut_.empty() || !chatIn_.empty())) {
            const size_t need = chatOut_.empty() ? kChatPrefixSize : chatPrefixSize(chatOut_.front().text);
            if (static_cast<int32_t>(need) <= limit - hdr) {
                h.blockVer = kBlockVerB;
                hdr += static_cast<int32_t>(need);
                withLine = !chatOut_.empty();
            }
        }
        const int32_t room = limit - hdr;
        int32_t payload = 0;  // bytes after the chat prefix
        o_headInfo head;
        bool haveHead = false;
        o_bChanOut* sender = nullptr;

        auto ensure = [&](int32_t bytes) {
            if (static_cast<int32_t>(block.size()) < hdr + bytes) block.resize(static_cast<size_t>(hdr + bytes));
        };

        // A queued acceptance at the front gets a block of its own with no payload.
        if (!reps_.empty() && reps_.front().h.sndType == snd_extRepInfo) {
            h.sndType = snd_extRepInfo;
        } else if (active_.empty() && !pending_ && waiting_.empty()) {
            // With nothing to send, a version A block carries the site identity; a chat block
            // carries just its prefix.
            if (h.blockVer == kBlockVerA) {
                h.sndType = snd_iAm;
                ensure(static_cast<int32_t>(kIdentSize));
                writeIdentity(block.data() + hdr, ident1_, ident2_);
                payload = static_cast<int32_t>(kIdentSize);
            } else {
                h.sndType = snd_None;
            }
        } else if (room >= 1) {
            // A pending head or a newly urgent channel may preempt data, within the priority of
            // the first active channel.
            const int32_t p = active_.empty() ? -1 : active_.front()->priority;
            if ((newUrgent_ || pending_) && chkSend(p, head)) {
                haveHead = true;
            } else {
                for (auto& ch : active_) {
                    const int32_t chRoom = (ch->isPipe() ? limit : fileLimit) - hdr;
                    // At least 64 bytes are made available even when the room left is smaller.
                    ensure(std::max<int32_t>(chRoom, 64));
                    std::string text;
                    int32_t pos = 0, size = 0;
                    // A channel that yields nothing is passed over. A negative size means the
                    // stream ends with no payload in this block.
                    if (!ch->ChanOutToDev(block.data() + hdr, chRoom, text, false, pos, size) || size == 0) continue;
                    sender = ch.get();
                    if (ch->isPipe()) switchPipeReduction(true, "запись в канал");
                    h.sndStrmID = ch->number;
                    h.sndPos = pos;
                    if (size < 0) {
                        h.sndType = snd_StrmEnd;
                    } else {
                        payload = size;
                        // The block that brings the position to the length ends the stream.
                        h.sndType = ch->position == ch->length ? snd_StrmEnd : snd_StrmNext;
                    }
                    if (ch->closing) h.sndType = snd_StrmBreak;
                    break;
                }
                if (!sender) {
                    // A small write sends only data; a full write with no data tries any waiting
                    // head, without a priority limit.
                    if (small) return 0;
                    haveHead = chkSend(-1, head);
                    if (!haveHead) h.sndType = snd_None;
                }
            }
        } else {
            h.sndType = snd_None;
        }
        if (haveHead) {
            o_strmHead rec;
            rec.kind = head.kind;
            rec.prty = head.prty;
            rec.backChId = head.backChId;
            rec.length = head.length;
            rec.fileTime = head.fileTime;
            rec.pipeValue2 = head.value2;
            // File heads split their name into name and extra parts; other kinds have their cp1251
            // name converted.
            if (head.kind == chk_file) splitFileHeadName(head.name, rec.name, rec.extra);
            else rec.name = fromCp1251(head.name);
            ensure(static_cast<int32_t>(kStrmHeadSize));
            std::string err;
            if (writeStrmHead(block.data() + hdr, rec, &err)) {
                h.sndType = snd_StrmHead;
                payload = static_cast<int32_t>(kStrmHeadSize);
            } else {
                log(1, "ошибка заголовка потока: " + err);
                h.sndType = snd_None;
            }
        }
        // Idle blocks go out at most once a second unless receipts wait.
        const uint32_t now = tickCount();
        // A chat prefix that carries no line of ours (only the acknowledgement of a received one
        // that no local client took yet) does not make a block urgent either.
        if ((h.blockVer == kBlockVerA || !withLine) && (h.sndType == snd_None || h.sndType == snd_iAm) && anySent_ &&
            ticksSince(lastSentTick_, now) < 1000 && reps_.empty())
            return 0;

        total = hdr + payload;
        // Makes the buffer hold at least total bytes; a shorter reused one would otherwise be
        // written past its end.
        ensure(payload);  // a reused buffer keeps its length: only the first total bytes count
        // The front receipt rides on every block sent, then rotateFirstReceipt decides its future.
        if (!reps_.empty()) {
            const RepEntry& r = reps_.front();
            h.repType = r.h.repType;
            h.repStrmID = r.h.repStrmID;
            h.repPos = r.h.repPos;
            h.blockNoRep = r.h.blockNoRep;
            if (h.sndType == snd_extRepInfo) {
                h.sndStrmID = 0;
                h.sndPos = r.h.sndPos;
            }
            rotateFirstReceipt();
        }
        if (h.blockVer == kBlockVerB) {
            // The acknowledgement names the oldest received chat line still held, 0 when none.
            const uint8_t ack = chatIn_.empty() ? 0 : chatIn_.front().number;
            if (withLine) {
                writeChatPrefix(block.data() + kBlockHeadSize, kChatPrefixSize + kChatLineMax, ack,
                                chatOut_.front().number, chatOut_.front().text);
                chatOut_.pop_front();
            } else {
                writeChatPrefix(block.data() + kBlockHeadSize, kChatPrefixSize, ack, 0, {});
            }
        }
        const uint8_t before = ownBlockNo_;
        ownBlockNo_ = nextBlockNo(ownBlockNo_);
        // A new number below the old one means the count wrapped; hundreds_ counts the wraps and
        // stops at 2000000.
        if (ownBlockNo_ < before && hundreds_ < 2000000) ++hundreds_;
        h.blockNo = ownBlockNo_;
        // The pending head remembers which block carried it.
        if (haveHead && pending_) pending_->noteHeadBlock(ownBlockNo_);
        if (sender) {
            sender->blockNoAtSend = ownBlockNo_;
            reposLog = sender->repositioned;
            sender->repositioned = false;
        }
        finishBlock(block.data(), static_cast<size_t>(total), h);
        // Reset, stream head, end, cancel or break blocks, and receipt types 1..4 and 6..12, make
        // this block want a prompt answer.
        const bool wantsAnswer = urgentSnd(h.sndType) || (h.repType >= 1 && h.repType <= 4) ||
                                 (h.repType >= 6 && h.repType <= 12);
        result = wantsAnswer ? -1 : (h.sndType == snd_StrmNext ? 1 : 0);
    }
    if (logOn(11)) {
        const int level = (reposLog || result < 0) ? 11 : 16;
        if (logOn(level))
            log(level, std::string("bDev.Write") + (small ? "(small)" : "") + " size=" + std::to_string(total) +
                           ", blkNo=" + std::to_string(h.blockNo) + "/" + std::to_string(h.blockNoRep) + ", " +
                           sndTypeName(h.sndType) + " ID=" + std::to_string(h.sndStrmID) + ", pos=" +
                           std::to_string(h.sndPos) + ", " + repTypeName(h.repType) + " ID=" +
                           std::to_string(h.repStrmID) + ", pos=" + std::to_string(h.repPos) +
                           ", btype=" + hexText(h.blockVer, 2));
    }
    if (blockDebug().dumpBadPkt) dumpBlockOut(block.data(), static_cast<size_t>(total), h.blockNo);
    if (blockDebug().dbgLogName) logSentBlockHex(block.data(), static_cast<size_t>(total));
    // Any receipt in this block pays what was owed.
    if (h.repType != rep_none) receiptsOwed_ = 0;
    ++blocksWritten_;
    lastWrittenType_ = h.sndType;
    if (writeBlock(std::move(block), total)) {
        bytesOutMin_ += total;
        lastSentTick_ = tickCount();
        anySent_ = true;
        // Urgent sends, receipts other than confirmations, and a confirmation of position 0 are
        // flushed at once rather than left to buffering.
        if (urgentSnd(h.sndType) || (h.repType != rep_none && h.repType != rep_OKpos) ||
            (h.repType == rep_OKpos && h.repPos == 0))
            flushOut();
    }
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        // Rechecked with this block's send type, so a data block just sent keeps further blocks
        // wanted.
        recomputeIsToSend(h.sndType);
    }
    return result;
}

// ---- tick

void o_blockDev2::retireOutgoing() {
    // Retires at most one active channel per call and returns after it, so pending and waiting
    // channels are checked only when none was retired.
    for (size_t i = 0; i < active_.size(); ++i) {
        if (active_[i]->state() <= chs_open1) continue;
        std::unique_ptr<o_bChanOut> ch = std::move(active_[i]);
        active_.erase(active_.begin() + static_cast<std::ptrdiff_t>(i));
        // Each retired number enters the closed-out ring, which also queues the closed-channel
        // notice for the remote side.
        noteClosedOut(ch->number);
        const uint8_t st = ch->state();
        if (st == chs_done) {
            std::string path;
            finishOut(std::move(ch), path);
            return;
        }
        if (st == chs_failed || st == chs_failed3)
            log(5, "снятие с передачи проблемного канала " + ch->key + " id=" + std::to_string(ch->number) + " № " +
                       std::to_string(i) + " приоритета " + std::to_string(priorityClass(ch->priority)) +
                       " с позиции " + std::to_string(ch->position));
        else
            log(5, "снятие с передачи канала " + ch->key + " id=" + std::to_string(ch->number) +
                       " с неопределенным состоянием " + std::to_string(st) + " приоритета " +
                       std::to_string(priorityClass(ch->priority)) + " с позиции " + std::to_string(ch->position));
        // Offered again from the start of the protocol: a new head, the receiver picks the point.
        auto* raw = ch.get();
        // The raw pointer is taken before ownership moves to fresh so the channel can be reset; it
        // is offered again under a new number.
        std::unique_ptr<o_bChanOut> fresh = std::move(ch);
        raw->resetForRequeue();
        raw->number = static_cast<uint8_t>(nextOutNumber());
        insertSorted(waiting_, std::move(fresh));
        return;
    }
    if (pending_ && pending_->closing) {
        // A pending head marked closing is dropped with a log line only.
        log(5, "снятие с ожидания на передачу канала " + pending_->key + " приоритета " +
                   std::to_string(priorityClass(pending_->priority)) + " длины " + std::to_string(pending_->length));
        pending_.reset();
    }
    for (size_t i = 0; i < waiting_.size();) {
        if (waiting_[i]->closing) {
            log(5, "снятие с очереди на передачу канала " + waiting_[i]->key + " приоритета " +
                       std::to_string(priorityClass(waiting_[i]->priority)) + " длины " +
                       std::to_string(waiting_[i]->length));
            waiting_.erase(waiting_.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            ++i;
        }
    }
}

void o_blockDev2::serveIncoming() {
    // Stays true only while every open incoming channel is a service channel. Open pipes are
    // served, open files mark activity, finished ones are completed, and any other state is
    // dropped.
    onlyServiceIn_ = true;
    for (int32_t n = 0; n < kMaxIn; ++n) {
        o_bChanIn* ch = in_[n].get();
        if (!ch) continue;
        const uint8_t st = ch->state();
        if (st <= chs_open1) {
            if (!ch->isServiceKey()) onlyServiceIn_ = false;
            if (ch->isPipe()) servePipeIn(n);
            else noteFileActivity();
            continue;
        }
        if (st == chs_done) {
            recvDone(n);
            continue;
        }
        dropIncoming(n);
    }
}

void o_blockDev2::dropIncoming(int32_t n) {
    o_bChanIn* ch = in_[n].get();
    if (!ch) return;
    // A remote cancellation is logged to both logs; other failures only to the engine log.
    if (ch->state() == chs_cancelled) {
        const std::string text = "канал снят с передачи удаленной стороной: " + ch->key + " id=" +
                                 std::to_string(n) + " приоритета " + std::to_string(priorityClass(ch->priority)) +
                                 " с позиции " + std::to_string(ch->position);
        logBoth(5, true, logSafe(name_ + ": " + text));
    } else {
        log(5, "снятие с приема проблемного канала " + ch->key + " id=" + std::to_string(n) + " приоритета " +
                   std::to_string(priorityClass(ch->priority)) + " с позиции " + std::to_string(ch->position));
    }
    // Read before the channel is destroyed, so noteClosedIn can record how much was held.
    const int32_t held = ch->position;
    if (auto* f = dynamic_cast<o_bChanInFile*>(ch)) {
        // A write failure suspends file reception for a while.
        if (f->writeFailed()) suspendFiles(f->fileName, f->writeError());
        // A reception that got no data leaves nothing behind: heads alone must not fill the folder.
        f->discardIfEmpty();
    }
    in_[n].reset();
    noteClosedIn(n, held);
}

void o_blockDev2::suspendFiles(const std::string& fileName, const std::string& error) {
    // The data cannot be stored here now (a full disk, most likely): files are refused for a
    // while, longer each time it happens again, and the senders offer them later.
    refuseFilesMs_ = refuseFilesMs_ == 0 ? 60000 : std::min<uint32_t>(refuseFilesMs_ * 2, 3600000);
    refuseFiles_ = true;
    refuseFilesUntil_ = tickCount() + refuseFilesMs_;
    // Records whether the disk lacks even the bare margin at this moment.
    refusedForRoom_ = !roomForFile(0);
    logBoth(3, true, logSafe(name_ + ": прием файла \"" + fileName + "\" прекращен из-за ошибок записи: " + error +
                             "; прием файлов приостановлен на " + std::to_string(refuseFilesMs_ / 1000) + " с"));
}

bool o_blockDev2::roomForFile(int32_t length) const {
    // Room for the data and for the headers beside it.
    constexpr uint64_t kMargin = 65536;
    struct statvfs st {};
    if (::statvfs(inTempDir_.c_str(), &st) != 0) return false;
    // Free space for unprivileged users must cover the length (a negative length as 0) plus 64
    // KiB. Example: 100000 needs 165536 bytes. A failed statvfs counts as no room.
    return uint64_t(st.f_bavail) * st.f_frsize >= uint64_t(std::max(length, 0)) + kMargin;
}

int32_t o_blockDev2::tick() {
    // Returns 0 while another tick runs, 2 once closing, 1 after a full tick.
    if (ticking_.exchange(true)) return 0;
    struct Release {
        std::atomic<bool>& f;
        ~Release() { f = false; }
    } release{ticking_};
    if (closing_) return 2;
    // Input is read first, so receipts that just arrived decide which channels retire in this
    // tick.
    procRead("blockDev.tick");
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        // onlyServiceOut_ stays true only while no live pending, active or waiting channel is a
        // non-service one.
        bool onlyService = true;
        if (pending_ && !pending_->closing) onlyService = false;
        for (auto& c : active_)
            if (c->state() <= chs_open1 && !c->isServiceKey()) onlyService = false;
        for (auto& c : waiting_)
            if (!c->closing && !c->isServiceKey()) onlyService = false;
        onlyServiceOut_ = onlyService;
        retireOutgoing();
        serveIncoming();
        bool fileActive = false;
        for (auto& c : active_)
            if (c->isFile()) fileActive = true;
        for (auto& c : in_)
            if (c && c->isFile()) fileActive = true;
        if (fileActive) noteFileActivity();
    }
    // A finished pipe half may have been the last one the block-size reduction was kept for.
    if (pipeReduction_) checkPipeClients();
    const uint32_t now = tickCount();
    // While data flows in, receipts ride on the blocks of the extra passes or go once a second;
    // an answer that the other side waits for (an acceptance, an end receipt, a re-request)
    // or the head of the next stream goes at once.
    const bool holdBack = devKind_ == dk_tcp && anyInput_ && ticksSince(lastInTick_, now) < 1000 && anySent_ &&
                          ticksSince(lastSentTick_, now) < 1000 && !answerDue();
    if (!holdBack) Write(false);
    chatTick();
    // Statistics advance only while connected.
    if (connState_ == cst_connected) statisticsStep();
    return 1;
}

// ---- hang-up

void o_blockDev2::hangUp(const std::string& reason) {
    log(8, "hangUp: " + reason);
    // Finished channels are completed before any state is cleared. The lists of received and
    // unsent files are built under the lock, and onHangUp is called after the lock is released.
    remoteSiteId_ = 0;
    streamChannelsAllowed_ = false;
    std::vector<std::string> receivedPaths, unsent;
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        // Channels that finished but were not retired yet are completed, not dropped: their
        // ends were confirmed, so neither side may lose track of them.
        for (size_t i = 0; i < active_.size();) {
            if (active_[i]->state() == chs_done) {
                std::unique_ptr<o_bChanOut> ch = std::move(active_[i]);
                active_.erase(active_.begin() + static_cast<std::ptrdiff_t>(i));
                std::string path;
                finishOut(std::move(ch), path);
            } else {
                ++i;
            }
        }
        for (int32_t n = 1; n < kMaxIn; ++n)
            if (in_[n] && in_[n]->state() == chs_done) recvDone(n);
        // A new connection generation is counted.
        ++connGen_;
        cardReceived_ = false;
        acceptedPeer_ = o_deliveredBy{};
        anyInput_ = false;
        connStart_ = 0;
        connStartMono_ = 0;
        asm_.reset(true);
        std::fill(std::begin(closedIn_), std::end(closedIn_), false);
        std::fill(std::begin(closedOut_), std::end(closedOut_), 0);
        if (onHangUp) {
            // An exception while building the lists is logged, and whatever was collected is still
            // passed on.
            try {
                if (pending_ && pending_->isFile() && !pending_->filePath().empty())
                    unsent.push_back(pending_->filePath());
                for (auto& c : active_)
                    if (c->isFile() && c->state() != chs_done && !c->filePath().empty()) unsent.push_back(c->filePath());
                for (auto& c : waiting_)
                    if (c->isFile() && !c->filePath().empty()) unsent.push_back(c->filePath());
                for (auto& c : received_) receivedPaths.push_back(c->dataPath());
            } catch (const std::exception& e) {
                log(3, std::string("подготовка списка неотосланных файлов") + (pending_ ? ", ожидающий канал" : "") +
                           ", активных каналов: " + std::to_string(active_.size()) + ", ждущих каналов: " +
                           std::to_string(waiting_.size()) + ", принятых каналов: " + std::to_string(received_.size()));
                log(3, std::string("исключение при подготовке списка неотосланных файлов: ") + e.what());
            }
        }
        // Pipe channels end with the connection: the holder of each pair learns why.
        auto markLost = [&reason](o_bChan* c) {
            // Each pipe pair of a live channel learns the hang-up reason.
            if (auto* o = dynamic_cast<o_bChanOutPipe*>(c); o && o->pair) o->pair->linkLost = reason;
            if (auto* i = dynamic_cast<o_bChanInPipe*>(c); i && i->pair) i->pair->linkLost = reason;
        };
        if (pending_) markLost(pending_.get());
        for (auto& c : active_) markLost(c.get());
        for (auto& c : waiting_) markLost(c.get());
        for (auto& c : in_) markLost(c.get());
        pending_.reset();
        active_.clear();
        waiting_.clear();
        reps_.clear();
        for (auto& c : in_) {
            if (!c) continue;
            std::string err;
            // Incoming channels are flushed; file receptions that got no data are deleted.
            c->fflush(err, false);
            if (auto* f = dynamic_cast<o_bChanInFile*>(c.get())) f->discardIfEmpty();
            c.reset();
        }
        pipeReduction_ = false;
        isToSend_ = false;
    }
    if (onHangUp) {
        try {
            onHangUp(receivedPaths, unsent);
        } catch (...) {
            log(3, "исключение при обработке списка неотосланных файлов");
        }
    }
    // A receive buffer over 65000 bytes is freed unless a read is under way; inputBuffer grows a
    // new one when needed.
    if (inBuf_.size() > 65000 && !reading_) {
        log(12, "clear bufRead: " + std::to_string(inBuf_.size()));
        std::vector<uint8_t>().swap(inBuf_);
    }
}
