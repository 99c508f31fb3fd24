// The remote call dispatcher as the service host sees it: its tick in every service step, and
// the registration of the channels' devices.
#pragma once

#include <stdexcept>
#include <string>

#include "piper.h"
#include "service_host.h"

class o_piperHostDispatcher : public o_hostDispatcher {
public:
    explicit o_piperHostDispatcher(o_bPiper& piper) : piper_(piper) {}
    // A restart the dispatcher asks for reaches the host as the exception of its tick (the
    // dispatcher has logged the reason already).
    void tick() override {
        bool restart = false;
        piper_.tick(restart);
        if (restart) throw std::runtime_error("Включено ожидание перезапуска для дисп.вн.вызовов");
    }
    bool registerDevice(o_blockDev2& device, std::string& errorText) override {
        return piper_.addDevice(&device, errorText);
    }
    bool unregisterDevice(o_blockDev2& device, std::string& errorText) override {
        return piper_.removeDevice(&device, errorText);
    }

private:
    o_bPiper& piper_;
};
