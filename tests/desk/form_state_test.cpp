// Window state in an ini file: a form's controls saved and read back into a fresh form, the
// keys they go under, what stays out, the "noname" section and the move back onto the screen.
#include <gtest/gtest.h>

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QSpinBox>
#include <QSplitter>
#include <QStandardItemModel>
#include <QTabWidget>
#include <QTableView>
#include <memory>

#include "file_helpers.h"
#include "form_state.h"
#include "ini_file.h"
#include "temp_dir.h"

namespace {

// A form with one control of every kind that is kept, and some that are not.
struct TestForm {
    // form must stay the first member. Members are initialised in declaration order, and every
    // control below takes form.get() as its parent, so Qt deletes them with the form.
    std::unique_ptr<QWidget> form = std::make_unique<QWidget>();
    QTabWidget* pages = new QTabWidget(form.get());
    QTableView* headed = new QTableView(form.get());  // a grid under a header control
    QTableView* plain = new QTableView(form.get());   // a string grid
    QCheckBox* flag = new QCheckBox(form.get());
    QCheckBox* untagged = new QCheckBox(form.get());  // tag -1
    QLineEdit* edit = new QLineEdit(form.get());
    QLineEdit* secret = new QLineEdit(form.get());
    QComboBox* combo = new QComboBox(form.get());
    QSpinBox* spin = new QSpinBox(form.get());
    QDateTimeEdit* when = new QDateTimeEdit(form.get());
    QButtonGroup* mode = new QButtonGroup(form.get());
    QSplitter* splitter = new QSplitter(Qt::Vertical, form.get());
    // The frame is marked as a frame, so its controls are saved in a section of their own
    // ("FrInner"). That is why frameFlag may share the name cbFlag with the form's check box.
    QWidget* frame = new QWidget(form.get());
    QCheckBox* frameFlag = new QCheckBox(frame);

    explicit TestForm(const QString& name = "FmTest") {
        form->setObjectName(name);
        pages->setObjectName("pcMain");
        for (const char* p : {"one", "two", "three"}) pages->addTab(new QWidget, p);
        for (QTableView* v : {headed, plain}) {
            // The model is parented to its view and deleted with it. Its four columns make the
            // widths of columns 1 and 2 settable.
            auto* m = new QStandardItemModel(2, 4, v);
            v->setModel(m);
        }
        headed->setObjectName("sgList");
        // Naming the header makes sgList's widths be saved under the header's key,
        // hcList(colwidth1), and not under colwidth(sgList).
        headed->horizontalHeader()->setObjectName("hcList");
        plain->setObjectName("sgPlain");
        flag->setObjectName("cbFlag");
        untagged->setObjectName("cbUntagged");
        untagged->setProperty(kFormTagProperty, -1);
        edit->setObjectName("edName");
        secret->setObjectName("edSecret");
        secret->setEchoMode(QLineEdit::Password);
        combo->setObjectName("cbChoice");
        // The combo is editable, so the typed text ("typed") can be saved as its current text
        // apart from its item list.
        combo->setEditable(true);
        combo->addItems({"alpha", "beta"});
        spin->setObjectName("seCount");
        spin->setRange(0, 1000);
        when->setObjectName("dtWhen");
        mode->setObjectName("rgMode");
        auto* row = new QHBoxLayout(form.get());
        for (int i = 0; i < 3; ++i) {
            auto* b = new QRadioButton(QString::number(i), form.get());
            mode->addButton(b, i);
            row->addWidget(b);
        }
        // Button 0 is checked from the start, so a rejected index on restore leaves checkedId at
        // 0.
        mode->button(0)->setChecked(true);
        splitter->setObjectName("spMain");
        splitter->addWidget(new QWidget);
        splitter->addWidget(new QWidget);
        // The splitter is given a real size so that setSizes in the tests yields non-zero panes.
        splitter->resize(100, 300);
        frame->setObjectName("FrInner");
        frame->setProperty(kFormFrameProperty, true);
        frameFlag->setObjectName("cbFlag");
        auto* label = new QLabel("text", form.get());
        label->setObjectName("lInfo");
        auto* button = new QPushButton("go", form.get());
        button->setObjectName("btnGo");
    }
};

class FormStateTest : public ::testing::Test {
protected:
    // Each test has its own TempDir, so no saved state leaks from one test into the next.
    std::string ini() const { return joinPath(dir.path(), "form.ini"); }
    // The ini file is reloaded on every call, so each check sees what saveForm wrote. An absent
    // key comes back as "<missing>", which no saved value matches.
    std::string value(const std::string& section, const std::string& key) const {
        IniFile doc(ini());
        doc.load();
        std::string v;
        return doc.readValue(section, key, v) ? v : "<missing>";
    }
    TempDir dir;
};

TEST_F(FormStateTest, ControlsComeBackInAFreshFormUnderTheirKeys) {
    TestForm a;
    a.form->move(40, 30);
    a.form->resize(420, 310);
    a.pages->setCurrentIndex(2);
    a.pages->setTabPosition(QTabWidget::South);
    a.headed->setColumnWidth(1, 77);
    a.plain->setColumnWidth(2, 55);
    a.flag->setChecked(true);
    a.untagged->setChecked(true);
    a.edit->setText("Ведомость № 5");
    a.secret->setText("hunter2");
    a.combo->addItem("gamma");
    a.combo->setEditText("typed");
    a.spin->setValue(321);
    a.when->setDateTime(QDateTime(QDate(2024, 2, 29), QTime(13, 45, 10)));
    a.mode->button(2)->setChecked(true);
    a.frameFlag->setChecked(false);
    a.splitter->setSizes({120, 180});
    ASSERT_TRUE(saveForm(ini(), a.form.get()));

    // The keys as other programs read them.
    const std::pair<const char*, std::string> keys[] = {
        {"left", "40"},          {"top", "30"},          {"width", "420"},
        {"height", "310"},       {"visible", "no"},      {"page(pcMain)", "2"},
        {"pcMain_style", "1"},   {"hcList(colwidth1)", "77"}, {"colwidth(sgPlain)2", "55"},
        {"cbFlag", "yes"},       {"edName", "Ведомость № 5"}, {"cbChoice", "typed"},
        {"seCount(value)", "321"}, {"dtWhen", "29.02.2024 13:45:10"}, {"rgMode(index)", "2"},
        {"spMain(height)", std::to_string(a.splitter->sizes().value(0))}};
    for (auto& [key, expected] : keys) EXPECT_EQ(value("FmTest", key), expected) << key;
    // The combo's item list goes into its own section, one key per index. "gamma" was added third,
    // so it is bebebe_2.
    EXPECT_EQ(value("FmTest ` cbChoice", "bebebe_2"), "gamma");
    EXPECT_EQ(value("FrInner", "cbFlag"), "no");  // the frame's check box of the same name
    // Labels, buttons, a negative tag, a hidden echo and a grid kept by its header stay out.
    for (const char* key : {"lInfo", "btnGo", "cbUntagged", "edSecret", "colwidth(sgList)1"})
        EXPECT_EQ(value("FmTest", key), "<missing>") << key;
    // saveForm also writes a fixed marker line into the "common" section.
    EXPECT_EQ(value("common", "updated using lw_ini"), "TQM, Lab 7, Vorna");

    TestForm b;
    // frameFlag is checked before the restore, so the test sees restore set the saved "no" rather
    // than leave the box alone.
    b.frameFlag->setChecked(true);
    restoreForm(ini(), b.form.get(), false);
    EXPECT_EQ(b.form->pos(), QPoint(40, 30));
    EXPECT_EQ(b.form->size(), QSize(420, 310));
    EXPECT_EQ(b.pages->currentIndex(), 2);
    EXPECT_EQ(b.pages->tabPosition(), QTabWidget::South);
    EXPECT_EQ(b.headed->columnWidth(1), 77);
    EXPECT_EQ(b.plain->columnWidth(2), 55);
    EXPECT_TRUE(b.flag->isChecked());
    // The untagged box was never saved, so it keeps the fresh form's unchecked state.
    EXPECT_FALSE(b.untagged->isChecked());
    EXPECT_EQ(b.edit->text(), "Ведомость № 5");
    EXPECT_TRUE(b.secret->text().isEmpty());
    // Three items means the saved list brought "gamma" in addition to the form's own "alpha" and
    // "beta".
    EXPECT_EQ(b.combo->count(), 3);
    EXPECT_EQ(b.combo->itemText(2), "gamma");
    EXPECT_EQ(b.combo->currentText(), "typed");
    EXPECT_EQ(b.spin->value(), 321);
    EXPECT_EQ(b.when->dateTime(), QDateTime(QDate(2024, 2, 29), QTime(13, 45, 10)));
    EXPECT_EQ(b.mode->checkedId(), 2);
    EXPECT_FALSE(b.frameFlag->isChecked());
    // The test compares with the sizes the first splitter really took, not the 120 that was asked
    // for, since the splitter can adjust the sizes it is given.
    EXPECT_EQ(b.splitter->sizes().value(0), a.splitter->sizes().value(0));
    EXPECT_FALSE(b.form->isVisible());
}

TEST_F(FormStateTest, BadOrMissingValuesLeaveControlsAsTheyAre) {
    IniFile doc(ini());
    // Each value is out of range or unreadable. Page 7 is past the three tabs, -5 is not a width,
    // "12x" is not an integer, index 3 is past IDs 0..2, width 0 is rejected, and the date cannot
    // be parsed.
    for (auto [key, v] : {std::pair{"page(pcMain)", "7"}, {"hcList(colwidth0)", "-5"},
                          {"seCount(value)", "12x"}, {"rgMode(index)", "3"}, {"width", "0"},
                          {"dtWhen", "not a date"}})
        doc.writeValue("FmTest", key, v);
    ASSERT_TRUE(doc.save());
    TestForm b;
    b.form->resize(300, 200);
    // The defaults are taken before the restore, so the checks below prove that they were left
    // unchanged.
    const int column = b.headed->columnWidth(0);
    const QDateTime when = b.when->dateTime();
    restoreForm(ini(), b.form.get(), false);
    EXPECT_EQ(b.pages->currentIndex(), 0);
    EXPECT_EQ(b.headed->columnWidth(0), column);
    EXPECT_EQ(b.spin->value(), 0);
    EXPECT_EQ(b.mode->checkedId(), 0);
    EXPECT_EQ(b.form->width(), 300);
    EXPECT_EQ(b.when->dateTime(), when);
    EXPECT_EQ(b.combo->count(), 2);  // no item list saved: the form's own items stay
}

TEST_F(FormStateTest, AFormWithoutANameUsesTheNonameSection) {
    // An empty object name sends both the form keys and the item list ("noname ` cbChoice") to the
    // "noname" section.
    TestForm a("");
    a.form->move(12, 21);
    a.flag->setChecked(true);
    ASSERT_TRUE(saveForm(ini(), a.form.get()));
    EXPECT_EQ(value("noname", "left"), "12");
    EXPECT_EQ(value("noname", "cbFlag"), "yes");
    EXPECT_EQ(value("noname ` cbChoice", "bebebe_0"), "alpha");
    TestForm b("");
    restoreForm(ini(), b.form.get(), false);
    EXPECT_EQ(b.form->pos(), QPoint(12, 21));
    EXPECT_TRUE(b.flag->isChecked());
}

TEST(FormPlacement, APartlyHiddenFormIsMovedBackOntoTheScreen) {
    const QRect screen(0, 0, 800, 600);
    struct Case {
        const char* what;
        QRect form;
        QPoint expected;
    } cases[] = {
        {"inside stays", {100, 50, 300, 200}, {100, 50}},
        {"beyond right and bottom", {700, 500, 300, 200}, {500, 400}},
        {"before left and top", {-40, -10, 300, 200}, {0, 0}},
        {"wider and taller than the screen: right first, then left to 0", {-50, 100, 900, 700}, {0, 0}},
    };
    // The results follow from the rectangles. 700+300 = 1000 > 800 moves x to 800-300 = 500, and
    // 500+200 > 600 moves y to 400. For the oversized form, 800-900 = -100 is then raised to 0,
    // and y likewise goes from 600-700 to 0.
    for (const Case& c : cases) EXPECT_EQ(placeOnScreen(c.form, screen), c.expected) << c.what;
    // A screen that does not start at 0.
    EXPECT_EQ(placeOnScreen({-5, 3000, 100, 100}, QRect(1920, 0, 1280, 1024)), QPoint(1920, 924));
}

TEST_F(FormStateTest, RestoringCentresOrMovesTheFormOntoTheScreen) {
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    QWidget form;
    form.setObjectName("FmPlace");
    form.resize(200, 100);
    // With nothing saved the form is centred on the primary screen. On a 1920x1080 screen at the
    // origin that gives (860, 490).
    restoreForm(ini(), &form, false);  // nothing saved: centred
    EXPECT_EQ(form.pos(), QPoint(screen.x() + (screen.width() - 200) / 2,
                                 screen.y() + (screen.height() - 100) / 2));
    // A left edge past the right of the screen and a top above it bring the form back to the
    // screen's right edge minus its width, and to the screen's top.
    iniWriteInt(ini(), "FmPlace", "left", screen.right() + 500);
    iniWriteInt(ini(), "FmPlace", "top", -300);
    // The saved "visible" is obeyed only when the last argument of restoreForm allows showing.
    iniWriteBool(ini(), "FmPlace", "visible", true);
    restoreForm(ini(), &form, false);
    EXPECT_EQ(form.pos(), QPoint(screen.x() + screen.width() - 200, screen.y()));
    EXPECT_FALSE(form.isVisible());  // not allowed to show
    restoreForm(ini(), &form, true);
    EXPECT_TRUE(form.isVisible());
}

}  // namespace
