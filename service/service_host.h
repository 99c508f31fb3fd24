// The service host of linkSvc: the process start-up, the channel set built from the channel
// list, the service step of the worker loop (the dispatcher's tick, the full and small steps of
// the channels, the TCP step), the reactions to the system events, the daily log, and the stop
// reasons by which the service ends itself to be started afresh. The host never rebuilds its
// channels in place: a changed channel set, an internal error and a long idle run all end it.
// A reconfiguration that leaves the channel set as it was (a site added, edited or removed) is
// taken into the running service without ending any link.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "delivery.h"
#include "devices/tcp_module.h"
#include "link_channel.h"
#include "metrics_file.h"
#include "model/channel_config.h"
#include "platform/folder_watch.h"
#include "platform/poll_set.h"

// Why the worker loop ended; the process exit code says the same.
enum class StopReason : int {
    stopRequest = 0,  // the service manager or an operator asked (SIGTERM, SIGINT)
    restart = 3,      // reconfiguration or an internal error
    planned = 4,      // more than 30 minutes running, every channel idle
    reinstall = 5,    // the reinstall event
};
const char* stopReasonText(StopReason reason);

// What the host needs of the remote call dispatcher.
class o_hostDispatcher {
public:
    virtual ~o_hostDispatcher() = default;
    virtual void tick() = 0;
    virtual bool registerDevice(o_blockDev2& device, std::string& errorText) = 0;
    virtual bool unregisterDevice(o_blockDev2& device, std::string& errorText) = 0;
};

// The delivery logic, with the devices of the channels registered with the dispatcher.
class o_hostServices : public o_delivery {
public:
    using o_delivery::o_delivery;
    bool registerDevice(o_blockDev2& device, std::string& errorText) override {
        return !dispatcher || dispatcher->registerDevice(device, errorText);
    }
    bool unregisterDevice(o_blockDev2& device, std::string& errorText) override {
        return !dispatcher || dispatcher->unregisterDevice(device, errorText);
    }
    o_hostDispatcher* dispatcher = nullptr;
};

class Tsv144_mdmDialer {
public:
    static constexpr const char* kServiceName = "sv144_mdmDialer";
    static constexpr const char* kDisplayName = "Cлужба модема для q17";  // the first letter is a Latin C
    static constexpr const char* kVersion = "12.316-16.307-19.507";
    static constexpr uint32_t kFullStepMs = 300;
    // A streaming TCP link with news (a connection, a completed reception, a finished stream)
    // and a message queued (the send-scan event) get the full step this soon instead of waiting
    // for the 300 ms. Paced links act on their news in the small step (o_mdmAny::actOnNews): a
    // full step of every channel for each of them would cost a hub with many links dearly.
    static constexpr uint32_t kNewsFullStepMs = 20;
    static constexpr double kPlannedAfterMinutes = 30;
    // A site with no link up and nothing arriving for this long sleeps between full steps.
    static constexpr uint32_t kRestAfterMs = 1000;

    explicit Tsv144_mdmDialer(pl_pollSet& set);
    ~Tsv144_mdmDialer();
    Tsv144_mdmDialer(const Tsv144_mdmDialer&) = delete;
    Tsv144_mdmDialer& operator=(const Tsv144_mdmDialer&) = delete;

    // The process start-up: logging and the daily log, old error files, settings. Then the
    // objects, the recovery sweep and the channel set.
    void startUp();
    void buildChannels();
    // The worker loop until a stop reason: stopWanted is asked between passes (the service
    // manager's stop request). Logs the reason; the caller then calls shutDown.
    StopReason run(const std::function<bool()>& stopWanted);
    // Channels destroyed, every "now" file back in its queue, status files deleted.
    void shutDown();

    // One pass of the loop without the wait: the dispatcher, a full or small step, the TCP step.
    void serviceStep(bool& allIdle, bool& restart, bool& planned);
    // How long the loop may wait in poll before the next step is due: at most 10 ms while a link
    // works or something arrived within the last second, else until the next full step.
    int waitMs() const;

    o_mdmList& channels() { return channels_; }
    o_hostServices& services() { return services_; }
    o_delivery& delivery() { return services_; }
    TDM_dTCP& tcp() { return tcp_; }
    o_trobList& objects() { return objects_; }
    o_TrobLocal* own() const { return own_.get(); }
    o_linkContext& context() { return ctx_; }
    pl_pollSet& pollSet() { return set_; }
    void setDispatcher(o_hostDispatcher* dispatcher) { dispatcher_ = dispatcher, services_.dispatcher = dispatcher; }

private:
    void fullStep(bool& allIdle, bool& restart);
    void smallStep();
    void dailyLog();
    void tcpChannels(int32_t port, int32_t blockSize);
    std::unique_ptr<o_mdmAny> makeChannel(const o_chDescription& record, std::string& refusal);
    void addChannel(std::unique_ptr<o_mdmAny> channel);
    void removeChannel(int index, const std::string& text);
    bool channelIdle(o_mdmAny& channel) const;
    void returnAllNowFiles();
    // The channel list file and the common channel settings as they were when the channels were
    // built; a reconfiguration that finds them unchanged reloads the objects alone.
    std::string channelSetImage() const;
    // Takes the object list from the tree into the running service: the objects keep their
    // in-memory state and the links their peers. False when the own object itself changed,
    // which only a restart takes.
    bool reloadObjects();

    pl_pollSet& set_;
    TDM_dTCP tcp_;
    o_trobList objects_;
    std::unique_ptr<o_TrobLocal> own_;
    o_linkContext ctx_;
    o_hostServices services_;
    o_mdmList channels_;
    o_hostDispatcher* dispatcher_ = nullptr;
    ChannelSettings channelSettings_;
    bool idealProcessor_ = false;
    std::set<int32_t> incomingTcp_;  // channel numbers of accepted connections
    std::unique_ptr<o_metricsFile> metrics_;

    MonoTime startedAt_ = 0;
    TDateTime nextMidnight_ = 0;  // wall time: the daily log follows the calendar
    MonoTime nextExpiry_ = 0;
    MonoTime lastRecovery_ = 0;
    bool reconfigPending_ = false;
    std::string builtChannelSet_;
    bool haveTcp_ = false;
    uint32_t lastBigStep_ = 0;
    bool bigStepped_ = false;
    uint64_t seenNews_ = 0;  // TDM_dTCP::stepNews() at the last full step
    bool newsWaiting() const { return tcpStarted_ && tcp_.stepNews() != seenNews_; }
    // The send-scan event is set and not taken yet (a message was queued): looked at, not taken,
    // so that the full step it brings forward takes it as always.
    bool sendScanWaiting() const;
    std::string sendScanMarker_;
    // The events folder watched for the send-scan marker, so that a queued message wakes a
    // resting loop; without the watch the marker is looked at on every pass.
    void watchEvents();
    pl_folderWatch eventsWatch_;
    bool eventsWatched_ = false;
    bool sendScanSeen_ = false;
    // The loop rests while every channel's device rests and nothing arrived for kRestAfterMs.
    bool resting(uint32_t now) const;
    bool devicesResting_ = false;  // as the last full step found them
    uint64_t seenDispatches_ = 0;
    uint32_t lastActivity_ = 0;
    bool tcpStarted_ = false;
};
