// Local pipes of the service: pipe paths, the overlapped pipe `o_OverPipe` over local stream
// sockets, the circular send buffer `o_ciBuff` and the chat pipe line framing `o_chatPipe`.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Option bits of a local pipe: its client does not tolerate repetitions.
constexpr int32_t kPipeNoResendsTcp = 1;  // on TCP links
constexpr int32_t kPipeNoResendsCom = 2;  // on every other link

// Result of `o_OverPipe::write` when the other end has closed the pipe.
constexpr int32_t kPipeClosed = -10;
constexpr int32_t kPipeError = -1;

// "без перезапросов по TCP", "без перезапросов по COM" joined by ";", or "не заданы".
std::string pipeOptionsText(int32_t options);

// Maps a pipe name onto its socket path in pipesDir. Refused: an empty name, "/", "..",
// control characters, and a full path longer than the 107 bytes a socket address can hold (the
// error text then says that the data tree lies too deep). The rules live in lsSocketPath.
bool pipePath(const std::string& pipesDir, const std::string& name, std::string& path,
              std::string& errorText);

// One local pipe. The server side listens on the socket of its name and serves one client at a
// time (the pipe instance); further clients are refused (accepted and closed at once) while one
// is attached. The client side is connected at creation. Nothing ever blocks: a write that the
// socket cannot take at once is kept here and finished by the next `writeDone` or `write`.
// Not thread-safe: one pipe is used from its owner's calls on one thread.
class o_OverPipe {
public:
    // Creates the server (listening) or client (connected) side of the pipe `name` in pipesDir.
    // The server prepares the folder (mode 0770, owned by this user). On failure: nothing, and
    // the error text.
    static std::unique_ptr<o_OverPipe> create(const std::string& pipesDir, const std::string& name,
                                              std::string& errorText, int32_t options = 0,
                                              bool bufferedReception = false, bool server = true);
    ~o_OverPipe();
    o_OverPipe(const o_OverPipe&) = delete;
    o_OverPipe& operator=(const o_OverPipe&) = delete;

    // Writes n bytes: 0 when the previous write has not completed (nothing taken); otherwise n
    // (what the socket did not take now is kept and sent first by later calls); kPipeClosed when
    // the other end has gone (the pipe is then closed; errorText gets the system text);
    // kPipeError for any other failure, or while no client is attached.
    int32_t write(const void* data, int32_t n, std::string& errorText);
    // The previous write has completed: nothing of it is left to send.
    bool writeDone();
    // Bytes of the previous write still waiting for room in the socket.
    int32_t pendingBytes() const { return static_cast<int32_t>(m_pending.size() - m_pendingPos); }

    // Bytes waiting to be read. False (with the system text) when no client is attached or the
    // other end has gone and everything it sent has been read.
    bool peekAvailable(int32_t& count, std::string& errorText);
    // Reads up to n bytes: the count, 0 when nothing waits, kPipeClosed at the end of the
    // client's stream, kPipeError on failure. The end of reading does not close the pipe: a
    // client may still take what is written to it.
    int32_t read(void* buf, int32_t n, std::string& errorText);

    // Server: takes a waiting client when none is attached and refuses further ones.
    // True while a client is attached (always true for an open client side).
    bool pollClient();
    bool clientAttached() const { return m_conn >= 0; }
    // Server: lets the client go (a pending write is dropped with it) and listens again.
    void disconnect();
    // Tells the attached client that no more data follows (it reads end-of-stream).
    void shutdownWrite();
    // Closes everything; the server's socket file is removed.
    void close();
    bool isOpen() const { return m_conn >= 0 || m_listen >= 0; }

    // What the worker loop polls: the connection when a client is attached, else the listener.
    int pollFd() const { return m_conn >= 0 ? m_conn : m_listen; }
    // The handle shown in the log.
    int handle() const { return m_handle; }
    bool isServer() const { return m_server; }
    const std::string& name() const { return m_name; }
    const std::string& path() const { return m_path; }

    int32_t options() const { return m_options; }
    bool noResendsTcp() const { return (m_options & kPipeNoResendsTcp) != 0; }
    bool noResendsCom() const { return (m_options & kPipeNoResendsCom) != 0; }
    // The option that applies on a link of the given kind.
    bool noResendsFor(bool tcpLink) const { return tcpLink ? noResendsTcp() : noResendsCom(); }
    std::string optionsText() const { return pipeOptionsText(m_options); }
    bool bufferedReception() const { return m_buffered; }

    // Log file of the owner (empty: the main log).
    void setLogFile(std::string file) { m_logFile = std::move(file); }

private:
    o_OverPipe() = default;
    // Sends what is left of the previous write; false when the peer has gone or sending failed.
    bool flushPending(std::string& errorText, int32_t& failure);
    void closedByPeer(int err, std::string& errorText);

    std::string m_name;
    std::string m_path;
    std::string m_logFile;
    bool m_server = false;
    bool m_buffered = false;
    int32_t m_options = 0;
    int m_listen = -1;
    int m_conn = -1;
    int m_handle = -1;
    uint64_t m_fileDev = 0, m_fileIno = 0;
    std::vector<uint8_t> m_pending;
    size_t m_pendingPos = 0;
    bool m_peerClosed = false;
    std::string m_closedText;
};

// Circular byte buffer; holds at most size - 1 bytes.
class o_ciBuff {
public:
    explicit o_ciBuff(int32_t size);
    // Takes at most the free space; returns the count taken.
    int32_t append(const void* data, int32_t n);
    // Copies up to n bytes starting offset bytes past the read index (offset cut to the fill
    // level); returns the count copied.
    int32_t peek(void* dest, int32_t offset, int32_t n) const;
    // Drops n bytes from the front (all of them when n exceeds the fill level).
    void consume(int32_t n);
    void clear();
    int32_t dataSize() const;
    int32_t freeSpace() const { return m_size - 1 - dataSize(); }
    int32_t size() const { return m_size; }
    void setLogFile(std::string file) { m_logFile = std::move(file); }

private:
    std::vector<uint8_t> m_data;
    int32_t m_size;
    int32_t m_read = 0;
    int32_t m_write = 0;
    std::string m_logFile;
};

// The chat pipe of an engine: "is5416_PipeChatBDev_" + engine name.
std::string chatPipeName(const std::string& engineName);

constexpr int32_t kChatMaxLine = 255;           // characters of one chat line
constexpr int32_t kChatMaxOutQueued = 10;       // queued outgoing lines that stop reading
constexpr uint32_t kChatRetryMs = 600000;       // a failed creation is tried again after this

// What one chat pipe step brought.
struct o_chatStep {
    bool lineRead = false;    // `line` came from the local client (UTF-8, 1..255 characters)
    std::string line;
    bool lineWritten = false; // the offered received line was handed over: drop it from the queue
};

// Serves the chat pipe to one local client at a time. Byte protocol, both directions:
//
//   +--------+------------------------------+
//   | L (u8) | L bytes of cp1251 text        |   L = 1..255; L = 0 is an empty line (skipped)
//   +--------+------------------------------+
//
// A line is taken only when it is complete; the part of a line read so far stays here
// (at most 256 bytes), and is dropped when its client goes. Lines written to the client start
// on a line boundary for every new client. Called from the engine's tick; never blocks.
class o_chatPipe {
public:
    o_chatPipe(std::string pipesDir, std::string engineName);
    ~o_chatPipe();
    // Creates the pipe now (the engine does this when it is created and logs a failure).
    bool create(std::string& errorText);
    // One step. canRead: the engine has room for another outgoing line (fewer than 10 queued);
    // oldestReceived: the oldest received line waiting for the client, or nullptr. A pipe that
    // does not exist is created again, at most every kChatRetryMs.
    o_chatStep tick(bool canRead, const std::string* oldestReceived);
    bool exists() const { return m_pipe != nullptr; }
    bool clientAttached() const { return m_pipe && m_pipe->clientAttached(); }
    int pollFd() const { return m_pipe ? m_pipe->pollFd() : -1; }
    const std::string& name() const { return m_name; }

private:
    void clientGone(const std::string& why);
    bool readLine(std::string& line);

    std::string m_dir;
    std::string m_engine;
    std::string m_name;
    std::unique_ptr<o_OverPipe> m_pipe;
    bool m_wasConnected = false;
    bool m_retryArmed = false;
    uint32_t m_nextRetry = 0;
    std::vector<uint8_t> m_lineBuf;  // length byte and the part of the line read so far
};
