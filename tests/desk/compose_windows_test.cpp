// Composing from the windows over the demo site, dialogs answered through the seam: "Добавить" of
// the message lists with the chooser and "Удержать", several attachments packed into one zip,
// the removable-medium question, the dialog's deadline and text rules, the media register
// window and the groups editor; and the send agent's command line and desktop registration.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <filesystem>
#include <fstream>
#include <optional>

#include "agent_registration.h"
#include "compose_and_send.h"
#include "data_tree.h"
#include "demo_site.h"
#include "event_journal.h"
#include "fake_dialogs.h"
#include "file_helpers.h"
#include "fm_ayt_flop.h"
#include "fm_groups.h"
#include "fm_info.h"
#include "fm_long_proc.h"
#include "fm_msg1.h"
#include "fm_msg_lists.h"
#include "fm_select_dest.h"
#include "media_register.h"
#include "message_saving.h"
#include "post_agent.h"
#include "site_sandbox.h"
#include "temp_dir.h"
#include "test_clock.h"
#include "zip_archive.h"
#include "fake_drives.h"

namespace fs = std::filesystem;

namespace {

void writeFile(const std::string& path, const std::string& data) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << data;
}

// Only regular files count, so folders inside a message directory are skipped.
std::vector<std::string> queued(int id) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(msgDir(id), ec))
        if (e.is_regular_file()) out.push_back(e.path().string());
    return out;
}

// Fills the message dialog: title, one object chosen through the chooser, send mode; then
// "Готово".
std::function<int(QDialog*)> composeTo(FakeDialogs& dialogs, const QString& title,
                                       const QString& object, int how) {
    // dialogs is captured by reference, so the FakeDialogs must outlive the returned handler.
    return [&dialogs, title, object, how](QDialog* d) {
        auto* m = qobject_cast<TFm_msg1*>(d);
        if (m == nullptr) return int(QDialog::Rejected);
        m->edName->setCurrentText(title);
        m->MemoMsg->setPlainText("Строка 1\nСтрока 2");
        dialogs.onDialog.push_front([object](QDialog* c) {
            auto* chooser = qobject_cast<TFmSelectDest*>(c);
            if (chooser == nullptr || !chooser->selectInAll(object)) return int(QDialog::Rejected);
            chooser->ActAddExecute();
            return int(QDialog::Accepted);
        });
        m->BtnReceiverClick();
        m->rgHold->button(how)->setChecked(true);
        m->BtnOKClick();
        return m->result();
    };
}

class ComposeWindowsTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string err;
        ASSERT_TRUE(buildDemoSite(clock.t, err)) << err;
        for (int id : {kDemoNorth, kDemoSouth, kDemoEast}) deleteFiles(msgDir(id), "*");
        // A zero start delay lets the long-process window work at once. TearDown restores 1000 so
        // later tests see the usual delay.
        TFmLongProc::startDelayMs = 0;
        registerComposition();
    }
    void TearDown() override { TFmLongProc::startDelayMs = 1000; }

    TestClock clock{46000.5};
    SiteSandbox sandbox;
    FakeDialogs dialogs;
    TempDir files;
};

}  // namespace

TEST_F(ComposeWindowsTest, AddFromTheListsQueuesAHeldMessageThatTheOutgoingPageLists) {
    TFmInfo info;
    TFm_q17MsgLists lists(nullptr, &info);
    lists.showPage(MsgPage::outgoing);
    dialogs.onDialog.push_back(composeTo(dialogs, "Сводка по связи", "Юг", 2));
    lists.ActAddMsgExecute();
    // Each dialog opened is recorded by name: the message dialog first, then the chooser it
    // opened.
    EXPECT_EQ(dialogs.dialogsRun, (std::vector<QString>{"Fm_msg1", "FmSelectDest"}));
    ASSERT_EQ(queued(kDemoSouth).size(), 1u);
    const std::string path = queued(kDemoSouth)[0];
    EXPECT_EQ(extractFileExt(path), ".hold");
    // Queue file names start with the urgency, and a new message is not urgent.
    EXPECT_EQ(fileNameOf(path).substr(0, 1), "4");  // a new record is not urgent

    o_msh back;
    std::string err;
    ASSERT_TRUE(back.load(path, err)) << err;
    EXPECT_EQ(back.name, "Сводка по связи");
    EXPECT_EQ(back.destObj, "Юг");
    EXPECT_EQ(back.sourObj, "Центр");
    // The text box's \n line breaks are stored as \r\n.
    EXPECT_EQ(back.msgText, "Строка 1\r\nСтрока 2");
    EXPECT_EQ(back.urgency, kNonUrgent);
    MsgListModel& m = *lists.model(MsgPage::outgoing);
    int row = -1;
    for (int r = 0; r < m.rowCount(); ++r)
        if (m.entryAt(r)->title() == "Сводка по связи") row = r;
    ASSERT_GE(row, 0);
    // A held message is shown on the outgoing page with " уд" at the end of its first cell.
    EXPECT_TRUE(m.cellText(row, 0).endsWith(" уд"));
    EXPECT_TRUE(checkSendScan());
}

TEST_F(ComposeWindowsTest, SeveralAttachmentsArePackedIntoOneArchiveThatUnpacksToTheSameBytes) {
    const std::string a = joinPath(files.path(), "a/отчет.txt"), b = joinPath(files.path(), "b/схема.bin");
    writeFile(a, "отчет\r\n");
    writeFile(b, std::string(200000, '\x07'));
    o_trobList objects;
    objects.loadAll(true);
    dialogs.onDialog.push_back([&](QDialog* d) {
        auto* m = qobject_cast<TFm_msg1*>(d);
        // Two attachments are set directly, so the send must pack them into one zip.
        m->setAttachments({a, b});
        m->setAddressees({objectAddressee(*objects.at(objects.indexOfName("Север")))});
        m->BtnOKClick();
        return m->result();
    });
    o_msh msg;
    ASSERT_TRUE(ComposeAndSend(nullptr, msg, objects));
    ASSERT_EQ(queued(kDemoNorth).size(), 1u);
    o_msh back;
    std::string err;
    ASSERT_TRUE(back.load(queued(kDemoNorth)[0], err)) << err;
    EXPECT_EQ(back.attachedList, "отчет.txt;схема.bin");
    // unpackedSize is the sum of the original bytes; the text file counts its UTF-8 bytes, not its
    // letters.
    EXPECT_EQ(back.unpackedSize, 200000 + static_cast<int>(std::string("отчет\r\n").size()));
    EXPECT_EQ(extractFileExt(back.attachedName), ".zip");
    // The temporary archive is gone; the copy inside the message unpacks to the originals.
    EXPECT_FALSE(fileExists(joinPath(tempDir(), back.attachedName)));
    const std::string zip = joinPath(files.path(), "copy.zip");
    ASSERT_TRUE(extractAttachment(back, zip, {}, err)) << err;
    for (const std::string& f : {a, b}) {
        std::string target, got, want;
        ASSERT_TRUE(UnzipEntry(zip, fileNameOf(f), joinPath(files.path(), "out"), target, err)) << err;
        readWholeFile(target, got);
        readWholeFile(f, want);
        EXPECT_EQ(got, want) << f;
    }
    // "Записать" of the lists unpacks them beside the text file and leaves no archive behind.
    const std::string saveDir = joinPath(files.path(), "saved");
    // The message has no title, so the attachments folder is named after "Без_названия". The
    // result text names both files and that folder.
    SaveOutcome saved = saveMessage(back, true, false, saveDir, objects);
    ASSERT_TRUE(saved.ok) << saved.errorText;
    const std::string filesDir = joinPath(saveDir, "Без_названия_files");
    EXPECT_NE(saved.resultText.find("\rПриложения \"отчет.txt;схема.bin\" записаны в каталог: \"" +
                                    filesDir + "\""),
              std::string::npos)
        << saved.resultText;
    for (const std::string& f : {a, b}) {
        std::string got, want;
        readWholeFile(joinPath(filesDir, fileNameOf(f)), got);
        readWholeFile(f, want);
        EXPECT_EQ(got, want) << f;
    }
    // Nothing is left in the temp folder after saving.
    EXPECT_TRUE(fs::is_empty(tempDir()));
}

TEST_F(ComposeWindowsTest, AnUnregisteredMediumIsAskedAboutAndNoWritesNothing) {
    FakeDrives drives;
    RemovableDrive stick;
    // The fake stick is mounted at the test's file folder, so the attachment lies on a removable
    // medium with serial 77.
    stick.mountPoint = files.path();
    stick.hasSerial = true;
    stick.serial = 77;
    drives.list = {stick};
    const std::string f = joinPath(files.path(), "приказ.doc");
    writeFile(f, "data");
    o_trobList objects;
    objects.loadAll(true);
    auto confirm = [&](QDialog* d) {
        auto* m = qobject_cast<TFm_msg1*>(d);
        EXPECT_EQ(m->attachments(), std::vector<std::string>{f});
        m->setAddressees({objectAddressee(*objects.at(objects.indexOfName("Юг")))});
        m->BtnOKClick();
        return m->result();
    };
    // Answering no to the unregistered-medium question cancels the whole send: nothing is queued.
    dialogs.answer = false;
    dialogs.onDialog.push_back(confirm);
    o_msh msg;
    EXPECT_FALSE(ComposeAndSend(nullptr, msg, objects, f));
    ASSERT_EQ(dialogs.asked.size(), 1u);
    EXPECT_EQ(dialogs.asked[0].caption, "Запрос подтверждения");
    EXPECT_EQ(dialogs.asked[0].text, "ГМД не регистрирован. Отправить все равно ?");
    EXPECT_TRUE(queued(kDemoSouth).empty());

    // Registered: the owner goes with the message, nothing is asked.
    std::string err;
    FlopRecord r;
    r.serial = 77;
    r.owner = "Сидоров";
    // Once serial 77 is registered, the same send asks nothing more (still one question). The
    // owner travels in senderFlop.
    ASSERT_TRUE(appendMediaRecord(mediaRegisterFile(), r, err));
    dialogs.onDialog.push_back(confirm);
    o_msh again;
    ASSERT_TRUE(ComposeAndSend(nullptr, again, objects, f));
    EXPECT_EQ(dialogs.asked.size(), 1u);
    o_msh back;
    ASSERT_EQ(queued(kDemoSouth).size(), 1u);
    back.load(queued(kDemoSouth)[0], err);
    EXPECT_EQ(back.senderFlop, "Сидоров");
    EXPECT_EQ(back.attachedName, "приказ.doc");
    // A single attachment keeps its own name and size (4 bytes) instead of being packed into a
    // zip.
    EXPECT_EQ(back.attachedSize, 4);
}

TEST_F(ComposeWindowsTest, TheDialogClampsTheDeadlineAndWarnsAboutLongTexts) {
    o_trobList objects;
    objects.loadAll(true);
    TFm_msg1 m;
    o_msh msg;
    // Setting up the dialog with no deadline starts it three days ahead with the box unticked.
    m.setup(msg, objects, kDemoOwn, {}, nullptr);
    EXPECT_FALSE(m.CBTimeLast->isChecked());
    EXPECT_DOUBLE_EQ(m.deadline(), clock.t + 3);
    // Ten minutes ahead becomes thirty.
    const QDateTime tenMinutes = toQDateTime(clock.t + 10.0 / 1440);
    m.dtpDate->setDate(tenMinutes.date());
    m.dtpTime->setTime(tenMinutes.time());
    // The date and time pickers hold whole minutes, so the comparison allows one second of slack.
    EXPECT_NEAR(m.deadline(), clock.t + 30.0 / 1440, 1.0 / 86400);
    // 65536 characters show the warning, and the dialog still confirms.
    m.MemoMsg->setPlainText(QString(65535, 'x'));
    // 65535 characters keep the warning hidden, and 65536 show it. The text is kept whole at
    // 65536.
    EXPECT_TRUE(m.lMsgMaxSize->isHidden());
    m.MemoMsg->setPlainText(QString(65536, 'x'));
    EXPECT_FALSE(m.lMsgMaxSize->isHidden());
    // Without an addressee "Готово" refuses; the circular needs none.
    m.BtnOKClick();
    ASSERT_EQ(dialogs.informed.size(), 1u);
    EXPECT_EQ(dialogs.informed[0].text, "Ошибка: не указан получатель");
    // "Циркуляр" sets the destination to "*" and disables choosing an addressee.
    m.BtnAllClick();
    EXPECT_EQ(m.edReceiver->text(), "Циркуляр");
    EXPECT_FALSE(m.BtnReceiver->isEnabled());
    m.BtnOKClick();
    EXPECT_EQ(m.result(), QDialog::Accepted);
    o_msh out;
    m.readInto(out);
    EXPECT_EQ(out.destObj, "*");
    EXPECT_EQ(out.msgText.size(), 65536u);
    // With two objects, one of them the own one, the other is preselected.
    o_trobList two;
    two.loadAll(true);
    two.deleteAt(two.indexOfName("Юг"));
    two.deleteAt(two.indexOfName("Восток"));
    // With only the own object and Север left, Север is chosen at setup.
    m.setup(msg, two, kDemoOwn, {}, nullptr);
    EXPECT_EQ(m.edReceiver->text(), "Север");
}

TEST_F(ComposeWindowsTest, TheMediaRegisterWindowRegistersRecognisesAndDeletes) {
    FakeDrives drives;
    RemovableDrive stick;
    stick.mountPoint = "/media/op/STICK";
    stick.hasSerial = true;
    stick.serial = 4242;
    drives.list = {stick};
    TFm_aytFlop w;
    // The window lists the one fake stick by its generic name, since it has no label.
    ASSERT_EQ(w.cb_gmd->count(), 1);
    EXPECT_EQ(w.cb_gmd->itemText(0), "Cъемный диск (/media/op/STICK)");
    // The stick's serial is not in the register yet, so delete is disabled.
    w.cb_gmdClick(0);
    EXPECT_EQ(w.lState->text(), "незарегистрирован");
    EXPECT_FALSE(w.bt_del->isEnabled());

    dialogs.onDialog.push_back([](QDialog* d) {
        auto* f = qobject_cast<Tfr_addListFlop*>(d);
        // The first OK without an owner is refused with a message. The same dialog is then filled
        // in and confirmed.
        f->bt_okClick();  // no owner yet
        f->edOwner->setText("Петров П.П.");
        f->cbRank->setCurrentIndex(3);
        f->edDepartment->setText("123456789012345678901");
        f->bt_okClick();
        return f->result();
    });
    w.bt_addClick();
    ASSERT_EQ(dialogs.informed.size(), 1u);
    EXPECT_EQ(dialogs.informed[0].text, "Ошибка! Не указан владелец.");
    std::vector<FlopRecord> records;
    std::string err;
    ASSERT_TRUE(readMediaRegister(mediaRegisterFile(), records, err));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].serial, 4242);
    // The 21-character department is saved cut to 20.
    EXPECT_EQ(records[0].department, "12345678901234567890");
    EXPECT_EQ(w.sg1->item(0, 1)->text(), "капитан");
    // The grid keeps one empty row after the records.
    EXPECT_EQ(w.sg1->rowCount(), 2);  // one spare row
    EXPECT_TRUE(w.bt_del->isEnabled());

    // Adding the same serial again is refused and names its owner.
    w.bt_addClick();  // the same medium again
    ASSERT_EQ(dialogs.informed.size(), 2u);
    EXPECT_EQ(dialogs.informed[1].text, "Этот носитель уже зарегистрирован!\rЕго владелец Петров П.П.");
    EXPECT_EQ(w.lState->text(), "зарегистрирован");

    w.sg1->setCurrentCell(0, 0);
    w.bt_delClick();
    // The removal question quotes the owner. Once the only record goes, the register file is gone
    // and delete is disabled again.
    EXPECT_EQ(dialogs.asked.back().text, "Удалить регистрацию этого носителя?\r(Владелец: Петров П.П.)");
    EXPECT_FALSE(fileExists(mediaRegisterFile()));
    EXPECT_FALSE(w.bt_del->isEnabled());
    std::vector<TrecLog> actions;
    // Registration and recognition are both written to today's user journal under code "311".
    ASSERT_TRUE(journalRead(journalFile(journalKind::user, nowDateTime()), "311", actions, err));
    std::vector<std::string> texts;
    for (const TrecLog& a : actions) texts.push_back(a.fields.at(2).text);
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Зарегистрирован съемный носитель. Владелец Петров П.П."),
              texts.end());
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Опознан съемный носитель (Владелец: Петров П.П.)."),
              texts.end());
}

TEST_F(ComposeWindowsTest, TheGroupsEditorCreatesFillsAndWritesOnClose) {
    // Groups are cleared so the editor starts with none.
    addressGroups().groups.clear();
    TFm_Groups g;
    g.FormActivate(true);
    // One create action uses both queued texts: the object name is refused, then "Северные" is
    // taken.
    dialogs.texts = {"Юг", "Северные"};
    g.ActCreateGroupExecute();
    ASSERT_FALSE(dialogs.informed.empty());
    EXPECT_EQ(dialogs.informed.back().text, "Объект с таким названием уже существует");
    g.selectNode(addressGroups().findGroup("Северные"));
    ASSERT_TRUE(g.selectObject("Север"));
    g.ActAddObjExecute();
    EXPECT_TRUE(g.modified());
    EXPECT_FALSE(g.LModified->isHidden());
    ASSERT_EQ(addressGroups().group(0)->list.count(), 1);
    // Yes answers the save question asked when the modified editor closes. reject() then writes
    // the groups file.
    dialogs.threeWay = QMessageBox::Yes;
    g.show();
    g.reject();
    EXPECT_TRUE(fileExists(groupsFile()));
    AddressGroups read;
    o_trobList objects;
    objects.loadAll(true);
    read.reloadIfChanged(true, objects);
    ASSERT_EQ(read.groups.count(), 1);
    EXPECT_EQ(read.group(0)->name, "Северные");
    EXPECT_EQ(read.group(0)->list.nameAt(0), "Север");
}

// ---------------------------------------------------------------- the send agent

class PostAgentTest : public ComposeWindowsTest {
protected:
    void SetUp() override {
        ComposeWindowsTest::SetUp();
        // The three variables are saved before being changed. TearDown restores each, or unsets it
        // if it was not set.
        for (const char* v : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) {
            const char* old = std::getenv(v);
            saved_.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
        }
        // HOME points at a temp folder and the XDG variables are unset, so registration files land
        // under that home, as the paths checked later show.
        setenv("HOME", home.path().c_str(), 1);
        unsetenv("XDG_DATA_HOME");
        unsetenv("XDG_CONFIG_HOME");
        AgentPlaces places;
        ASSERT_TRUE(agentPlaces(places));
        registered = registrationFiles(places);
    }
    void TearDown() override {
        for (auto& [name, value] : saved_) {
            if (value) setenv(name.c_str(), value->c_str(), 1);
            else unsetenv(name.c_str());
        }
        ComposeWindowsTest::TearDown();
    }
    int present() const {
        int n = 0;
        for (const std::string& f : registered) n += fileExists(f) ? 1 : 0;
        return n;
    }
    TempDir home;
    std::vector<std::string> registered;
    // The path contains a space, so the quoting in every written file is exercised.
    const std::string exe = "/opt/site net/bin/postAgent";

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(PostAgentTest, InstWritesEveryEntryAndUninstallRemovesThem) {
    postAgentRun({"/inst"}, exe);
    EXPECT_TRUE(dialogs.dialogsRun.empty());
    EXPECT_TRUE(dialogs.informed.empty());
    // /inst writes all seven files without opening any dialog.
    ASSERT_EQ(present(), 7);
    EXPECT_EQ(registered[0], joinPath(home.path(), ".local/share/applications/postAgent.desktop"));
    EXPECT_EQ(registered[6], joinPath(home.path(), ".config/autostart/postAgent.desktop"));
    std::string entry, autostart, script;
    readWholeFile(registered[0], entry);
    readWholeFile(registered[6], autostart);
    readWholeFile(registered[3], script);
    // The desktop entry quotes the path and passes the chosen file as %f. The autostart entry runs
    // /inst. The script quotes the path in single quotes and is made executable.
    EXPECT_NE(entry.find("Name=Ларет\nComment=Отправка через ТРИН\nExec=\"/opt/site net/bin/postAgent\" %f\n"),
              std::string::npos);
    EXPECT_NE(autostart.find("Exec=\"/opt/site net/bin/postAgent\" /inst\n"), std::string::npos);
    EXPECT_NE(script.find("exec '/opt/site net/bin/postAgent' \"$1\""), std::string::npos);
    EXPECT_EQ(fs::status(registered[3]).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);

    // Uninstall switches match without case, with - or / in front.
    postAgentRun({"-UNINSTALL"}, exe);
    EXPECT_EQ(present(), 0);
    EXPECT_TRUE(dialogs.dialogsRun.empty());
    postAgentRun({"/inst"}, exe);
    postAgentRun({"/uninst"}, exe);
    EXPECT_EQ(present(), 0);
}

TEST_F(PostAgentTest, OnlyTheFirstPathIsOfferedAndNoPathOnlyTellsAndRegisters) {
    const std::string first = joinPath(files.path(), "первый.txt"), second = joinPath(files.path(), "второй.txt");
    writeFile(first, "1");
    writeFile(second, "2");
    std::vector<std::string> offered;
    QString title;
    QString receiver;
    // The handler records what the dialog was given and cancels, so nothing is queued.
    dialogs.onDialog.push_back([&](QDialog* d) {
        auto* m = qobject_cast<TFm_msg1*>(d);
        offered = m->attachments();
        title = m->edName->currentText();
        return int(QDialog::Rejected);  // cancelled: nothing is sent
    });
    postAgentRun({first, second}, exe);
    // Of two paths only the first is offered, and the title is "Файл " plus its name.
    EXPECT_EQ(offered, std::vector<std::string>{first});
    EXPECT_EQ(title, "Файл первый.txt");
    for (int id : {kDemoNorth, kDemoSouth, kDemoEast}) EXPECT_TRUE(queued(id).empty());
    // Registration happens even when the send is cancelled.
    EXPECT_EQ(present(), 7);

    // Without arguments the agent only shows a notice. The registration files from the first run
    // are still present.
    postAgentRun({}, exe);
    ASSERT_EQ(dialogs.informed.size(), 1u);
    EXPECT_EQ(dialogs.informed[0].caption, "агент ТРИН");
    EXPECT_EQ(dialogs.informed[0].text, "Программа не предназначена для непосредственного запуска");

    struct Case { std::vector<std::string> args; bool send; bool uninstall; };
    // A path next to an uninstall switch still sends. An unknown switch such as /debug=5 does
    // neither. A path after an unknown switch is not sent.
    const Case cases[] = {{{"/inst"}, false, false},          {{"-uninstall"}, false, true},
                          {{first, "/Uninst"}, true, true},   {{"/debug=5"}, false, false},
                          {{"/tmp/a b.txt"}, true, false},    {{"-x", first}, false, false}};
    for (const Case& k : cases) {
        AgentCommand c = parseAgentCommand(k.args);
        EXPECT_EQ(c.send, k.send) << k.args[0];
        EXPECT_EQ(c.uninstall, k.uninstall) << k.args[0];
    }
    EXPECT_EQ(desktopExecArgument("/a\"b$c\\d%e"), "\"/a\\\\\"b\\\\$c\\\\\\\\d%%e\"");
}

// A file the agent cannot send is refused before the operator fills in the form: gone, a
// folder, over the limit, or over 2 GiB (where a 32-bit size would wrap to a small one).
TEST_F(PostAgentTest, UnsendableFileIsRefusedBeforeTheDialogOpens) {
    const std::string missing = joinPath(files.path(), "нет.txt");
    const std::string over = joinPath(files.path(), "over.bin");
    const std::string huge = joinPath(files.path(), "huge.bin");
    // 4294967396 is 2^32 + 100, so a 32-bit size would wrap to 100 and pass the 2000000000-byte
    // limit.
    for (const auto& [path, size] : {std::pair{over, 2'100'000'000LL}, {huge, 4'294'967'396LL}}) {
        std::ofstream(path).close();
        fs::resize_file(path, static_cast<uintmax_t>(size));  // sparse: no disk is used
    }
    struct Case { std::string path; QString first; };
    const Case cases[] = {
        {missing, "Не найден прикрепляемый файл:\r" + qs(missing)},
        {files.path(), "Не найден прикрепляемый файл:\r" + qs(files.path())},
        {over, "Размер файла не должен превышать 2000000000 байт\r" + qs(over)},
        {huge, "Размер файла не должен превышать 2000000000 байт\r" + qs(huge)},
    };
    for (const Case& k : cases) {
        dialogs.informed.clear();
        dialogs.dialogsRun.clear();
        // Each refusal comes before the message dialog: no dialog runs and exactly one error
        // notice is shown.
        postAgentRun({k.path}, exe);
        EXPECT_TRUE(dialogs.dialogsRun.empty()) << k.path;
        ASSERT_EQ(dialogs.informed.size(), 1u) << k.path;
        EXPECT_EQ(dialogs.informed[0].caption, "Ошибка");
        EXPECT_EQ(dialogs.informed[0].text, k.first);
    }
    for (int id : {kDemoNorth, kDemoSouth, kDemoEast}) EXPECT_TRUE(queued(id).empty());
}
