// The TCP link channel: one outgoing client slot of the TCP module, or one accepted incoming
// connection. TCP devices are ticked by the TCP module, not by the channel.
#pragma once

#include <memory>
#include <string>

#include "devices/tcp_device.h"
#include "link_channel.h"

class o_mdmTCP : public o_mdmAny {
public:
    o_mdmTCP(int32_t chNo, o_linkContext& context, std::shared_ptr<o_devTCP> device);
    ~o_mdmTCP() override;

    void startIdent() override;
    bool openDevice() override { return true; }
    std::string addressOf(o_TrobLocal& object) override { return object.ipAddr; }
    std::string addressWord(bool longForm) override { return longForm ? "адрес" : "адр."; }

    o_devTCP* tcpDevice() const { return static_cast<o_devTCP*>(dev.get()); }
    // The remote address of the connection the last card came over.
    const std::string& remoteAddress() const { return remoteAddress_; }

protected:
    std::string deviceErrorText() const override;
    MonoTime lastDisconnect() const override;
    MonoTime lastIncomingData() const override;
    bool cardSourceAllowed(o_TrobLocal& object, const std::string& file) override;
    // An object with a pinned key is taken only over TLS with that key, and a TLS connection
    // only for an object its key is pinned for.
    bool peerNameAllowed(const std::string& name, const std::string& file) override;
    // A call to an object with a pinned key goes through TLS.
    void beforeCall(o_TrobLocal& object) override;
    void cardTaken(o_TrobLocal& object) override;
    // An accepted connection only answers; it never calls anybody.
    bool callsOut() const override;
    std::string linkFingerprint() const override;

private:
    std::string socketRemote() const;
    bool addressesRecorded_ = false;  // per connection: the socket's addresses were stored
    std::string remoteAddress_;
};

// The host part of an address "host[:port]" (as the TCP devices read it), lower-cased.
std::string addressHost(const std::string& address);
