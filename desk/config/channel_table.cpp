// The channel table's list and the channel dialog's rules.
#include "channel_table.h"

#include <algorithm>

#include "config_rules.h"
#include "data_tree.h"
#include "event_journal.h"
#include "text.h"

namespace {

// Every journal line of this file goes through logWithJournal with the same empty first argument
// and a true last one; only the level and the text differ between calls.
void journal(int level, const std::string& text) { logWithJournal("", level, text, true); }

// The names of a channel's working intervals, sorted, joined by ", ".
std::string intervalNames(const o_chDescription& c) { return c.schedule.captions(); }

}  // namespace

// wasEmpty reports that loadChannels made the default channel, and that alone sets the change
// mark, so a fresh default is offered for saving. On a read failure the method returns before
// touching the mark or sorting. The duplicate-port check runs on the sorted list.
bool ChannelTable::load(std::string& errorText, std::string& warning) {
    bool wasEmpty = false;
    warning.clear();
    if (!loadChannels(channelCfgFile(), list, errorText, wasEmpty)) return false;
    changed = wasEmpty;
    sort();
    if (hasDuplicatePorts(list)) warning = kDupPortsWarning;
    return true;
}

void ChannelTable::sort() { list.sortByName(); }

// When at gives null (the item is not a channel), four empty texts come back so the grid still
// fills every column. The fourth column lists working intervals only for dial-up channels and is
// empty for the other kinds.
std::vector<std::string> ChannelTable::rowTexts(int row) const {
    o_chDescription* c = at(row);
    if (!c) return std::vector<std::string>(4);
    return {decText(c->portNo), chKindName(c->kind), dialName(*c),
            c->kind == chKind::dialUp ? intervalNames(*c) : std::string()};
}

std::unique_ptr<o_chDescription> ChannelTable::newChannel() {
    auto c = std::make_unique<o_chDescription>();
    c->portNo = 0;
    c->schedule.add(std::make_unique<o_chRec1>());
    return c;
}

// On failure the mark stays set and the service is not signalled, so the operator can save again.
// On success the journal gets one level-2 summary line, then one level-1 line per channel, such as
// "COM3, kind, dial, initstr, intervals", before the mark is cleared and the service is signalled.
bool ChannelTable::save(std::string& shownError) {
    const std::string file = channelCfgFile();
    std::string error;
    if (!saveChannels(file, list, error)) {
        journal(1, "Ошибка записи списка каналов в файл " + file + ":" + error);
        shownError = "Ошибка записи списка каналов: " + error;
        return false;
    }
    journal(2, "Обновление списка каналов, " + decText(list.count()) + " каналов:");
    for (int i = 0; i < list.count(); ++i) {
        o_chDescription* c = at(i);
        if (!c) continue;
        journal(1, "COM" + decText(c->portNo) + ", " + chKindName(c->kind) + ", " + dialName(*c) + ", " +
                       c->initstr + ", " + intervalNames(*c));
    }
    changed = false;
    signalReconfigure();
    return true;
}

uint8_t storedKind(int choice) {
    // A dedicated line without AT commands is kept as the AT kind: the service drives both the
    // same way, and what the operator chose reloads as "Выделенный (AT)".
    if (choice == chChoice::dedicated) return chKind::dedicatedAT;
    // Every other choice is stored as its own number: dial-up 0, dedicated AT 1, TCP 3.
    return static_cast<uint8_t>(choice);
}

bool tcpOffered(const o_ioList& list, int index) { return !hasTcpChannel(index, list); }

// Kinds numbered above chKind::tcp open as dial-up. tcpAtOpening records whether the channel was
// TCP, which switchTo uses to decide whether the block text is worth checking. A port of 0 or
// less, as newChannel makes, shows the free COM port instead. A serial channel's own block size is
// not loaded: the edit offers 64000.
ChannelEdit ChannelEdit::from(const o_chDescription& channel, int index, const o_ioList& list) {
    ChannelEdit e;
    e.choice = channel.kind <= chKind::tcp ? channel.kind : chChoice::dialUp;
    e.toneDial = channel.toneDial;
    e.schedule.copyFrom(channel.schedule);
    e.tcpAtOpening = channel.kind == chKind::tcp;
    e.freePort = freeComPort(list, index, channel.portNo);
    const int32_t port = channel.portNo <= 0 ? e.freePort : channel.portNo;
    e.portText = decText(port);
    if (e.tcpAtOpening) {
        e.blockText = decText(channel.blockSize);
    } else {
        e.initstr = channel.initstr;
        e.blockText = decText(kBlockSizeOffered);
    }
    return e;
}

// value and message are scratch here; each check only decides whether the current text survives,
// and an invalid one is replaced by the offered default. For a channel that was not TCP at
// opening, the block text is left alone because from already set it to 64000.
void ChannelEdit::switchTo(int newChoice) {
    choice = newChoice;
    int32_t value = 0;
    std::string message;
    if (choice == chChoice::tcp) {
        if (!checkTcpPort(portText, value, message)) portText = decText(kDefaultTcpPortOffered);
        if (tcpAtOpening && !checkBlockSize(blockText, value, message)) blockText = decText(kBlockSizeOffered);
    } else {
        if (!checkComPort(portText, value, message)) portText = decText(freePort);
    }
    if (choice == chChoice::dialUp && schedule.count() == 0) schedule.add(std::make_unique<o_chRec1>());
}

// field is set before each check, so on false it names the edit that failed. A TCP port is checked
// only for form, not against other channels. For serial kinds portInUse compares with the list,
// leaving out the channel at index. block is written only on the TCP path.
bool ChannelEdit::check(int index, const o_ioList& list, int32_t& port, int32_t& block,
                        std::string& message, std::string& field) const {
    field = "port";
    if (choice == chChoice::tcp) {
        if (!checkTcpPort(portText, port, message)) return false;
        field = "block";
        if (!checkBlockSize(blockText, block, message)) return false;
        return true;
    }
    if (!checkComPort(portText, port, message)) return false;
    if (portInUse(port, index, list)) {
        message = kDupPortMessage;
        return false;
    }
    return true;
}

// The schedule is cleared before the copy, so the edited intervals replace the old ones rather
// than join them. For TCP, a block text that parseInt32 rejects leaves the old blockSize. TCP
// keeps the old initstr, and serial kinds keep the old block size.
void ChannelEdit::store(o_chDescription& channel, int32_t port) const {
    channel.portNo = port;
    channel.kind = storedKind(choice);
    channel.toneDial = toneDial;
    channel.schedule.clear();
    channel.schedule.copyFrom(schedule);
    if (choice == chChoice::tcp) {
        int32_t block = 0;
        if (parseInt32(blockText, block)) channel.blockSize = block;
    } else {
        channel.initstr = initstr;
    }
}
