// Message delivery over the links: what a connected channel sends next, what becomes of a sent
// file once the receiver confirmed it, what becomes of a received file (message, receipt,
// transit message, repeat), the repeat check of incoming files, whom a free channel calls, the
// expiry and recovery sweeps, and the call requests of local programs.
//
// A file moves: queue folder -> queue's "now" folder (queued on the engine) -> sent folder
// (own message) or deleted (transit message, receipt) once confirmed; back into the queue on
// hang-up, release or service stop. An incoming file moves from the input folder into its
// destination queue (or is deleted). Every move is a rename within the data tree, so a process
// killed at any moment leaves each file in exactly one place; a file found in the input folder
// after a crash is dispatched by the recovery sweep, and a file received twice is recognised as
// a repeat and deleted (it is still answered with a receipt).
//
// Runs on the service's worker thread, like the channels that call it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "call_requests.h"
#include "link_services.h"
#include "model/channel_status.h"
#include "queue_index.h"

class o_msh;
class o_trobList;
struct o_linkContext;

// Receipt kinds of the receipt builder.
namespace receiptKind {
inline constexpr int unknownDest = 1;  // ".-kwitBd"
inline constexpr int passedOn = 2;     // ".-kwithr"
inline constexpr int expired = 3;      // ".-kwitET"
inline constexpr int delivered = 4;    // ".-kwit"
}  // namespace receiptKind

// Results of the repeat check.
namespace repeatResult {
inline constexpr int32_t alreadyHere = 1;
inline constexpr int32_t cannotTell = 0;
inline constexpr int32_t notHere = -1;
inline constexpr int32_t serviceFile = -2;
inline constexpr int32_t unknownAddressee = -3;
}  // namespace repeatResult

class o_delivery : public o_linkServices {
public:
    // The context's object list (own object taken out) and own object must outlive this.
    explicit o_delivery(o_linkContext& context);
    ~o_delivery() override;

    // ---- what the link channels call
    bool sendNext(o_mdmAny& channel) override;
    void fileSent(o_mdmAny& channel, const std::string& key, const std::string& path) override;
    void hungUp(o_mdmAny& channel, const std::vector<std::string>& received,
                const std::vector<std::string>& unsent) override;
    void takeReceived(o_mdmAny& channel, const o_receivedStream& stream) override;
    o_callChoice chooseTarget(o_mdmAny& channel) override;
    bool hasSendableFile(o_TrobLocal& object) override;
    void returnNowFiles(o_TrobLocal& object, const o_blockDev2* link) override;
    void requestDone(const std::string& objectName) override;
    void requestFailed(const std::string& objectName) override;
    void moveRequestToEnd(const std::string& objectName) override;

    // ---- the parts, public for the host and the tests
    // The next sendable file of a connected object's queue (expired messages answered, "-hold"
    // markers turned into a held line when a channel is given); false when the queue is empty.
    bool nextFileFor(o_TrobLocal& object, o_mdmAny* channel, std::string& file);
    bool callEligible(o_TrobLocal& object, uint8_t chType, int32_t chNo);
    // The index of the object to call and its file; -1 when nobody.
    int queueScan(uint8_t chType, int32_t chNo, std::string& file, bool& direct);
    // Files a received file that the identified peer peerName delivered (peerTransit: its card
    // made it a transit node). peerFolder empty: no receipt is queued. Without a peer, or when
    // the peer may not carry the message's sender, or a receipt does not come from the
    // message's addressee or a transit node, the file is put aside in the input error folder.
    void dispatchReceived(const std::string& file, const std::string& peerFolder, const std::string& annotation,
                          const std::string& logText, bool annotationValid, const std::string& peerName,
                          bool peerTransit = false);
    int32_t repeatCheck(const std::string& streamName, int32_t partSize, const uint8_t* part, std::string& destination,
                        int32_t totalSize);
    // Every queued message of other objects past its deadline is answered (or parked).
    void expireScan();
    // Files left in the input folder (after a crash or a stop): each is dispatched as coming
    // from the peer recorded with it; one without a record goes to the input error folder.
    void recoverInput();
    // Installs repeatCheck as the incoming file channels' hook (and removes it when destroyed).
    void installRepeatHook();

    // Called with the name of each step a file takes ("now", "confirmed", "received",
    // "answered", "filed"), after the step: tests stop the process there to show that every
    // file is in exactly one place at every moment.
    std::function<void(const char* step)> stepHook;

    // Indexes the queue folders of the object list (again after the list changed), with the
    // folder notices read through the poll set.
    void indexQueues(pl_pollSet& set);
    o_queueIndex& queues() { return queues_; }

    o_trobPipeWait& requests() { return requests_; }
    o_trafficDay& traffic() { return traffic_; }
    // Counts a file sent or received (a trafficCounter), in memory; the counters file is read
    // before the first count, so that a restart carries on from its counts.
    void count(int counter);
    // Writes the counts taken since the last save: at once when now, otherwise when the last
    // save is kTrafficSaveMs old.
    static constexpr uint32_t kTrafficSaveMs = 250;
    void saveTraffic(bool now);
    // The input folder the engines write into.
    std::string inputFolder() const;

private:
    o_TrobLocal* objectNamed(const std::string& name) const;
    std::string ownName() const;
    std::string ownFolder() const;
    bool isOwnName(const std::string& name) const;
    // The same receipt (same message, state and issuer) already came under this name.
    bool receiptAlreadyFiled(const o_msh& receipt, const std::string& name) const;
    // Deadline handling of a queued message: true when the file was expired (and is gone).
    bool expireIfDue(const std::string& file, o_msh& msg);
    void step(const char* name) {
        if (stepHook) stepHook(name);
    }
    void saveReceipt(o_msh& receipt, const std::string& folder, const std::string& name, const std::string& logPrefix);
    // Moves a received file that is not dispatched into the input error folder (kept within
    // its bound), with the reason in the log and the journal.
    void putAside(const std::string& file, const std::string& reason);
    // Dispatches a received file by the peer recorded with it, or puts it aside.
    void dispatchRecorded(const std::string& file);
    // The object named is a transit node: its own card said so (cardTransit, for the peer),
    // or its object in the list does.
    bool isTransitNode(const std::string& name, const std::string& peer, bool peerTransit) const;
    // The peer may deliver messages of this sender: its own, any as a transit node, or those
    // of a sender the object list routes through it.
    bool mayCarry(const std::string& peer, bool peerTransit, const std::string& sender) const;
    // A receipt for this site comes from the addressee of the message it answers, or from a
    // transit node, or is the peer's own account of the message short of delivery.
    bool receiptBelievable(const o_msh& receipt, const std::string& peer, bool peerTransit) const;

    o_linkContext& ctx_;
    o_queueIndex queues_;
    o_trobPipeWait requests_;
    o_trafficDay traffic_;
    bool trafficRead_ = false;
    uint32_t trafficSavedAt_ = 0;
    bool hookInstalled_ = false;
    // Engines whose stream channels were switched on in this connection.
    std::set<const o_blockDev2*> streamsOn_;
    // The engine that queued each file of a "now" folder, until it is sent or given back: two
    // links to one object must not give back each other's files.
    std::map<std::string, const o_blockDev2*> nowOwner_;
};
