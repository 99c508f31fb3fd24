// What the link channels call on the rest of the service: message delivery (which file goes
// next, what becomes of received files, the call requests of local programs) and the remote call
// dispatcher (which keeps a reference to every serial device). The defaults do nothing, so a
// channel works on its own; the delivery logic and the service host override them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "link/file_channel.h"

class o_mdmAny;
class o_blockDev2;
class o_TrobLocal;

// A completed incoming stream that is no service stream, as the engine handed it over.
struct o_receivedStream {
    std::string name;      // stream (file) name as sent by the remote side
    std::string extra;     // transit annotation
    std::string dataPath;  // the data file in the input folder
    int32_t length = 0;
    o_deliveredBy deliveredBy;  // the peer accepted when it completed (empty name: none)
};

// The object a free channel should call, chosen from the call requests and the queues.
struct o_callChoice {
    int index = -1;         // in the object list; -1: nobody
    std::string file;       // the file that made the choice (empty for a call request)
    bool direct = true;     // the file is for the object itself, not reached through it
    bool byRequest = false; // a local program asked for the call
};

class o_linkServices {
public:
    virtual ~o_linkServices() = default;

    // ---- delivery
    // Queues the next file for the connected peer; false when nothing was queued.
    virtual bool sendNext(o_mdmAny& channel) { return false; }
    // An outgoing file completed (memory streams are handled by the channel itself).
    virtual void fileSent(o_mdmAny& channel, const std::string& key, const std::string& path) {}
    // The engine hung up with these received (not yet taken) and unsent files.
    virtual void hungUp(o_mdmAny& channel, const std::vector<std::string>& received,
                        const std::vector<std::string>& unsent) {}
    // A received user file (the default leaves it in the input folder for the recovery sweep).
    virtual void takeReceived(o_mdmAny& channel, const o_receivedStream& stream) {}
    // Whom a free channel should call.
    virtual o_callChoice chooseTarget(o_mdmAny& channel) { return {}; }
    // The object's queue holds a file that may be sent now.
    virtual bool hasSendableFile(o_TrobLocal& object) { return false; }
    // The files parked in the object's "now" folder go back into its queue.
    virtual void returnNowFiles(o_TrobLocal& object) {}
    // Call request list of local programs, by object name.
    virtual void requestDone(const std::string& objectName) {}
    virtual void requestFailed(const std::string& objectName) {}
    virtual void moveRequestToEnd(const std::string& objectName) {}

    // ---- dispatcher
    virtual bool registerDevice(o_blockDev2& device, std::string& errorText) { return true; }
    virtual bool unregisterDevice(o_blockDev2& device, std::string& errorText) { return true; }
};
