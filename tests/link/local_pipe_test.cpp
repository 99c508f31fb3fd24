// Local pipes: socket paths and folder, the overlapped pipe, the circular buffer, chat framing.
#include "local_pipe.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "error_texts.h"
#include "file_helpers.h"
#include "text.h"
#include "date_time.h"
#include "local_socket.h"
#include "test_clock.h"
#include "diag_log.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

// Socket paths must stay short, so every test gets a short folder of its own under /tmp.
class PipeTest : public ::testing::Test {
protected:
    // Each test gets /tmp/snp<pid>_<n>: the pid keeps parallel processes apart and the counter
    // keeps tests within one process apart, and the path stays short enough for socket names. The
    // folder is removed first so a previous run's leftovers cannot interfere. Logging is reset to
    // defaults so tests that turn it on start from a known state.
    void SetUp() override {
        static std::atomic<int> counter{0};
        root = "/tmp/snp" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
        fs::remove_all(root);
        fs::create_directories(root);
        dir = root + "/pipes";
        savedLog = logSettings();
        logSettings() = LogSettings{};
        resetLogState();
    }
    void TearDown() override {
        // Clears any clock installed during the test, puts back the saved log settings, and
        // removes the whole test folder, sockets included.
        setClock(nullptr);
        logSettings() = savedLog;
        resetLogState();
        fs::remove_all(root);
    }

    std::unique_ptr<o_OverPipe> server(const std::string& name = "p1", int32_t options = 0) {
        std::string err;
        // The last argument true makes the server end, which listens. A failure is recorded but
        // null is still returned, so callers follow with ASSERT_TRUE.
        auto p = o_OverPipe::create(dir, name, err, options, false, true);
        EXPECT_TRUE(p) << err;
        return p;
    }
    std::unique_ptr<o_OverPipe> client(const std::string& name = "p1") {
        std::string err;
        // The same call with false connects to an existing server socket instead.
        auto p = o_OverPipe::create(dir, name, err, 0, false, false);
        EXPECT_TRUE(p) << err;
        return p;
    }
    // Reads what is there now (no waiting).
    static Bytes drain(o_OverPipe& p, size_t max = SIZE_MAX) {
        Bytes out;
        uint8_t buf[65536];
        std::string err;
        while (out.size() < max) {
            const int32_t r =
                p.read(buf, static_cast<int32_t>(std::min<size_t>(sizeof buf, max - out.size())), err);
            if (r <= 0) break;
            out.insert(out.end(), buf, buf + r);
        }
        return out;
    }
    // Chat framing is one length byte followed by the text in cp1251. The length counts the
    // converted bytes, so a 255-letter Cyrillic line frames to 256 bytes.
    static Bytes frame(const std::string& utf8) {
        const std::string cp = toCp1251(utf8);
        Bytes b{static_cast<uint8_t>(cp.size())};
        b.insert(b.end(), cp.begin(), cp.end());
        return b;
    }
    // Requires the whole buffer to be taken by one write and writeDone to report nothing left
    // pending. A smaller write would stall this helper's caller.
    static void send(o_OverPipe& p, const Bytes& b) {
        std::string err;
        ASSERT_EQ(p.write(b.data(), static_cast<int32_t>(b.size()), err), static_cast<int32_t>(b.size()))
            << err;
        ASSERT_TRUE(p.writeDone());
    }

    std::string root;
    std::string dir;
    LogSettings savedLog;
};

// The seed fixes the sequence, so a failing run repeats with the same bytes.
Bytes randomBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Paths and names

TEST(PipePathTest, MapsAPipeNameToASocketInThePipesFolder) {
    std::string path, err;
    ASSERT_TRUE(pipePath("/srv/tsMdm/pipes", "pipe144_5403_serv", path, err)) << err;
    EXPECT_EQ(path, "/srv/tsMdm/pipes/pipe144_5403_serv");
    // A trailing slash on the folder does not double the separator, and non-ASCII names pass
    // unchanged.
    ASSERT_TRUE(pipePath("/srv/tsMdm/pipes/", "is5416_PipeChatBDev_Связь", path, err)) << err;
    EXPECT_EQ(path, "/srv/tsMdm/pipes/is5416_PipeChatBDev_Связь");
}

TEST(PipePathTest, RefusesNamesThatCouldLeaveTheFolderOrCarryControlCharacters) {
    const char* const hostile[] = {"", ".", "..", "../etc", "a/b", "/abs", "x..y", "a\nb",
                                   "tab\there", "del\x7f", "esc\x1b[31m"};
    for (const char* name : hostile) {
        std::string path = "untouched", err;
        // A refused name also clears the output path, so a caller never goes on with a stale
        // value.
        EXPECT_FALSE(pipePath("/srv/pipes", name, path, err)) << name;
        EXPECT_TRUE(path.empty()) << name;
        EXPECT_NE(err.find("недопустимое имя канала"), std::string::npos) << name;
        // No control character from the name reaches the error text.
        for (char c : err) EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20) << name;
    }
}

TEST(PipePathTest, SaysTheDataTreeLiesTooDeepWhenThePathExceeds107Bytes) {
    // One slash and 103 letters is 104 bytes, and "/ab" brings it to exactly 107, which is
    // accepted. "abc" makes 108, which is refused, and the error names both numbers.
    const std::string dir107 = "/" + std::string(103, 'd');  // dir + "/" + "ab" = 107 bytes
    std::string path, err;
    EXPECT_TRUE(pipePath(dir107, "ab", path, err)) << err;
    EXPECT_EQ(path.size(), 107u);
    EXPECT_FALSE(pipePath(dir107, "abc", path, err));
    EXPECT_TRUE(path.empty());
    EXPECT_NE(err.find("107"), std::string::npos) << err;
    EXPECT_NE(err.find("108"), std::string::npos) << err;
    EXPECT_NE(err.find("слишком глубоко"), std::string::npos) << err;
}

TEST(PipePathTest, ShowsTheOptionBitsAsText) {
    EXPECT_EQ(pipeOptionsText(0), "не заданы");
    EXPECT_EQ(pipeOptionsText(kPipeNoResendsTcp), "без перезапросов по TCP");
    EXPECT_EQ(pipeOptionsText(kPipeNoResendsCom), "без перезапросов по COM");
    // Value 3 combines both bits, and their texts are joined by ";" with TCP first.
    EXPECT_EQ(pipeOptionsText(3), "без перезапросов по TCP;без перезапросов по COM");
}

TEST_F(PipeTest, OptionBitsSelectNoResendsPerLinkKind) {
    auto p = server("p1", kPipeNoResendsCom);
    ASSERT_TRUE(p);
    // Only the COM bit is set, yet true gives false, so true selects the TCP kind here.
    EXPECT_FALSE(p->noResendsFor(true));
    EXPECT_TRUE(p->noResendsFor(false));
    EXPECT_EQ(p->optionsText(), "без перезапросов по COM");
}

// ---------------------------------------------------------------------------------------------
// Folder and socket file

TEST_F(PipeTest, KeepsOtherUsersOutOfTheSocketFolder) {
    fs::create_directories(dir);
    ::chmod(dir.c_str(), 0777);  // a folder left too open is tightened
    auto p = server();
    ASSERT_TRUE(p);
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    // After creation the folder is 0770 and owned by the effective user, and the socket itself is
    // 0660.
    EXPECT_EQ(st.st_mode & 07777, 0770u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    ASSERT_EQ(::lstat(p->path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0660u);
}

TEST_F(PipeTest, RefusesASocketFolderThatIsASymbolicLink) {
    fs::create_directories(root + "/elsewhere");
    fs::create_directory_symlink(root + "/elsewhere", dir);
    std::string err;
    EXPECT_FALSE(o_OverPipe::create(dir, "p1", err));
    EXPECT_NE(err.find("ссылка"), std::string::npos) << err;
    // The refusal comes before any socket is created in the link's target.
    EXPECT_FALSE(fs::exists(root + "/elsewhere/p1"));
}

TEST_F(PipeTest, TakesOverASocketLeftByADeadServerButNotALiveOne) {
    auto live = server();
    ASSERT_TRUE(live);
    std::string err;
    // A second server for a live name is refused with a message, and the first one's descriptor
    // stays valid.
    EXPECT_FALSE(o_OverPipe::create(dir, "p1", err));
    EXPECT_NE(err.find("обслуживается другим процессом"), std::string::npos) << err;
    EXPECT_TRUE(live->pollFd() >= 0);

    // A server that died leaves its socket file behind with nobody listening.
    std::string path;
    ASSERT_TRUE(pipePath(dir, "dead", path, err));
    int fd = -1;
    LsFileId id;
    // Listening and then closing leaves the socket file behind with nothing accepting on it.
    ASSERT_TRUE(lsListen(path, 1, fd, id, err)) << err;
    lsClose(fd);
    ASSERT_TRUE(fs::exists(path));
    auto revived = server("dead");
    ASSERT_TRUE(revived);
    auto c = client("dead");
    ASSERT_TRUE(c);
    // The new server took over the stale file: a client connects and the server sees it.
    EXPECT_TRUE(revived->pollClient());
}

TEST_F(PipeTest, NeverRemovesAFileThatIsNotASocket) {
    fs::create_directories(dir);
    std::ofstream(dir + "/p1") << "keep me";
    std::string err;
    EXPECT_FALSE(o_OverPipe::create(dir, "p1", err));
    EXPECT_NE(err.find("другой файл"), std::string::npos) << err;
    std::string text;
    ASSERT_TRUE(readWholeFile(dir + "/p1", text));
    // The refusal leaves the regular file and its content untouched.
    EXPECT_EQ(text, "keep me");
}

TEST_F(PipeTest, RemovesItsSocketFileWhenClosedAndLogsTheHandle) {
    // Log level 19 and a main log file are set so the close message lands in a file this test can
    // read back.
    logSettings().level = 19;
    logSettings().mainLog = root + "/prog.log";
    std::string path;
    int handle = -1;
    {
        auto p = server();
        ASSERT_TRUE(p);
        path = p->path();
        handle = p->handle();
        EXPECT_TRUE(fs::exists(path));
    }
    // Destroying the server removes its socket file.
    EXPECT_FALSE(fs::exists(path));
    flushLog();
    std::string log;
    ASSERT_TRUE(readWholeFile(root + "/prog.log", log));
    EXPECT_NE(log.find("overpipe: закрыт hPipe=" + std::to_string(handle)), std::string::npos) << log;
}

TEST_F(PipeTest, ClientOfAMissingPipeGetsNothingAndTheSystemText) {
    std::string err;
    EXPECT_FALSE(o_OverPipe::create(dir, "nobody", err, 0, false, false));
    // The error carries the system text for a missing file.
    EXPECT_NE(err.find(systemErrorText(ENOENT)), std::string::npos) << err;
}

// ---------------------------------------------------------------------------------------------
// Data through a pipe

TEST_F(PipeTest, CarriesBytesBothWaysBetweenServerAndClient) {
    auto s = server();
    auto c = client();
    ASSERT_TRUE(s && c);
    std::string err;
    int32_t avail = -1;
    // pollClient accepts the waiting client, and an empty socket then peeks as zero available.
    EXPECT_TRUE(s->pollClient());
    EXPECT_TRUE(s->peekAvailable(avail, err)) << err;
    EXPECT_EQ(avail, 0);

    send(*c, Bytes{'p', 'i', 'n', 'g'});
    ASSERT_TRUE(s->peekAvailable(avail, err)) << err;
    EXPECT_EQ(avail, 4);
    EXPECT_EQ(drain(*s), (Bytes{'p', 'i', 'n', 'g'}));

    send(*s, Bytes{'p', 'o', 'n', 'g'});
    EXPECT_EQ(drain(*c), (Bytes{'p', 'o', 'n', 'g'}));
}

TEST_F(PipeTest, ServerWithoutClientFailsPeekAndWrite) {
    auto s = server();
    ASSERT_TRUE(s);
    std::string err;
    int32_t avail = 0;
    EXPECT_FALSE(s->peekAvailable(avail, err));
    // Without an accepted client, both peek and write fail instead of blocking.
    EXPECT_EQ(err, "клиент канала не подключен");
    EXPECT_EQ(s->write("x", 1, err), kPipeError);
}

TEST_F(PipeTest, RefusesASecondClientWhileOneIsAttached) {
    auto s = server();
    auto c1 = client();
    auto c2 = client();
    ASSERT_TRUE(s && c1 && c2);
    EXPECT_TRUE(s->pollClient());
    std::string err;
    uint8_t b;
    // c2's connection succeeded, but the server does not serve it while c1 is attached, so c2
    // reads closed.
    EXPECT_EQ(c2->read(&b, 1, err), kPipeClosed);
    send(*c1, Bytes{7});
    EXPECT_EQ(drain(*s), Bytes{7});

    // Once the first client leaves, the next one is served.
    c1.reset();
    int32_t avail = 0;
    // After c1 leaves, peek reports the loss, and disconnect makes the server ready to accept the
    // next client.
    EXPECT_FALSE(s->peekAvailable(avail, err));
    s->disconnect();
    auto c3 = client();
    ASSERT_TRUE(c3);
    send(*c3, Bytes{9});
    EXPECT_EQ(drain(*s), Bytes{9});
}

TEST_F(PipeTest, CarriesSeveralMegabytesByteIdenticalThroughBusyWrites) {
    auto s = server();
    auto c = client();
    ASSERT_TRUE(s && c && s->pollClient());
    const Bytes data = randomBytes(6 * 1024 * 1024 + 123, 5);
    Bytes got;
    got.reserve(data.size());
    size_t sent = 0;
    int busy = 0, rounds = 0;
    std::mt19937 rng(9);
    std::string err;
    while (got.size() < data.size()) {
        // The round cap turns a stuck transfer into a failure instead of a hang.
        ASSERT_LT(++rounds, 1000000);
        if (sent < data.size()) {
            const int32_t n = static_cast<int32_t>(std::min<size_t>(32768, data.size() - sent));
            const int32_t r = s->write(data.data() + sent, n, err);
            ASSERT_GE(r, 0) << err;
            // A write returns 0 while the socket is full, and those busy returns are counted.
            if (r == 0) ++busy;
            sent += static_cast<size_t>(r);
        } else {
            // With everything handed over, writeDone pushes out whatever is still pending.
            s->writeDone();
        }
        // The reader is slower than the writer: it takes a random bite every other round.
        if (rounds % 2 == 0) {
            const Bytes part = drain(*c, 1 + rng() % 40000);
            got.insert(got.end(), part.begin(), part.end());
        }
    }
    // Random bites of 1..40000 every other round read slower than 32 KiB per round is written, so
    // the writer must have hit busy at least once.
    EXPECT_GT(busy, 0);
    EXPECT_TRUE(s->writeDone());
    EXPECT_TRUE(got == data);
}

TEST_F(PipeTest, WritesToAReaderThatNeverReadsTurnBusyWithoutBlocking) {
    auto s = server();
    auto c = client();
    ASSERT_TRUE(s && c && s->pollClient());
    const Bytes chunk = randomBytes(32768, 3);
    std::string err;
    int64_t accepted = 0;
    int writes = 0;
    // The loop ends at the first write not taken whole. The count comparison at the end holds only
    // if that write took nothing.
    while (s->write(chunk.data(), 32768, err) == 32768) {
        accepted += 32768;
        ASSERT_LT(++writes, 10000) << "the socket never filled";
    }
    EXPECT_GT(s->pendingBytes(), 0);
    EXPECT_FALSE(s->writeDone());
    // Further writes while full return 0 at once instead of blocking.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(s->write(chunk.data(), 32768, err), 0);

    // Nothing was lost while busy: the reader gets every accepted byte in order.
    int64_t got = 0;
    size_t at = 0;
    bool inOrder = true;
    while (got < accepted) {
        const Bytes part = drain(*c);
        for (uint8_t b : part) {
            inOrder = inOrder && b == chunk[at];
            at = (at + 1) % chunk.size();
        }
        got += static_cast<int64_t>(part.size());
        // Each drain makes room, and writeDone then moves pending bytes into the socket. The
        // assertion stops the loop if nothing moves any more.
        s->writeDone();
        ASSERT_TRUE(!part.empty() || s->pendingBytes() > 0 || got == accepted);
    }
    EXPECT_EQ(got, accepted);
    EXPECT_TRUE(inOrder);
    EXPECT_TRUE(s->writeDone());
}

TEST_F(PipeTest, PeerCloseGivesTheClosedResultWithTheSystemText) {
    auto s = server();
    auto c = client();
    ASSERT_TRUE(s && c && s->pollClient());
    send(*c, Bytes{1, 2, 3});
    c.reset();
    std::string err;
    // What the client sent before it went is still delivered.
    EXPECT_EQ(drain(*s), (Bytes{1, 2, 3}));
    int32_t avail = 0;
    EXPECT_FALSE(s->peekAvailable(avail, err));
    EXPECT_EQ(err, systemErrorText(EPIPE));

    const std::string path = s->path();
    // Writing into the lost connection closes the pipe, and it removes its own socket file as it
    // does.
    EXPECT_EQ(s->write("abc", 3, err), kPipeClosed);
    EXPECT_EQ(err, systemErrorText(EPIPE));
    EXPECT_FALSE(s->isOpen());
    EXPECT_FALSE(fs::exists(path));
    err.clear();
    // A closed pipe keeps answering closed and still fills in an error text.
    EXPECT_EQ(s->write("abc", 3, err), kPipeClosed);
    EXPECT_FALSE(err.empty());
}

TEST_F(PipeTest, PeerCloseDuringAPendingWriteCompletesItAndReportsClosed) {
    auto s = server();
    auto c = client();
    ASSERT_TRUE(s && c && s->pollClient());
    const Bytes chunk(32768, 0x55);
    std::string err;
    // Writes until the socket refuses, so some bytes stay pending in the pipe.
    while (s->write(chunk.data(), 32768, err) > 0) {
    }
    ASSERT_GT(s->pendingBytes(), 0);
    c.reset();
    // With the reader gone, writeDone still finishes and reports nothing pending, and the next
    // write sees the closed connection.
    EXPECT_TRUE(s->writeDone());
    EXPECT_EQ(s->write(chunk.data(), 1, err), kPipeClosed);
    EXPECT_FALSE(err.empty());
}

TEST_F(PipeTest, ClientSeesTheServerGoAsClosed) {
    auto s = server();
    auto c = client();
    ASSERT_TRUE(s && c && s->pollClient());
    s.reset();
    std::string err;
    uint8_t b;
    // Losing the server shows to the client as closed for both read and write.
    EXPECT_EQ(c->read(&b, 1, err), kPipeClosed);
    EXPECT_EQ(c->write("x", 1, err), kPipeClosed);
    EXPECT_FALSE(c->isOpen());
}

// ---------------------------------------------------------------------------------------------
// Circular buffer

TEST(CiBuffTest, HoldsAtMostSizeMinusOneBytesAndWrapsAround) {
    o_ciBuff b(8);
    const uint8_t in[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    // Capacity 8 holds 7 bytes, because one slot is always kept free. Of ten bytes offered, 0..6
    // are taken and the buffer is full.
    EXPECT_EQ(b.append(in, 10), 7);
    EXPECT_EQ(b.dataSize(), 7);
    EXPECT_EQ(b.freeSpace(), 0);
    EXPECT_EQ(b.append(in, 1), 0);

    // This leaves bytes 5 and 6.
    b.consume(5);
    EXPECT_EQ(b.dataSize(), 2);
    EXPECT_EQ(b.append(in + 7, 3), 3);  // lands across the end of the area
    uint8_t out[8] = {};
    // The peek returns 5, 6, 7, 8, 9 in order even though they wrap around the end.
    EXPECT_EQ(b.peek(out, 0, 8), 5);
    EXPECT_EQ(Bytes(out, out + 5), (Bytes{5, 6, 7, 8, 9}));
    EXPECT_EQ(b.peek(out, 3, 8), 2);
    EXPECT_EQ(Bytes(out, out + 2), (Bytes{8, 9}));
    EXPECT_EQ(b.peek(out, 99, 8), 0);  // the offset is cut to the fill level

    // Consuming more than is held empties the buffer.
    b.consume(100);
    EXPECT_EQ(b.dataSize(), 0);
    EXPECT_EQ(b.append(in, 3), 3);
    b.clear();
    EXPECT_EQ(b.dataSize(), 0);
    EXPECT_EQ(b.freeSpace(), 7);
}

TEST(CiBuffTest, AgreesWithASimpleQueueOverManyRandomOperations) {
    // A 1000-byte buffer holds at most 999 bytes, the limit the model checks every append against.
    o_ciBuff b(1000);
    std::deque<uint8_t> model;
    std::mt19937 rng(42);
    uint8_t next = 0;
    for (int step = 0; step < 20000; ++step) {
        switch (rng() % 3) {
            case 0: {
                Bytes in(rng() % 700);
                for (auto& x : in) x = next++;
                const int32_t took = b.append(in.data(), static_cast<int32_t>(in.size()));
                ASSERT_EQ(took, static_cast<int32_t>(std::min<size_t>(in.size(), 999 - model.size())));
                model.insert(model.end(), in.begin(), in.begin() + took);
                // The counter is wound back by the bytes not taken, so the next append continues
                // the sequence without a gap.
                next = static_cast<uint8_t>(next - (in.size() - took));
                break;
            }
            case 1: {
                const int32_t n = static_cast<int32_t>(rng() % 600);
                b.consume(n);
                model.erase(model.begin(), model.begin() + std::min<size_t>(n, model.size()));
                break;
            }
            default: {
                // Offsets up to 1099 go past the fill level, to check that the offset is cut.
                const int32_t off = static_cast<int32_t>(rng() % 1100);
                uint8_t out[1000];
                const int32_t got = b.peek(out, off, 1000);
                const size_t from = std::min<size_t>(off, model.size());
                ASSERT_EQ(got, static_cast<int32_t>(model.size() - from));
                ASSERT_TRUE(std::equal(out, out + got, model.begin() + static_cast<long>(from)));
            }
        }
        ASSERT_EQ(b.dataSize(), static_cast<int32_t>(model.size()));
    }
}

TEST(CiBuffTest, LogsTheFillLevelOfEveryAppend) {
    const std::string dir = "/tmp/snp_cib" + std::to_string(::getpid());
    fs::remove_all(dir);
    LogSettings saved = logSettings();
    logSettings() = LogSettings{};
    // Level 14 is enough for the append lines to be logged.
    logSettings().level = 14;
    logSettings().mainLog = dir + "/prog.log";
    resetLogState();
    o_ciBuff b(16);
    b.append("abcde", 5);
    b.append("fg", 2);
    flushLog();
    std::string log;
    readWholeFile(dir + "/prog.log", log);
    // Settings and log state are restored before the checks, so a failure cannot leave logging
    // changed for later tests.
    logSettings() = saved;
    resetLogState();
    fs::remove_all(dir);
    // Each append logs the fill level after it: 5, then 5 + 2 = 7.
    EXPECT_NE(log.find("ciBuff.append: ->5"), std::string::npos) << log;
    EXPECT_NE(log.find("ciBuff.append: ->7"), std::string::npos) << log;
}

// ---------------------------------------------------------------------------------------------
// Chat pipe

class ChatPipeTest : public PipeTest {
protected:
    void SetUp() override {
        PipeTest::SetUp();
        // The chat pipe is created under the test's own pipes folder, and a failure aborts the
        // test before any client connects.
        chat = std::make_unique<o_chatPipe>(dir, "Связь1");
        std::string err;
        ASSERT_TRUE(chat->create(err)) << err;
    }
    // Clients connect by the prefixed pipe name that the first chat test checks.
    std::unique_ptr<o_OverPipe> chatClient() { return client(chatPipeName("Связь1")); }
    // Steps the chat pipe like the engine does, with its queue of outgoing lines.
    std::vector<std::string> run(int steps, std::deque<std::string>& outQueue) {
        std::vector<std::string> got;
        for (int i = 0; i < steps; ++i) {
            // Reading is allowed only while fewer than ten lines wait, and every line read joins
            // the queue. This is how the tests see reading pause and resume.
            const o_chatStep st = chat->tick(outQueue.size() < 10, nullptr);
            if (st.lineRead) {
                outQueue.push_back(st.line);
                got.push_back(st.line);
            }
        }
        return got;
    }
    TestClock clock{46000.5, 1000};  // only the tick moves
    std::unique_ptr<o_chatPipe> chat;
};

TEST_F(ChatPipeTest, ReadsLengthPrefixedLinesAndWritesReceivedOnesTheSameWay) {
    EXPECT_EQ(chatPipeName("Связь1"), "is5416_PipeChatBDev_Связь1");
    auto c = chatClient();
    ASSERT_TRUE(c);
    Bytes b = frame("привет");
    const Bytes more = frame("как слышно?");
    b.insert(b.end(), more.begin(), more.end());
    send(*c, b);
    std::deque<std::string> q;
    // Two frames sent in one write still come out as two lines within four ticks.
    EXPECT_EQ(run(4, q), (std::vector<std::string>{"привет", "как слышно?"}));

    const std::string answer = "слышу хорошо";
    const o_chatStep st = chat->tick(true, &answer);
    EXPECT_TRUE(st.lineWritten);
    // A line given to tick goes to the client as exactly one frame.
    EXPECT_EQ(drain(*c), frame(answer));
}

TEST_F(ChatPipeTest, Carries255CharacterLinesAndCutsLongerOnes) {
    auto c = chatClient();
    ASSERT_TRUE(c);
    std::string cyr;
    // 255 Cyrillic letters are 255 cp1251 bytes, the most the length byte can hold.
    for (int i = 0; i < 255; ++i) cyr += "ж";
    send(*c, frame(cyr));
    std::deque<std::string> q;
    EXPECT_EQ(run(2, q), std::vector<std::string>{cyr});

    std::string longer = cyr + "лишнее";
    const o_chatStep st = chat->tick(true, &longer);
    EXPECT_TRUE(st.lineWritten);
    const Bytes got = drain(*c);
    // The longer line is cut to its first 255 characters, giving a 256-byte frame.
    ASSERT_EQ(got.size(), 256u);
    EXPECT_EQ(got, frame(cyr));
}

TEST_F(ChatPipeTest, StopsReadingWhileTenLinesAreQueued) {
    auto c = chatClient();
    ASSERT_TRUE(c);
    Bytes all;
    for (int i = 1; i <= 12; ++i) {
        const Bytes f = frame("строка " + std::to_string(i));
        all.insert(all.end(), f.begin(), f.end());
    }
    send(*c, all);
    std::deque<std::string> q;
    run(30, q);
    // Twelve lines are ready, but reading stops at the tenth because the queue is full.
    EXPECT_EQ(q.size(), 10u);
    EXPECT_EQ(q.back(), "строка 10");

    // The link carried two lines away: reading goes on where it stopped.
    q.pop_front();
    q.pop_front();
    run(30, q);
    ASSERT_EQ(q.size(), 10u);
    EXPECT_EQ(q[8], "строка 11");
    EXPECT_EQ(q[9], "строка 12");
}

TEST_F(ChatPipeTest, DropsAHalfLineWhenTheClientLeavesAndServesTheNextOneCleanly) {
    auto c = chatClient();
    ASSERT_TRUE(c);
    // A length byte of 50 followed by only ten bytes leaves a frame that is never completed.
    Bytes half{50};
    half.insert(half.end(), 10, 'a');
    send(*c, half);
    std::deque<std::string> q;
    EXPECT_TRUE(run(3, q).empty());
    c.reset();
    EXPECT_TRUE(run(3, q).empty());

    auto c2 = chatClient();
    ASSERT_TRUE(c2);
    send(*c2, frame("снова на связи"));
    // The half frame was dropped with its client, so the new client's frame is read from its own
    // first byte.
    EXPECT_EQ(run(3, q), std::vector<std::string>{"снова на связи"});
}

TEST_F(ChatPipeTest, SurvivesGarbageAndEmptyLines) {
    auto c = chatClient();
    ASSERT_TRUE(c);
    Bytes junk = randomBytes(20000, 77);
    // Three zero length bytes come first and yield no lines.
    junk.insert(junk.begin(), {0, 0, 0});  // empty lines are skipped
    std::string err;
    size_t at = 0;
    std::deque<std::string> q;
    std::vector<std::string> lines;
    while (at < junk.size()) {
        const int32_t r = c->write(junk.data() + at, static_cast<int32_t>(junk.size() - at), err);
        ASSERT_GE(r, 0) << err;
        at += static_cast<size_t>(r);
        // The pipe takes as much as it can per write, and fifty ticks between writes let the chat
        // side read.
        for (int i = 0; i < 50; ++i) {
            const o_chatStep st = chat->tick(true, nullptr);
            if (st.lineRead) lines.push_back(st.line);
        }
        c->writeDone();
    }
    c.reset();
    for (int i = 0; i < 200; ++i) {
        const o_chatStep st = chat->tick(true, nullptr);
        if (st.lineRead) lines.push_back(st.line);
    }
    EXPECT_FALSE(lines.empty());
    for (const auto& l : lines) {
        // Whatever framing the junk produces, every line read has between 1 and 255 cp1251 bytes.
        EXPECT_GE(cp1251Length(l), 1u);
        EXPECT_LE(cp1251Length(l), 255u);
    }
    auto c2 = chatClient();
    ASSERT_TRUE(c2);
    send(*c2, frame("ok"));
    // After garbage, the next client still gets clean framing.
    EXPECT_EQ(run(3, q), std::vector<std::string>{"ok"});
}

TEST_F(ChatPipeTest, AClientThatNeverReadsMakesLinesWaitAndTheNextClientStartsOnALine) {
    auto c = chatClient();
    ASSERT_TRUE(c);
    const std::string line(200, 'z');
    int written = 0, waiting = 0;
    // The client never reads, so writes succeed until the socket fills. The loop stops after 20
    // ticks that could not write, or after 5000 ticks.
    for (int i = 0; i < 5000 && waiting < 20; ++i) {
        const o_chatStep st = chat->tick(true, &line);
        st.lineWritten ? ++written : ++waiting;
    }
    EXPECT_GT(written, 0);
    EXPECT_EQ(waiting, 20);  // the engine keeps its line; nothing blocked
    c.reset();
    // One tick lets the chat pipe notice the client is gone before the next connects.
    chat->tick(true, nullptr);

    auto c2 = chatClient();
    ASSERT_TRUE(c2);
    const std::string fresh = "новый клиент";
    o_chatStep st;
    for (int i = 0; i < 5 && !st.lineWritten; ++i) st = chat->tick(true, &fresh);
    EXPECT_TRUE(st.lineWritten);
    // The new client receives the fresh frame alone, with no tail of a line meant for the earlier
    // client ahead of it.
    EXPECT_EQ(drain(*c2), frame(fresh));
}

TEST_F(ChatPipeTest, RetriesAFailedCreationOnlyEveryTenMinutes) {
    // A file where the pipes folder should be makes creation fail.
    const std::string blockedDir = root + "/blocked";
    // A regular file takes the place of the pipes folder, so creation fails.
    std::ofstream(blockedDir) << "x";
    o_chatPipe blocked(blockedDir, "Л2");
    std::string err;
    EXPECT_FALSE(blocked.create(err));
    EXPECT_FALSE(err.empty());
    // Removing it makes the next try succeed, so only the timing decides when the pipe appears.
    fs::remove(blockedDir);

    // One millisecond short of the retry interval, the tick makes no new attempt.
    clock.ms += kChatRetryMs - 1;
    blocked.tick(true, nullptr);
    EXPECT_FALSE(blocked.exists());
    // At exactly the interval, the tick creates the pipe.
    clock.ms += 1;
    blocked.tick(true, nullptr);
    EXPECT_TRUE(blocked.exists());
}
