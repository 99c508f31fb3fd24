// Messages and receipts: records, message files, receipts, queueing, hostile files.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "durable_file.h"
#include "file_helpers.h"
#include "records.h"
#include "text.h"
#include "date_time.h"
#include "site_sandbox.h"
#include "test_clock.h"
#include "data_tree.h"
#include "messages.h"

namespace fs = std::filesystem;

namespace {

std::string readAll(const std::string& path) {
    std::string data;
    readWholeFile(path, data);
    return data;
}

// Creates the parent folders first, so a test can place a file in a folder that does not yet
// exist; binary mode keeps the bytes as given.
void writeAll(const std::string& path, const std::string& data) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << data;
}

std::vector<std::string> namesIn(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Bytes that are not a valid text in any sense, so a copy that loses or shifts one shows.
std::string binaryData(size_t n) {
    std::string d(n, '\0');
    // Since 131 is odd, each run of 256 bytes holds every byte value once: i = 0 gives 7, i = 1
    // gives 138, i = 2 gives 13.
    for (size_t i = 0; i < n; ++i) d[i] = static_cast<char>((i * 131 + 7) % 256);
    return d;
}

class MsgTest : public ::testing::Test {
protected:
    void SetUp() override {
        registerMessageModel();
        resetRegNoMemory();
    }
    // Clears the clock with setClock(nullptr) after every test, so no later test runs against this
    // fixture's clock.
    void TearDown() override { setClock(nullptr); }
    // Every file a test makes lives under the sandbox root.
    std::string path(const std::string& rel) const { return (sandbox.root() / rel).string(); }

    // A message from O1 as the lists of the workstation fill it in.
    o_msh sample() const {
        o_msh m;
        m.setName("Сводка за неделю");
        m.sender = "Иванов";
        m.senderKSA = "Рабочее место 1";
        m.sourObj = "Узел-Север";
        m.receiver = "Петров";
        m.receiverKSA = "РМ 2";
        m.destObj = "Узел-Юг";
        // A CRLF line end and the letters ё and Ё check that the text survives storage in the
        // file's code page.
        m.msgText = "Текст сообщения\r\nвторая строка — ёЁ";
        m.regNo = 1234;
        m.regNo2 = 77;
        m.urgency = kUrgent;
        m.secrecy = 1;
        m.tmSend = clock.t;
        // Moments count in days, as the receipt tests divide seconds by 86400, so tmLast is three
        // days after sending.
        m.tmLast = clock.t + 3;
        m.route = "\\Узел-Север";
        return m;
    }

    SiteSandbox sandbox{{.mainLog = ""}};
    TestClock clock{encodeDateTime(2024, 3, 15, 10, 20, 30), 1000};
};

// ------------------------------------------------------------------ record and file

TEST_F(MsgTest, NewMessageIsAnOrdinaryNonUrgentUntitledMessage) {
    o_msh m;
    // A new message carries the ordinary description, urgency 4 and secrecy 255, and clear() below
    // must bring secrecy back to 255.
    EXPECT_EQ(m.descr, "1/НФ");
    EXPECT_EQ(m.urgency, 4);
    EXPECT_EQ(m.secrecy, 255);
    EXPECT_EQ(m.caption(), "Без названия");
    EXPECT_FALSE(m.isReceipt());
    m.clear();
    EXPECT_EQ(m.secrecy, 255);
}

TEST_F(MsgTest, MessageFileRoundTripKeepsEveryPropertyCyrillicTextsAndTheAttachment) {
    o_msh m = sample();
    m.senderFlop = "ГМД 12";
    m.attachedList = "а.txt;б.txt";
    m.unpackedSize = 5000;
    m.kwitTime = clock.t - 1;
    m.kwitLevel = 2;
    m.passedNodes = "\\Узел-Север";
    m.kwitInfo = "узел Т";
    // Two hundred thousand bytes are enough to need several copy blocks, and the pattern shows any
    // lost or shifted byte.
    std::string data = binaryData(200000);  // several copy blocks
    writeAll(path("in/отчёт.bin"), data);

    std::string err;
    ASSERT_TRUE(writeMessageFile(m, path("q/m.msh"), path("in/отчёт.bin"), err)) << err;
    EXPECT_EQ(err, "");
    // writeMessageFile takes the attachment size from the file it copies in.
    EXPECT_EQ(m.attachedSize, 200000);

    std::string raw = readAll(path("q/m.msh"));
    ASSERT_GT(raw.size(), 38u);
    // The comment "obj38" follows the 32-byte signature, preceded by its length, and the
    // attachment makes up the file's last bytes.
    EXPECT_EQ(raw.substr(32, 6), std::string("\x05obj38"));
    EXPECT_EQ(raw.substr(raw.size() - data.size()), data);

    o_msh r;
    std::string comment;
    ASSERT_TRUE(r.load(path("q/m.msh"), comment, err)) << err;
    EXPECT_EQ(comment, "obj38");
    EXPECT_TRUE(r.isMessageFile);
    EXPECT_EQ(r.name, m.name);
    EXPECT_EQ(r.sender, m.sender);
    EXPECT_EQ(r.senderKSA, m.senderKSA);
    EXPECT_EQ(r.sourObj, m.sourObj);
    EXPECT_EQ(r.senderFlop, m.senderFlop);
    EXPECT_EQ(r.receiver, m.receiver);
    EXPECT_EQ(r.receiverKSA, m.receiverKSA);
    EXPECT_EQ(r.destObj, m.destObj);
    EXPECT_EQ(r.msgText, m.msgText);
    EXPECT_EQ(r.attachedSize, 200000);
    EXPECT_EQ(r.unpackedSize, 5000);
    EXPECT_EQ(r.regNo, 1234);
    EXPECT_EQ(r.regNo2, 77);
    EXPECT_EQ(r.urgency, kUrgent);
    EXPECT_EQ(r.secrecy, 1);
    EXPECT_DOUBLE_EQ(r.tmSend, m.tmSend);
    EXPECT_DOUBLE_EQ(r.tmLast, m.tmLast);
    EXPECT_DOUBLE_EQ(r.kwitTime, m.kwitTime);
    EXPECT_EQ(r.kwitLevel, 2);
    EXPECT_EQ(r.route, m.route);
    EXPECT_EQ(r.passedNodes, m.passedNodes);
    EXPECT_EQ(r.kwitInfo, m.kwitInfo);
    EXPECT_EQ(r.attachedList, m.attachedList);
    EXPECT_EQ(r.descr, "1/НФ");
    EXPECT_EQ(r.fileName, path("q/m.msh"));
    // For a loaded message file both fileName and dir hold the full path of the file.
    EXPECT_EQ(r.dir, path("q/m.msh"));
    EXPECT_EQ(r.dataSize, 200000);
    // dataPos is where the attachment starts: the file size minus the attachment size.
    EXPECT_EQ(r.dataPos, static_cast<int64_t>(raw.size() - data.size()));

    ASSERT_TRUE(extractAttachment(r, path("out/x.bin"), {}, err)) << err;
    EXPECT_EQ(readAll(path("out/x.bin")), data);
}

TEST_F(MsgTest, TextsAreStoredInCp1251) {
    o_msh m = sample();
    std::string err;
    ASSERT_TRUE(writeMessageFile(m, path("m.msh"), "", err)) << err;
    std::string raw = readAll(path("m.msh"));
    EXPECT_NE(raw.find(toCp1251("Сводка за неделю")), std::string::npos);
    // The UTF-8 bytes of the title must not appear, so the text was stored only in CP1251.
    EXPECT_EQ(raw.find("Сводка"), std::string::npos);
}

TEST_F(MsgTest, RegistryCreatesMessagesAndNamesTheirProperties) {
    auto obj = createIo(o_msh::kTypeID);
    ASSERT_NE(dynamic_cast<o_msh*>(obj.get()), nullptr);
    EXPECT_NE(dynamic_cast<o_ksa2list*>(createIo(objType::ksa2list).get()), nullptr);
    EXPECT_EQ(ioTypeName(4208642), "shell38 msgHead");
    EXPECT_EQ(ioTypeName(4208648), "shell38 pktNet");
    EXPECT_EQ(ioPropName(1062913), "shell38 msgSender");
    EXPECT_EQ(ioPropName(1062936), "время квитирования");
    EXPECT_EQ(ioPropName(1062979), "shell38 pktList");
    std::string dump = sample().dumpString();
    EXPECT_NE(dump.find("shell38 msgText=Текст сообщения"), std::string::npos) << dump;
}

TEST_F(MsgTest, PlainFileInAQueueReadsAsAMessageNamedAfterTheFile) {
    writeAll(path("q/заметка.txt"), "просто текст");
    o_msh m;
    std::string err;
    // A file that is not a message fails to load but still becomes a message shown under the
    // file's name, with the file itself as its attachment.
    EXPECT_FALSE(m.load(path("q/заметка.txt"), err));
    EXPECT_NE(err, "");
    EXPECT_FALSE(m.isMessageFile);
    EXPECT_EQ(m.msgText, "Файл заметка.txt");
    EXPECT_EQ(m.name, "Файл заметка.txt");
    EXPECT_EQ(m.descr, "Файл");
    EXPECT_EQ(m.attachedName, path("q/заметка.txt"));
    EXPECT_EQ(m.attachedSize, static_cast<int32_t>(std::string("просто текст").size()));
    EXPECT_EQ(m.fileName, path("q/заметка.txt"));

    // Its attachment is the file itself.
    ASSERT_TRUE(extractAttachment(m, path("out/t.txt"), {}, err)) << err;
    EXPECT_EQ(readAll(path("out/t.txt")), "просто текст");
}

TEST_F(MsgTest, RecordOfAnotherTypeIsNotTakenForAMessage) {
    o_app app;
    app.setName("прога");
    std::string err;
    // A record of another type, saved with the same comment, must not pass for a message; it falls
    // back to the plain-file description.
    ASSERT_TRUE(app.saveToFile(path("q/app.dat"), "obj38", err)) << err;
    o_msh m;
    EXPECT_FALSE(m.load(path("q/app.dat"), err));
    EXPECT_EQ(m.descr, "Файл");
}

TEST_F(MsgTest, MessageWithoutAttachmentHasNoDataAndExtractsOnlyWhenNoneIsDeclared) {
    o_msh m = sample();
    std::string err;
    ASSERT_TRUE(writeMessageFile(m, path("m.msh"), "", err)) << err;
    o_msh r;
    ASSERT_TRUE(r.load(path("m.msh"), err));
    EXPECT_EQ(r.dataSize, 0);
    EXPECT_EQ(r.attachedSize, 0);
    // With no data and no declared size, extraction succeeds and writes an empty file.
    EXPECT_TRUE(extractAttachment(r, path("out/empty"), {}, err)) << err;

    // Declaring a size with no data behind it makes extraction fail without leaving an output
    // file.
    r.attachedSize = 10;
    EXPECT_FALSE(extractAttachment(r, path("out/none"), {}, err));
    EXPECT_EQ(err, "ошибка: приложение не найдено");
    EXPECT_FALSE(fileExists(path("out/none")));
}

TEST_F(MsgTest, MsfFileBesideTheMessageSuppliesTheAttachment) {
    o_msh m = sample();
    m.attachedSize = 3;
    std::string err;
    ASSERT_TRUE(writeMessageFile(m, path("q/m.msh"), "", err)) << err;
    // A message written without data takes its attachment from the .msf file of the same name
    // beside it.
    writeAll(path("q/m.msf"), "ABC");
    o_msh r;
    ASSERT_TRUE(r.load(path("q/m.msh"), err));
    ASSERT_TRUE(extractAttachment(r, path("out/a"), {}, err)) << err;
    EXPECT_EQ(readAll(path("out/a")), "ABC");
}

TEST_F(MsgTest, PipePlantedBesideAMessageIsNeitherOpenedNorWaitedFor) {
    o_msh m = sample();
    writeAll(path("in/data"), "payload");
    std::string err;
    ASSERT_TRUE(writeMessageFile(m, path("q/m.msh"), path("in/data"), err)) << err;
    // A FIFO under the .msf name must not replace the data stored in the message, and loading or
    // copying from a FIFO must neither block nor succeed.
    ASSERT_EQ(::mkfifo(path("q/m.msf").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(path("q/pipe.msh").c_str(), 0600), 0);
    o_msh r;
    EXPECT_FALSE(r.load(path("q/pipe.msh"), err));
    ASSERT_TRUE(r.load(path("q/m.msh"), err));
    ASSERT_TRUE(extractAttachment(r, path("out/a"), {}, err)) << err;
    EXPECT_EQ(readAll(path("out/a")), "payload");
    EXPECT_FALSE(writeMessageFile(m, path("q/n.msh"), path("q/pipe.msh"), err));
}

TEST_F(MsgTest, MissingAttachmentFailsInsteadOfWritingAnEmptyMessage) {
    o_msh m = sample();
    std::string err;
    EXPECT_FALSE(writeMessageFile(m, path("q/m.msh"), path("nowhere.bin"), err));
    EXPECT_NE(err.find("nowhere.bin"), std::string::npos);
    EXPECT_FALSE(fileExists(path("q/m.msh")));
}

// ------------------------------------------------------------------ hostile files

TEST_F(MsgTest, HugeDeclaredAttachmentSizeIsRefusedWithoutReadingPastTheFile) {
    o_msh m = sample();
    writeAll(path("in/small"), "0123456789");
    std::string err;
    ASSERT_TRUE(writeMessageFile(m, path("q/m.msh"), path("in/small"), err)) << err;
    // Forge the declared size in the stored record.
    m.attachedSize = 0x7FFFFFFF;
    o_fileStream f;
    ASSERT_TRUE(f.open(path("q/forged.msh"), o_fileStream::createNew, err));
    ASSERT_TRUE(m.writeObjectFile(f, "obj38"));
    f.write("0123456789", 10);
    f.close();

    o_msh r;
    ASSERT_TRUE(r.load(path("q/forged.msh"), err)) << err;
    EXPECT_EQ(r.attachedSize, 0x7FFFFFFF);
    // dataSize reports the bytes really present, whatever size the record declares.
    EXPECT_EQ(r.dataSize, 10);
    // Extraction refuses because the declared size exceeds the data present.
    EXPECT_FALSE(extractAttachment(r, path("out/x"), {}, err));
    EXPECT_EQ(err, "ошибка: приложение не найдено");
    EXPECT_FALSE(fileExists(path("out/x")));
}

TEST_F(MsgTest, BrokenMessageFilesReadAsPlainFilesWithTheirRealSize) {
    o_msh m = sample();
    std::string err;
    ASSERT_TRUE(writeMessageFile(m, path("good.msh"), "", err)) << err;
    const std::string good = readAll(path("good.msh"));
    // The first 32 bytes of a valid message file are its signature.
    std::string sig = good.substr(0, 32);
    // A "str " element claiming 65535 characters with four behind it.
    std::string longStr = sig + std::string("\x05obj38", 6);
    for (int v : {static_cast<int>(o_msh::kTypeID), 0x346F6903, 5}) {
        // Each value is appended low byte first.
        for (int b = 0; b < 4; ++b) longStr += static_cast<char>((v >> (8 * b)) & 0xFF);
    }
    longStr += std::string("\x05\0\0\0\x60\x31\x06\0\x08", 9) + std::string(8, '\0') +
               std::string("\xFF\xFF" "abcd", 6);
    const std::pair<const char*, std::string> cases[] = {
        {"empty", ""},
        {"signature only", sig},
        {"cut in the comment", sig + "\x05ob"},
        {"cut in the record header", good.substr(0, 40)},
        {"other version", std::string("\x1FTQM, io stamp.   ioFile ver5101") + good.substr(32)},
        {"text", "Здравствуйте"},
        {"string longer than the file", longStr},
    };
    // Each broken file either loads with its data inside the file or falls back to a plain file
    // whose sizes are its real length, with a non-empty error.
    for (const auto& [what, bytes] : cases) {
        writeAll(path("q/broken"), bytes);
        o_msh r;
        bool loaded = r.load(path("q/broken"), err);
        if (loaded) {
            // A record that is merely short still gives a message; its data is what is there.
            EXPECT_LE(r.dataPos + r.dataSize, static_cast<int64_t>(bytes.size())) << what;
            continue;
        }
        EXPECT_NE(err, "") << what;
        EXPECT_EQ(r.descr, "Файл") << what;
        EXPECT_EQ(r.attachedSize, static_cast<int32_t>(bytes.size())) << what;
        EXPECT_EQ(r.dataSize, static_cast<int64_t>(bytes.size())) << what;
    }
}

TEST_F(MsgTest, MessageFileShortenedAfterLoadingIsNotCopiedPastItsEnd) {
    o_msh m = sample();
    writeAll(path("in/data"), binaryData(1000));
    std::string err;
    ASSERT_TRUE(writeMessageFile(m, path("q/m.msh"), path("in/data"), err)) << err;
    o_msh r;
    ASSERT_TRUE(r.load(path("q/m.msh"), err));
    // Cuts the file ten bytes into the attachment after loading, so the recorded data size no
    // longer fits the file.
    fs::resize_file(path("q/m.msh"), r.dataPos + 10);
    EXPECT_FALSE(extractAttachment(r, path("out/x"), {}, err));
    // A copy that ran short must not leave a truncated output file.
    EXPECT_FALSE(fileExists(path("out/x")));
}

TEST_F(MsgTest, AttachmentNamesFromOtherSitesStayInsideTheTargetFolder) {
    struct Case {
        std::string attachedName;
        bool ok;
        std::string name;
    };
    // Only the last part of the name after either slash or backslash is kept; empty, dot and
    // dot-dot names, a trailing separator, control characters and an overlong name are refused.
    const Case cases[] = {
        {"отчёт.doc", true, "отчёт.doc"},
        {"C:\\Документы\\отчёт.doc", true, "отчёт.doc"},
        {"../../etc/passwd", true, "passwd"},
        {"/etc/shadow", true, "shadow"},
        {"..\\..\\x.bat", true, "x.bat"},
        {"..", false, ""},
        {"a/..", false, ""},
        {"dir/", false, ""},
        {"", false, ""},
        {".", false, ""},
        {std::string("a\nb.txt"), false, ""},
        {std::string("tab\there"), false, ""},
        {std::string(300, 'x'), false, ""},
    };
    for (const Case& c : cases) {
        std::string name, err;
        EXPECT_EQ(safeAttachmentName(c.attachedName, name, err), c.ok) << c.attachedName;
        EXPECT_EQ(name, c.name) << c.attachedName;
        if (!c.ok) {
            EXPECT_NE(err.find("недопустимое имя файла приложения"), std::string::npos);
            // The refusal text stays on one line, so a hostile name cannot break a log line.
            EXPECT_EQ(err.find('\n'), std::string::npos);
        }
    }
}

TEST_F(MsgTest, HostileAttachmentNameIsWrittenInsideTheFolderUnderAFreeName) {
    o_msh m = sample();
    writeAll(path("in/data"), "payload");
    std::string err;
    ASSERT_TRUE(writeMessageFile(m, path("q/m.msh"), path("in/data"), err)) << err;
    o_msh r;
    ASSERT_TRUE(r.load(path("q/m.msh"), err));
    writeAll(path("out/passwd"), "earlier file");

    r.attachedName = "../../etc/passwd";
    std::string target;
    ASSERT_TRUE(extractAttachmentInto(r, path("out"), target, {}, err)) << err;
    // The name already exists in the folder, so the attachment goes to the next free name, leaving
    // the earlier file untouched.
    EXPECT_EQ(target, path("out/passwd-000000"));
    EXPECT_EQ(readAll(target), "payload");
    EXPECT_EQ(readAll(path("out/passwd")), "earlier file");

    r.attachedName = "..";
    // A refused name yields no target and creates nothing, neither in the folder nor outside it.
    EXPECT_FALSE(extractAttachmentInto(r, path("out"), target, {}, err));
    EXPECT_EQ(target, "");
    EXPECT_EQ(namesIn(path("out")), (std::vector<std::string>{"passwd", "passwd-000000"}));
    EXPECT_FALSE(fs::exists(sandbox.root() / "etc"));
}

TEST_F(MsgTest, ExtractionReplacesALinkPlantedUnderTheTargetNameInsteadOfFollowingIt) {
    o_msh m = sample();
    writeAll(path("in/data"), "payload");
    writeAll(path("outside/victim"), "keep me");
    std::string err;
    ASSERT_TRUE(writeMessageFile(m, path("q/m.msh"), path("in/data"), err)) << err;
    fs::create_directories(path("out"));
    // A link planted under the target name points at a file outside the output folder.
    fs::create_symlink(path("outside/victim"), path("out/data"));
    o_msh r;
    ASSERT_TRUE(r.load(path("q/m.msh"), err));
    ASSERT_TRUE(extractAttachment(r, path("out/data"), {}, err)) << err;
    // Extraction replaces the link with a new file instead of writing through it, so the outside
    // file keeps its contents.
    EXPECT_EQ(readAll(path("outside/victim")), "keep me");
    EXPECT_EQ(readAll(path("out/data")), "payload");
}

// ------------------------------------------------------------------ texts

TEST_F(MsgTest, NamesOfUrgencySecrecyAndLevels) {
    EXPECT_EQ(urgencyName(2), "срочное");
    EXPECT_EQ(urgencyName(4), "несрочное");
    EXPECT_EQ(urgencyName(7), "7");
    // An urgency without a name is shown as its number.
    EXPECT_EQ(urgencyClassName(0), "срочное");
    EXPECT_EQ(urgencyClassName(3), "несрочное");

    const std::pair<int, std::string> secrecy[] = {
        {0, "несекретно"}, {1, "для служ.польз."}, {2, "секретно"}, {3, "сов.секретно"},
        {4, "особой важности"}, {5, "? код 5"}, {255, "? код 255"}};
    for (auto& [code, text] : secrecy) EXPECT_EQ(secrecyName(code), text);

    const std::pair<int, std::string> levels[] = {
        {0, "нет квитанции"},
        {1, "ошибка прохождения сообщения: нет связи"},
        {2, "прошло через транспортный узел нет связи"},
        {3, "уничтожено по превышению времени доставки"},
        {4, "доставлено до узла назначения"},
        {5, "удалено"},
        {6, "доведено до получателя"},
        {9, "состояние с кодом 9"}};
    // The text given as the second argument completes the texts of levels 1 and 2; unknown levels
    // show their code.
    for (auto& [level, text] : levels) EXPECT_EQ(levelName(level, "нет связи"), text);
}

TEST_F(MsgTest, AddressTextJoinsObjectWorkplaceAndUser) {
    struct Case {
        const char *obj, *ksa, *user, *text;
    };
    const Case cases[] = {
        {"O1", "K1", "*", "всем в O1\\K1"},
        {"O1", "K1", "", "O1\\K1"},
        {"O1", "", ".", "O1"},
        {"", "K1", "Иван", "Иван (K1)"},
        {"O1", "K1", "Иван", "Иван (O1\\K1)"},
        {"", "", "", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(addressText(c.obj, c.ksa, c.user), c.text);
    o_msh m = sample();
    EXPECT_EQ(m.senderText(), "Иванов (Узел-Север\\Рабочее место 1)");
    EXPECT_EQ(m.receiverText(), "Петров (Узел-Юг\\РМ 2)");
}

TEST_F(MsgTest, SizeAndAttachmentTextsShowPackedListsWithBothSizes) {
    o_msh m;
    m.attachedName = "a.zip";
    m.attachedSize = 2048;
    EXPECT_EQ(m.sizeText(), "2.0Kб");
    EXPECT_EQ(m.attachText(), "a.zip");
    m.attachedList = "x.doc;y.doc";
    m.unpackedSize = 3 * 1048576;
    // With an unpacked list the size text shows the unpacked size first: 3 × 1048576 bytes is
    // 3.0Mб, then the packed 2048 bytes as 2.0Kб.
    EXPECT_EQ(m.sizeText(), "3.0Mб (2.0Kб)");
    EXPECT_EQ(m.attachText(), "x.doc;y.doc (a.zip)");
    // Sizes under one kilobyte are shown as the bare number of bytes.
    EXPECT_EQ(msgSizeText(1023), "1023");
}

TEST_F(MsgTest, ExportTextWritesTheHeaderAndTheText) {
    o_msh m = sample();
    std::string err;
    ASSERT_TRUE(exportText(m, path("out.txt"), err)) << err;
    std::string t = readAll(path("out.txt"));
    EXPECT_EQ(t.rfind("--------------------------\nНазвание    : Сводка за неделю\n", 0), 0u) << t;
    EXPECT_NE(t.find("Время отпр  : 15.03.24  10:20:30\n"), std::string::npos) << t;
    EXPECT_NE(t.find("Текст сообщения: \n" + m.msgText + "\n"), std::string::npos);
    writeAll(path("plain"), "a file, not a folder");
    // The parent of the target is a plain file, so the file cannot be created and the error names
    // its full path.
    EXPECT_FALSE(exportText(m, path("plain/out.txt"), err));
    EXPECT_EQ(err, "Ошибка создания файла " + path("plain/out.txt"));
}

// ------------------------------------------------------------------ receipts

TEST_F(MsgTest, ReceiptIsAddressedBackToTheSenderAndCarriesTheKind) {
    o_msh m = sample();
    // One whole day, since moments count in days.
    clock.t += 1;  // the receipt is made a day later
    auto r = makeReceipt(m, 4, "", "Узел-Юг");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->name, "квит.на Сводка за неделю");
    EXPECT_EQ(r->descr, ".-kwit");
    EXPECT_EQ(r->kwitLevel, 4);
    // The receipt goes back to the sender: the sender fields are empty, the source object is the
    // node given, and the original sender becomes the receiver.
    EXPECT_EQ(r->sender, "");
    EXPECT_EQ(r->senderKSA, "");
    EXPECT_EQ(r->sourObj, "Узел-Юг");
    EXPECT_EQ(r->receiver, "Иванов");
    EXPECT_EQ(r->receiverKSA, "Рабочее место 1");
    EXPECT_EQ(r->destObj, "Узел-Север");
    EXPECT_EQ(r->route, "\\Узел-Север\\Узел-Юг");
    EXPECT_EQ(r->passedNodes, "\\Узел-Юг");
    // kwitTime holds the message's send moment, which is what matchesReceipt compares, while
    // tmSend is the moment the receipt was made.
    EXPECT_DOUBLE_EQ(r->kwitTime, m.tmSend);
    EXPECT_DOUBLE_EQ(r->tmSend, clock.t);
    EXPECT_EQ(r->tmLast, 0);
    EXPECT_EQ(r->regNo, m.regNo);
    EXPECT_TRUE(r->isReceipt());
    EXPECT_TRUE(matchesReceipt(m, *r));

    auto bad = makeReceipt(m, 1, "объект назначения неизвестен: X", "");
    // Extra information is appended to the receipt's name after a full stop and kept in kwitInfo;
    // with no node given the route stays as it was.
    EXPECT_EQ(bad->name, "квит.на Сводка за неделю. объект назначения неизвестен: X");
    EXPECT_EQ(bad->kwitInfo, "объект назначения неизвестен: X");
    EXPECT_EQ(bad->route, m.route);
    EXPECT_EQ(makeReceipt(m, 9, "", "")->descr, ".-kwithr");
}

TEST_F(MsgTest, NoReceiptIsMadeForAReceipt) {
    o_msh m = sample();
    for (int level = 1; level <= 6; ++level) {
        auto r = makeReceipt(m, level, "", "N");
        ASSERT_NE(r, nullptr);
        // A receipt for a receipt is refused at every level from 1 to 6.
        EXPECT_EQ(makeReceipt(*r, 4, "", "N"), nullptr) << r->descr;
    }
}

TEST_F(MsgTest, ReceiptMatchesWithinOneMinuteOfSendingAndIgnoresLetterCase) {
    o_msh m = sample();
    auto base = makeReceipt(m, 4, "", "Узел-Юг");
    struct Case {
        const char* what;
        double shiftSeconds;
        int regNoDelta;
        const char* receiver;
        const char* receiverKSA;
        const char* destObj;
        bool match;
    };
    const Case cases[] = {
        {"same moment", 0, 0, "Иванов", "Рабочее место 1", "Узел-Север", true},
        {"60 s later", 60, 0, "Иванов", "Рабочее место 1", "Узел-Север", true},
        {"60 s earlier", -60, 0, "Иванов", "Рабочее место 1", "Узел-Север", true},
        {"61 s later", 61, 0, "Иванов", "Рабочее место 1", "Узел-Север", false},
        {"61 s earlier", -61, 0, "Иванов", "Рабочее место 1", "Узел-Север", false},
        {"other number", 0, 1, "Иванов", "Рабочее место 1", "Узел-Север", false},
        {"letter case", 0, 0, "ИВАНОВ", "рабочее МЕСТО 1", "узел-север", true},
        {"other user", 0, 0, "Петров", "Рабочее место 1", "Узел-Север", false},
        {"other workplace", 0, 0, "Иванов", "РМ 2", "Узел-Север", false},
        {"other object", 0, 0, "Иванов", "Рабочее место 1", "Узел-Юг", false},
    };
    for (const Case& c : cases) {
        o_msh r;
        r.assign(*base);
        // Seconds are turned into days: 60 s is 60 / 86400 ≈ 0.000694 of a day, the widest shift
        // that still matches.
        r.kwitTime = m.tmSend + c.shiftSeconds / 86400.0;
        r.regNo = m.regNo + c.regNoDelta;
        r.receiver = c.receiver;
        r.receiverKSA = c.receiverKSA;
        r.destObj = c.destObj;
        EXPECT_EQ(matchesReceipt(m, r), c.match) << c.what;
    }
}

TEST_F(MsgTest, ReceiptsRaiseTheLevelAndLateReceiptsNeverLowerIt) {
    struct Case {
        int current;
        std::string_view descr;
        int expected;
    };
    const Case cases[] = {
        {0, kwitDescr::transit, 2},   {0, kwitDescr::bad, 1},       {0, kwitDescr::delivered, 4},
        {2, kwitDescr::delivered, 4}, {4, kwitDescr::transit, 4},   {4, kwitDescr::bad, 4},
        {4, kwitDescr::expired, 4},   {3, kwitDescr::transit, 3},   {3, kwitDescr::delivered, 4},
        {6, kwitDescr::delivered, 6}, {6, kwitDescr::deleted, 6},   {5, kwitDescr::delivered, 5},
        {5, kwitDescr::transit, 5},   {5, kwitDescr::bad, 5},       {5, kwitDescr::expired, 5},
        {5, kwitDescr::read, 6},      {4, kwitDescr::read, 6},      {1, kwitDescr::read, 6},
        {2, kwitDescr::bad, 1},       {1, kwitDescr::transit, 2},   {4, kwitDescr::deleted, 5},
        {2, "1/НФ", 2},
    };
    for (const Case& c : cases)
        EXPECT_EQ(levelAfterReceipt(c.current, c.descr), c.expected)
            << c.current << " + " << c.descr;
}

// The Sent folder holds another message with registration number 1, a non-message file and the
// target copy 21b.msh with a 70000-byte attachment, so applyReceipt must pick the right copy out
// of mixed contents.
class ApplyReceiptTest : public MsgTest {
protected:
    void SetUp() override {
        MsgTest::SetUp();
        sent = path("tsMdm/Ts/Sent");
        data = binaryData(70000);
        writeAll(path("in/data.bin"), data);
        o_msh other = sample();
        other.regNo = 1;
        std::string err;
        ASSERT_TRUE(writeMessageFile(other, sent + "/11a.msh", "", err)) << err;
        writeAll(sent + "/readme.txt", "not a message");
        msg = sample();
        ASSERT_TRUE(writeMessageFile(msg, sent + "/21b.msh", path("in/data.bin"), err)) << err;
    }
    std::unique_ptr<o_msh> receipt(int level, const std::string& node, const std::string& info = "") {
        auto r = makeReceipt(msg, level, info, node);
        r->fileName = path("kw/receipt");
        return r;
    }
    o_msh reread(const std::string& file) {
        o_msh r;
        std::string err;
        EXPECT_TRUE(r.load(file, err)) << err;
        return r;
    }

    std::string sent, data;
    o_msh msg;
};

TEST_F(ApplyReceiptTest, DeliveryReceiptRaisesTheSentCopyAndKeepsItsAttachment) {
    // Half a day passes, so the new receipt time of the copy can be told apart from the moment it
    // was sent.
    clock.t += 0.5;
    auto r = receipt(4, "Узел-Юг");
    bool found = false;
    std::string err;
    EXPECT_TRUE(applyReceipt(*r, sent, found, err)) << err;
    EXPECT_TRUE(found);

    o_msh copy;
    std::string comment;
    ASSERT_TRUE(copy.load(sent + "/21b.msh", comment, err)) << err;
    EXPECT_EQ(comment, "msh");
    EXPECT_EQ(copy.kwitLevel, 4);
    // The passed nodes are the nodes of the receipt's route, joined with commas.
    EXPECT_EQ(copy.passedNodes, "Узел-Север, Узел-Юг");
    EXPECT_DOUBLE_EQ(copy.kwitTime, clock.t);
    EXPECT_EQ(copy.msgText, msg.msgText);
    EXPECT_EQ(copy.dataSize, static_cast<int64_t>(data.size()));
    ASSERT_TRUE(extractAttachment(copy, path("out/att"), {}, err)) << err;
    EXPECT_EQ(readAll(path("out/att")), data);
    // The rewrite replaced the copy in place and left no temporary file in the folder.
    EXPECT_EQ(namesIn(sent), (std::vector<std::string>{"11a.msh", "21b.msh", "readme.txt"}));

    // The same receipt again finds the copy and changes nothing.
    EXPECT_FALSE(applyReceipt(*r, sent, found, err));
    EXPECT_TRUE(found);
    EXPECT_EQ(err, "");
}

TEST_F(ApplyReceiptTest, LateDeliveryAfterReadKeepsTheLevelButAddsNewNodes) {
    bool found = false;
    std::string err;
    ASSERT_TRUE(applyReceipt(*receipt(6, "Узел-Юг", "прочитано"), sent, found, err)) << err;
    auto late = receipt(4, "Узел-Юг");
    // Adds one more node to the route, which must be added to the copy's passed nodes even though
    // the level stays.
    late->route += "\\Транзит-1";
    EXPECT_TRUE(applyReceipt(*late, sent, found, err)) << err;
    o_msh copy = reread(sent + "/21b.msh");
    EXPECT_EQ(copy.kwitLevel, 6);
    EXPECT_EQ(copy.passedNodes, "Узел-Север, Узел-Юг, Транзит-1");
    // The information of the read receipt is kept, not replaced by the later delivery receipt.
    EXPECT_EQ(copy.kwitInfo, "прочитано");
    ASSERT_TRUE(extractAttachment(copy, path("out/att"), {}, err)) << err;
    EXPECT_EQ(readAll(path("out/att")), data);
}

TEST_F(ApplyReceiptTest, ReceiptWithoutItsMessageIsOnlyReported) {
    auto r = receipt(4, "Узел-Юг");
    // Sixty-one seconds lie just outside the one-minute match window, so no copy matches.
    r->kwitTime += 61.0 / 86400.0;
    bool found = true;
    std::string err;
    EXPECT_FALSE(applyReceipt(*r, sent, found, err));
    EXPECT_FALSE(found);
    EXPECT_EQ(err, "квитируемое сообщение не найдено");
    EXPECT_EQ(reread(sent + "/21b.msh").kwitLevel, 0);
}

TEST_F(ApplyReceiptTest, FailedRewriteLeavesTheSentCopyIntact) {
    // The rewritten record is complete but cannot be put in place.
    setDurableFaultHook([](DurableStep step, const std::string&) {
        // Only the final rename fails, so the new record is fully written but never takes the
        // place of the old one.
        return step == DurableStep::rename ? EACCES : 0;
    });
    bool found = false;
    std::string err;
    EXPECT_FALSE(applyReceipt(*receipt(4, "Узел-Юг"), sent, found, err));
    // The hook is removed before any check, so a failing expectation cannot leave it in place for
    // later tests.
    setDurableFaultHook({});
    EXPECT_TRUE(found);
    EXPECT_NE(err, "");
    o_msh copy = reread(sent + "/21b.msh");
    EXPECT_EQ(copy.kwitLevel, 0);
    ASSERT_TRUE(extractAttachment(copy, path("out/att"), {}, err)) << err;
    EXPECT_EQ(readAll(path("out/att")), data);
}

// ------------------------------------------------------------------ queueing

class QueueTest : public MsgTest {
protected:
    void SetUp() override {
        MsgTest::SetUp();
        folder = path("tsMdm/Msgs/00000005");
    }
    std::string folder;
};

TEST_F(QueueTest, QueuedMessageGetsItsOrderedNameAndARegistrationNumber) {
    writeAll(path("in/отчёт.doc"), std::string(150, 'x'));
    o_msh m = sample();
    m.msgText = std::string(40, 't');
    m.urgency = 1;
    std::string queued, err;
    ASSERT_TRUE(queueMessageIn(m, folder, "42", 7, path("in/отчёт.doc"), queueNormal, queued, err))
        << err;
    // After the reset the first registration number is 1, and the attachment name keeps only the
    // file name.
    EXPECT_EQ(m.regNo, 1);
    EXPECT_EQ(m.ID, 1);
    EXPECT_EQ(m.attachedName, "отчёт.doc");
    // The name holds the attachment name, the two identifiers given after '#', the clock moment as
    // 240315102030 and the registration number 1.
    EXPECT_EQ(queued, folder + "/12отчёт.doc#42-7-240315102030-1.msh");
    EXPECT_EQ(namesIn(folder), std::vector<std::string>{"12отчёт.doc#42-7-240315102030-1.msh"});
    o_msh r;
    ASSERT_TRUE(r.load(queued, err)) << err;
    EXPECT_EQ(r.regNo, 1);
    EXPECT_EQ(r.attachedSize, 150);
    EXPECT_EQ(r.dataSize, 150);
}

TEST_F(QueueTest, SendModeChoosesTheFinalExtension) {
    const std::pair<int, std::string> modes[] = {
        {queueNormal, ".msh"}, {queueWait, ".wait"}, {queueHold, ".hold"}};
    for (auto& [how, ext] : modes) {
        o_msh m = sample();
        std::string queued, err;
        ASSERT_TRUE(queueMessageIn(m, folder, "42", 7, "", how, queued, err)) << err;
        EXPECT_EQ(extractFileExt(queued), ext);
        EXPECT_TRUE(fileExists(queued));
    }
    // Each mode queued its own file, so the three names do not collide.
    EXPECT_EQ(namesIn(folder).size(), 3u);
}

TEST_F(QueueTest, SameNameTwiceNeverReplacesTheQueuedFile) {
    o_msh a = sample(), b = sample();
    std::string qa, qb, err;
    ASSERT_TRUE(queueMessageIn(a, folder, "42", 7, "", queueNormal, qa, err)) << err;
    // The same second and, after the counter was reset, the same number.
    resetRegNoMemory();
    // Without the memory and the stored counter file, the second message gets number 1 again in
    // the same second.
    fs::remove(path("tsMdm/Self/reg.no"));
    ASSERT_TRUE(queueMessageIn(b, folder, "42", 7, "", queueNormal, qb, err)) << err;
    EXPECT_NE(qa, qb);
    // The clashing name gets a six-digit counter before the extension, as freeFileName does, and
    // both files stay loadable.
    EXPECT_EQ(fileNameOf(qb), "21#42-7-240315102030-1-000000.msh");
    o_msh ra, rb;
    EXPECT_TRUE(ra.load(qa, err));
    EXPECT_TRUE(rb.load(qb, err));
}

TEST_F(QueueTest, UnwritableDestinationLeavesNothingBehind) {
    writeAll(folder, "a file where the queue folder should be");
    o_msh m = sample();
    std::string queued, err;
    EXPECT_FALSE(queueMessageIn(m, folder, "42", 7, "", queueNormal, queued, err));
    EXPECT_EQ(err.rfind("ошибка создания файла сообщения \"", 0), 0u) << err;
    EXPECT_EQ(queued, "");
    // The file standing where the queue folder should be is left unchanged.
    EXPECT_EQ(readAll(folder), "a file where the queue folder should be");
}

TEST_F(QueueTest, CancelledCopyLeavesNoFileInTheQueue) {
    writeAll(path("in/big"), binaryData(300000));
    o_msh m = sample();
    std::string queued, err;
    // The copy keeps going while fewer than 65536 bytes are done and stops once that count is
    // reached.
    auto stopAfterFirstBlock = [](int64_t done) { return done < 65536; };
    EXPECT_FALSE(queueMessageIn(m, folder, "42", 7, path("in/big"), queueNormal, queued, err,
                                stopAfterFirstBlock));
    // The error names the final queue name that the message would have had, rebuilt from the same
    // arguments.
    EXPECT_EQ(err, "ошибка записи приложения в файл \"" + folder + "/" +
                       fileNameOf(queueFileName(path("in/big"), "42", 7, m.urgency,
                                                cp1251Length(m.msgText), m.regNo, true)) +
                       "\"");
    EXPECT_TRUE(namesIn(folder).empty());
}

TEST_F(QueueTest, DiskWriteFailureHalfWayLeavesNoSendableFile) {
    writeAll(path("in/big"), binaryData(300000));
    fs::create_directories(folder);
    // The file size limit makes the kernel refuse the write past 100000 bytes, as a full disk
    // would; SIGXFSZ is ignored so the write returns an error instead of ending the test.
    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = 100000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    o_msh m = sample();
    std::string queued, err;
    bool ok = queueMessageIn(m, folder, "42", 7, path("in/big"), queueNormal, queued, err);
    // The limit and the handler are restored before any check, so they never outlast this test.
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_FALSE(ok);
    EXPECT_EQ(err.rfind("ошибка записи приложения в файл", 0), 0u) << err;
    EXPECT_TRUE(namesIn(folder).empty());
}

TEST_F(MsgTest, FreeNameCountsUpBeforeTheExtensionAndDatesHiddenNames) {
    const std::string dir = path("free");
    writeAll(dir + "/a.txt", "");
    writeAll(dir + "/a-000000.txt", "");
    writeAll(dir + "/noext", "");
    EXPECT_EQ(freeFileName(dir, "b.txt"), "b.txt");
    // a-000000.txt is taken as well, so the counter moves to 000001.
    EXPECT_EQ(freeFileName(dir, "a.txt"), "a-000001.txt");
    EXPECT_EQ(freeFileName(dir, "noext"), "noext-000000");
    // A name with nothing before its extension gets the clock moment as yymmdd-hhmmss in its
    // place.
    EXPECT_EQ(freeFileName(dir, ".cfg"), "240315-102030.cfg");
    EXPECT_EQ(freeFileName(dir, ""), "240315-102030");
}

// ------------------------------------------------------------------ list

TEST_F(MsgTest, MessageListSortsByColumnIgnoringLetterCase) {
    o_mshList list;
    const char* names[][2] = {{"бета", "/q/1.msh"}, {"Альфа", "/q/2.hold"}, {"ВЕГА", "/q/3.wait"}};
    for (auto& n : names) {
        auto m = std::make_unique<o_msh>();
        m->setName(n[0]);
        m->fileName = n[1];
        list.add(std::move(m));
    }
    // Column 12 orders by name without regard to letter case.
    list.sortBy(12);
    EXPECT_EQ(list.at(0)->name, "Альфа");
    EXPECT_EQ(list.at(1)->name, "бета");
    EXPECT_EQ(list.at(2)->name, "ВЕГА");
    // Column 14 orders by the file's extension, as .hold, .wait, then .msh.
    list.sortBy(14);
    EXPECT_EQ(list.at(0)->name, "Альфа");  // .hold
    EXPECT_EQ(list.at(1)->name, "ВЕГА");   // .wait
    EXPECT_EQ(list.at(2)->name, "бета");   // .msh
    list.sortBy(0);
    EXPECT_EQ(list.at(0)->name, "Альфа");
    o_msh m;
    m.attachedSize = 42;
    m.kwitLevel = 4;
    // Numbers are zero-padded to a fixed width so that string order matches numeric order: size 42
    // becomes 0000000042 and level 4 becomes 004.
    EXPECT_EQ(o_mshList::sortKey(m, 10).substr(0, 10), "0000000042");
    EXPECT_EQ(o_mshList::sortKey(m, 13).substr(0, 3), "004");
}

}  // namespace
