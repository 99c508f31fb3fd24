// List entries: delivery states with their colours and counts, cells, sort keys and the
// confirmation texts.
#include <gtest/gtest.h>

#include <fstream>

#include "file_helpers.h"
#include "msg_entries.h"
#include "temp_dir.h"

namespace {

// A fixed "now" handed to every classifier, so each case's deadline is set relative to it and
// nothing depends on the real clock.
constexpr TDateTime kNow = 46000.5;

TEST(SentStates, TextColourAndClassFollowTheStateWithOverdueFirst) {
    struct Case {
        int level;
        double deadline;  // relative to now; 0 = not set
        const char* text;
        const char* background;
        const char* fg;
        SentClass cls;
    };
    // The rows give each known receipt level with no deadline, then levels with a past deadline
    // (-1), then one with a deadline ahead (+1); each row holds the expected state text, colours
    // and class, and an empty colour string means none is set.
    const Case cases[] = {
        {0, 0, "нет квитанции", "", "", SentClass::undelivered},
        {1, 0, "ошибка прохождения сообщения: сбой", "red", "white", SentClass::erroneous},
        {2, 0, "прошло через транспортный узел сбой", "", "", SentClass::undelivered},
        {3, 0, "уничтожено по превышению времени доставки", "fuchsia", "yellow", SentClass::overdue},
        {4, 0, "доставлено до узла назначения", "aqua", "", SentClass::notBrought},
        {5, 0, "удалено", "yellow", "purple", SentClass::none},
        {6, 0, "доведено до получателя", "lime", "black", SentClass::none},
        {9, 0, "состояние с кодом 9", "", "", SentClass::undelivered},
        // A past deadline makes 0, 2, 4 and unknown states overdue ...
        {0, -1, "нет квитанции", "fuchsia", "yellow", SentClass::overdue},
        {4, -1, "доставлено до узла назначения", "fuchsia", "yellow", SentClass::overdue},
        {9, -1, "состояние с кодом 9", "fuchsia", "yellow", SentClass::overdue},
        // ... but never 1, 5 or 6: a delivered message is not overdue.
        {6, -1, "доведено до получателя", "lime", "black", SentClass::none},
        {1, -1, "ошибка прохождения сообщения: сбой", "red", "white", SentClass::erroneous},
        // A deadline still ahead changes nothing.
        {0, +1, "нет квитанции", "", "", SentClass::undelivered},
    };
    for (const Case& c : cases) {
        o_msh m;
        m.kwitLevel = c.level;
        // kwitInfo shows only in the texts of levels 1 and 2, for example "ошибка прохождения
        // сообщения: сбой".
        m.kwitInfo = "сбой";
        // A zero offset leaves tmLast at 0, no deadline; otherwise tmLast is kNow plus the offset,
        // so level 0 with -1 gets kNow - 1, already past, and turns overdue.
        m.tmLast = c.deadline == 0 ? 0 : kNow + c.deadline;
        // The same expectations run for every row, so the trace names the level and deadline of a
        // failing one.
        SCOPED_TRACE(std::to_string(c.level) + " " + std::to_string(c.deadline));
        EXPECT_EQ(stateText(m), c.text);
        RowColours rc = sentRowColours(m, kNow);
        // EXPECT_STREQ compares the colour strings by content, not by pointer.
        EXPECT_STREQ(rc.background, c.background);
        EXPECT_STREQ(rc.text, c.fg);
        EXPECT_EQ(sentClass(m, kNow), c.cls);
    }
}

TEST(SentStates, FilterTakesOnlyItsClassAndCountsIgnoreIt) {
    SentCounts counts;
    // Six entries are added: two undelivered and one each of overdue, none, erroneous and
    // notBrought; the none entry is checked against no counter.
    for (SentClass c : {SentClass::undelivered, SentClass::undelivered, SentClass::overdue,
                        SentClass::none, SentClass::erroneous, SentClass::notBrought})
        counts.add(c);
    EXPECT_EQ(counts.undelivered, 2);
    EXPECT_EQ(counts.overdue, 1);
    EXPECT_EQ(counts.erroneous, 1);
    EXPECT_EQ(counts.notBrought, 1);
    // Filter 0 takes a none entry, 3 takes overdue but not undelivered, 2 takes notBrought, and 4
    // turns none away.
    EXPECT_TRUE(sentFilterTakes(0, SentClass::none));
    EXPECT_TRUE(sentFilterTakes(3, SentClass::overdue));
    EXPECT_FALSE(sentFilterTakes(3, SentClass::undelivered));
    EXPECT_TRUE(sentFilterTakes(2, SentClass::notBrought));
    EXPECT_FALSE(sentFilterTakes(4, SentClass::none));
}

TEST(ListCells, AddressesSizesTimesAndQueueMarks) {
    // " * " as receiver gives everyone at the two codes joined by a backslash; " . " with an empty
    // second code gives the first code alone; a named receiver with no first code gives the name
    // with the second code in brackets.
    EXPECT_EQ(addressCell("O1", "K1", " * "), "всем в O1\\K1");
    EXPECT_EQ(addressCell("O1", "", " . "), "O1");
    EXPECT_EQ(addressCell("", "K1", "Иванов"), "Иванов (K1)");
    // Zero gives an empty cell and up to 1023 the bare byte count; 1536 gives 1536 / 1024 = 1.5
    // with the "Kб" suffix.
    EXPECT_EQ(listSizeText(0), "");
    EXPECT_EQ(listSizeText(1023), "1023");
    EXPECT_EQ(listSizeText(1536), "1.5Kб");
    o_msh m;
    m.attachedList = "a.doc;b.doc";
    m.attachedName = "pack.zip";
    m.attachedSize = 2048;
    m.unpackedSize = 3 * 1048576;
    // The unpacked size 3 * 1048576 comes first as "3.0Mб" and the attached 2048 follows in
    // brackets as "2.0Kб"; attachCell likewise puts the file list first and the archive name in
    // brackets.
    EXPECT_EQ(sizeCell(m), "3.0Mб (2.0Kб)");
    EXPECT_EQ(attachCell(m), "a.doc;b.doc (pack.zip)");
    // Time 0 reads " - "; any other is day.month.two-digit year, two spaces, then
    // hours:minutes:seconds.
    EXPECT_EQ(listTimeText(0), " - ");
    EXPECT_EQ(listTimeText(encodeDateTime(2025, 3, 4, 5, 6, 7)), "04.03.25  05:06:07");
    // The mark follows the extension, the upper-case ".HOLD" included: hold gives " уд", wait "
    // ож", msh nothing.
    EXPECT_EQ(outgoingNumberCell(3, "/q/11x.HOLD"), "3 уд");
    EXPECT_EQ(outgoingNumberCell(4, "/q/11x.wait"), "4 ож");
    EXPECT_EQ(outgoingNumberCell(5, "/q/11x.msh"), "5");
}

TEST(ListEntries, HoldRequestEmptyAndForeignFilesAreFileEntries) {
    TempDir dir;
    auto put = [&](const std::string& name, const std::string& data) {
        std::ofstream(joinPath(dir.path(), name)) << data;
        return joinPath(dir.path(), name);
    };
    MsgEntry e;
    // A "-hold" file holding one space reads as the connection request: that title, described as
    // "Файл" and with attachedSize 0.
    ASSERT_TRUE(readMsgEntry(put("-hold", " "), e));
    EXPECT_EQ(e.title(), "Запрос на подключение");
    EXPECT_EQ(e.msg.descr, "Файл");
    EXPECT_EQ(e.msg.attachedSize, 0);
    // An empty .msh and a text file that is no message both read as plain files; the text file's
    // attached size is its 5 bytes and its title stays empty.
    ASSERT_TRUE(readMsgEntry(put("empty.msh", ""), e));
    EXPECT_TRUE(e.plainFile);
    ASSERT_TRUE(readMsgEntry(put("note.txt", "hello"), e));
    EXPECT_TRUE(e.plainFile);
    EXPECT_EQ(e.msg.attachedSize, 5);
    EXPECT_EQ(e.title(), "");
    // Gone between listing and reading: no entry at all.
    EXPECT_FALSE(readMsgEntry(joinPath(dir.path(), "vanished.msh"), e));
}

TEST(ListSorting, OutgoingQueueStateColumnOrdersHoldWaitMshOther) {
    std::vector<MsgEntry> entries(4);
    const char* paths[] = {"/q/a.msh", "/q/b.xyz", "/q/c.wait", "/q/d.HOLD"};
    // Each entry carries the same path in both fields.
    for (int i = 0; i < 4; ++i) entries[i].path = entries[i].msg.fileName = paths[i];
    // Column 0 of the outgoing page orders by queue state, hold, wait, msh, then any other
    // extension, whatever the input order: msh, xyz, wait, HOLD come out HOLD, wait, msh, xyz.
    sortEntries(entries, MsgPage::outgoing, 0);
    EXPECT_EQ(entries[0].path, "/q/d.HOLD");
    EXPECT_EQ(entries[1].path, "/q/c.wait");
    EXPECT_EQ(entries[2].path, "/q/a.msh");
    EXPECT_EQ(entries[3].path, "/q/b.xyz");
    EXPECT_EQ(sortKeyColumn(MsgPage::sent, 0), -1);  // "№" does not sort
    EXPECT_EQ(sortKeyColumn(MsgPage::sent, 1), 13);
    EXPECT_EQ(sortKeyColumn(MsgPage::incoming, 0), 3);
}

TEST(Confirmations, SelectionDescriptionsAndQuestionsOfEachPage) {
    MsgEntry msg, file;
    msg.msg.setName("Сводка");
    msg.msg.destObj = "Юг";
    msg.msg.receiver = "Петров";
    file.plainFile = true;
    file.path = "/q/note.txt";
    // many(n) repeats one entry n times, enough to test the count wording.
    auto many = [&](int n) { return std::vector<const MsgEntry*>(n, &msg); };
    // One entry is named by kind and name, "сообщение" with its set name or "файл" with the file
    // name cut from the path; several are named by count, "сообщения" for 2 and 4, "сообщений" for
    // 5 and 21.
    EXPECT_EQ(describeSelection({&msg}), "сообщение Сводка");
    EXPECT_EQ(describeSelection({&file}), "файл note.txt");
    EXPECT_EQ(describeSelection(many(2)), "2 сообщения");
    EXPECT_EQ(describeSelection(many(4)), "4 сообщения");
    EXPECT_EQ(describeSelection(many(5)), "5 сообщений");
    EXPECT_EQ(describeSelection(many(21)), "21 сообщений");
    // Each page has its own verb: outgoing "снять с отправки", sent "снять с контроля", incoming
    // "удалить из входных", saved and errors "удалить"; only the single outgoing message adds its
    // receiver and, in brackets, its destination object.
    EXPECT_EQ(deleteQuestion(MsgPage::outgoing, {&msg}),
              "Вы действительно хотите снять с отправки \"сообщение Сводка\" для Петров (Юг) ?");
    EXPECT_EQ(deleteQuestion(MsgPage::outgoing, many(3)),
              "Вы действительно хотите снять с отправки 3 сообщений ?");
    EXPECT_EQ(deleteQuestion(MsgPage::sent, many(2)),
              "Вы действитель хотите снять с контроля 2 сообщения ?");
    EXPECT_EQ(deleteQuestion(MsgPage::incoming, {&file}),
              "Вы действительно хотите удалить из входных файл note.txt ?");
    EXPECT_EQ(deleteQuestion(MsgPage::saved, {&msg}), "Вы действительно хотите удалить сообщение Сводка ?");
    EXPECT_EQ(deleteQuestion(MsgPage::errors, many(7)), "Вы действитель хотите удалить 7 сообщений ?");
}

}  // namespace
