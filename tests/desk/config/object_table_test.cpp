// The transport object table: its grid and memo, the search, "Записать" with its questions,
// adding and removing on disk, the close query, the object dialog's rules and the allowed-ports
// chooser, and the workstation taking objects the service created.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <algorithm>
#include <QTest>
#include <filesystem>
#include <map>

#include "channel_config.h"
#include "config_rules.h"
#include "data_tree.h"
#include "demo_site.h"
#include "desk_seams.h"
#include "fake_dialogs.h"
#include "file_helpers.h"
#include "journal_texts.h"
#include "fm_44tr_cfg.h"
#include "fm_ch_cfg.h"
#include "fm_edit_trob.h"
#include "fm_op_desk.h"
#include "fm_tm_list.h"
#include "site_sandbox.h"
#include "test_clock.h"

namespace fs = std::filesystem;

namespace {

// Every file of the Objects folder with its bytes.
std::map<std::string, std::string> objectFiles() {
    // Maps each file path to its bytes, so comparing two snapshots detects any file written, added
    // or removed under the Objects folder.
    std::map<std::string, std::string> files;
    for (auto& e : fs::recursive_directory_iterator(objectsDir())) {
        if (e.is_regular_file()) readWholeFile(e.path().string(), files[e.path().string()]);
    }
    return files;
}

// Fixture for the object-table tests. Besides the demo site it registers the configuration
// windows, and TearDown removes their form entries from the desk seams so the registration does
// not outlive the test.
class ObjectTableTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string err;
        ASSERT_TRUE(buildDemoSite(clock.t, err)) << err;
        TFmOpDesk::quitRequested = false;
        forgetDeskChannelTable();
        registerConfigWindows();
    }
    void TearDown() override {
        deskSeams().forms.erase("Fm44trCfg");
        deskSeams().forms.erase("FmChCfg");
        forgetDeskChannelTable();
        TFmOpDesk::quitRequested = false;
    }
    // An object written as the workstation writes it; with kind direct or indirect also the
    // record the object published, as the service files it.
    void addObject(int32_t id, const std::string& name, const std::string& phone = {},
                   uint8_t kind = recKind::local, bool transit = false) {
        o_TrobLocal o;
        o.ID = id;
        o.setName(name);
        o.recordKind = kind;
        o.phone = phone;
        o.useForTransit = transit;
        std::string err;
        ASSERT_TRUE(o.saveLocal("", err)) << err;
        // A local object gets no published record. A direct or indirect one also gets the file the
        // service would have stored.
        if (kind == recKind::direct || kind == recKind::indirect) {
            o_trob published;
            published.ID = id;
            published.setName(name);
            ASSERT_TRUE(published.saveToFile(trobInfoFile(id, kind), "Trob", err)) << err;
        }
    }
    // Returns -1 when no row has that name. withObjectDialog passes the result straight to
    // selectRow.
    int rowOf(const TFm44trCfg& w, const std::string& name) {
        for (int r = 0; r < w.table.rows(); ++r) {
            if (w.table.at(r)->name == name) return r;
        }
        return -1;
    }
    // The object dialog of the selected row, handed to check.
    void withObjectDialog(TFm44trCfg& w, const std::string& name, std::function<int(TFmEditTrob&)> check) {
        w.selectRow(rowOf(w, name));
        // The check's return value becomes the dialog's result, just as in the channel tests.
        dialogs.onDialog.push_back([check](QDialog* d) { return check(*dynamic_cast<TFmEditTrob*>(d)); });
        w.ActEditExecute();
    }

    TestClock clock{46000.5};
    SiteSandbox sandbox;
    FakeDialogs dialogs;
};

}  // namespace

TEST_F(ObjectTableTest, TheGridShowsMarksInNameOrderAndNumbersTheOrder) {
    // The demo site holds Восток, Север, Центр and Юг; Запад is added as a transit object, giving
    // five rows in name order.
    addObject(9, "Запад", "", recKind::local, true);
    ObjectTable t;
    t.open();
    const std::vector<std::string> names = {"Восток", "Запад", "Север", "Центр", "Юг"};
    const std::vector<std::string> first = {"1", "2 транзит", "3", "4 сам", "5"};
    ASSERT_EQ(t.rows(), 5);
    // The first column numbers rows 1 to 5 and adds a mark: "транзит" for the transit object,
    // "сам" for the own object. The stored order numbers step by two: 2, 4, … 10.
    for (int r = 0; r < 5; ++r) {
        const std::vector<std::string> texts = t.rowTexts(r);
        EXPECT_EQ(texts[1], names[r]);
        EXPECT_EQ(texts[0], first[r]);
        EXPECT_EQ(t.at(r)->orderNo, 2 * (r + 1));
    }
    const std::vector<std::string> north = t.rowTexts(2), east = t.rowTexts(0), south = t.rowTexts(4);
    // Column 3 holds the address, or "НЕДОСТУПЕН" when the object has none. Column 6 holds the
    // ports, and column 5 holds counts shown as "0 (0)".
    EXPECT_EQ(north[3], "IP=10.0.0.3");
    EXPECT_EQ(north[6], "любой порт");
    EXPECT_EQ(east[3], "НЕДОСТУПЕН");
    EXPECT_EQ(east[6], "");
    EXPECT_EQ(south[5], "0 (0)");
    // With showIDs set, the first column also carries the object's ID after padding, e.g. 1 for
    // the own Центр and 9 for Запад.
    t.showIDs = true;
    EXPECT_EQ(t.rowTexts(3)[0], "4 сам      1");
    EXPECT_EQ(t.rowTexts(1)[0], "2 транзит  9");
    // Only the memo's first line is compared, i.e. the text before the first '\r'.
    EXPECT_EQ(t.memo(4).substr(0, t.memo(4).find('\r')), "Используемый/Предлагаемый тел.номер\t: 84951234567 / ");
}

TEST_F(ObjectTableTest, TheSearchFindsPartsWithoutRegardToCaseAndDoesNotWrap) {
    addObject(9, "Иванов", "8w495 111");
    addObject(11, "Петров", "8495 222");
    TFm44trCfg w;
    // The trailing comment gives the rows in name order after Иванов (ID 9) and Петров (ID 11) are
    // added.
    w.FormShow();  // Восток Иванов Петров Север Центр Юг
    struct Step {
        int field;
        bool down;
        const char* text;
        bool next;
        const char* selected;
        bool notFound;
    };
    // Typing searches starting from the selected row itself, while Next starts past it. When
    // nothing matches, the selection stays and one "not found" message appears. The trace: "в"
    // moves down to Петров, then up to Иванов, then to Восток. A further step up finds nothing,
    // because the search does not wrap. Field 2 searches phones, where "8w" matches Иванов's
    // number.
    const Step steps[] = {
        {0, true, "ивано", false, "Иванов", false},
        {0, true, "ивано", true, "Иванов", true},   // past the last match
        {0, true, "  В ", false, "Иванов", false},  // from the selected row itself
        {0, true, "в", true, "Петров", false},
        {0, false, "в", true, "Иванов", false},
        {0, false, "в", true, "Восток", false},
        {0, false, "в", true, "Восток", true},      // no wrapping at the top
        {2, true, "8w", false, "Иванов", false},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.text);
        dialogs.informed.clear();
        w.rgSearchField->button(s.field)->setChecked(true);
        w.rgDirection->button(s.down ? 0 : 1)->setChecked(true);
        if (s.next) {
            // Signals are blocked so that setting the text does not start a search of its own;
            // only BtnNextClick searches.
            w.EdSearch->blockSignals(true);
            w.EdSearch->setText(s.text);
            w.EdSearch->blockSignals(false);
            w.BtnNextClick();
        } else {
            w.EdSearch->setText(s.text);
        }
        ASSERT_NE(w.selected(), nullptr);
        EXPECT_EQ(w.selected()->name, s.selected);
        EXPECT_EQ(dialogs.informed.size(), s.notFound ? 1u : 0u);
        if (s.notFound) {
            EXPECT_EQ(dialogs.informed[0].text, "Искомая строка не найдена");
        }
    }
}

TEST_F(ObjectTableTest, SavingNamesThatDifferOnlyInCaseAsksWithBothNamesAndIDs) {
    // "север" (ID 9) differs from the demo's "Север" (ID 3) only in case.
    addObject(9, "север");
    TFm44trCfg w;
    w.FormShow();
    w.selectRow(rowOf(w, "Юг"));
    w.ActIsSelfExecute();
    // Marking Юг as own changes only the own mark, not the list.
    ASSERT_TRUE(w.table.ownChanged);
    const auto before = objectFiles();
    dialogs.answer = false;
    w.ActsaveExecute();
    ASSERT_EQ(dialogs.asked.size(), 1u);
    const QString text = dialogs.asked[0].text;
    EXPECT_EQ(dialogs.asked[0].caption, "Запрос подтверждения");
    EXPECT_TRUE(text.startsWith("объекты с одинаковыми названиями ")) << text.toStdString();
    EXPECT_TRUE(text.contains("Север(3)") && text.contains("север(9)")) << text.toStdString();
    EXPECT_TRUE(text.endsWith("). Записать ?")) << text.toStdString();
    // Answering No also drops the pending own change: no file changes and the self ID stays the
    // demo's own object.
    EXPECT_FALSE(w.table.ownChanged);
    EXPECT_EQ(objectFiles(), before);
    EXPECT_EQ(readSelfID(), kDemoOwn);

    // Yes writes: the new own object's record and "selfInfo".
    dialogs.answer = true;
    // Marked again because the No answer undid the earlier mark.
    w.selectRow(rowOf(w, "Юг"));
    w.ActIsSelfExecute();
    w.ActsaveExecute();
    // Yes writes the new self ID and the direct record that Юг publishes as the own object.
    EXPECT_EQ(readSelfID(), kDemoSouth);
    EXPECT_TRUE(fileExists(trobInfoFile(kDemoSouth, recKind::direct)));
    EXPECT_FALSE(w.table.ownChanged || w.table.listChanged);
    const std::vector<std::string> journal = userJournal();
    auto journalled = [&journal](const std::string& text) {
        return std::find(journal.begin(), journal.end(), text) != journal.end();
    };
    // The journal lists all five objects: own, address or route for each.
    EXPECT_TRUE(journalled("Обновление списка абонентов, 5 абонентов:"));
    EXPECT_TRUE(journalled("Юг - собственный"));
    EXPECT_TRUE(journalled("Север, IP=10.0.0.3"));
}

TEST_F(ObjectTableTest, TheOwnObjectIsNeverDeletedAndAnotherLeavesTheTreeWithItsQueue) {
    TFm44trCfg w;
    w.FormShow();
    w.selectRow(rowOf(w, "Центр"));
    // The Delete button is disabled on the own row, but the action still checks for itself and
    // refuses.
    EXPECT_FALSE(w.BtnDel->isEnabled());
    w.ActDelMainExecute();  // the Delete key runs it whatever the button says
    ASSERT_EQ(dialogs.informed.size(), 1u);
    EXPECT_EQ(dialogs.informed[0].text, "Нельзя удалять собственный объект");
    EXPECT_EQ(dialogs.informed[0].caption, "Таблица транспортных объектов");
    EXPECT_TRUE(dialogs.asked.empty());
    EXPECT_EQ(w.table.rows(), 4);
    // The own object's folder survives the refused delete.
    EXPECT_TRUE(dirExists(trobDir(kDemoOwn)));

    dialogs.informed.clear();
    w.selectRow(rowOf(w, "Север"));
    // Deleting another object asks first. It then removes the object's folder and message folder
    // at once and reports its two queued messages as moved to the error folder.
    w.ActDelMainExecute();
    ASSERT_EQ(dialogs.asked.size(), 1u);
    EXPECT_EQ(dialogs.asked[0].text, "Вы действительно хотите удалить объект Север ?");
    ASSERT_EQ(dialogs.informed.size(), 1u);
    EXPECT_EQ(dialogs.informed[0].text, "Объект Север удален \r\nсообщения перемещены в каталог ошибочных: 2 шт.");
    EXPECT_EQ(w.table.rows(), 3);
    EXPECT_FALSE(dirExists(trobDir(kDemoNorth)));
    EXPECT_FALSE(dirExists(msgDir(kDemoNorth)));
    // The deletion acted directly on disk, so nothing remains pending to save.
    EXPECT_FALSE(w.table.listChanged || w.table.ownChanged);  // acted on disk at once
}

TEST_F(ObjectTableTest, AddingAfterIDsOneTwoFiveWritesSevenAtOnce) {
    // Only IDs 1, 2 and 5 exist on disk; the new object is expected to get ID 7.
    fs::remove_all(objectsDir());
    addObject(1, "Центр");
    addObject(2, "Пост");
    addObject(5, "База");
    TFm44trCfg w;
    w.FormShow();
    dialogs.onDialog.push_back([](QDialog* d) {
        auto* e = dynamic_cast<TFmEditTrob*>(d);
        e->EdName->setText("Новый");
        e->BtnOKClick();
        return d->result();
    });
    w.ActAddExecute();
    o_TrobLocal stored;
    std::string err;
    // Adding writes the object's folder immediately, with no separate save.
    ASSERT_TRUE(stored.loadFromFolder(trobDir(7), err)) << err;
    EXPECT_EQ(stored.name, "Новый");
    // On disk the order number is 14. After the grid renumbers by name in steps of two, the object
    // becomes 4, the second row.
    EXPECT_EQ(stored.orderNo, 14);  // written before the grid renumbers it
    const std::vector<std::string> journal = userJournal();
    ASSERT_FALSE(journal.empty());
    EXPECT_EQ(journal.back().rfind("Добавление абонента Новый, , ", 0), 0u) << journal.back();
    EXPECT_EQ(w.selected()->ID, 7);
    EXPECT_EQ(w.selected()->orderNo, 4);  // the second row by name: База Новый Пост Центр
    // The add was already on disk, so the list is not marked as changed.
    EXPECT_FALSE(w.table.listChanged);
}

TEST_F(ObjectTableTest, TheObjectDialogKeepsNamesItDoesNotOwnAndTypesOnlyDialCharacters) {
    addObject(9, "Запад", "123", recKind::direct);
    TFm44trCfg w;
    w.FormShow();
    struct Case {
        const char* name;
        bool readOnly;
    };
    // Запад is direct and has a published record, so its name is read-only; Север and Центр are
    // editable. The self-info panel is hidden only for Центр, the own object.
    for (const Case c : {Case{"Запад", true}, Case{"Север", false}, Case{"Центр", false}}) {
        withObjectDialog(w, c.name, [&](TFmEditTrob& d) {
            EXPECT_EQ(d.EdName->isReadOnly(), c.readOnly) << c.name;
            EXPECT_EQ(d.PnSelfInfo->isVisibleTo(&d), std::string(c.name) != "Центр") << c.name;
            return QDialog::Rejected;
        });
    }
    withObjectDialog(w, "Юг", [](TFmEditTrob& d) {
        // OK stays disabled until something is edited.
        EXPECT_FALSE(d.BtnOK->isEnabled());
        d.edTel->clear();
        // The phone field accepts only dial characters: the '-' is dropped and "8w,1 p" remains.
        QTest::keyClicks(d.edTel, "8-w,1 p");
        EXPECT_EQ(d.edTel->text(), "8w,1 p");
        EXPECT_TRUE(d.BtnOK->isEnabled());
        return QDialog::Rejected;
    });
}

TEST_F(ObjectTableTest, EmptyingTheTelephoneTurnsToTransitThroughTheOnlyCandidate) {
    // Узел is the only object marked for transit, so it is the only candidate.
    addObject(9, "Узел", "555", recKind::local, true);
    TFm44trCfg w;
    w.FormShow();
    withObjectDialog(w, "Юг", [](TFmEditTrob& d) {
        EXPECT_FALSE(d.transitShown());
        EXPECT_TRUE(d.EdTransObjName->text().isEmpty());
        d.edTel->setFocus();
        d.edTel->selectAll();
        // The text is deleted with a real key press so that the dialog's own edit handling runs.
        // Emptying the phone switches the object to transit through Узел, hides the ports and
        // schedule panels, and empties the schedule.
        QTest::keyClick(d.edTel, Qt::Key_Backspace);
        EXPECT_TRUE(d.transitShown());
        EXPECT_TRUE(d.rbTransit->isChecked());
        EXPECT_EQ(d.EdTransObjName->text(), "Узел");
        EXPECT_FALSE(d.PnPorts->isVisibleTo(&d) || d.PnSchedule->isVisibleTo(&d));
        EXPECT_TRUE(d.PnTransit->isVisibleTo(&d));
        EXPECT_EQ(d.schedule().count(), 0);
        d.BtnOKClick();
        return d.result();
    });
    // Accepting changes only the table in memory: the list is marked as changed and Save is
    // enabled.
    o_TrobLocal* south = w.table.at(rowOf(w, "Юг"));
    EXPECT_EQ(south->transObj, "Узел");
    EXPECT_EQ(south->describe(), "транзит через Узел");
    EXPECT_TRUE(w.table.listChanged);
    EXPECT_TRUE(w.BtnSave->isEnabled());
}

// Only the three direct COM channels are offered; the TCP channel is left out. The boxes are
// sorted by their text, so COM10 comes before COM2.
TEST_F(ObjectTableTest, TheAllowedPortsAreTheSerialChannelsInTextOrder) {
    o_ioList channels;
    for (int32_t port : {1, 2, 10}) {
        auto c = std::make_unique<o_chDescription>();
        c->portNo = port;
        c->kind = chKind::direct;
        channels.add(std::move(c));
    }
    channels.add(defaultTcpChannel());
    std::string comPorts = std::string(1, '\x02');
    dialogs.onDialog.push_back([](QDialog* d) {
        auto* p = dynamic_cast<TFm_COMUsed*>(d);
        QStringList texts;
        for (QCheckBox* b : p->portBoxes) texts << b->text() + (b->isChecked() ? "+" : "");
        EXPECT_EQ(texts, QStringList({"COM1", "COM10", "COM2+"}));
        EXPECT_FALSE(p->cbAny->isChecked());
        // Checks COM10, the second box, next to the already checked COM2.
        p->portBoxes[1]->setChecked(true);
        return QDialog::Accepted;
    });
    ASSERT_TRUE(ChoosePorts(nullptr, channels, comPorts));
    // The ports come back in box order, COM10 before COM2.
    EXPECT_EQ(comPorts, std::string("\x0A\x02"));
    // Ports without a channel are named after the dialog, and kept.
    o_trobList list;
    o_TrobLocal object;
    object.setName("Порты");
    object.phone = "1";
    // Two of the object's ports have no channel. After OK they are named in a warning and kept
    // unchanged.
    object.comPorts = std::string("\x03\x01\x07", 3);
    dialogs.onDialog.push_back([](QDialog* d) {
        auto* e = dynamic_cast<TFmEditTrob*>(d);
        e->EdName->setText("Порты 2");
        e->BtnOKClick();
        return e->result();
    });
    // EditObject returns true on accept. The object list is empty, so no name clash can arise.
    ASSERT_TRUE(EditObject(nullptr, object, false, list, channels));
    ASSERT_EQ(dialogs.informed.size(), 1u);
    EXPECT_EQ(dialogs.informed[0].caption, "Предупреждение");
    EXPECT_EQ(dialogs.informed[0].text, "Указано использование неподключенных СОМ-портов: 3, 7");
    EXPECT_EQ(object.comPorts, std::string("\x03\x01\x07", 3));
    EXPECT_EQ(object.name, "Порты 2");
}

TEST_F(ObjectTableTest, TheCloseQueryDropsUnsavedEditsOnNoAndKeepsTheWindowOnCancel) {
    TFm44trCfg w;
    w.show();  // every opening reads the disk
    const auto before = objectFiles();
    withObjectDialog(w, "Юг", [](TFmEditTrob& d) {
        d.edTel->setText("999");
        d.cbTelNo->setChecked(true);
        d.BtnOKClick();
        return d.result();
    });
    ASSERT_TRUE(w.table.listChanged);
    struct Step {
        int answer;
        bool closes;
    };
    // Cancel keeps the window open, while No closes it without writing. Each answer sees the same
    // question exactly once.
    for (const Step s : {Step{QMessageBox::Cancel, false}, Step{QMessageBox::No, true}}) {
        dialogs.asked.clear();
        dialogs.informed.clear();
        dialogs.threeWay = s.answer;
        w.reject();
        EXPECT_EQ(w.isVisible(), !s.closes);
        ASSERT_EQ(dialogs.asked.size(), 1u);
        EXPECT_EQ(dialogs.asked[0].text, "Список абонентов изменен. Записать ?");
    }
    // Neither answer wrote anything to disk.
    EXPECT_EQ(objectFiles(), before);
    // The route check after closing: Восток has no route.
    ASSERT_EQ(dialogs.informed.size(), 1u);
    EXPECT_EQ(dialogs.informed[0].caption, "Предупреждение");
    EXPECT_EQ(dialogs.informed[0].text, "Следующие объекты недоступны: Восток");
    // Reading the disk again brings back Юг's original phone, so the 999 edit is gone.
    w.FormShow();
    EXPECT_EQ(w.table.at(rowOf(w, "Юг"))->phone, "84951234567");
}

TEST_F(ObjectTableTest, ObjectsTheServiceCreatesAppearInTheMainWindowAndTheOpenTable) {
    auto main = std::make_unique<TFmOpDesk>();
    main->FirstActivation();
    // Lets the main window close at the end of the test without asking.
    main->closeWithoutQuestion = true;
    // The table is a child of the main window and is destroyed with it.
    auto* table = new TFm44trCfg(main.get());
    table->show();
    ASSERT_EQ(table->table.rows(), 4);
    // Clears any pending signal before the service side acts.
    checkReconfigure();

    // The service files a record it received through a transit node, signals, and takes its
    // own signal at once.
    addObject(12, "Дальний", "", recKind::indirect);
    signalReconfigure();
    // The desk's own signal is seen at once.
    ASSERT_TRUE(checkReconfigure());
    // One timer tick takes up the reconfiguration: ID 12 reaches the main window's object list and
    // the open table.
    main->Timer1Timer();
    EXPECT_GE(main->Fm_q17MsgLists->objects().indexOfID(12), 0);
    EXPECT_GE(rowOf(*table, "Дальний"), 0);

    // With edits under way the edits stay and the new object joins them.
    withObjectDialog(*table, "Юг", [](TFmEditTrob& d) {
        d.edTel->setText("777");
        d.BtnOKClick();
        return d.result();
    });
    addObject(14, "Ближний", "", recKind::indirect);
    signalReconfigure();
    main->Timer1Timer();
    EXPECT_GE(rowOf(*table, "Ближний"), 0);
    // The new object joins the table without discarding the unsaved phone edit.
    EXPECT_EQ(table->table.at(rowOf(*table, "Юг"))->phone, "777");
    EXPECT_TRUE(table->table.listChanged);
    // Clearing the change mark and raising the quit flag lets both windows go down without
    // questions.
    table->table.listChanged = false;
    TFmOpDesk::quitRequested = true;  // no questions on the way out
}

TEST_F(ObjectTableTest, TheScheduleEditorKeepsOneDedicatedLineFirstAndWorksOnACopy) {
    // Resets the interval offered to a new row, so the first add starts at 00:00.
    resetOfferedInterval();
    o_tm2List schedule;
    auto day = std::make_unique<o_tmCallEl>();
    // Times are fractions of a day: 8/24 is 08:00 and 12/24 is 12:00.
    day->tmFrom = 8 / 24.0;
    day->tmTill = 12 / 24.0;
    schedule.add(std::move(day));
    TFmTmList editor("Юг", schedule, nullptr);
    EXPECT_EQ(editor.windowTitle(), "Расписание доступа к абоненту Юг");
    // Each interval dialog: whether the dedicated-line box is offered, what it starts with,
    // and what the operator does.
    struct Step {
        const char* what;
        std::function<void()> run;
        bool offered;
        const char* from;
        bool dedicate;
    };
    // The first add becomes the dedicated line, and checking the box disables the from-time and
    // sets the till-time to 23:59:59. The second add is not offered the box because a dedicated
    // line exists. Row 2 is the original 08:00 interval, while row 0, the dedicated line, offers
    // the box again.
    const Step steps[] = {
        {"the first add offers the whole day and the box", [&] { editor.ActAddExecute(); }, true, "00:00:00", true},
        {"no second dedicated line", [&] { editor.ActAddExecute(); }, false, "00:00:00", false},
        {"an ordinary row does not offer the box", [&] { editor.Grid->selectRow(2); editor.ActEditExecute(); }, false, "08:00:00", false},
        {"the first row does", [&] { editor.Grid->selectRow(0); editor.ActEditExecute(); }, true, "00:00:00", true},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        bool ran = false;
        // ran catches a step whose action opened no dialog at all.
        dialogs.onDialog.push_back([&](QDialog* d) {
            auto* i = dynamic_cast<TFm_edTmAbo1*>(d);
            ran = true;
            EXPECT_EQ(i->cbDedicated->isVisibleTo(i), s.offered);
            EXPECT_EQ(i->tmFrom->time().toString("HH:mm:ss"), s.from);
            if (s.dedicate) {
                i->cbDedicated->setChecked(true);
                EXPECT_FALSE(i->tmFrom->isEnabled());
                EXPECT_EQ(i->tmTill->time().toString("HH:mm:ss"), "23:59:59");
            }
            return QDialog::Accepted;
        });
        s.run();
        EXPECT_TRUE(ran);
    }
    // The working copy holds the original row plus the two added ones, with the dedicated line
    // kept first.
    ASSERT_EQ(editor.copy.count(), 3);
    EXPECT_TRUE(dynamic_cast<o_tmCallEl*>(editor.copy.item(0))->dedicated);
    EXPECT_EQ(editor.Grid->item(0, 2)->text(), "выделенная линия");
    EXPECT_EQ(schedule.count(), 1);  // the object's schedule is untouched until accepted
    // Answering No to the delete question keeps all three rows.
    dialogs.answer = false;
    editor.Grid->selectRow(0);
    editor.ActDelExecute();
    ASSERT_EQ(dialogs.asked.size(), 1u);
    EXPECT_TRUE(dialogs.asked[0].text.startsWith("Вы действительно хотите удалить интервал "));
    EXPECT_EQ(editor.copy.count(), 3);
}

TEST_F(ObjectTableTest, WithoutAnOwnObjectSavingAsksAndClosingSaysSo) {
    std::string err;
    // With the self ID cleared the desk has no own object.
    ASSERT_TRUE(writeSelfID(0, err)) << err;
    TFm44trCfg w;
    w.show();
    withObjectDialog(w, "Юг", [](TFmEditTrob& d) {
        d.edTel->setText("111");
        d.BtnOKClick();
        return d.result();
    });
    const auto before = objectFiles();
    dialogs.answer = false;
    w.ActsaveExecute();
    ASSERT_EQ(dialogs.asked.size(), 1u);
    // No leaves the files untouched and the list still marked as changed.
    EXPECT_EQ(dialogs.asked[0].text, "Не определен собственный объект. Записать ?");
    EXPECT_EQ(objectFiles(), before);
    EXPECT_TRUE(w.table.listChanged);

    dialogs.answer = true;
    // Yes writes despite the missing own object, and the new phone reaches disk.
    w.ActsaveExecute();
    EXPECT_FALSE(w.table.listChanged);
    o_TrobLocal south;
    ASSERT_TRUE(south.loadFromFolder(trobDir(kDemoSouth), err)) << err;
    EXPECT_EQ(south.phone, "111");

    dialogs.informed.clear();
    // Closing reports the missing own object as an error.
    w.reject();
    ASSERT_EQ(dialogs.informed.size(), 1u);
    EXPECT_EQ(dialogs.informed[0].caption, "Ошибка");
    EXPECT_EQ(dialogs.informed[0].text, "Собственный объект не определен");
}
