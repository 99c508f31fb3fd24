// The channel table's list apart from its window: loaded once when the workstation starts and
// kept, with its change mark, until it is saved or restored; the grid's texts; the writing with
// its log and journal lines; and the rules of the channel dialog (the kinds offered, the free
// port, the checks on acceptance and what is stored).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "channel_config.h"

inline constexpr int32_t kDefaultTcpPortOffered = 14459;
inline constexpr int32_t kBlockSizeOffered = 64000;

class ChannelTable {
public:
    o_ioList list;
    bool changed = false;

    // loadChannels from the channel list file; the mark is set when the file was empty and the
    // default channel was made, cleared otherwise. warning: the duplicate-port warning or
    // empty. False with the error when the file could not be read.
    bool load(std::string& errorText, std::string& warning);
    // Orders the list by port as the grid shows it.
    void sort();
    int rows() const { return list.count(); }
    o_chDescription* at(int row) const { return dynamic_cast<o_chDescription*>(list.item(row)); }
    std::vector<std::string> rowTexts(int row) const;
    // A channel for "Создать": port 0 and one working interval.
    static std::unique_ptr<o_chDescription> newChannel();
    // Writes the list; on success logs and journals it, clears the mark and signals the
    // service; on failure journals the error and returns the text to show.
    bool save(std::string& shownError);
};

// The dialog's choice of kind: the radio buttons in order; "Выделенный" (2) is stored as 1.
namespace chChoice {
inline constexpr int dialUp = 0, dedicatedAT = 1, dedicated = 2, tcp = 3;
}
uint8_t storedKind(int choice);
// "TCP-канал" is offered only while no other channel of the list is a TCP channel.
bool tcpOffered(const o_ioList& list, int index);

// What the channel dialog holds and checks on "Принять".
struct ChannelEdit {
    int choice = chChoice::dialUp;
    std::string portText;
    std::string initstr;       // the initialization string (serial kinds)
    std::string blockText;     // the block size (TCP)
    bool toneDial = true;
    bool tcpAtOpening = false;
    int32_t freePort = 1;      // offered for an invalid COM port
    o_tm2List schedule;        // a copy of the channel's working intervals

    // At opening, from the channel at index (-1 for a new one) of the list.
    static ChannelEdit from(const o_chDescription& channel, int index, const o_ioList& list);
    // Switching the kind: an invalid port is replaced (14459 for TCP, the free port for the
    // others), an invalid block size by 64000 when the channel was TCP at opening.
    // Choosing "Коммутируемый" with an empty schedule adds one interval.
    void switchTo(int newChoice);
    // The checks of "Принять": false with the message and which edit ("port" or "block").
    bool check(int index, const o_ioList& list, int32_t& port, int32_t& block,
               std::string& message, std::string& field) const;
    // Stores the accepted values (after check) into the channel.
    void store(o_chDescription& channel, int32_t port) const;
};
