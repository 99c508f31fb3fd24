// Identification of the remote site by business cards: starting it, the identification step,
// the received service streams, taking a card with its transit descriptions, the transit
// descriptions of our own card, the additional card and the hold request.
#include <algorithm>
#include <memory>

#include <unistd.h>

#include "business_card.h"
#include "common/data_tree.h"
#include "common/file_helpers.h"
#include "common/text.h"
#include "link_channel.h"

namespace {

// Converts a count of seconds into the units of the time differences below, e.g. seconds(10) is
// ten kOneSecond.
TDateTime seconds(double s) { return s * kOneSecond; }

// How long a TCP connection may take to be identified: a call of ours has the usual time, an
// accepted one from anybody a shorter time, so that idle connections do not hold their place.
constexpr double kIdentifySec = 120, kIdentifyIncomingSec = 30;

// Linear search by sameObjectName that skips null entries: returns the index of the first match,
// or -1 when no object carries the name.
int findName(const o_trobList& list, const std::string& name) {
    for (int i = 0; i < list.count(); ++i)
        if (o_TrobLocal* o = list.at(i); o && sameObjectName(o->name, name)) return i;
    return -1;
}

// Names joined by "," while the text is under 80 characters, then ",..." once.
void appendName(std::string& names, const std::string& name) {
    // The limit is checked before a name is added, so the text can pass 80 characters by one name.
    // Once it has, ",..." is added on the next call and later calls see it at the end and add
    // nothing; the size check keeps compare from running on a text shorter than four characters.
    if (names.size() >= 80) {
        if (names.size() < 4 || names.compare(names.size() - 4, 4, ",...") != 0) names += ",...";
        return;
    }
    if (!names.empty()) names += ",";
    names += name;
}

}  // namespace

// ---------------------------------------------------------------- start and step

void o_mdmAny::startIdent() {
    // Resets the whole identification state of the channel and runs the first step at once, so the
    // first card or confirmation is queued without waiting for the next tick.
    const MonoTime now = monoNow();
    stateSince = identStart = idleSince = now;
    holdByRemote = false;
    log(6, "Начало процедуры опознания", true);
    cardNames.clear();
    // The additional card is only owed by a transit node; for any other site it counts as already
    // done.
    extraCardDone = !(ctx_.own && ctx_.own->isTransitNode);
    confirmCount = 0;
    confirmSent = false;
    sendUnblocked = false;
    cardCount = 0;
    stopReason.clear();
    phase_ = IdentPhase::off;
    // With no peer name yet the channel first sends its card; with a name already set it starts in
    // the peerKnown phase, and identStep then sends a confirmation.
    setPhase(peerName.empty() ? IdentPhase::cardOut : IdentPhase::peerKnown);
    identStep();
}

// Without an engine nothing is accepted. Otherwise the stream may go while the engine carries
// fewer than two files, or when its priority number is below the engine's current file class.
bool o_mdmAny::acceptsPriority(int32_t priority) {
    if (!dev) return false;
    const o_chanCounts c = dev->channelCounts();
    return c.files < 2 || priority < c.fileClass;
}

void o_mdmAny::identStep() {
    if (!dev) return;
    const MonoTime now = monoNow();
    // Only TCP has this limit: 120 s when callsOut() holds, 30 s otherwise, counted from
    // identStart.
    if (chType == chTCP && now - identStart > seconds(callsOut() ? kIdentifySec : kIdentifyIncomingSec)) {
        endConnect("Тайм-аут установления соединения");
        return;
    }
    // cardCount counts each card or confirmation the engine queued; at nine the connection ends.
    // takeCard resets it to zero when a card comes while no peer name is known.
    if (cardCount >= 9) {
        endConnect("Нет визитной карточки, соединение завершается");
        return;
    }
    // The pauses space the tries of our own card. A peer's card that is not confirmed yet is
    // answered at once: waiting them out held identification up to a second and a full step
    // whenever the peer's card came within a second of our own.
    const bool confirming = !peerName.empty();
    // An owed confirmation goes at once. Otherwise the step waits until more than 10 s have passed
    // since the last queued card and more than 1 s since the last try, e.g. card at t=0: steps up
    // to t=10 return, one at t=11 sends.
    if (!(confirming && !confirmSent) && (now - cardTimer <= seconds(10) || now - cardTry <= seconds(1))) return;
    // cardTry is set even when the engine refuses the stream below, so refused tries are also
    // spaced one second apart.
    cardTry = now;
    // The transit descriptions are rebuilt for each try, from the queues as they are now.
    addTransitDescriptions();
    auto image = std::make_shared<const std::string>(cardImage(*card));
    // A confirmation replaces any card of ours still waiting on the engine under the card stream
    // name.
    if (confirming) dev->cancelByName(cardStream::card);
    // A refused try returns before cardCount and cardTimer change, so it uses none of the nine
    // tries.
    if (!acceptsPriority(cardStream::cardPriority)) return;
    std::string err;
    const bool queued = confirming ? dev->sendStream(cardStream::confirmKey, "", image, err, cardStream::confirm,
                                                     cardStream::cardPriority)
                                   : dev->sendStream(cardStream::cardKey, "", image, err, cardStream::card,
                                                     cardStream::cardPriority);
    if (!queued) return;
    ++cardCount;
    lastCardSent = cardTimer = now;
    if (confirming) {
        statusText = "Подтверждение визитной карточки";
        confirmSent = true;
        // Our own confirmation counts as the first; serviceStream adds one for each confirmation
        // the peer sends.
        confirmCount = 1;
        updatePhase();
    } else {
        statusText = "Запрос визитной карточки, попытка " + std::to_string(cardCount);
    }
    log(6, statusText, true);
}

// ---------------------------------------------------------------- received service streams

void o_mdmAny::serviceStream(const std::string& name, const std::string& dataPath, int32_t length) {
    // The card is taken first. On a direct COM line a step follows at once; since takeCard sets
    // peerName, that step answers the card with a confirmation.
    if (name == cardStream::card) {
        const bool created = takeCard(dataPath);
        if (stopRequested()) return;
        if (chType == chDirectCOM) identStep();
        if (created) {
            signalReconfigure();
            log(1, "Выдан сигнал на реконфигурацию от транспортной системы");
        }
        return;
    }
    if (name == cardStream::confirm) {
        log(6, "удаленный объект подтверждает опознание", true);
        bool created = false;
        // A confirmation carries the peer's card: it is taken only while no peer is known yet,
        // otherwise its data is deleted unread.
        if (peerName.empty())
            created = takeCard(dataPath);
        else
            ::unlink(dataPath.c_str());
        if (stopRequested()) return;
        ++confirmCount;
        updatePhase();
        // The step runs when our confirmation is still owed (sent at once) or after more than four
        // confirmations; in the latter case the usual 10 s and 1 s pauses apply.
        if (!confirmSent || confirmCount > 4) identStep();
        if (created) {
            signalReconfigure();
            log(1, "Выдан сигнал на реконфигурацию от транспортной системы");
        }
        return;
    }
    if (name == cardStream::hold) {
        // In this code holdByRemote is cleared only by startIdent, so only the first hold request
        // of an identification sets the flag and deletes its data.
        if (!holdByRemote) {
            holdByRemote = true;
            log(6, " - удаленный объект запрашивает удержание линии..", true);
            ::unlink(dataPath.c_str());
        }
        return;
    }
    // Nothing reads it: keeping it would only let a peer fill the disk.
    ::unlink(dataPath.c_str());
    log(3, "служебный файл " + name + " неизвестного типа удален");
}

// ---------------------------------------------------------------- taking a card

o_TrobLocal* o_mdmAny::addObjectFrom(const o_trob& record) {
    // The ID comes from the list's newID and may be raised past the own object's ID below.
    o_trobList& list = *ctx_.trobList;
    int32_t id = list.newID(false);
    // The own object is kept out of the list; a new ID must not take its number.
    if (ctx_.own && id <= ctx_.own->ID) id = ctx_.own->ID + ((ctx_.own->ID & 1) ? 1 : 2);
    if (id <= 0) return nullptr;
    auto object = std::make_unique<o_TrobLocal>();
    o_ioEl tree;
    // Only the o_trob part of the record is copied, by writing it to a tree and reading it back.
    record.o_trob::toEl(tree);
    object->fromEl(tree);
    // The copy's own transit list is dropped; transit entries become separate objects in takeCard.
    object->supported.reset();
    object->ID = id;
    object->recordKind = recKind::direct;
    object->folder = trobDir(id);
    // A zero lclID2 takes id2, and takeCard passes lclID2 to the engine as the remote site ID.
    if (object->lclID2 == 0) object->lclID2 = object->id2;
    object->describe();
    o_TrobLocal* raw = object.get();
    // The list takes ownership; the returned pointer stays valid only while the list keeps the
    // object.
    list.addAsIs(std::move(object));
    return raw;
}

bool o_mdmAny::takeCard(const std::string& file) {
    if (!ctx_.trobList) return false;
    o_trobList& list = *ctx_.trobList;
    o_trob got;
    std::string err;
    // An unreadable card below kMinCardFile bytes is deleted; a larger one, or one whose size
    // cannot be read, is moved to the error folder.
    if (!loadCard(file, got, err)) {
        const int64_t size = fileSize(file);
        if (size >= 0 && size < kMinCardFile) {
            ::unlink(file.c_str());
        } else {
            const std::string dir = toErrorFolder(file);
            log(3, "Ошибка чтения визитки объекта из файла " + fileNameOf(file) + ", перемещен в " + dir + " (" + err + ")",
                true);
        }
        return false;
    }
    cardReceived = monoNow();
    // A card that comes before the peer is known gives a fresh count of nine tries, and cardTimer
    // is cleared.
    if (peerName.empty()) {
        cardTimer = 0;
        cardCount = 0;
    }
    bool created = false;
    o_TrobLocal* object = nullptr;
    auto stored = [&](o_TrobLocal& o) {
        std::string e;
        if (!o.storeRecord(file, recKind::direct, e)) log(3, e, true);
    };
    // First card on this channel: the name must be non-empty, acceptable, not our own and allowed.
    // An unknown name is refused when refuseUnknownObjects is set; otherwise a direct object is
    // created for it.
    if (peerIndex < 0) {
        peerName = got.name;
        if (peerName.empty()) {
            stopWith("удаленный объект без имени");
            return false;
        }
        if (!acceptableName(peerName)) {
            const std::string dir = toErrorFolder(file);
            log(3, "Недопустимое имя удаленного объекта в визитке, файл визитки перемещен в " + dir, true);
            peerName.clear();
            stopWith("недопустимое имя удаленного объекта");
            return false;
        }
        if (sameObjectName(peerName, selfName)) {
            stopWith("имя удаленного объекта совпадает с собственным");
            return false;
        }
        if (!peerNameAllowed(peerName, file)) {
            peerName.clear();
            return false;
        }
        const int index = findName(list, peerName);
        if (index < 0) {
            if (ctx_.settings.refuseUnknownObjects) {
                const std::string dir = toErrorFolder(file);
                log(3, "Отвергнута визитка объекта " + peerName + ", которого нет в списке объектов, файл визитки перемещен в " +
                           dir, true);
                stopWith("объект " + peerName + " отсутствует в списке объектов");
                return false;
            }
            object = addObjectFrom(got);
            if (!object) {
                stopWith("не удалось создать объект " + peerName);
                return false;
            }
            peerIndex = list.indexOfID(object->ID);
            stored(*object);
            log(4, "Подключение к новому объекту " + peerName + ", присвоен ИД=" + std::to_string(object->ID), true);
            statusText = "Подключение к объекту " + peerName;
            created = true;
        } else {
            object = list.at(index);
            if (!cardSourceAllowed(*object, file)) return false;
            peerIndex = index;
            stored(*object);
            statusText = "Подключение к объекту " + peerName;
            log(4, statusText, true);
        }
    } else {
        object = peer();
        if (object && sameObjectName(got.name, object->name)) {
            peerName = got.name;
            stored(*object);
            statusText = "Подключение к объекту " + peerName;
            log(4, statusText, true);
            object->noteAttempt(true, chType == chTCP);
        } else {
            peerName.clear();
            const std::string dir = toErrorFolder(file);
            log(3, "Ошибка: подключение к объекту " + got.name + " вместо " + (object ? object->name : std::string()) +
                       " файл визитки " + fileNameOf(file) + " перемещен в " + dir, true);
            stopWith("Ошибка идентификации удаленного объекта");
            return false;
        }
    }
    // A connection made for a call request reports that request as done once the peer's card is
    // taken.
    if (byRequest) services().requestDone(peerName);
    if (got.supported) {
        const int total = got.supported->count();
        log(6, "Удаленный объект поддерживает транзит для объектов: " + std::to_string(total), true);
        // At most kMaxTransitDescriptions entries are read; entries past that are logged and
        // dropped.
        const int taken = std::min(total, kMaxTransitDescriptions);
        if (total > taken)
            log(3, "отброшено описаний транзитных объектов сверх " + std::to_string(kMaxTransitDescriptions) + ": " +
                       std::to_string(total - taken), true);
        int skipped = 0;
        std::string skippedNames;
        for (int i = 0; i < taken; ++i) {
            auto* entry = dynamic_cast<o_trob*>(got.supported->item(i));
            if (!entry) {
                log(5, "объект " + std::to_string(i + 1) + " имеет неверный тип");
                continue;
            }
            // Nested descriptions inside an entry are dropped before the entry is stored.
            entry->supported.reset();
            if (!acceptableName(entry->name)) {
                log(5, "объект " + std::to_string(i + 1) + " имеет недопустимое имя");
                continue;
            }
            if (sameObjectName(entry->name, selfName)) {
                log(16, "пропущен собственный объект", true);
                continue;
            }
            const int index = findName(list, entry->name);
            std::string e;
            if (index < 0) {
                log(8, "новый объект: " + entry->name);
                o_TrobLocal* fresh = addObjectFrom(*entry);
                if (!fresh) continue;
                fresh->recordKind = recKind::indirect;
                // The entry takes the assigned ID before it is saved, so the saved indirect record
                // carries that ID.
                entry->ID = fresh->ID;
                forceDirs(trobDir(fresh->ID));
                if (!entry->saveToFile(trobInfoFile(fresh->ID, recKind::indirect), kTransitRecordComment, e))
                    log(3, e, true);
                log(4, "Новый транзитный транспортный объект " + entry->name + ", присвоен ИД=" +
                           std::to_string(fresh->ID), true);
                created = true;
                continue;
            }
            o_TrobLocal* known = list.at(index);
            log(8, "время информации пришедшей/существующей: " + timeText("0", entry->time) + "/" +
                       timeText("0", known->time));
            // An entry whose time is not newer than the known object's is skipped. A newer one
            // only rewrites the indirect record file: the list object is left unchanged here.
            if (known->time >= entry->time) {
                log(16, "пропущен уже известный объект: " + entry->name);
                ++skipped;
                appendName(skippedNames, entry->name);
                continue;
            }
            entry->ID = known->ID;
            forceDirs(trobDir(known->ID));
            if (!entry->saveToFile(trobInfoFile(known->ID, recKind::indirect), kTransitRecordComment, e))
                log(3, e, true);
            log(4, "обновлен уже известный объект: " + entry->name, true);
        }
        if (skipped > 0) log(8, "пропущено известных объектов: " + std::to_string(skipped) + ": " + skippedNames);
    }
    // The remote site ID and the bound channel (only if none is set yet) are applied before the
    // peer is accepted, and acceptPeer is skipped when a stop was requested meanwhile.
    if (object) {
        if (dev) dev->setRemoteSiteId(static_cast<uint32_t>(object->lclID2));
        if (object->boundChannel < 0) object->boundChannel = chNo;
        cardTaken(*object);
        // Only now may the peer's files and calls come in.
        if (dev && !stopRequested()) dev->acceptPeer(object->name, got.isTransitNode);
    }
    updatePhase();
    return created;
}

// ---------------------------------------------------------------- our card's descriptions

bool o_mdmAny::describeInCard(o_TrobLocal& object, std::string& names) {
    // Only a transit node describes others. cardNames holds lower-cased names, so each object is
    // described at most once per identification, whatever the case of its name.
    if (!ctx_.own || !ctx_.own->isTransitNode) return false;
    const std::string key = lowerCase1251(object.name);
    if (cardNames.count(key)) return false;
    cardNames.insert(key);
    appendName(names, object.name);
    if (!card->supported) card->supported = std::make_unique<o_ioList>();
    card->supported->addAsIs(object.publishedCopy());
    return true;
}

// The list of the card is cleared on each call, but cardNames is not, so an object described in an
// earlier try is not added again. Only objects routed through the peer (transObj) that have a
// sendable file are described.
void o_mdmAny::addTransitDescriptions() {
    if (card->supported) card->supported->clear();
    o_TrobLocal* p = peer();
    if (!ctx_.own || !ctx_.own->isTransitNode || !p || !ctx_.trobList) return;
    int added = 0;
    std::string names;
    for (int i = 0; i < ctx_.trobList->count(); ++i) {
        o_TrobLocal* o = ctx_.trobList->at(i);
        if (!o || o == p || !sameObjectName(o->transObj, p->name)) continue;
        if (cardNames.count(lowerCase1251(o->name))) continue;
        if (!services().hasSendableFile(*o)) continue;
        if (describeInCard(*o, names)) ++added;
    }
    if (added > 0)
        log(8, "В визитку добавлено описаний транзитных объектов " + std::to_string(added) + ": " + names);
    else
        log(8, "В визитку транзитная информация не добавляется");
}

// extraCardDone is set first, so the additional card is considered only once per identification,
// even when it returns early.
void o_mdmAny::additionalCard() {
    extraCardDone = true;
    o_TrobLocal* p = peer();
    if (!ctx_.own || !ctx_.own->isTransitNode || !p || !ctx_.trobList || !dev) return;
    if (card->supported) card->supported->clear();
    int added = 0;
    std::string names;
    for (int i = 0; i < ctx_.trobList->count(); ++i) {
        o_TrobLocal* o = ctx_.trobList->at(i);
        if (!o || o == p || o == ctx_.own) continue;
        if (o->recordKind != recKind::direct && o->recordKind != recKind::indirect) continue;
        // Only objects with an IP address or a phone number are described, whether their records
        // are direct or indirect.
        if (o->ipAddr.empty() && o->phone.empty()) continue;
        if (describeInCard(*o, names)) ++added;
    }
    if (added == 0) {
        log(8, "нет необходимости в дополнительной визитке");
        return;
    }
    auto image = std::make_shared<const std::string>(cardImage(*card));
    log(8, "Доп.визитка с описанием транзитных объектов " + std::to_string(added) + ": " + names);
    // The additional card needs the engine to accept extraAcceptPriority, but it is queued under
    // the transit stream name and priority.
    if (!acceptsPriority(cardStream::extraAcceptPriority)) return;
    std::string err;
    dev->sendStream(cardStream::extraKey, "", image, err, cardStream::transit, cardStream::transitPriority);
}

void o_mdmAny::holdRequest() {
    // The first two calls only count; the third sends the request and starts the count again. For
    // example, idleTicks 0 → 1, 1 → 2, and at 2 the request goes.
    if (idleTicks < 2) {
        ++idleTicks;
        return;
    }
    idleTicks = 0;
    // idleSince is reset even when the engine's state below means no request is sent.
    idleSince = monoNow();
    if (!dev) return;
    const o_chanCounts c = dev->channelCounts();
    // A hold request goes only while no files and no pipes are queued on the engine.
    if (c.files != 0 || c.pipes != 0) return;
    std::string err;
    if (dev->sendStream(cardStream::holdKey, "", std::make_shared<const std::string>(holdContent()), err,
                        cardStream::hold, cardStream::cardPriority)) {
        lastCardSent = monoNow();
        statusText = "Запрос удержания линии";
    }
}
