// File channels: the outgoing file channel and the resumable incoming file channel.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "channels.h"

// The repeat check that the delivery logic installs: (file name, byte count, first bytes,
// out text, file length) -> 1 already received identically, 0 cannot tell yet, anything else
// ends the checking for that channel.
using o_repeatCheckHook =
    std::function<int32_t(const std::string& fileName, int32_t count, const uint8_t* data,
                          std::string& text, int32_t length)>;
void setRepeatCheckHook(o_repeatCheckHook hook);

// A file name that came from the remote side, made fit to be created inside one folder:
// path separators, control and wildcard characters become "_", leading dots become "_",
// device names get a "_" in front, over-long names are cut keeping the extension.
// changed tells whether anything had to be altered.
std::string safeIncomingName(std::string_view utf8Name, bool* changed = nullptr);
// name itself when it is free in dir, else the first free of base "-" 000000.. ext; a name
// counts as free only when its companion (if given) is free too.
std::string uniqueFileName(const std::string& dir, const std::string& name,
                           const std::function<std::string(const std::string&)>& companion = {});

// The peer a received user file came from: the name of the object whose card the link channel
// accepted and whether that card made it a transit node. Kept beside the file in the
// input folder until the file is dispatched, so that a file left there (a stop, a crash) is
// dispatched as coming from that peer, and a file without it is never dispatched.
//   <input folder>/.peer/<file name>   text, cp1251: the name, "\n", "transit\n" or "\n"
// Incoming names never begin with "." (safeIncomingName), so no received file can take the
// folder's place or write into it.
struct o_deliveredBy {
    std::string name;  // empty: nobody identified
    bool transit = false;
};
std::string deliveredByPath(const std::string& dataPath);
bool writeDeliveredBy(const std::string& dataPath, const o_deliveredBy& by, std::string& errorText);
// False when there is no record (or it cannot be read, or is longer than a record can be).
bool readDeliveredBy(const std::string& dataPath, o_deliveredBy& by);
void removeDeliveredBy(const std::string& dataPath);

// Files lately completed into an input folder, known by their whole head (name field with the
// extra text, length, file time). A sender that never heard the end receipt offers such a file
// again; the receiver answers it as held in full instead of filing a second copy. The last
// kRecentCompletions files of the process are remembered (not across a restart).
constexpr size_t kRecentCompletions = 1024;
void noteCompletedReception(const std::string& inputDir, const std::string& headName, int32_t length,
                            TDateTime fileTime);
bool completedRecently(const std::string& inputDir, const std::string& headName, int32_t length,
                       TDateTime fileTime);

class o_bChanOutFile : public o_bChanOut {
public:
    // stream: in-memory content named by path (no file is read); null: the file at path.
    o_bChanOutFile(std::string key, std::shared_ptr<const std::string> stream,
                   std::string& errorText, bool& ok, const std::string& path, int32_t priority,
                   int32_t rcvBlockNo, const std::string& extra);
    ~o_bChanOutFile() override;

    void setCurPos(int32_t p) override;
    void setRepPos(int32_t p) override;
    bool ChanOutToDev(uint8_t* dst, int32_t room, std::string& text, bool flag,
                      int32_t& outPosition, int32_t& size) override;
    void headOfChanOut(o_headInfo& head) override;
    std::string filePath() const override { return fullPath; }
    // The name an in-memory stream was queued under ("-" for a card); "" for a file.
    const std::string& streamName() const { return streamName_; }

    TDateTime fileTime = 0;
    std::string fileName;  // without folder
    std::string fullPath;  // "" for an in-memory stream
    std::string extra;

private:
    int fd_ = -1;
    std::shared_ptr<const std::string> mem_;
    std::string streamName_;
};

// Data that arrived ahead of the expected position.
struct o_nextblock {
    int32_t start = 0;
    int32_t capacity = 0;
    std::vector<uint8_t> data;  // data.size() is the length
    int32_t len() const { return static_cast<int32_t>(data.size()); }
};

class o_bChanInFile : public o_bChanIn {
public:
    static constexpr int kMaxNextBlocks = 32;
    static constexpr int kCheckBytes = 4096;

    o_bChanInFile(std::string& errorText, bool& ok, const o_headInfo& head,
                  const std::string& tempDir, const std::string& serviceTempDir, uint8_t number,
                  int32_t rcvBlockNo);
    ~o_bChanInFile() override;

    bool fflush(std::string& errorText, bool force) override;
    uint8_t ChanInFromMemBlock(int32_t ownCounter, int32_t answeredNo, std::string& text,
                               const o_inBlock& block, int32_t blockLimit,
                               int32_t timeLimitMs) override;
    std::string dataPath() const override { return dataPath_; }
    // Moves the finished data and header files into the input folder under a unique name; a
    // user file's deliveredBy record is written first, when there is a peer.
    bool moveToInput(const std::string& inputDir, std::string& errorText);

    const std::string& headerPath() const { return headerPath_; }
    size_t nextBlockCount() const { return next_.size(); }
    // A reception that holds no data removes its two files (a head alone leaves nothing).
    void discardIfEmpty();
    // The data could not be written several times in a row (or the header at the start); the
    // channel failed for it.
    bool writeFailed() const { return writeFailed_; }
    const std::string& writeError() const { return writeError_; }

    // Data writes that may fail in a row before the channel gives up.
    static constexpr int kMaxWriteFailures = 4;

    std::string fileName;  // made safe for the folder
    std::string extra;
    o_deliveredBy deliveredBy;  // set by the engine when the reception completes
    TDateTime fileTime = 0;
    int32_t repeatResult = 0;  // 0 undecided, -2 no check, else the hook's answer
    bool resumed = false;

private:
    bool writeAt(const uint8_t* data, int32_t n);
    void applyNextBlocks();
    void keepAhead(int32_t start, const uint8_t* data, int32_t n);
    void runRepeatCheck();
    int32_t actualSize();
    void closeData();
    void releaseClaim();
    void noteWriteFailure(const std::string& what, int error);
    // The whole stream is held: flushes it to the disk first (user files), so that its end is
    // confirmed only for data that survives a crash. False: not complete yet.
    bool completeDurably();
    void startWriteback();

    bool headerDirty_ = false;  // data came since the header was last written (only its time is old)
    bool claimed_ = false;
    int writeFailures_ = 0;
    bool writeFailed_ = false;
    std::string writeError_;
    bool synced_ = false;
    // Received data before this offset has been handed to the disk's write-back already, so
    // that the flush at the end waits only for the last few MiB, not for the whole file.
    int32_t writebackFrom_ = 0;
    std::vector<o_nextblock> next_;
    uint32_t reReqTick_ = 0;
    int32_t reReqCounter_ = 0;
    bool reReqDone_ = false;
    int32_t checkOffered_ = 0;
    int fd_ = -1;
    int32_t size_ = 0;  // bytes in the data file
    std::string headerPath_, dataPath_;
};
