// Message delivery: sending from the queues, confirmation, hang-up, taking and filing received
// files with their receipts, the repeat check, the choice of whom to call, the sweeps.
#include "delivery.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "business_card.h"
#include "common/data_tree.h"
#include "common/diag_log.h"
#include "common/site_metrics.h"
#include "common/event_journal.h"
#include "common/file_helpers.h"
#include "common/streams.h"
#include "common/text.h"
#include "link/file_channel.h"
#include "link_channel.h"
#include "link_settings.h"
#include "model/message_journal.h"
#include "model/messages.h"
#include "model/transport_objects.h"
#include "queue_files.h"

namespace {

// Scales a count of seconds by kOneSecond. queueScan uses it to set the 10 s delay before an empty
// folder is looked at again.
TDateTime seconds(double s) { return s * kOneSecond; }

// The deadline counts when it is a real date-time (after the last day of 1899).
bool pastDeadline(const o_msh& msg) { return msg.tmLast > 1.0 && nowDateTime() > msg.tmLast; }

// The plain files of a folder (no subfolders, no unfinished files), in listing order.
std::vector<std::string> plainFiles(const std::string& dir) {
    std::vector<std::string> files;
    DIR* d = opendir(dir.c_str());
    if (!d) return files;
    // stat follows links, so a link to a regular file is listed. Entries whose stat fails are
    // skipped.
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == ".." || isUnfinishedFile(name)) continue;
        std::string path = joinPath(dir, name);
        struct stat st {};
        if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) files.push_back(path);
    }
    closedir(d);
    return files;
}

// A name shorter than two characters compares whole, so "-" alone is not a repeat name; only names
// beginning with "-d" are.
bool isRepeatName(const std::string& name) { return name.compare(0, 2, "-d") == 0; }

}  // namespace

// requests_ keeps a reference to context.trobList, so it sees the object list even when the list
// is set after construction.
o_delivery::o_delivery(o_linkContext& context) : ctx_(context), requests_(context.trobList) {}

// The hook is cleared only when this object installed it, so the global hook never calls into a
// destroyed delivery object.
o_delivery::~o_delivery() {
    if (hookInstalled_) setRepeatCheckHook({});
}

// Every repeat check made through the global hook from now on goes to this object's repeatCheck.
void o_delivery::installRepeatHook() {
    setRepeatCheckHook([this](const std::string& name, int32_t count, const uint8_t* data, std::string& text,
                              int32_t length) { return repeatCheck(name, count, data, text, length); });
    hookInstalled_ = true;
}

// ---------------------------------------------------------------- small helpers

o_TrobLocal* o_delivery::objectNamed(const std::string& name) const {
    // An empty name or a missing list gives null. Otherwise the lookup ignores case, as everywhere
    // else here.
    if (name.empty() || !ctx_.trobList) return nullptr;
    int i = ctx_.trobList->indexOfNameCI(name);
    return i >= 0 ? ctx_.trobList->at(i) : nullptr;
}

// Empty when there is no own object. isOwnName then fails for every name.
std::string o_delivery::ownName() const { return ctx_.own ? ctx_.own->name : std::string(); }

std::string o_delivery::ownFolder() const { return ctx_.own ? msgDir(ctx_.own->ID) : std::string(); }

bool o_delivery::isOwnName(const std::string& name) const {
    return ctx_.own && sameObjectName(name, ctx_.own->name);
}

// A configured input folder takes precedence over the default one.
std::string o_delivery::inputFolder() const { return ctx_.inputDir.empty() ? inpDir() : ctx_.inputDir; }

void o_delivery::count(int counter) {
    // The counters are loaded lazily on the first count. The flag is set before loading, so a
    // failed load is logged once and counting goes on from what was loaded.
    if (!trafficRead_) {
        trafficRead_ = true;
        std::string err;
        if (!traffic_.loadTraffic(err)) logLine({}, "счетчики трафика не прочитаны: " + err, 3);
    }
    traffic_.countTraffic(counter);
}

void o_delivery::saveTraffic(bool now) {
    const uint32_t t = tickCount();
    // Saves only when counts are pending. Without now, saves come at most once per kTrafficSaveMs
    // ticks. The time is taken before the save, so a failed save also waits out the interval.
    if (!traffic_.pending() || (!now && ticksSince(trafficSavedAt_, t) < kTrafficSaveMs)) return;
    trafficSavedAt_ = t;
    std::string err;
    if (!traffic_.saveTraffic(err)) logLine({}, "счетчик трафика не записан: " + err, 3);
}

void o_delivery::saveReceipt(o_msh& receipt, const std::string& folder, const std::string& name,
                             const std::string& logPrefix) {
    // The folder is created first, so the first receipt for an object whose folder does not exist
    // yet still lands. A failed save is only logged.
    forceDirs(folder);
    const std::string path = joinPath(folder, name);
    if (!receipt.save(path, "mshkwit"))
        logLine({}, logPrefix + "не удалось записать квитанцию " + path, 1);
}

// ---------------------------------------------------------------- the file to send next

bool o_delivery::expireIfDue(const std::string& file, o_msh& msg) {
    // Returns false only while the deadline has not passed or is not set. Once it has passed, the
    // return is true whatever became of the file, so callers take the file as gone from the queue.
    if (!pastDeadline(msg)) return false;
    journalMessage(1, "Ошибка: превышение времени доставки", msg);
    // A message from another site is deleted and answered with an expiry receipt in its sender's
    // queue, so the sender learns of it. A message of the own site, or one with no sender, is
    // moved to the error folder instead.
    if (!msg.sourObj.empty() && !isOwnName(msg.sourObj)) {
        eraseFile(file);
        o_TrobLocal* sender = objectNamed(msg.sourObj);
        if (!sender) {
            journalMessage(1, "Ошибка: не найден отправитель, нельзя отправить квитанцию", msg);
        } else if (auto receipt = makeReceipt(msg, receiptKind::expired, {}, ownName())) {
            saveReceipt(*receipt, msgDir(sender->ID), expiryReceiptFileName(receipt->urgency, fileNameOf(file)), {});
        }
    } else {
        std::string moved, err;
        if (!moveIntoFolder(file, errDir(), fileNameOf(file), moved, err)) logLine({}, err, 1);
    }
    return true;
}

void o_delivery::indexQueues(pl_pollSet& set) {
    // Starts the queue index on the poll set, then hands it every object's queue folder keyed by
    // the object's ID.
    queues_.start(set);
    std::vector<std::pair<int32_t, std::string>> folders;
    for (int i = 0; ctx_.trobList && i < ctx_.trobList->count(); ++i)
        if (const o_TrobLocal* o = ctx_.trobList->at(i)) folders.emplace_back(o->ID, msgDir(o->ID));
    queues_.setFolders(folders);
}

bool o_delivery::nextFileFor(o_TrobLocal& object, o_mdmAny* channel, std::string& file) {
    for (;;) {
        // Each turn may have removed the file it looked at: the notices say so.
        queues_.catchUp();
        // Asks the index for the object's best file under the send rule; an empty result ends the
        // search.
        file = queues_.best(object.ID, QueueRule::send);
        if (file.empty()) return false;
        if (isHoldMarker(fileNameOf(file))) {
            if (channel) channel->holdByQueue = true;
            // When the marker cannot be removed but still exists, the same marker would come back
            // on every turn, so the search stops instead. When it is already gone, the search goes
            // on.
            if (::unlink(file.c_str()) != 0 && fileExists(file)) return false;  // would loop for ever
            continue;
        }
        o_msh msg;
        std::string err;
        // A file that does not load as a message is returned and sent as it is. Only messages are
        // checked for expiry.
        if (!msg.load(file, err)) return true;  // not a message: sent as it is
        if (!expireIfDue(file, msg)) return true;
    }
}

// Looks at the head of the queue without removing or expiring anything. A hold marker at the head
// counts as nothing to send.
bool o_delivery::hasSendableFile(o_TrobLocal& object) {
    queues_.catchUp();
    const std::string file = queues_.best(object.ID, QueueRule::send);
    return !file.empty() && !isHoldMarker(fileNameOf(file));
}

bool o_delivery::sendNext(o_mdmAny& channel) {
    o_blockDev2* dev = channel.device();
    if (!dev || !ctx_.trobList) return false;
    // Stream channels are switched on once per device. hungUp forgets the device, so a new
    // connection switches them on again.
    if (!streamsOn_.count(dev)) {
        streamsOn_.insert(dev);
        dev->setStreamChannelsAllowed(true);
        channel.log(12, "Включено разрешение на потоковые каналы");
    }
    o_TrobLocal* peer = channel.peer();
    if (!peer) {
        channel.log(1, "восстановление номера удаленного абонента...");
        // Recovers the peer from the channel's recorded name and stores the index back in the
        // channel, so later calls find it directly.
        int i = ctx_.trobList->indexOfNameCI(channel.peerName);
        if (i < 0) {
            channel.log(1, "не удалось восстановить номер удаленного абонента");
            return false;
        }
        channel.peerIndex = i;
        peer = channel.peer();
        channel.log(1, "номера удаленного абонента восстановлен: " + std::to_string(i));
    }
    peer->noteAttempt(true, channel.chType == chTCP);

    std::vector<std::string> candidates;
    std::string file;
    // The peer's own queue comes first. If the peer carries transit traffic, every other object
    // whose transObj names the peer also offers its next file, and each one found is described in
    // the card.
    if (nextFileFor(*peer, &channel, file)) candidates.push_back(file);
    // Clears the card's list of described objects, so it lists only the objects that offered a
    // file on this call.
    if (channel.card->supported) channel.card->supported->clear();
    std::string names;
    if (peer->useForTransit) {
        for (int i = 0; i < ctx_.trobList->count(); ++i) {
            o_TrobLocal* o = ctx_.trobList->at(i);
            if (!o || o == peer || !sameObjectName(o->transObj, peer->name)) continue;
            if (!nextFileFor(*o, nullptr, file)) continue;
            candidates.push_back(file);
            channel.describeInCard(*o, names);
        }
    }
    if (candidates.empty()) return false;
    // After sorting, the lexicographically smallest path is sent; the other candidates stay in
    // their queues for later calls.
    std::sort(candidates.begin(), candidates.end());
    const std::string path = candidates.front();
    const std::string name = fileNameOf(path);
    // The priority is the first character of the file name when it is a digit, otherwise 9. For
    // example "3a.msh" gives 3 and "-x" gives 9.
    const int32_t priority = !name.empty() && name[0] >= '0' && name[0] <= '9' ? name[0] - '0' : 9;
    // When the channel does not take this priority now, the file stays queued and the call still
    // returns true.
    if (!channel.acceptsPriority(priority)) return true;

    // Not flushed: after a power loss the file is either still queued or in "now", which the
    // start returns to the queue; the moves out of "now" are flushed.
    std::string nowPath, err;
    if (!moveIntoFolder(path, joinPath(parentDir(path), "now"), name, nowPath, err, false)) {
        channel.log(3, "Ошибка постановки файла " + path + " на отправку: " + err, true);
        return true;
    }
    step("now");
    // Records which device sends the file, so returnNowFiles and hungUp move back only the files
    // of the link concerned.
    nowOwner_[nowPath] = dev;
    o_msh msg;
    std::string loadError;
    // A file that does not load is still sent under its name. It only lacks a sender description
    // in the card.
    const bool isMessage = msg.load(nowPath, loadError);
    if (isMessage) {
        if (o_TrobLocal* sender = objectNamed(msg.sourObj)) channel.describeInCard(*sender, names);
    }
    // The transit card goes out only when it describes at least one object and the channel takes
    // priority 1. It is queued before the file itself, with priority 11.
    if (channel.card->supported && channel.card->supported->count() > 0 &&
        channel.acceptsPriority(cardStream::cardPriority)) {
        auto image = std::make_shared<const std::string>(cardImage(*channel.card));
        std::string cardError;
        // A card that cannot be queued does not stop the file from being sent.
        if (dev->sendStream(cardStream::transitKey, "", image, cardError, cardStream::transit, cardStream::transitPriority))
            channel.log(8, "отправка описания транзитных объектов " + std::to_string(channel.card->supported->count()) +
                               ": " + names);
    }
    // The stream carries the queue name as its key and the "now" path as its data, so fileSent
    // gets both back.
    if (!dev->sendStream(name, "", nullptr, err, nowPath, priority)) {
        channel.log(3, "Ошибка постановки файла " + nowPath + " на отправку: " + err, true);
        return true;
    }
    std::string text;
    if (isMessage && !msg.destObj.empty() && !sameObjectName(msg.destObj, peer->name))
        text = "Поставлен на отправку файл для \"" + msg.destObj + "\": " + name;
    else
        text = "Поставлен файл на отправку: " + name;
    channel.log(4, text, true);
    if (isMessage)
        journalMessage(1, text, msg);
    else
        journalAction(1, text, ownName(), 0, 0, 0, {}, {}, {}, {}, peer->name);
    return true;
}

// ---------------------------------------------------------------- confirmation and hang-up

void o_delivery::fileSent(o_mdmAny& channel, const std::string& key, const std::string& path) {
    // Sending is over, so the file no longer belongs to any link. Its size is taken before it is
    // moved or removed; when stat fails, 0 is counted.
    nowOwner_.erase(path);
    struct stat st {};
    siteMetrics().countSent(channel.peerName, ::stat(path.c_str(), &st) == 0 ? int64_t(st.st_size) : 0);
    o_msh msg;
    std::string err;
    // When the load fails, sourObj stays empty, which does not match a non-empty own name, so such
    // a file is deleted as transit below.
    msg.load(path, err);
    if (!isOwnName(msg.sourObj)) {
        ::unlink(path.c_str());
        journalMessage(1, "Завершена отправка транзитного сообщения", msg);
        count(trafficCounter::transitSent);
        return;
    }
    // Own receipts are not archived: once sent, they are deleted.
    if (msg.isReceipt()) {
        ::unlink(path.c_str());
        journalMessage(1, "Завершена отправка квитанции", msg);
        return;
    }
    // The name the file had in its queue: the "now" copy may carry a suffix that made it unique.
    const std::string name = key.empty() ? fileNameOf(path) : fileNameOf(key);
    // The sent copy takes the queue name, not the possibly suffixed "now" name.
    const std::string sent = joinPath(sentDir(), name);
    step("confirmed");
    // When a copy with this name was already moved to the sent folder, that copy is kept and the
    // one just sent is deleted.
    if (fileExists(sent)) {
        ::unlink(path.c_str());
        channel.log(1, "удален отправлявшийся повторный файл " + name);
        return;
    }
    forceDirs(sentDir());
    // When the move fails, the file stays in "now" and only the log tells of it.
    if (!moveFile(path, sent)) {
        channel.log(1, "не удалось перенести отправленный файл " + path + " в " + sent);
        return;
    }
    // The message's fileName and dir both point at its new place in the sent folder before it is
    // journalled.
    msg.fileName = msg.dir = sent;
    journalSent(msg);
    journalMessage(1, "Завершена отправка сообщения", msg);
    count(trafficCounter::ownSent);
}

void o_delivery::hungUp(o_mdmAny& channel, const std::vector<std::string>& received,
                        const std::vector<std::string>& unsent) {
    // The device's stream permission is forgotten, so the next connection on it switches streams
    // on again in sendNext.
    if (channel.device()) streamsOn_.erase(channel.device());
    // The connection is over: its files go back below, and any it lost track of are nobody's.
    std::erase_if(nowOwner_, [&](const auto& entry) { return entry.second == channel.device(); });
    for (const std::string& file : unsent) {
        if (!fileExists(file)) continue;
        o_msh msg;
        std::string err, back;
        msg.load(file, err);
        // A "now" file goes back into the queue folder above it.
        const std::string queue = parentDir(parentDir(file));
        if (!moveIntoFolder(file, queue, fileNameOf(file), back, err)) {
            channel.log(1, err);
            continue;
        }
        // Only a file that is back in its queue is journalled as stopped. A failed move is logged
        // and the file stays where it is.
        journalMessage(1, "Прекращена отправка сообщения", msg);
    }
    // Files that arrived completely but were not taken yet. Each is dispatched as coming from the
    // peer recorded with it, so that its receipt goes back to that peer: a sender must learn what
    // became of a message even when the line dropped right after the file arrived. A file of a
    // connection whose peer was never accepted has no record and goes aside.
    for (const std::string& file : received)
        if (fileExists(file)) dispatchRecorded(file);
    // A link that went while work was queued is called again at once instead of after the 30 s
    // that the call set; the pauses after failed attempts still space out the calls.
    if (o_TrobLocal* peer = channel.peer(); peer && (!unsent.empty() || hasSendableFile(*peer)))
        peer->nextQueueLook = 0;
}

// With no link given, every file in the object's "now" folder goes back and its owner entry is
// dropped. With a link, files owned by another link stay. Files that no link owns always go back.
void o_delivery::returnNowFiles(o_TrobLocal& object, const o_blockDev2* link) {
    const std::string queue = msgDir(object.ID);
    for (const std::string& file : plainFiles(msgNowDir(object.ID))) {
        const auto owner = nowOwner_.find(file);
        if (owner != nowOwner_.end()) {
            if (link && owner->second != link) continue;  // another link is sending it
            nowOwner_.erase(owner);
        }
        std::string back, err;
        if (!moveIntoFolder(file, queue, fileNameOf(file), back, err)) logLine({}, err, 1);
    }
}

// ---------------------------------------------------------------- received files

void o_delivery::takeReceived(o_mdmAny& channel, const o_receivedStream& stream) {
    // A file from a connection whose peer was never identified is put aside unread.
    if (stream.deliveredBy.name.empty()) {
        putAside(stream.dataPath, "Файл " + stream.name + " принят без опознания удаленного объекта");
        return;
    }
    step("received");
    const std::string dataName = fileNameOf(stream.dataPath);
    // A repeat's data file is named "-d…". It is shown without those two characters and is not
    // counted again.
    const bool repeat = isRepeatName(dataName);
    std::string text = repeat ? "повтор, " : "получен ";
    std::string shown = repeat ? dataName.substr(2) : dataName;
    const std::string tail = stream.name + " (" + shown + "), длина " + std::to_string(stream.length);
    bool valid = true;
    // extra is the transit annotation naming the final addressee. An unknown one makes the file
    // invalid here, but dispatchReceived makes it valid again when the message names a known
    // addressee itself.
    if (stream.extra.empty()) {
        text += "файл " + tail;
        channel.log(4, text, true);
    } else if (!objectNamed(stream.extra)) {
        text += "транзитный файл для неизвестного объекта " + stream.extra + ": " + tail;
        channel.log(3, text, true);
        valid = false;
    } else {
        text += "транзитный файл для " + stream.extra + ": " + tail;
        channel.log(4, text, true);
        // Only transit files are counted here. Own messages are counted in dispatchReceived once
        // their receipt is made.
        if (!repeat) count(trafficCounter::received);
    }
    if (!repeat) siteMetrics().countReceived(stream.deliveredBy.name, stream.length);
    o_TrobLocal* peer = objectNamed(stream.deliveredBy.name);
    // An unknown peer gives an empty peer folder, so no receipt can be queued for it.
    dispatchReceived(stream.dataPath, peer ? msgDir(peer->ID) : std::string(), stream.extra, text, valid,
                     stream.deliveredBy.name, stream.deliveredBy.transit);
}

// The file goes to the input error folder. If it cannot be moved, it is deleted. Its peer record
// is removed either way, and the error folder is then trimmed to errorFolderBytes.
void o_delivery::putAside(const std::string& file, const std::string& reason) {
    const std::string dir = inpErrDir();
    std::string moved, err;
    if (!moveIntoFolder(file, dir, fileNameOf(file), moved, err)) {
        logLine({}, err, 1);
        ::unlink(file.c_str());
    }
    removeDeliveredBy(file);
    logBoth(3, true, reason + ", файл перемещен в " + dir);
    keepFolderWithin(dir, ctx_.settings.errorFolderBytes);
}

// The file is dispatched with the peer and transit flag stored with it. With no record, the peer
// name is empty: a service file is deleted and any other file is put aside.
void o_delivery::dispatchRecorded(const std::string& file) {
    o_deliveredBy by;
    readDeliveredBy(file, by);  // none: a service file is deleted, any other put aside
    o_TrobLocal* peer = objectNamed(by.name);
    dispatchReceived(file, peer ? msgDir(peer->ID) : std::string(), {}, {}, true, by.name, by.transit);
}

// The peer counts as a transit node when it said so itself. Any other name counts only through the
// local object's isTransitNode or useForTransit flags.
bool o_delivery::isTransitNode(const std::string& name, const std::string& peer, bool peerTransit) const {
    if (peerTransit && sameObjectName(name, peer)) return true;
    const o_TrobLocal* o = objectNamed(name);
    return o && (o->isTransitNode || o->useForTransit);
}

// A peer may hand over a message it sent itself, or any message when it is a transit node, or one
// whose sender is set to travel through this peer (the sender's transObj).
bool o_delivery::mayCarry(const std::string& peer, bool peerTransit, const std::string& sender) const {
    if (sameObjectName(sender, peer) || isTransitNode(peer, peer, peerTransit)) return true;
    const o_TrobLocal* o = objectNamed(sender);
    return o && sameObjectName(o->transObj, peer);
}

// A receipt is taken when it comes from a transit node, or from the peer itself about a state
// below delivered. Otherwise it is taken only when the message it answers is among the sent ones
// and was addressed to the receipt's source.
bool o_delivery::receiptBelievable(const o_msh& receipt, const std::string& peer, bool peerTransit) const {
    if (isTransitNode(receipt.sourObj, peer, peerTransit)) return true;
    // The peer may tell what became of the message at its own place (passed on, addressee
    // unknown there, expired there), never that it was delivered.
    if (sameObjectName(receipt.sourObj, peer) && receiptLevel(receipt.descr) < receiptKind::delivered) return true;
    o_msh answered;
    return findAnsweredMessage(receipt, sentDir(), answered) && sameObjectName(answered.destObj, receipt.sourObj);
}

void o_delivery::dispatchReceived(const std::string& file, const std::string& peerFolderIn,
                                  const std::string& annotation, const std::string& logText, bool annotationValid,
                                  const std::string& peerNameIn, bool peerTransit) {
    // Steps run in order: service files are deleted, unidentified files are put aside, then the
    // sender and receipt checks. After those come the journal, the choice of folder, the receipt,
    // and last the filing.
    const std::string name = fileNameOf(file);
    if (name.empty()) {
        logBoth(7, true, "Вызвана обработка без указания файла");
        return;
    }
    // A name beginning with "-" is a service stream and is deleted. Only repeat data files ("-d…")
    // go on.
    if (name[0] == '-' && !isRepeatName(name)) {
        ::unlink(file.c_str());
        logLine({}, "Вызвана обработка для служебного файла \"" + name + "\"", 7);
        return;
    }
    if (peerNameIn.empty()) {
        putAside(file, "Файл " + name + " принят без опознания удаленного объекта");
        return;
    }
    // Whatever way the file leaves the input folder, the record of its peer goes after it.
    struct RecordGoes {
        const std::string& file;
        ~RecordGoes() { removeDeliveredBy(file); }
    } recordGoes{file};
    o_msh msg;
    std::string err;
    // A file that does not load as a message is deleted and gets no receipt.
    if (!msg.load(file, err)) {
        logLine({}, "Ошибка загрузки сообщения " + file, 1);
        ::unlink(file.c_str());
        return;
    }
    // A message for some other object, by name, is passed on. An empty or own addressee means the
    // file is for this site.
    const bool forOthers = !msg.destObj.empty() && !isOwnName(msg.destObj);
    if (!mayCarry(peerNameIn, peerTransit, msg.sourObj)) {
        putAside(file, "Сообщение от объекта " + peerNameIn + " с отправителем " + msg.sourObj +
                           " не принято: объект " + peerNameIn + " не передает сообщения этого отправителя");
        return;
    }
    if (msg.isReceipt() && !forOthers && !receiptBelievable(msg, peerNameIn, peerTransit)) {
        putAside(file, "Квитанция объекта " + msg.sourObj + " (от объекта " + peerNameIn +
                           ") не принята: он не адресат сообщения и не транзитный узел");
        return;
    }
    const bool repeat = isRepeatName(name);
    // Repeats are journalled only once, on their first arrival.
    if (!repeat) journalMessage(0, logText, msg);  // an empty text journals the action's name

    const std::string& peerFolder = peerFolderIn;
    const std::string& peerName = peerNameIn;
    bool valid = annotationValid;

    std::string destFolder;
    if (forOthers) {
        // A known addressee supplies the folder. An unknown one leaves the file invalid, whatever
        // the annotation said.
        if (o_TrobLocal* dest = objectNamed(msg.destObj))
            destFolder = msgDir(dest->ID);
        else
            valid = false;
    } else {
        destFolder = ownFolder();
        // Only new messages are journalled as received here; receipts and repeats are not.
        if (!msg.isReceipt() && !repeat) journalReceived(msg);
    }
    // The message names its addressee itself: an annotation that names nobody known does not
    // make a message for a known addressee undeliverable.
    if (!destFolder.empty()) valid = true;

    std::unique_ptr<o_msh> receipt;
    // An unknown addressee gets an unknownDest receipt, but only when the peer's folder is known
    // to take it back.
    if (!valid) {
        const std::string reason = "объект назначения неизвестен: " + msg.destObj;
        if (!peerFolder.empty()) receipt = makeReceipt(msg, receiptKind::unknownDest, reason, ownName());
        logLine({}, reason, 1);
    } else if (forOthers) {
        receipt = makeReceipt(msg, receiptKind::passedOn, {}, ownName());
        count(trafficCounter::transitPassed);
    } else {
        receipt = makeReceipt(msg, receiptKind::delivered, {}, ownName());
        if (receipt) {
            if (!repeat) {
                count(trafficCounter::received);
                // Only a first arrival is counted and signalled. The flag passed is true for
                // urgency below 3.
                signalNewMessage(msg.urgency < 3);
            }
            logLine({}, "создана квитанция", 1);
        } else {
            logLine({}, "распознана квитанция", 1);
        }
    }

    // The receipt is written before the file is placed: a stop in between leaves the file in
    // the input folder, where the recovery sweep files it (and answers it once more), so a
    // sender always learns that its message arrived.
    if (receipt && !peerFolder.empty()) {
        // The receipt's name comes from its urgency and the received file's name, and it is queued
        // in the peer's folder.
        saveReceipt(*receipt, peerFolder, receiptFileName(receipt->urgency, name), {});
        logLine({}, "квитанция выложена на отправку", 1);
    }
    step("answered");

    // Filing order: a repeat is deleted; a receipt already filed under this name is deleted; a
    // file with a known folder is moved there. Failing those, it is deleted when a receipt told
    // the sender, and kept in the error folder otherwise.
    if (repeat) {
        ::unlink(file.c_str());
        logLine({}, "повторный файл отменен: " + name.substr(2) + ", отправитель: " + peerName, 1);
    } else if (msg.isReceipt() && !forOthers && receiptAlreadyFiled(msg, name)) {
        ::unlink(file.c_str());
        logLine({}, "повторная квитанция отменена: " + name + ", отправитель: " + peerName, 1);
    } else if (!destFolder.empty() && valid) {
        std::string target = name, moved;
        // A wait file is filed under the ".msh" extension, the same name repeatCheck looks for.
        if (isWaitFile(name)) target = changeFileExt(name, ".msh");
        if (moveIntoFolder(file, destFolder, target, moved, err)) {
            logLine({}, "файл перенесен: " + moved, 1);
            if (msg.isReceipt() && !forOthers) siteMetrics().countReceipt(receiptLevel(msg.descr));
        } else
            logLine({}, err, 1);
    } else if (receipt && !peerFolder.empty()) {
        // The sender learns from the receipt that nobody here takes it.
        logLine({}, "каталог назначения не известен для файла \"" + file + "\"", 1);
        ::unlink(file.c_str());
    } else {
        // Nobody would learn what became of it: it is kept for the operator.
        logLine({}, "каталог назначения не известен для файла \"" + file + "\"", 1);
        std::string moved;
        if (moveIntoFolder(file, inpErrDir(), name, moved, err))
            logBoth(1, true, "файл перенесен в каталог ошибок: " + moved);
        else
            logLine({}, err, 1);
    }
    step("filed");
}

// Looks for a receipt under the same name in the own folder and in kwitDir. It counts as filed
// only when state, level, registration number, time, source, addressee and receiver all match.
bool o_delivery::receiptAlreadyFiled(const o_msh& receipt, const std::string& name) const {
    // A receipt of one message and state comes under one name; it may be filed in the own
    // folder still, or already accounted.
    for (const std::string& dir : {ownFolder(), kwitDir()}) {
        if (dir.empty()) continue;
        o_msh filed;
        std::string err;
        if (!filed.load(joinPath(dir, name), err) || !filed.isReceipt()) continue;
        if (filed.descr == receipt.descr && filed.kwitLevel == receipt.kwitLevel && filed.regNo == receipt.regNo &&
            filed.kwitTime == receipt.kwitTime && sameObjectName(filed.sourObj, receipt.sourObj) &&
            sameObjectName(filed.destObj, receipt.destObj) && filed.receiver == receipt.receiver)
            return true;
    }
    return false;
}

// ---------------------------------------------------------------- the repeat check

int32_t o_delivery::repeatCheck(const std::string& streamName, int32_t partSize, const uint8_t* part,
                                std::string& destination, int32_t totalSize) {
    // Compares the first partSize bytes of an arriving stream with a file already filed under the
    // same name and size. destination receives the path that was checked.
    const std::string name = fileNameOf(streamName);
    const std::string head = "проверка повтора fnameIn=" + name;
    destination.clear();
    // An empty part cannot be judged. This is checked before the service-file test.
    if (partSize == 0) return repeatResult::cannotTell;
    if (name.empty() || name[0] == '-' || partSize < 0 || totalSize <= 0) {
        logLine({}, head + " не проводится - служебный файл", 10);
        return repeatResult::serviceFile;
    }
    o_msh msg;
    o_memStream s(part, static_cast<size_t>(partSize));
    // The message header is read after skipping the first 38 bytes of the part. A part too short
    // to seek into or to parse cannot be judged.
    if (!s.seek(38) || !msg.readBin(s)) return repeatResult::cannotTell;

    std::string folder;
    // The folder is chosen as dispatchReceived chooses it: the own folder for an empty or own
    // addressee, otherwise the addressee's folder.
    if (msg.destObj.empty() || isOwnName(msg.destObj)) {
        folder = ownFolder();
    } else if (o_TrobLocal* dest = objectNamed(msg.destObj)) {
        folder = msgDir(dest->ID);
    } else {
        logLine({}, head + " не проводится - получатель не известен: \"" + msg.destObj + "\", отправитель=\"" +
                        msg.sourObj + "\"", 10);
        return repeatResult::unknownAddressee;
    }
    // The name is the one the file would be filed under, so a wait file is looked for as ".msh".
    const std::string target = isWaitFile(name) ? changeFileExt(name, ".msh") : name;
    destination = joinPath(folder, target);

    struct stat st {};
    if (stat(destination.c_str(), &st) != 0) {
        logLine({}, head + ": не обнаружен, destFName=" + destination, 3);
        return repeatResult::notHere;
    }
    // A file of a different size is not the same file, so the new one is received in full.
    if (st.st_size != totalSize) {
        logLine({}, head + ": обнаружен, несовпадение размеров: , newsize=" + std::to_string(totalSize) +
                        ", oldsize=" + std::to_string(st.st_size) + ", destFName=" + destination, 3);
        return repeatResult::notHere;
    }
    // Only whole 4-byte words are compared. For example, partSize 10 gives 2 words, so bytes 0 to
    // 7 are compared and the last 2 are not.
    const int32_t words = partSize / 4;
    std::string existing(size_t(words) * 4, '\0');
    FILE* f = std::fopen(destination.c_str(), "rb");
    // A short read shrinks the buffer, and the word loop then reports a mismatch at the first
    // missing word.
    if (f) existing.resize(std::fread(existing.data(), 1, existing.size(), f));
    // A file that cannot be opened or closed cannot be judged.
    if (!f || std::fclose(f) != 0) {
        logLine({}, head + ", PartSize=" + std::to_string(partSize) + ", fsize=" + std::to_string(totalSize) +
                        " : destFName=" + destination + ", res=0", 10);
        return repeatResult::cannotTell;
    }
    for (int32_t w = 0; w < words; ++w) {
        const size_t at = size_t(w) * 4;
        if (existing.size() < at + 4 || existing.compare(at, 4, reinterpret_cast<const char*>(part) + at, 4) != 0) {
            logLine({}, head + ": обнаружен, расхождение на поз: " + std::to_string(4 * w) + ", fsize=" +
                            std::to_string(totalSize) + ", destFName=" + destination, 3);
            return repeatResult::notHere;
        }
    }
    logLine({}, head + ", PartSize=" + std::to_string(partSize) + ": уже принят: fsize=" + std::to_string(totalSize) +
                    ", destFName=" + destination, 4);
    return repeatResult::alreadyHere;
}

// ---------------------------------------------------------------- whom to call

bool o_delivery::callEligible(o_TrobLocal& object, uint8_t chType, int32_t chNo) {
    // An object already bound to a channel is never called again. On any channel but TCP, the
    // object must also allow the channel's port.
    if (object.boundChannel >= 0) return false;
    if (chType != chTCP && !object.portAllowed(chNo)) return false;
    const MonoTime now = monoNow();
    switch (chType) {
    // A switched line calls only an object with a phone allowed and set. An object that may also
    // be reached over IP is dialled only after 5 failures. Its next call time must have passed,
    // and with a schedule the current entry must not be dedicated.
    case chSwitched: {
        if (!object.phoneAllowed || object.phone.empty()) return false;
        if (object.ipAllowed && object.failCount < 5) return false;
        if (!(now > object.nextTryCall)) return false;
        if (object.tmList.count() == 0) return true;
        int32_t i = object.currentSchedIndex();
        auto* el = i >= 0 ? dynamic_cast<o_tmCallEl*>(object.tmList.at(i)) : nullptr;
        return el && !el->dedicated;
    }
    // A dedicated or direct line takes any object without a schedule, otherwise only one whose
    // current schedule entry is dedicated.
    case chDedicatedAT:
    case chDirectCOM: {
        if (object.tmList.count() == 0) return true;
        int32_t i = object.currentSchedIndex();
        auto* el = i >= 0 ? dynamic_cast<o_tmCallEl*>(object.tmList.at(i)) : nullptr;
        return el && el->dedicated;
    }
    case chTCP:
        // TCP needs IP allowed and an address. Up to 3 failures the object is called at once; from
        // 4 on, only after nextTryIp.
        return object.ipAllowed && !object.ipAddr.empty() && (object.failCount < 4 || now > object.nextTryIp);
    }
    // Any other channel type calls nobody.
    return false;
}

// Returns the index of the object to call, with file set to the chosen file. direct is false when
// the file belongs to another object reached through the chosen one.
int o_delivery::queueScan(uint8_t chType, int32_t chNo, std::string& file, bool& direct) {
    file.clear();
    direct = true;
    if (!ctx_.trobList) return -1;
    const MonoTime now = monoNow();
    const bool logAll = logSettings().level > 16;
    int best = -1;
    int32_t bestCount = 0;
    int64_t bestStamp = 0;
    // The attempt count is the fail count for address kinds 1 to 3 and -1 for any other, so those
    // other objects always rank first.
    auto attempts = [](const o_TrobLocal& o) { return o.addrKind >= 1 && o.addrKind <= 3 ? o.failCount : -1; };
    // A queue whose folder is known is looked at in memory on every scan, so a file that comes
    // is found at once; only a folder that must be listed waits 10 s after it was found empty.
    bool known = false;
    queues_.catchUp();
    // The idle case, whatever the number of objects: every queue is known to hold nothing
    // callable (and every object of the list is indexed), so no object needs a look.
    if (queues_.size() == size_t(ctx_.trobList->count()) && queues_.nothingToCall()) return -1;
    // Fewer attempts win. On equal attempts, the lower first character of the file name wins (the
    // priority digit), and after that the older file stamp. For example, "3a" beats "5b" at equal
    // counts.
    auto better = [&](int32_t n, const std::string& f) {
        if (best < 0 || n < bestCount) return true;
        if (n != bestCount) return false;
        const char a = fileNameOf(f)[0], b = fileNameOf(file)[0];
        if (a != b) return a < b;
        return fileStamp(f) < bestStamp;
    };
    for (int i = 0; i < ctx_.trobList->count(); ++i) {
        o_TrobLocal* o = ctx_.trobList->at(i);
        if (!o || !callEligible(*o, chType, chNo)) continue;
        const bool due = now > o->nextQueueLook;
        // An object whose own look is not due is still visited when it carries transit, because
        // its transit objects have their own times.
        if (!due && !o->useForTransit) continue;
        const int32_t n = attempts(*o);
        // An object with more attempts than the current best cannot win, so its queues are not
        // looked at.
        if (best >= 0 && bestCount >= 0 && n > bestCount) continue;
        if (due) {
            std::string f = queues_.best(o->ID, QueueRule::call, &known);
            if (f.empty()) {
                // An empty queue known in memory is looked at again on the next scan. An empty
                // folder that had to be listed waits 10 s.
                if (!known) o->nextQueueLook = now + seconds(10);
            } else {
                if (logAll)
                    logLine({}, "clCnt=" + std::to_string(n) + "/" + std::to_string(bestCount) + ", trob=" + o->name +
                                    ", fname=" + f, 14);
                if (better(n, f)) {
                    best = i, bestCount = n, file = f, bestStamp = fileStamp(f), direct = true;
                }
            }
        }
        if (!o->useForTransit) continue;
        // Each object whose transObj names o may offer a file. A win records o's index with direct
        // false, so o is called to carry the other object's file.
        for (int j = 0; j < ctx_.trobList->count(); ++j) {
            o_TrobLocal* t = ctx_.trobList->at(j);
            if (!t || t == o || !sameObjectName(t->transObj, o->name) || !(now > t->nextQueueLook)) continue;
            std::string f = queues_.best(t->ID, QueueRule::call, &known);
            if (f.empty()) {
                if (!known) t->nextQueueLook = now + seconds(10);
                continue;
            }
            if (logAll)
                logLine({}, "clCnt=" + std::to_string(n) + "/" + std::to_string(bestCount) + ", trob=" + o->name + "/" +
                                t->name + ", fname=" + f, 14);
            if (better(n, f)) {
                best = i, bestCount = n, file = f, bestStamp = fileStamp(f), direct = false;
            }
        }
    }
    return best;
}

// Call requests of local programs come first, whatever the queues hold. The queue scan runs only
// when no request fits this channel.
o_callChoice o_delivery::chooseTarget(o_mdmAny& channel) {
    o_callChoice choice;
    int i = requests_.nextRequest(channel.chNo, channel.chType == chTCP);
    if (i >= 0) {
        choice.index = i;
        choice.byRequest = true;
        return choice;
    }
    choice.index = queueScan(channel.chType, channel.chNo, choice.file, choice.direct);
    return choice;
}

// These three pass the object's name on to the request list unchanged.
void o_delivery::requestDone(const std::string& objectName) { requests_.requestDone(objectName); }
void o_delivery::requestFailed(const std::string& objectName) { requests_.requestFailed(objectName); }
void o_delivery::moveRequestToEnd(const std::string& objectName) { requests_.moveRequest(objectName, false); }

// ---------------------------------------------------------------- the sweeps

void o_delivery::expireScan() {
    // Every queue except the own object's is searched, and each file that loads as a message is
    // expired when its deadline has passed. The own folder is where received messages are filed.
    if (!ctx_.trobList) return;
    queues_.catchUp();
    for (int i = 0; i < ctx_.trobList->count(); ++i) {
        o_TrobLocal* o = ctx_.trobList->at(i);
        if (!o || o == ctx_.own) continue;
        for (const std::string& file : queues_.files(o->ID)) {
            o_msh msg;
            std::string err;
            if (msg.load(file, err)) expireIfDue(file, msg);
        }
    }
}

void o_delivery::recoverInput() {
    // Without the own object every file would look addressed to a stranger.
    if (!ctx_.own) return;
    const std::string dir = inputFolder();
    if (!dirExists(dir)) {
        logLine({}, "Нет не обработанных сообщений.", 10);
        return;
    }
    std::vector<std::string> left;
    for (const std::string& file : plainFiles(dir)) {
        // ".kbh" files, in any case, are deleted unread.
        if (lowerCase1251(extractFileExt(file)) == ".kbh")
            ::unlink(file.c_str());
        else
            left.push_back(file);
    }
    // Records of files that are gone (a stop between filing and removing the record).
    for (const std::string& record : plainFiles(joinPath(dir, ".peer")))
        if (!fileExists(joinPath(dir, fileNameOf(record)))) ::unlink(record.c_str());
    if (left.empty()) {
        logLine({}, "Нет не обработанных сообщений", 10);
        return;
    }
    logBoth(4, true, "Просмотр не обработанных сообщений: " + std::to_string(left.size()));
    // Each file left is dispatched as if it had just arrived from its recorded peer. Its receipt
    // is therefore written again, and a peer whose record is missing has its files put aside.
    for (const std::string& file : left) dispatchRecorded(file);
}
