// Channel configuration: the channels the service keeps (channel list "Self/channel.cfg"), their
// working intervals, the rules of a valid list, and the service-wide settings of "opDesk.cfg".
//
// Properties of the records (element layout in records.h):
//   o_chRec1        o_tm2El + 0x13116 int2 mode (always written)
//   o_chDescription 0x13112 int2: int32 portNo, int32 blockSize (upper half);
//                   0x33A05 bool8: byte 0 toneDial (0xFF/0x00), byte 1 chKind (the number);
//                   2118145 list of o_chRec1; 0x63162 initstr
// The channel list file is a list file of o_chDescription records.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "records.h"
#include "model_constants.h"

namespace chProp {
inline constexpr int32_t mode = 0x13116;
inline constexpr int32_t portBlock = 0x13112;
inline constexpr int32_t flags = 0x33A05;
inline constexpr int32_t schedule = 2118145;
}  // namespace chProp

// Channel kinds.
namespace chKind {
inline constexpr uint8_t dialUp = 0;
inline constexpr uint8_t dedicatedAT = 1;
inline constexpr uint8_t direct = 2;
inline constexpr uint8_t tcp = 3;
}  // namespace chKind

// Direction of work in an interval.
namespace chMode {
inline constexpr uint8_t off = 0;
inline constexpr uint8_t incoming = 1;
inline constexpr uint8_t outgoing = 2;
inline constexpr uint8_t both = 3;
inline constexpr uint8_t error = 4;
}  // namespace chMode

inline constexpr int32_t kDefaultBlockSize = 4096;     // a new channel
inline constexpr int32_t kDefaultTcpBlockSize = 64000; // the default TCP channel

void registerChannelClasses();

// A daily working interval of a serial channel and the direction of work in it.
class o_chRec1 : public o_tm2El {
public:
    static constexpr int32_t kTypeID = trType::chRec1;
    o_chRec1();
    uint8_t mode = chMode::both;

    void clear() override;  // 00:00-23:59, both directions, "hn"
    bool setProp(o_ioEl& el) override;
    void toEl(o_ioEl& out) const override;
    // from-till + the mode as a number (also sets the name to the caption).
    std::string getName() override;
    // from-till, a blank and the mode's name.
    std::string caption() const override;
};

// One channel.
class o_chDescription : public o_io {
public:
    static constexpr int32_t kTypeID = trType::chDescription;
    o_chDescription();

    int32_t portNo = 1;
    int32_t blockSize = kDefaultBlockSize;
    bool toneDial = false;
    uint8_t kind = chKind::dialUp;
    o_tm2List schedule;  // of o_chRec1
    std::string initstr;

    void clear() override;
    bool setProp(o_ioEl& el) override;
    void toEl(o_ioEl& out) const override;
    // The port as three digits, so that a sorted list is in port order.
    std::string getName() override;
};

// The names shown in lists.
std::string chKindName(int kind);
std::string modeName(int mode);
// The editor's names of the modes 0..3 ("" for others).
std::string modeEditorName(int mode);
// "" unless dial-up; then "тоновый" or "импульсный".
std::string dialName(const o_chDescription& channel);
std::string portName(const o_chDescription& channel);

// Rules of a valid list.
bool portInUse(int32_t port, int exceptIndex, const o_ioList& list);
bool hasTcpChannel(int exceptIndex, const o_ioList& list);
// Two serial channels on one port.
bool hasDuplicatePorts(const o_ioList& list);
// Check a value typed by the operator; false with the message (caption "Ошибка").
bool checkComPort(const std::string& text, int32_t& port, std::string& message);
bool checkTcpPort(const std::string& text, int32_t& port, std::string& message);
bool checkBlockSize(const std::string& text, int32_t& size, std::string& message);
inline constexpr const char* kDupPortMessage = "Указанный СОМ-порт уже используется";
inline constexpr const char* kDupPortsWarning = "В списке есть дублирующиеся СОМ-порты";
inline constexpr const char* kDupPortsQuestion = "В списке есть дублирующиеся СОМ-порты. Продолжить ?";
inline constexpr const char* kErrorCaption = "Ошибка";
inline constexpr const char* kWarningCaption = "Предупреждение";

// The channel that replaces an empty list: TCP on 14459, block 64000, one interval.
std::unique_ptr<o_chDescription> defaultTcpChannel();
// Loads the list (items of other classes are dropped). An empty or missing list is replaced by
// the default channel, which is saved at once (wasEmpty). False with the error text when the
// file cannot be read or the default cannot be written.
bool loadChannels(const std::string& file, o_ioList& list, std::string& errorText, bool& wasEmpty);
bool saveChannels(const std::string& file, const o_ioList& list, std::string& errorText);

// Service-wide settings of section "common" of "opDesk.cfg".
struct ChannelSettings {
    int32_t tcpClientCount = 2;      // "TCPClientCount", 1..4
    int32_t secWaitClose = 4;        // "sec wait chan to close", 2..20
    bool breakFileForPipe = false;   // "break chFile for pipe"
    int32_t secWaitATD = 120;        // "secWaitATD"
    bool highPriority = false;       // "HighPriority"
};
// Reads with write-back (the file keeps the value read); integers are clamped after reading.
// An empty path means commonCfgFile().
ChannelSettings readChannelSettings(const std::string& path = {});
// Writes the first three settings.
bool writeChannelSettings(const ChannelSettings& settings, const std::string& path = {});
