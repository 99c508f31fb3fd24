// The checksum register: records read back as written, a damaged record costs one row, the
// clean-up of the folder, and the window with its months and the check of a file.
#include <gtest/gtest.h>

#include <zlib.h>

#include <QApplication>
#include <filesystem>

#include "checksum_register.h"
#include "data_tree.h"
#include "fake_dialogs.h"
#include "file_helpers.h"
#include "fm_check_crc.h"
#include "site_sandbox.h"
#include "temp_dir.h"
#include "test_clock.h"

namespace fs = std::filesystem;

namespace {

// Builds a record from its four fields.
ChecksumRecord record(const std::string& name, int32_t size, uint32_t crc, TDateTime at) {
    ChecksumRecord r;
    r.moment = at;
    r.size = size;
    r.crc = crc;
    r.name = name;
    return r;
}

class ChecksumRegisterTest : public ::testing::Test {
protected:
    // Creates the register folder first. The ASSERT inside this void helper ends only the helper,
    // not the test.
    void write(const std::string& name, const std::string& bytes) {
        forceDirs(checksumRegisterDir());
        ASSERT_TRUE(writeWholeFile(joinPath(checksumRegisterDir(), name), bytes));
    }
    TestClock clock{46000.5};  // 9 December 2025
    SiteSandbox sandbox;
    FakeDialogs dialogs;
};

}  // namespace

TEST_F(ChecksumRegisterTest, RecordsReadBackAndADamagedOneInTheMiddleCostsOneRow) {
    const ChecksumRecord a = record("отчет.doc", 48000, 0xDEADBEEF, 46000.25),
                         b = record(std::string(200, 'x'), 1, 7, 46000.3),
                         c = record("схема.pdf", 2147483647, 0x01020304, 46000.4);
    const std::string ea = encodeChecksumRecord(a), eb = encodeChecksumRecord(b),
                      ec = encodeChecksumRecord(c);
    // A record is 25 fixed bytes plus the name space, so an over-long name does not grow the
    // record.
    EXPECT_EQ(eb.size(), 25u + kChecksumNameMax);  // the long name is cut to 147 characters
    struct Case {
        const char* what;
        size_t offset;  // within the middle record
    };
    // Each case flips bit 0x40 at one offset of the middle record: in the name, the length byte,
    // the check byte or the size. Only the middle row must come out damaged, and both neighbours
    // must still decode.
    const Case cases[] = {{"undamaged", std::string::npos}, {"name", 30}, {"length", 0},
                          {"check", eb.size() - 1}, {"size", 13}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        std::string middle = eb;
        // npos marks the case left undamaged.
        if (k.offset != std::string::npos) middle[k.offset] ^= 0x40;
        const std::vector<ChecksumRow> rows = decodeChecksumRecords(ea + middle + ec);
        ASSERT_EQ(rows.size(), 3u);
        EXPECT_EQ(rows[1].damaged, k.offset != std::string::npos);
        for (int i : {0, 2}) {
            const ChecksumRecord& want = i == 0 ? a : c;
            EXPECT_FALSE(rows[i].damaged);
            EXPECT_EQ(rows[i].record.name, want.name);
            EXPECT_EQ(rows[i].record.size, want.size);
            EXPECT_EQ(rows[i].record.crc, want.crc);
            EXPECT_DOUBLE_EQ(rows[i].record.moment, want.moment);
        }
        if (!rows[1].damaged) {
            // An undamaged long name reads back cut, not as the original 200 characters.
            EXPECT_EQ(rows[1].record.name, std::string(147, 'x'));
        }
    }
    // A tail cut short is one damaged row at the end.
    const std::vector<ChecksumRow> cut = decodeChecksumRecords(ea + ec.substr(0, 20));
    // 20 bytes of a record are fewer than its 25 fixed bytes, giving one damaged row rather than
    // none.
    ASSERT_EQ(cut.size(), 2u);
    EXPECT_TRUE(cut[1].damaged);
}

TEST_F(ChecksumRegisterTest, RefreshDeletesWhatDoesNotBelongAndListsNewestFirst) {
    // Every file holds the same valid record, so only the file name decides what stays.
    const std::string good = encodeChecksumRecord(record("a", 1, 1, clock.t));
    // The names mix .out and .hst with files that should go: a month 13, a five-digit stamp, other
    // extensions, and months older than the window.
    for (const char* name : {"200612.out", "readme.txt", "202411.out", "202412.out", "202413.hst",
                             "202512.out", "202511.hst", "202512.hst", "202512.bak", "20251.out"})
        write(name, good);
    // Scanning also deletes from the folder, which is why the listing is taken after it.
    const RegisterMonths m = scanChecksumRegister(clock.t);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(checksumRegisterDir()))
        left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    // 366 days back is December 2024: "202412.out" sorts after "202412.hst" and stays.
    EXPECT_EQ(left, (std::vector<std::string>{"202412.out", "202511.hst", "202512.hst", "202512.out"}));
    // issued comes from .out files and checked from .hst files, newest month first.
    ASSERT_EQ(m.issued.size(), 2u);
    EXPECT_EQ(m.issued[0].text, "2025, Декабрь");
    EXPECT_EQ(m.issued[1].text, "2024, Декабрь");
    ASSERT_EQ(m.checked.size(), 2u);
    EXPECT_EQ(m.checked[0].text, "2025, Декабрь");
    EXPECT_EQ(m.checked[1].text, "2025, Ноябрь");
    // A month number outside 1..12 gets a placeholder text instead of failing.
    EXPECT_EQ(monthName(0), "? месяц №0");
}

TEST_F(ChecksumRegisterTest, TheWindowShowsMonthsAndChecksAFileIntoTheHistory) {
    const std::string a = encodeChecksumRecord(record("первый.doc", 10, 0xAB, clock.t - 1));
    std::string b = encodeChecksumRecord(record("второй.doc", 20, 0xCD, clock.t - 0.5));
    // Flipping one bit at byte 25 damages the second record only, so it shows as one damaged row
    // between two good ones.
    b[25] ^= 1;
    const std::string c = encodeChecksumRecord(record("третий.doc", 30, 0xEF, clock.t - 0.2));
    write("202512.out", a + b + c);
    write("202511.out", a);
    TFm_CheckCRC window;
    // Two .out months are listed, and the window opens on the newest.
    ASSERT_EQ(window.cbOut->count(), 2);
    EXPECT_EQ(window.cbOut->currentText(), "2025, Декабрь");
    ASSERT_EQ(window.sgOut->rowCount(), 3);
    // Column 3 holds the file name, or the damage text for a broken record.
    EXPECT_EQ(window.sgOut->item(1, 3)->text(), "Запись испорчена");
    EXPECT_EQ(window.sgOut->item(2, 3)->text(), "третий.doc");
    EXPECT_EQ(window.sgOut->item(2, 1)->text(), "30");
    // The check value is shown as eight uppercase hex digits.
    EXPECT_EQ(window.sgOut->item(2, 2)->text(), "000000EF");
    // The last row is selected.
    EXPECT_EQ(window.sgOut->currentRow(), 2);
    window.cbOut->setCurrentIndex(1);
    // Choosing November reloads the grid with that month's single record.
    EXPECT_EQ(window.sgOut->rowCount(), 1);

    // Files that cannot be checked say why and leave no record.
    TempDir dir;
    const std::string empty = joinPath(dir.path(), "пустой.bin");
    writeWholeFile(empty, "");
    const std::string missing = joinPath(dir.path(), "нет.bin");
    const std::pair<std::string, QString> refused[] = {
        {empty, "Файл имеет нулевой размер"},
        {missing, QString::fromStdString("Файл не найден: \"" + missing + "\"")}};
    for (auto& [path, text] : refused) {
        dialogs.informed.clear();
        // Each refused file must raise exactly one information dialog, captioned with the
        // application's display name.
        EXPECT_FALSE(window.checkFile(path));
        ASSERT_EQ(dialogs.informed.size(), 1u);
        EXPECT_EQ(dialogs.informed[0].caption, QApplication::applicationDisplayName());
        EXPECT_EQ(dialogs.informed[0].text, text);
    }
    // A refused check adds no month to the history.
    EXPECT_EQ(window.cbHist->count(), 0);

    const std::string data(40000, 'q');
    const std::string checked = joinPath(dir.path(), "проверка.bin");
    writeWholeFile(checked, data);
    ASSERT_TRUE(window.checkFile(checked));
    // The expected value uses zlib's crc32, seeded with crc32(0, Z_NULL, 0).
    const uint32_t crc = static_cast<uint32_t>(
        crc32(crc32(0, Z_NULL, 0), reinterpret_cast<const Bytef*>(data.data()), data.size()));
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08X", crc);
    // The labels carry one space on each side of the value.
    EXPECT_EQ(window.lCRC->text(), QString(" ") + hex + " ");
    EXPECT_EQ(window.lFile->text(), " проверка.bin ");
    // A successful check adds one history month holding one row for the file.
    ASSERT_EQ(window.cbHist->count(), 1);
    ASSERT_EQ(window.sgHist->rowCount(), 1);
    EXPECT_EQ(window.sgHist->item(0, 3)->text(), "проверка.bin");
    EXPECT_EQ(window.sgHist->item(0, 1)->text(), "40000");
}
