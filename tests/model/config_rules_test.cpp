// The rules the configuration windows and siteCtl share: the free port of a new channel, the
// ports an object may use that no channel has, the telephone number's characters, name clashes
// and the names an operator cannot change.
#include "config_rules.h"

#include <gtest/gtest.h>

#include "channel_config.h"
#include "transport_objects.h"

namespace {

void addChannel(o_ioList& list, int32_t port, uint8_t kind = chKind::direct) {
    auto c = std::make_unique<o_chDescription>();
    c->portNo = port;
    c->kind = kind;
    list.add(std::move(c));
}

o_TrobLocal& addObject(o_trobList& list, int32_t id, const std::string& name) {
    auto o = std::make_unique<o_TrobLocal>();
    o->ID = id;
    o->setName(name);
    o_TrobLocal& ref = *o;
    list.add(std::move(o));
    return ref;
}

}  // namespace

TEST(ConfigRulesTest, TheFreePortIsTheSmallestUnusedOneUpToTheChannelsOwn) {
    struct Case {
        std::vector<int32_t> ports;
        int except;
        int32_t own;
        int32_t want;
    };
    const Case cases[] = {
        {{}, -1, 0, 1},
        {{1, 3}, -1, 0, 2},               // a new channel between COM1 and COM3
        {{1, 2, 3}, -1, 0, 4},
        {{1, 2, 3}, 2, 3, 3},             // the channel's own port is free for itself
        {{2, 3, 4}, 2, 4, 1},             // a smaller one is free
        {{1, 2, 14459}, -1, 0, 3},        // the TCP channel's port is far away
        {{1, 2, 3, 5}, 1, 2, 2},          // stops at its own port
    };
    for (const Case& c : cases) {
        o_ioList list;
        for (int32_t p : c.ports) addChannel(list, p);
        EXPECT_EQ(freeComPort(list, c.except, c.own), c.want) << ::testing::PrintToString(c.ports);
    }
}

TEST(ConfigRulesTest, PortsWithoutAChannelAreNamedInTheirOrder) {
    o_ioList channels;
    addChannel(channels, 1);
    addChannel(channels, 10);
    addChannel(channels, 14459, chKind::tcp);
    EXPECT_EQ(unconnectedPorts(std::string("\x01\x0A", 2), channels), "");
    EXPECT_EQ(unconnectedPorts(std::string("\x07\x01\x03", 3), channels), "7, 3");
    EXPECT_EQ(unconnectedPorts("", channels), "");
    EXPECT_EQ(portNumbersText(std::string("\x0A\x02", 2)), "10, 2");
}

TEST(ConfigRulesTest, TheTelephoneNumberTakesDigitsDialModifiersBlankAndComma) {
    for (char c : std::string("0123456789 ,wWpPtTS")) EXPECT_TRUE(phoneCharAllowed(c)) << c;
    for (char c : std::string("-+()#*sxA\t")) EXPECT_FALSE(phoneCharAllowed(c)) << c;
    std::string message;
    EXPECT_TRUE(checkPhone("8w495,123 45 67", message));
    EXPECT_FALSE(checkPhone("8-495", message));
    EXPECT_FALSE(checkPhone(std::string(81, '1'), message));
}

TEST(ConfigRulesTest, NamesClashWithoutRegardToCase) {
    o_trobList list;
    o_TrobLocal& north = addObject(list, 3, "Север");
    addObject(list, 5, "Юг");
    EXPECT_EQ(duplicateNamesText(list), "");
    EXPECT_TRUE(objectNameTaken(list, "СЕВЕР", nullptr));
    EXPECT_FALSE(objectNameTaken(list, "север", &north));  // its own name
    addObject(list, 7, "север");
    EXPECT_EQ(duplicateNamesText(list), "объекты с одинаковыми названиями Север(3), север(7)");

    std::string name, message;
    EXPECT_FALSE(checkObjectName("   ", name, message));
    EXPECT_EQ(message, kNoNameMessage);
    EXPECT_TRUE(checkObjectName("  Восток ", name, message));
    EXPECT_EQ(name, "Восток");
}

TEST(ConfigRulesTest, OnlyANameTheObjectPublishedItselfIsFixed) {
    struct Case {
        uint8_t kind;
        bool own;
        bool fixed;
    };
    const Case cases[] = {{recKind::direct, false, true},  {recKind::indirect, false, true},
                          {recKind::local, false, false},  {recKind::none, false, false},
                          {recKind::direct, true, false}};
    for (const Case& c : cases) {
        o_TrobLocal o;
        o.recordKind = c.kind;
        o.isOwn = c.own;
        EXPECT_EQ(nameFixed(o), c.fixed) << int(c.kind) << " own " << c.own;
    }
}
