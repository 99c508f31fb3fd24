// A device whose state the test sets, and a link channel on it that counts what it was asked.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "link/block_engine.h"
#include "service/link_channel.h"
#include "service/modem_channels.h"

// A device that never carries a byte: the test sets its state and sees what the channel asked.
class FakeDevice : public o_blockDev2 {
public:
    explicit FakeDevice(const std::string& root) : o_blockDev2(nullptr, root + "/t", root + "/i", 0, "a", "b", "FAKE") {
        setConnState(cst_free);
    }
    bool hasInput() override { return false; }
    int32_t readInput() override { return 0; }
    bool canWrite() override { return false; }
    bool writeBlock(std::vector<uint8_t>&&, int32_t) override { return true; }
    int32_t tick() override { return 0; }
    void hangUp(const std::string& reason) override {
        o_blockDev2::hangUp(reason);
        hangUps.push_back(reason);
        setConnState(cst_free);
    }
    bool connect(const std::string& address, std::string& err) override {
        connects.push_back(address);
        if (connectFails) {
            err = "отказ в соединении";
            return false;
        }
        setConnState(cst_connecting);
        return true;
    }
    std::vector<std::string> hangUps, connects;
    bool connectFails = false;  // connect fails at once, the state unchanged
};

class TestChannel : public o_mdmAny {
public:
    TestChannel(o_linkContext& ctx, std::shared_ptr<FakeDevice> d, uint8_t type) : o_mdmAny(7, ctx, type), fake(d) {
        dev = d;
        connectEvents();
    }
    bool openDevice() override { return true; }
    std::string addressOf(o_TrobLocal& o) override { return o.ipAddr; }
    std::string addressWord(bool longForm) override { return longForm ? "адрес" : "адр."; }
    void dedicatedAttempt() override { ++attempts; }
    void dedicatedWait() override { ++waits; }
    MonoTime lastIncomingData() const override { return heard; }
    // As after a completed identification with sending unblocked.
    void identifiedAndIdle() {
        peerName = "PEER";
        confirmCount = 1;
        sendUnblocked = true;
        extraCardDone = true;
        prevDevState = cst_connected;
        setPhase(IdentPhase::cardOut);
        setPhase(IdentPhase::confirmed);
        fake->setConnState(cst_connected);
    }
    std::shared_ptr<FakeDevice> fake;
    int attempts = 0, waits = 0;
    MonoTime heard = 0;
};


// A switched modem channel on a fake device: its schedule check without a modem.
class FakeModemChannel : public o_mdmComm {
public:
    FakeModemChannel(o_linkContext& ctx, const o_tm2List& schedule, std::shared_ptr<FakeDevice> d)
        : o_mdmComm(7, ctx, true, "", schedule) {
        dev = d;
        connectEvents();
    }
};
