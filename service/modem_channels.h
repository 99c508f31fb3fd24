// The serial link channels: a switched modem line run by a channel schedule, a dedicated line
// through an AT modem, and a dedicated direct serial line.
#pragma once

#include <memory>
#include <string>

#include "devices/direct_line.h"
#include "devices/modem.h"
#include "link_channel.h"
#include "model/channel_config.h"

// A switched dial-up modem line (type 0), and as o_mdmDirectAT a modem on a dedicated line.
class o_mdmComm : public o_mdmAny {
public:
    // schedule: the channel record's working intervals (o_chRec1), copied.
    o_mdmComm(int32_t chNo, o_linkContext& context, bool toneDial, const std::string& initString,
              const o_tm2List& schedule, uint8_t type = chSwitched);
    ~o_mdmComm() override;

    void tmCheck() override;
    void release(bool recreate) override;
    uint8_t effectiveMode() override;
    bool statusRecord(o_chStatRec& record, std::vector<o_chStat>& rows) override;
    bool openDevice() override;
    bool answerRing() override;
    std::string connectProgress() override;
    std::string addressOf(o_TrobLocal& object) override { return object.phone; }
    std::string addressWord(bool longForm) override { return longForm ? "телефон" : "т."; }

    o_devMdm* modem() const { return static_cast<o_devMdm*>(dev.get()); }
    const o_tm2List& schedule() const { return schedule_; }
    MonoTime nextSchedCheck = 0;
    MonoTime recreateAt = 0;

protected:
    std::string deviceErrorText() const override;
    MonoTime lastIncomingData() const override;
    void dedicatedAttempt() override;
    void dedicatedWait() override;
    // A modem device with this channel's parameters; makeDevice also points its events here.
    std::shared_ptr<o_blockDev2> newDevice();
    void makeDevice();

    bool toneDial_;
    std::string initString_;
    o_tm2List schedule_;
};

class o_mdmDirectAT : public o_mdmComm {
public:
    o_mdmDirectAT(int32_t chNo, o_linkContext& context, bool toneDial, const std::string& initString,
                  const o_tm2List& schedule);
    void tmCheck() override {}
    uint8_t effectiveMode() override { return o_mdmAny::effectiveMode(); }
};

// A dedicated direct serial line (type 2).
class o_mdmDirectCOM : public o_mdmAny {
public:
    static constexpr int32_t kBufferSize = 8192;
    o_mdmDirectCOM(int32_t chNo, o_linkContext& context);

    void release(bool recreate) override;
    bool statusRecord(o_chStatRec& record, std::vector<o_chStat>& rows) override;
    bool openDevice() override;
    std::string addressOf(o_TrobLocal& object) override { return {}; }
    std::string addressWord(bool longForm) override { return "COM" + std::to_string(chNo); }

    o_devCom* line() const { return static_cast<o_devCom*>(dev.get()); }
    MonoTime recreateAt = 0;

protected:
    std::string deviceErrorText() const override;
    MonoTime lastIncomingData() const override;
    void dedicatedAttempt() override;

private:
    std::shared_ptr<o_blockDev2> newDevice();
    void makeDevice();
};

// Replaces a serial channel's device by a fresh one (release with recreate when due).
// Shared by the two serial classes: takes the old device out of the dispatcher and puts the
// new one in.
void recreateSerialDevice(o_mdmAny& channel, std::shared_ptr<o_blockDev2>& device,
                          const std::function<std::shared_ptr<o_blockDev2>()>& make);
