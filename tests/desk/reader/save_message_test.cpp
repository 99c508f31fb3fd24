// Saving received messages to a folder: packed attachments beside the text file, each written
// file checksummed into the register, the single attachment's checksum in the result, the
// removable-medium question, and the receipts an addressee sends.
#include <gtest/gtest.h>

#include <zlib.h>

#include <QWidget>
#include <filesystem>

#include "checksum_register.h"
#include "data_tree.h"
#include "demo_site.h"
#include "fake_dialogs.h"
#include "fake_drives.h"
#include "file_helpers.h"
#include "fm_long_proc.h"
#include "fm_msg_lists.h"
#include "fm_say.h"
#include "media_register.h"
#include "msg_actions.h"
#include "save_message.h"
#include "site_sandbox.h"
#include "temp_dir.h"
#include "test_clock.h"
#include "text.h"
#include "zip_archive.h"

namespace fs = std::filesystem;

namespace {

// Runs zlib's crc32 from its initial value crc32(0, Z_NULL, 0) over the whole string. The result
// is the expected CRC for register rows and for the result text.
uint32_t crcOf(const std::string& data) {
    return static_cast<uint32_t>(
        crc32(crc32(0, Z_NULL, 0), reinterpret_cast<const Bytef*>(data.data()), data.size()));
}

// The error_code overload gives an empty list for a missing folder instead of throwing.
std::vector<std::string> filesIn(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().string());
    return out;
}

// A top-level window standing in for the main window's wait panel.
struct FakeWaitHost : QWidget, WaitHost {
    // text and maximum keep the last BeginWait arguments, with -1 meaning BeginWait was never
    // called. steps counts StepWait calls, last holds the latest position and ends counts EndWait
    // calls.
    QString text;
    int maximum = -1, steps = 0, last = 0, ends = 0;
    void BeginWait(const QString& t, int max) override {
        text = t;
        maximum = max;
    }
    void StepWait(int position) override {
        ++steps;
        last = position;
    }
    void EndWait() override { ++ends; }
};

class SaveMessageTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string err;
        ASSERT_TRUE(buildDemoSite(clock.t, err)) << err;
        // Emptying Север's queue lets each test count the receipts a save puts there.
        deleteFiles(msgDir(kDemoNorth), "*");
        objects.loadAll(true);
        // startDelayMs is static. Setting it to zero lets the unpacking notice appear at once, and
        // TearDown puts back 1000 for the tests that follow.
        TFmLongProc::startDelayMs = 0;
    }
    void TearDown() override { TFmLongProc::startDelayMs = 1000; }
    // A message from Север to the own site, written into the own folder with the attachment.
    o_msh incoming(const std::string& title, const std::string& attachment,
                   const std::string& list = {}) {
        // Builds a message from Север to Центр sent 0.1 day before the clock, taking the
        // attachment's name and size from the file given. It writes the message into the own
        // folder and loads it back, so tests get it as stored, with fileName set to where it lies.
        o_msh m;
        m.setName(title);
        m.sourObj = "Север";
        m.destObj = "Центр";
        m.tmSend = clock.t - 0.1;
        m.regNo = 41;
        m.attachedName = fileNameOf(attachment);
        m.attachedSize = static_cast<int32_t>(fileSize(attachment));
        m.attachedList = list;
        std::string err;
        // count is incremented first, so the first call writes 42in1.msh and the second 42in2.msh,
        // and messages in one test never overwrite each other.
        const std::string path = joinPath(msgDir(kDemoOwn), "42in" + decText(++count) + ".msh");
        EXPECT_TRUE(writeMessageFile(m, path, attachment, err)) << err;
        o_msh back;
        EXPECT_TRUE(back.load(path, err)) << err;
        return back;
    }
    std::string file(const std::string& name, const std::string& data) {
        // Sources go under src in the temporary folder; forceDirs creates the parent folder before
        // the write.
        const std::string p = joinPath(joinPath(files.path(), "src"), name);
        forceDirs(parentDir(p));
        writeWholeFile(p, data);
        return p;
    }
    std::vector<ChecksumRow> issued() {
        std::vector<ChecksumRow> rows;
        std::string err;
        // Reads the issued register file for the clock's date; a failed read is reported through
        // EXPECT_TRUE.
        EXPECT_TRUE(readChecksumFile(checksumRegisterFile(kChecksumIssued, clock.t), rows, err));
        return rows;
    }

    TestClock clock{46000.5};
    SiteSandbox sandbox;
    FakeDialogs dialogs;
    TempDir files;
    o_trobList objects;
    QWidget parent;
    int count = 0;
};

}  // namespace

TEST_F(SaveMessageTest, ThreePackedAttachmentsLandBesideTheTextFileEachEnteredInTheRegister) {
    const std::vector<std::pair<std::string, std::string>> parts = {
        {"a.txt", "первый\r\n"}, {"b.bin", std::string(70000, '\x5a')}, {"c.doc", "третий"}};
    std::vector<std::string> paths;
    for (auto& [name, data] : parts) paths.push_back(file(name, data));
    const std::string archive = joinPath(files.path(), "pack.zip");
    std::string err;
    // Both StartZip and finish must succeed before incoming() can read the archive's size for
    // attachedSize.
    ASSERT_TRUE(zipPacker().StartZip(archive, paths, err)) << err;
    ASSERT_TRUE(zipPacker().finish(err)) << err;
    // The list names the three entries in the order they were packed.
    o_msh msg = incoming("Сводка", archive, "a.txt;b.bin;c.doc");

    const std::string dir = joinPath(files.path(), "out");
    SaveOutcome o = SaveMessage(&parent, msg, true, true, dir, objects);
    ASSERT_TRUE(o.ok) << o.errorText;
    // Attachments go into a folder named after the title with _files appended, beside Сводка.txt.
    const std::string filesDir = joinPath(dir, "Сводка_files");
    EXPECT_TRUE(fileExists(joinPath(dir, "Сводка.txt")));
    EXPECT_EQ(o.resultText, "Сообщение \"Сводка\" записано в файл: \"" + joinPath(dir, "Сводка.txt") +
                                "\". \rПриложения \"a.txt;b.bin;c.doc\" записаны в каталог: \"" +
                                filesDir + "\"");
    const std::vector<ChecksumRow> rows = issued();
    // There is one register row per extracted entry, in packing order. Each row is checked against
    // its file's name, size and CRC, and each written file against its source content.
    ASSERT_EQ(rows.size(), 3u);
    for (size_t i = 0; i < parts.size(); ++i) {
        std::string got;
        readWholeFile(joinPath(filesDir, parts[i].first), got);
        EXPECT_EQ(got, parts[i].second);
        EXPECT_FALSE(rows[i].damaged);
        EXPECT_EQ(rows[i].record.name, parts[i].first);
        EXPECT_EQ(rows[i].record.size, static_cast<int32_t>(parts[i].second.size()));
        EXPECT_EQ(rows[i].record.crc, crcOf(parts[i].second));
    }
    // The notice stood over the unpacking of each entry and is gone.
    auto* say = parent.findChild<TFmSay*>();
    // The notice is a child of parent. Its label keeps the text for the last entry, c.doc, it is
    // hidden afterwards, and the temporary folder has been emptied.
    ASSERT_NE(say, nullptr);
    EXPECT_EQ(say->Label1->text(), "Извлечение c.doc  Минуточку...");
    EXPECT_FALSE(say->isVisible());
    EXPECT_TRUE(fs::is_empty(tempDir()));
    // Taken off the folder, with the receipt "доведено до получателя" to Север.
    EXPECT_FALSE(fileExists(msg.fileName));
    // The single file queued to Север is the receipt.
    ASSERT_EQ(filesIn(msgDir(kDemoNorth)).size(), 1u);
}

TEST_F(SaveMessageTest, ASingleAttachmentIsChecksummedWithTheMainWindowsProgress) {
    const std::string data(70000, '\x11');
    o_msh msg = incoming("Схема", file("схема.bin", data));
    // The host is never handed to SaveMessage; the expectations below show the checksum progress
    // reaching it as a top-level window.
    FakeWaitHost host;
    const std::string dir = joinPath(files.path(), "out");
    SaveOutcome o = SaveMessage(&parent, msg, false, false, dir, objects);
    ASSERT_TRUE(o.ok) << o.errorText;
    EXPECT_EQ(o.resultText, "\rПриложение к \"Схема\" записано в файл: \"" +
                                joinPath(dir, "схема.bin") + "\"\". Контр.сумма: " +
                                hexText(crcOf(data), 8));
    EXPECT_EQ(host.text, "Подсчет контрольной суммы, " + QString::fromStdString(sizeText(70000)));
    EXPECT_EQ(host.maximum, 70000);
    // 70000 bytes read in 32768-byte blocks give positions 32768, 65536 and 70000. That makes
    // three steps, the last at 70000.
    EXPECT_EQ(host.steps, 3);  // 32768-byte blocks
    EXPECT_EQ(host.last, 70000);
    EXPECT_EQ(host.ends, 1);
    ASSERT_EQ(issued().size(), 1u);
    EXPECT_EQ(issued()[0].record.crc, crcOf(data));
    EXPECT_TRUE(fileExists(msg.fileName));  // no deletion asked
}

TEST_F(SaveMessageTest, AFolderOnARemovableDriveAsksTheMediaRegister) {
    struct Case {
        const char* what;
        bool hasSerial, registered, answer;
        bool ok;
        const char* asked;
        const char* informed;
        const char* note;
    };
    // A registered stick adds its owner to the result. An unregistered one asks whether to
    // continue: answered yes, the result notes that it is unregistered; answered no, the save
    // stops with empty errorText. A stick without a serial gives an error notice, yet the save
    // goes on without a note.
    const Case cases[] = {
        {"registered", true, true, true, true, "", "", ". \rВладелец ГМД: Петров П.П."},
        {"unregistered, yes", true, false, true, true, "ГМД не регистрирован. Продолжить ?", "",
         ". \rВладелец ГМД: ГМД не регистрирован"},
        {"unregistered, no", true, false, false, false, "ГМД не регистрирован. Продолжить ?", "", ""},
        {"unreadable", false, false, true, true, "", "Ошибка чтения ГМД", ""},
    };
    // FakeDrives reports drives.list as the removable drives, and each case's target folder lies
    // under its own mount point.
    FakeDrives drives;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string stick = joinPath(files.path(), std::string("stick-") + c.what);
        forceDirs(stick);
        RemovableDrive d;
        d.mountPoint = stick;
        d.hasSerial = c.hasSerial;
        d.serial = 0x1234;
        drives.list = {d};
        ::unlink(mediaRegisterFile().c_str());
        std::string err;
        // The media register was removed just above, so only this case finds a record, and it
        // carries the stick's serial 0x1234.
        if (c.registered) {
            FlopRecord r;
            r.serial = 0x1234;
            r.owner = "Петров П.П.";
            ASSERT_TRUE(appendMediaRecord(mediaRegisterFile(), r, err)) << err;
        }
        dialogs.asked.clear();
        dialogs.informed.clear();
        dialogs.answer = c.answer;
        o_msh msg = incoming("Письмо", file("письмо.txt", "текст"));
        SaveOutcome o = SaveMessage(&parent, msg, true, false, joinPath(stick, "в"), objects);
        EXPECT_EQ(o.ok, c.ok) << o.errorText;
        EXPECT_EQ(o.errorText, "");
        EXPECT_EQ(dialogs.asked.empty() ? QString() : dialogs.asked[0].text, c.asked);
        if (!dialogs.asked.empty()) {
            EXPECT_EQ(dialogs.asked[0].caption, "Предупреждение");
        }
        EXPECT_EQ(dialogs.informed.empty() ? QString() : dialogs.informed[0].text, c.informed);
        if (!dialogs.informed.empty()) {
            EXPECT_EQ(dialogs.informed[0].caption, "Ошибка");
        }
        const std::string note = c.note;
        if (c.ok && !note.empty()) {
            // The owner note must end the result text; in the other cases the word Владелец must
            // not appear at all.
            EXPECT_EQ(o.resultText.substr(o.resultText.size() - note.size()), note);
        } else {
            EXPECT_EQ(o.resultText.find("Владелец"), std::string::npos);
        }
        // The text file exists only in the cases where the save went on.
        EXPECT_EQ(fileExists(joinPath(joinPath(stick, "в"), "Письмо.txt")), c.ok);
    }
}

TEST_F(SaveMessageTest, ReceiptsGoToAKnownSenderAndNeverAnswerAReceipt) {
    o_msh message = incoming("Письмо", file("п.txt", "x"));
    // The receipt made from message is used as a case of its own, to show that a receipt is never
    // answered with another receipt.
    auto receipt = makeReceipt(message, 4, "", "Север");
    o_msh noSender = message, unknown = message;
    noSender.sourObj.clear();
    // Запад is not among the demo objects, so this sender is unknown.
    unknown.sourObj = "Запад";
    struct Case {
        const char* what;
        const o_msh* msg;
        ReceiptSend result;
        const char* error;
        size_t queued;
    };
    const Case cases[] = {
        {"a message", &message, ReceiptSend::sent, "", 1},
        {"a receipt", receipt.get(), ReceiptSend::notMade, "", 0},
        {"no sender", &noSender, ReceiptSend::failed, "отсутствует отправитель", 0},
        {"unknown sender", &unknown, ReceiptSend::failed, "неизвестный отправитель", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The queue is cleared for each case, so the count covers only that case's receipt.
        deleteFiles(msgDir(kDemoNorth), "*");
        std::string err;
        EXPECT_EQ(sendReceipt(*c.msg, 6, objects, err), c.result);
        EXPECT_EQ(err, c.error);
        EXPECT_EQ(filesIn(msgDir(kDemoNorth)).size(), c.queued);
    }
    o_msh back;
    std::string err;
    // A receipt is sent again after the loop to inspect its contents. Its description, a name made
    // of "квит.на " and the title, and the "kw" at characters 2 and 3 of its file name are
    // checked.
    sendReceipt(message, 6, objects, err);
    ASSERT_TRUE(back.load(filesIn(msgDir(kDemoNorth)).at(0), err)) << err;
    EXPECT_EQ(back.descr, ".-pdt");
    EXPECT_EQ(back.name, "квит.на Письмо");
    EXPECT_EQ(fileNameOf(back.fileName).substr(2, 2), "kw");
}
