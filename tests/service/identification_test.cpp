// Identification by business cards, driven card by card: repeated cards, a confirmation before
// the card, letter case, our own name, a card for another object than the one called, the bounds
// on what a card may carry, and the other service streams.
#include <gtest/gtest.h>

#include "business_card.h"
#include "common/data_tree.h"
#include "common/file_helpers.h"
#include "fake_link.h"
#include "site_sandbox.h"
#include "test_clock.h"

namespace {

// Each test gets a fresh site with the own object ALPHA (ID 1) and two known objects, Beta (3) and
// GAMMA (5). It also gets a TCP test channel on a fake device, so identification runs without any
// transport.
class IdentificationTest : public ::testing::Test {
protected:
    // The order matters. The own object and self ID are written before loadAll, so the loaded list
    // contains ALPHA. Taking it out by ID leaves exactly two objects, which the tests check with
    // list.count() == 2. The context pointers are set before the channel is built, because the
    // channel takes ctx in its constructor.
    IdentificationTest() {
        std::string err;
        own.setName("ALPHA");
        own.ID = 1;
        own.saveLocal("", err);
        writeSelfID(1, err);
        for (auto [name, id] : std::vector<std::pair<std::string, int32_t>>{{"Beta", 3}, {"GAMMA", 5}}) {
            o_TrobLocal o;
            o.setName(name);
            o.ID = id;
            // Known objects carry time 45000 and every card carries 45001. A card or transit
            // description therefore counts as newer than what the site holds, and the known object
            // is updated.
            o.time = 45000;
            o.ipAddr = "10.0.0." + std::to_string(id);
            o.saveLocal("", err);
        }
        list.loadAll(true);
        // Without this deletion the list would hold three objects, and every count check below
        // would be off by one.
        list.deleteAt(list.indexOfID(1));
        ctx.trobList = &list;
        ctx.own = &own;
        ch = std::make_unique<TestChannel>(ctx, std::make_shared<FakeDevice>(sandbox.path()), chTCP);
    }
    // A card file as a remote site sends it.
    std::string cardFile(const std::string& name, int descriptions = 0, const std::vector<std::string>& extra = {}) {
        // The card's own ID 77 matches no object in the list, so identification has to go by the
        // card's name.
        o_trob c;
        c.setName(name);
        c.ID = 77;
        c.time = 45001;
        // The supported list is created only when there is something to put in it. Descriptions
        // T0..Tn-1 come first, then the extra names in the order given, which is the order the
        // transit bound counts them in.
        if (descriptions > 0 || !extra.empty()) c.supported = std::make_unique<o_ioList>();
        for (int i = 0; i < descriptions; ++i) {
            auto d = std::make_unique<o_trob>();
            d->setName("T" + std::to_string(i));
            d->time = 45001;
            c.supported->addAsIs(std::move(d));
        }
        for (const std::string& n : extra) {
            auto d = std::make_unique<o_trob>();
            d->setName(n);
            d->time = 45001;
            c.supported->addAsIs(std::move(d));
        }
        // The counter gives every card its own file (card1, card2 ...), so a repeated card never
        // overwrites one the channel has not taken yet.
        const std::string path = sandbox.path() + "/in/card" + std::to_string(++files);
        forceDirs(sandbox.path() + "/in");
        std::string err;
        EXPECT_TRUE(c.saveToFile(path, kCardComment, err)) << err;
        return path;
    }
    // One full channel tick, then 300 ms of clock, so consecutive ticks see time pass.
    void tick() {
        bool restart = false;
        ch->tick(restart);
        clock.advanceMs(300);
    }
    // Rows of our outgoing streams by key.
    int queued(const std::string& key) {
        int n = 0;
        for (auto& r : ch->device()->statusSnapshot().rows)
            if (r.rowKind != rk_summary && r.rowKind <= rk_waiting && r.key == key) ++n;
        return n;
    }
    bool logHas(const std::string& t) const { return sandbox.logText().find(t) != std::string::npos; }
    // With no input error folder yet, the count is 0 rather than an error from the directory
    // iterator.
    size_t errFiles() const {
        if (!dirExists(inpErrDir())) return 0;
        return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(inpErrDir()), {}));
    }

    TestClock clock;
    SiteSandbox sandbox{{.logLevel = 16, .programDir = "bin", .mainLog = "test.log"}};
    o_TrobLocal own;
    o_trobList list;
    o_linkContext ctx;
    std::unique_ptr<TestChannel> ch;
    int files = 0;
};

}  // namespace

// The list holds "Beta" while the first card says "BETA" and the second "beta". Both resolve to ID
// 3, so name matching ignores letter case.
TEST_F(IdentificationTest, CardInAnyLetterCaseNamesTheKnownObjectAndARepeatedCardMakesNoSecondOne) {
    ch->fake->setConnState(cst_connected);
    tick();  // identification starts: our card goes out
    EXPECT_EQ(ch->phase(), IdentPhase::cardOut);
    EXPECT_EQ(queued(cardStream::cardKey), 1);

    ch->serviceStream("-", cardFile("BETA"), 100);
    EXPECT_EQ(ch->phase(), IdentPhase::peerKnown);
    EXPECT_EQ(ch->peerName, "BETA");
    EXPECT_EQ(ch->peer(), list.at(list.indexOfID(3)));
    // A direct card writes the direct info file of the matched object.
    EXPECT_TRUE(fileExists(trobInfoFile(3, recKind::direct)));
    clock.advanceSeconds(1);
    tick();  // the confirmation goes out a second after our last try; our queued card is withdrawn
    EXPECT_EQ(ch->phase(), IdentPhase::confirmed);
    EXPECT_TRUE(ch->confirmSent);
    EXPECT_EQ(queued(cardStream::confirmKey), 1);
    EXPECT_EQ(queued(cardStream::cardKey), 0);

    ch->serviceStream("-", cardFile("beta"), 100);
    // The repeated card only renames the peer. The list still has exactly Beta and GAMMA, and the
    // connection goes on.
    EXPECT_EQ(list.count(), 2);
    EXPECT_EQ(ch->peerName, "beta");
    EXPECT_FALSE(ch->stopRequested());
    EXPECT_TRUE(fileExists(trobInfoFile(3, recKind::direct)));
    // Matching an existing object by a card asks for no reconfiguration.
    EXPECT_FALSE(checkReconfigure());
}

// A confirmation stream ("-!") that arrives before any card is read as the card: it names the
// peer, counts as one confirmation and moves straight to the confirmed phase.
TEST_F(IdentificationTest, AConfirmationBeforeTheCardIsTakenAsTheCard) {
    ch->fake->setConnState(cst_connected);
    tick();
    ch->serviceStream("-!", cardFile("GAMMA"), 100);
    EXPECT_TRUE(logHas("удаленный объект подтверждает опознание"));
    EXPECT_EQ(ch->peerName, "GAMMA");
    EXPECT_EQ(ch->confirmCount, 1);
    EXPECT_EQ(ch->phase(), IdentPhase::confirmed);
    // The peer holds our card already: identification is complete without our confirmation,
    // and our card's delivery unblocks sending.
    clock.advanceSeconds(1);
    tick();
    EXPECT_EQ(ch->phase(), IdentPhase::confirmed);
    EXPECT_FALSE(ch->stopRequested());
}

// Each case starts a new channel so its phase and stop flag begin fresh. The list, log and error
// folder are shared, so expectations on them are written as deltas or as text that only that case
// produces.
TEST_F(IdentificationTest, FailedIdentificationsEndTheConnectionWithTheirReason) {
    struct Case {
        std::string cardName;
        int callIndexOf;  // ID of the object called first, 0: an incoming connection
        std::string reason;
        bool toErrorFolder;
    };
    const std::vector<Case> cases = {
        {"alpha", 0, "имя удаленного объекта совпадает с собственным", false},
        {"", 0, "удаленный объект без имени", false},
        {"../x", 0, "недопустимое имя удаленного объекта", true},
        {"BETA", 5, "Ошибка идентификации удаленного объекта", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        ch = std::make_unique<TestChannel>(ctx, std::make_shared<FakeDevice>(sandbox.path()), chTCP);
        if (c.callIndexOf) {
            // The call targets GAMMA (ID 5) by its list index, so a BETA card later answers for
            // the wrong object.
            ASSERT_TRUE(ch->call(list.indexOfID(c.callIndexOf)));
        }
        ch->fake->setConnState(cst_connected);
        tick();
        const size_t before = errFiles();
        ch->serviceStream("-", cardFile(c.cardName), 100);
        EXPECT_TRUE(ch->stopRequested());
        // Only the invalid name and the wrong object leave the card in the input error folder. For
        // the other two the folder count stays as it was.
        EXPECT_EQ(errFiles(), before + (c.toErrorFolder ? 1 : 0));
        // Clearing first means only the hang-up made by the next tick is checked; the stop request
        // itself does not hang up.
        ch->fake->hangUps.clear();
        tick();
        EXPECT_EQ(ch->fake->hangUps, std::vector<std::string>{"mdmAny.endConnect"});
        EXPECT_TRUE(logHas(" - " + c.reason));
        EXPECT_EQ(ch->phase(), IdentPhase::off);
        // No failed card adds an object, including the invalid name.
        EXPECT_EQ(list.count(), 2);
    }
    // The wrong-object error names both the object called (GAMMA) and the one the card claims
    // (BETA).
    EXPECT_TRUE(logHas("Ошибка: подключение к объекту BETA вместо GAMMA файл визитки"));
}

// 997 descriptions plus 5 extra give 1002. The first 1000 are T0..T996, Beta, ALPHA and "a/b", so
// "a/b" is object 1000 and is reported as a bad name. "x\x01y" and "late" are the 2 dropped
// unread.
TEST_F(IdentificationTest, TransitDescriptionsAreBoundedAndBadNamesSkipped) {
    ch->fake->setConnState(cst_connected);
    tick();
    // 1000 good descriptions fill the limit; what follows is dropped unread.
    std::vector<std::string> extra = {"Beta", "ALPHA", "a/b", "x\x01y", "late"};
    ch->serviceStream("-", cardFile("GAMMA", 997, extra), 100);
    EXPECT_EQ(ch->peerName, "GAMMA");
    EXPECT_TRUE(logHas("Удаленный объект поддерживает транзит для объектов: 1002"));
    EXPECT_TRUE(logHas("отброшено описаний транзитных объектов сверх 1000: 2"));
    EXPECT_TRUE(logHas("пропущен собственный объект"));
    EXPECT_TRUE(logHas("объект 1000 имеет недопустимое имя"));
    EXPECT_TRUE(logHas("обновлен уже известный объект: Beta"));  // newer than ours
    EXPECT_TRUE(fileExists(trobInfoFile(3, recKind::indirect)));
    // Only the 997 T objects are added. Beta is updated in place, ALPHA is skipped and "a/b" is
    // rejected.
    EXPECT_EQ(list.count(), 2 + 997);
    for (int i = 0; i < list.count(); ++i) {
        o_TrobLocal* o = list.at(i);
        // Every ID in the list is either one of the two known ones or an even number.
        EXPECT_EQ(o->ID % 2 == 0 || o->ID == 3 || o->ID == 5, true) << o->name;
        EXPECT_TRUE(acceptableName(o->name));
    }
    const int t0 = list.indexOfName("T0");
    ASSERT_GE(t0, 0);
    EXPECT_TRUE(fileExists(trobInfoFile(list.at(t0)->ID, recKind::indirect)));
    // A description beyond the bound never reaches the list, even though its name is acceptable.
    EXPECT_EQ(list.indexOfName("late"), -1);
}

TEST_F(IdentificationTest, UnreadableCardsAndOtherServiceStreams) {
    ch->fake->setConnState(cst_connected);
    tick();
    // A tiny file is deleted, an oversized or broken one kept in the input error folder.
    const std::string tiny = sandbox.path() + "/in/tiny";
    forceDirs(sandbox.path() + "/in");
    writeWholeFile(tiny, "short");
    // The tiny file is rejected and deleted. The oversized one below is rejected but kept, which
    // is why the error folder then holds exactly one file.
    EXPECT_FALSE(ch->takeCard(tiny));
    EXPECT_FALSE(fileExists(tiny));
    const std::string huge = sandbox.path() + "/in/huge";
    writeWholeFile(huge, std::string(kMaxCardBytes + 1, 'x'));
    EXPECT_FALSE(ch->takeCard(huge));
    EXPECT_EQ(errFiles(), 1u);
    EXPECT_TRUE(logHas("Ошибка чтения визитки объекта из файла huge, перемещен в "));
    // Neither unreadable file identifies a peer.
    EXPECT_TRUE(ch->peerName.empty());

    // "-t" has no handler: a service file of unknown type, deleted rather than kept.
    const std::string t = cardFile("GAMMA", 1);
    ch->serviceStream("-t", t, 100);
    // The unknown-type file is deleted, not moved, so the error folder count stays at 1.
    EXPECT_EQ(errFiles(), 1u);
    EXPECT_FALSE(fileExists(t));
    EXPECT_TRUE(logHas("служебный файл -t неизвестного типа удален"));
    EXPECT_TRUE(ch->peerName.empty());

    // The first hold request holds the line.
    const std::string hold = sandbox.path() + "/in/hold";
    writeWholeFile(hold, holdContent());
    ch->serviceStream("-hold", hold, 6);
    EXPECT_TRUE(ch->holdByRemote);
    EXPECT_FALSE(fileExists(hold));
    EXPECT_TRUE(logHas(" - удаленный объект запрашивает удержание линии.."));
}
