// The delivery logic with the remote call dispatcher behind the link channels' device
// registration: a channel that creates or re-creates its device registers it with the dispatcher.
#pragma once

#include <string>

#include "delivery.h"
#include "piper.h"

class o_piperLinkServices : public o_delivery {
public:
    explicit o_piperLinkServices(o_linkContext& context) : o_delivery(context) {}
    // The dispatcher may be attached after the channels' context is built (or never).
    void setPiper(o_bPiper* piper) { piper_ = piper; }
    bool registerDevice(o_blockDev2& device, std::string& errorText) override {
        return !piper_ || piper_->addDevice(&device, errorText);
    }
    bool unregisterDevice(o_blockDev2& device, std::string& errorText) override {
        return !piper_ || piper_->removeDevice(&device, errorText);
    }

private:
    o_bPiper* piper_ = nullptr;
};
