// The object parameters dialog and its choosers.
#include "fm_edit_trob.h"

#include <QDialogButtonBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "config_rules.h"
#include "date_time.h"
#include "desk_seams.h"
#include "fm_tm_list.h"
#include "object_rules.h"
#include "text.h"

// Each character of the converted text is checked. One disallowed character makes the whole input
// Invalid, so the keystroke is refused. Empty text is Acceptable.
QValidator::State PhoneValidator::validate(QString& input, int&) const {
    const std::string text = ss(input);
    for (char c : text) {
        if (!phoneCharAllowed(c)) return Invalid;
    }
    return Acceptable;
}

namespace {

// A maxLength of 0 or less keeps the QLineEdit default limit.
QLineEdit* edit(QWidget* parent, const char* name, int maxLength, bool readOnly = false) {
    auto* e = new QLineEdit(parent);
    e->setObjectName(name);
    if (maxLength > 0) e->setMaxLength(maxLength);
    e->setReadOnly(readOnly);
    return e;
}

// The "<" button copies the suggested value on its right into the used value on its left.
QPushButton* copyButton(QWidget* parent, const char* name) {
    auto* b = new QPushButton("<", parent);
    b->setObjectName(name);
    b->setFixedWidth(24);
    return b;
}

}  // namespace

// schedule_ and comPorts_ are working copies. The object itself is written only in BtnOKClick, so
// cancelling leaves it unchanged.
TFmEditTrob::TFmEditTrob(o_TrobLocal& object, bool isOwn, const o_trobList& list, const o_ioList& channels,
                         QWidget* parent)
    : QDialog(parent), object_(object), own_(isOwn), list_(list), channels_(channels) {
    setObjectName("FmEditTrob");
    setWindowTitle("Параметры транспортного объекта");
    schedule_.copyFrom(object.tmList);
    comPorts_ = object.comPorts;

    auto* top = new QVBoxLayout(this);
    auto* columns = new QHBoxLayout;
    top->addLayout(columns);

    auto* used = new QGroupBox("Используемое значение", this);
    used->setObjectName("PnUsed");
    auto* g = new QGridLayout(used);
    EdName = edit(used, "EdName", 80);
    EdId2 = edit(used, "EdId2", 9);
    cbTelNo = new QCheckBox("Тел.номер", used);
    cbTelNo->setObjectName("cbTelNo");
    edTel = edit(used, "edTel", 80);
    edTel->setValidator(new PhoneValidator(edTel));
    cbIPAdr = new QCheckBox("IP адрес", used);
    cbIPAdr->setObjectName("cbIPAdr");
    EdIPAddr = edit(used, "EdIPAddr", 80);
    cbIsTransit = new QCheckBox("Узел транзита", used);
    cbIsTransit->setObjectName("cbIsTransit");
    cbUseForList = new QCheckBox("Показывать в списке адресатов", used);
    cbUseForList->setObjectName("cbUseForList");
    int r = 0;
    g->addWidget(new QLabel("Название", used), r, 0);
    g->addWidget(EdName, r++, 1);
    g->addWidget(new QLabel("Условный номер", used), r, 0);
    g->addWidget(EdId2, r++, 1);
    g->addWidget(cbTelNo, r, 0);
    g->addWidget(edTel, r++, 1);
    g->addWidget(cbIPAdr, r, 0);
    g->addWidget(EdIPAddr, r++, 1);
    g->addWidget(cbIsTransit, r++, 0, 1, 2);
    g->addWidget(cbUseForList, r++, 0, 1, 2);
    lLastConnect = new QLabel("Время последнего соединения: " + qs(timeText("4", object.lastConnect)), used);
    lLastCall = new QLabel("Время последней попытки: " + qs(timeText("4", object.lastCall)), used);
    g->addWidget(lLastConnect, r++, 0, 1, 2);
    g->addWidget(lLastCall, r++, 0, 1, 2);
    columns->addWidget(used, 3);

    PnSelfInfo = new QGroupBox("Предлагаемое значение", this);
    PnSelfInfo->setObjectName("PnSelfInfo");
    auto* p = new QGridLayout(PnSelfInfo);
    BtnId2 = copyButton(PnSelfInfo, "BtnId2");
    BtnTel = copyButton(PnSelfInfo, "BtnTel");
    BtnIP = copyButton(PnSelfInfo, "BtnIP");
    BtnTransit = copyButton(PnSelfInfo, "BtnTransit");
    edID2_ = edit(PnSelfInfo, "edID2_", 0, true);
    edTel_ = edit(PnSelfInfo, "edTel_", 0, true);
    EdIPAddr_ = edit(PnSelfInfo, "EdIPAddr_", 0, true);
    edTransit_ = edit(PnSelfInfo, "edTransit_", 0, true);
    p->addWidget(new QLabel(" ", PnSelfInfo), 0, 0);
    p->addWidget(BtnId2, 1, 0);
    p->addWidget(edID2_, 1, 1);
    p->addWidget(BtnTel, 2, 0);
    p->addWidget(edTel_, 2, 1);
    p->addWidget(BtnIP, 3, 0);
    p->addWidget(EdIPAddr_, 3, 1);
    p->addWidget(BtnTransit, 4, 0);
    p->addWidget(edTransit_, 4, 1);
    p->setRowStretch(5, 1);
    columns->addWidget(PnSelfInfo, 2);

    RGAccess = new QGroupBox("Тип доступа", this);
    RGAccess->setObjectName("RGAccess");
    auto* a = new QHBoxLayout(RGAccess);
    rbDirect = new QRadioButton("Прямое соединение", RGAccess);
    rbTransit = new QRadioButton("Транзит через другой объект", RGAccess);
    a->addWidget(rbDirect);
    a->addWidget(rbTransit);
    top->addWidget(RGAccess);

    PnPorts = new QGroupBox("Разрешенные СОМ-порты", this);
    PnPorts->setObjectName("PnPorts");
    auto* pp = new QHBoxLayout(PnPorts);
    EdComList = edit(PnPorts, "EdComList", 0, true);
    BtnPorts = new QPushButton("...", PnPorts);
    BtnPorts->setObjectName("BtnPorts");
    pp->addWidget(EdComList);
    pp->addWidget(BtnPorts);
    top->addWidget(PnPorts);

    PnSchedule = new QGroupBox("Расписание доступа", this);
    PnSchedule->setObjectName("PnSchedule");
    auto* ps = new QHBoxLayout(PnSchedule);
    Memo1 = new QPlainTextEdit(PnSchedule);
    Memo1->setObjectName("Memo1");
    Memo1->setReadOnly(true);
    Memo1->setMaximumHeight(60);
    BtnSchedule = new QPushButton("Изменить", PnSchedule);
    BtnSchedule->setObjectName("BtnSchedule");
    ps->addWidget(Memo1);
    ps->addWidget(BtnSchedule);
    top->addWidget(PnSchedule);

    PnTransit = new QGroupBox(this);
    PnTransit->setObjectName("PnTransit");
    auto* pt = new QHBoxLayout(PnTransit);
    EdTransObjName = edit(PnTransit, "EdTransObjName", 0, true);
    BtnChooseTransit = new QPushButton("...", PnTransit);
    BtnChooseTransit->setObjectName("BtnChooseTransit");
    pt->addWidget(new QLabel("Транзит через объект ", PnTransit));
    pt->addWidget(EdTransObjName);
    pt->addWidget(BtnChooseTransit);
    top->addWidget(PnTransit);

    auto* buttons = new QHBoxLayout;
    BtnOK = new QPushButton("Принять", this);
    BtnOK->setObjectName("BtnOK");
    BtnCancel = new QPushButton("Отмена", this);
    BtnCancel->setObjectName("BtnCancel");
    buttons->addStretch();
    buttons->addWidget(BtnOK);
    buttons->addWidget(BtnCancel);
    top->addLayout(buttons);

    // The values.
    EdName->setText(qs(object.name));
    // The editable field shows the object's lclID2. The read-only suggested field shows its id2,
    // which BtnId2 copies over.
    EdId2->setText(qs(decText(object.lclID2)));
    edID2_->setText(qs(decText(object.id2)));
    cbTelNo->setChecked(object.phoneAllowed);
    edTel->setText(qs(object.phone));
    // The suggested phone shown is the object's initstr.
    edTel_->setText(qs(object.initstr));
    cbIPAdr->setChecked(object.ipAllowed);
    EdIPAddr->setText(qs(object.ipAddr));
    EdIPAddr_->setText(qs(object.ipAddrSeen));
    cbIsTransit->setChecked(object.useForTransit);
    edTransit_->setText(object.isTransitNode ? "Узел транзита" : "простой узел");
    cbUseForList->setChecked(object.showInList);
    EdComList->setText(qs(portNumbersText(comPorts_)));
    EdTransObjName->setText(qs(object.transObj));
    showSchedule();
    // The phone and IP fields are enabled only while their check boxes allow them, here and in the
    // toggle handlers.
    edTel->setEnabled(cbTelNo->isChecked());
    EdIPAddr->setEnabled(cbIPAdr->isChecked());
    // For the own object, IP, access type, suggestions and the addressee flag are hidden. For
    // other objects, the name is read-only and grey when nameFixed says so.
    if (own_) {
        for (QWidget* w : std::initializer_list<QWidget*>{cbIPAdr, EdIPAddr, RGAccess, PnSelfInfo, cbUseForList})
            w->hide();
    } else {
        EdName->setReadOnly(nameFixed(object));
        if (EdName->isReadOnly()) EdName->setStyleSheet("background: lightgray");
    }
    // The own object is always direct. byChange is false, so nothing is cleared and OK stays
    // disabled during setup.
    setAccess(!own_ && transitAccess(object.phone, object.ipAddr, schedule_), false);
    BtnOK->setEnabled(false);

    // The reactions.
    connect(cbTelNo, &QCheckBox::toggled, this, [this](bool on) {
        edTel->setEnabled(on);
        changed();
    });
    connect(cbIPAdr, &QCheckBox::toggled, this, [this](bool on) {
        EdIPAddr->setEnabled(on);
        changed();
    });
    connect(EdName, &QLineEdit::textChanged, this, [this](const QString& t) {
        // textChanged also fires for setText. Comparing with the stored name keeps a setText of
        // the same name from counting as a change.
        if (ss(t) != object_.name) changed();
    });
    // textEdited fires only for user typing, not for setText or clear.
    connect(EdId2, &QLineEdit::textEdited, this, [this] { changed(); });
    // Editing the phone or IP may change which access type applies, so the access is recomputed
    // after every edit.
    connect(edTel, &QLineEdit::textEdited, this, [this] {
        changed();
        recomputeAccess();
    });
    connect(EdIPAddr, &QLineEdit::textEdited, this, [this] {
        changed();
        recomputeAccess();
    });
    for (QCheckBox* c : {cbIsTransit, cbUseForList}) connect(c, &QCheckBox::toggled, this, [this] { changed(); });
    // A click applies the access type with byChange true. For transit this clears phone, IP and
    // schedule.
    connect(rbDirect, &QRadioButton::clicked, this, [this] { setAccess(false, true); });
    connect(rbTransit, &QRadioButton::clicked, this, [this] { setAccess(true, true); });
    // A copy counts as a change only when the value actually differs.
    connect(BtnId2, &QPushButton::clicked, this, [this] {
        if (EdId2->text() != edID2_->text()) {
            EdId2->setText(edID2_->text());
            changed();
        }
    });
    connect(BtnTel, &QPushButton::clicked, this, [this] {
        if (edTel->text() != edTel_->text()) {
            edTel->setText(edTel_->text());
            changed();
            recomputeAccess();
        }
    });
    connect(BtnIP, &QPushButton::clicked, this, [this] {
        if (EdIPAddr->text() != EdIPAddr_->text()) {
            EdIPAddr->setText(EdIPAddr_->text());
            changed();
            recomputeAccess();
        }
    });
    connect(BtnTransit, &QPushButton::clicked, this, [this] {
        // Setting the box fires its toggled handler, which marks the change.
        if (cbIsTransit->isChecked() != object_.isTransitNode) cbIsTransit->setChecked(object_.isTransitNode);
    });
    connect(BtnPorts, &QPushButton::clicked, this, &TFmEditTrob::BtnPortsClick);
    connect(BtnSchedule, &QPushButton::clicked, this, &TFmEditTrob::BtnScheduleClick);
    connect(BtnChooseTransit, &QPushButton::clicked, this, &TFmEditTrob::BtnChooseTransitClick);
    connect(BtnOK, &QPushButton::clicked, this, &TFmEditTrob::BtnOKClick);
    connect(BtnCancel, &QPushButton::clicked, this, &QDialog::reject);
    // From here on, changed() enables OK. Calls made while filling were ignored by the guard.
    filling_ = false;
}

void TFmEditTrob::changed() {
    if (!filling_) BtnOK->setEnabled(true);
}

void TFmEditTrob::showSchedule() { Memo1->setPlainText(qs(scheduleNames(schedule_))); }

void TFmEditTrob::recomputeAccess() {
    // The own object is never transit. setAccess runs only when the result differs from the
    // current type, so a recompute that changes nothing clears nothing.
    if (own_) return;
    const bool transit = transitAccess(ss(edTel->text()), ss(EdIPAddr->text()), schedule_);
    if (transit != transit_) setAccess(transit, true);
}

void TFmEditTrob::setAccess(bool transit, bool byChange) {
    transit_ = transit;
    rbTransit->setChecked(transit);
    rbDirect->setChecked(!transit);
    PnTransit->setVisible(transit);
    PnPorts->setVisible(!transit);
    PnSchedule->setVisible(!transit);
    // A non-own object reached by transit cannot be marked as a transit node.
    cbIsTransit->setEnabled(own_ || !transit);
    if (!byChange) return;
    if (transit) {
        // clear() fires textChanged but not textEdited, so it does not loop back into
        // recomputeAccess.
        edTel->clear();
        EdIPAddr->clear();
        schedule_.clear();
        showSchedule();
        const std::vector<std::string> candidates = transitCandidates(list_);
        // With exactly one candidate, its name is filled in at once. With none or several, the
        // field is left for the chooser.
        if (candidates.size() == 1) EdTransObjName->setText(qs(candidates.front()));
    } else {
        EdTransObjName->clear();
    }
    changed();
}

void TFmEditTrob::BtnPortsClick() {
    if (ChoosePorts(this, channels_, comPorts_)) {
        EdComList->setText(qs(portNumbersText(comPorts_)));
        changed();
    }
}

void TFmEditTrob::BtnScheduleClick() {
    // The schedule dialog gets the name as typed now, which may still be unsaved. A changed
    // schedule can switch the access type.
    if (EditSchedule(this, ss(EdName->text()), schedule_)) {
        showSchedule();
        changed();
        recomputeAccess();
    }
}

void TFmEditTrob::BtnChooseTransitClick() {
    const std::vector<std::string> candidates = transitCandidates(list_);
    if (candidates.empty()) {
        deskDialogs().inform(this, "Предупреждение", "Нет транзитных объектов");
        return;
    }
    int index = -1;
    // The current transit name preselects its row, or -1 when it is not among the candidates. When
    // a name appears more than once, the last match wins.
    for (size_t i = 0; i < candidates.size(); ++i) {
        if (candidates[i] == ss(EdTransObjName->text())) index = static_cast<int>(i);
    }
    const int before = index;
    // Only a valid row that differs from the preselected one changes the field and enables OK.
    if (ChooseTransitObject(this, candidates, index) && index != before && index >= 0) {
        EdTransObjName->setText(qs(candidates[index]));
        changed();
    }
}

void TFmEditTrob::BtnOKClick() {
    std::string name, message;
    // checkObjectName returns the name it accepts in name. The taken check skips this object
    // itself. When no message was set, the duplicate-name message is used.
    if (!checkObjectName(ss(EdName->text()), name, message) || objectNameTaken(list_, name, &object_)) {
        if (message.empty()) message = kDupNameMessage;
        deskDialogs().inform(this, "Ошибка", qs(message));
        EdName->setFocus();
        return;
    }
    object_.setName(name);
    int32_t n = 0;
    // The ID is trimmed and parsed, and 0 is stored when parsing fails. " 12 " gives 12, and "abc"
    // gives 0.
    object_.lclID2 = parseInt32(trimBlanks(ss(EdId2->text())), n) ? n : 0;
    object_.phoneAllowed = cbTelNo->isChecked();
    object_.phone = ss(edTel->text());
    object_.ipAllowed = cbIPAdr->isChecked();
    // The own object's IP address is always stored empty.
    object_.ipAddr = own_ ? std::string() : ss(EdIPAddr->text());
    object_.useForTransit = cbIsTransit->isChecked();
    object_.showInList = cbUseForList->isChecked();
    object_.comPorts = comPorts_;
    object_.tmList.clear();
    object_.tmList.copyFrom(schedule_);
    object_.transObj = ss(EdTransObjName->text());
    // Ports that no channel has only raise a warning. The dialog is still accepted.
    const std::string missing = unconnectedPorts(comPorts_, channels_);
    if (!missing.empty())
        deskDialogs().inform(this, "Предупреждение",
                             qs("Указано использование неподключенных СОМ-портов: " + missing));
    accept();
}

bool EditObject(QWidget* parent, o_TrobLocal& object, bool isOwn, const o_trobList& list,
                const o_ioList& channels) {
    TFmEditTrob dialog(object, isOwn, list, channels, parent);
    // True means BtnOKClick has already written the fields into the object.
    return deskDialogs().execDialog(&dialog) == QDialog::Accepted;
}

// ---------------------------------------------------------------- the transit object chooser

TFmSelectTrob::TFmSelectTrob(const std::vector<std::string>& names, int current, QWidget* parent)
    : QDialog(parent) {
    setObjectName("FmSelectTrob");
    setWindowTitle("Выбор транспортного объекта");
    auto* v = new QVBoxLayout(this);
    List = new QListWidget(this);
    List->setObjectName("List");
    for (const auto& n : names) List->addItem(qs(n));
    // An out-of-range current index, such as -1, leaves no row selected.
    if (current >= 0 && current < List->count()) List->setCurrentRow(current);
    v->addWidget(List);
    auto* h = new QHBoxLayout;
    BtnOK = new QPushButton("Выбрать", this);
    BtnCancel = new QPushButton("Отмена", this);
    h->addStretch();
    h->addWidget(BtnOK);
    h->addWidget(BtnCancel);
    v->addLayout(h);
    connect(BtnOK, &QPushButton::clicked, this, &QDialog::accept);
    connect(BtnCancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(List, &QListWidget::itemDoubleClicked, this, &QDialog::accept);
}

bool ChooseTransitObject(QWidget* parent, const std::vector<std::string>& candidates, int& index) {
    TFmSelectTrob dialog(candidates, index, parent);
    // Accepting with no row selected counts as a cancel. index changes only on success.
    if (deskDialogs().execDialog(&dialog) != QDialog::Accepted || dialog.List->currentRow() < 0) return false;
    index = dialog.List->currentRow();
    return true;
}

// ---------------------------------------------------------------- the allowed ports

TFm_COMUsed::TFm_COMUsed(const std::vector<int32_t>& choices, const std::string& comPorts, QWidget* parent)
    : QDialog(parent), ports(choices) {
    setObjectName("Fm_COMUsed");
    setWindowTitle("Разрешенные порты");
    auto* v = new QVBoxLayout(this);
    cbAny = new QCheckBox("Любой", this);
    cbAny->setObjectName("cbAny");
    // An empty port string means any port, so "Any" is checked and the port boxes are disabled.
    cbAny->setChecked(comPorts.empty());
    v->addWidget(cbAny);
    for (int32_t p : ports) {
        auto* box = new QCheckBox(qs("COM" + decText(p)), this);
        // Each allowed port is stored as a char whose code is the port number. Port 3 is checked
        // when the string contains char 3.
        box->setChecked(comPorts.find(static_cast<char>(p)) != std::string::npos);
        box->setEnabled(!cbAny->isChecked());
        portBoxes.push_back(box);
        v->addWidget(box);
    }
    connect(cbAny, &QCheckBox::toggled, this, [this](bool on) {
        // The boxes keep their checks while disabled, but result ignores them while "Any" is
        // checked.
        for (QCheckBox* b : portBoxes) b->setEnabled(!on);
    });
    auto* h = new QHBoxLayout;
    BtnOK = new QPushButton("Принять", this);
    BtnCancel = new QPushButton("Отмена", this);
    h->addWidget(BtnOK);
    h->addWidget(BtnCancel);
    v->addLayout(h);
    connect(BtnOK, &QPushButton::clicked, this, &QDialog::accept);
    connect(BtnCancel, &QPushButton::clicked, this, &QDialog::reject);
}

std::string TFm_COMUsed::result() const {
    // "Any" gives an empty string. Otherwise portBoxes[i] pairs with ports[i], because both were
    // built in the same loop.
    if (cbAny->isChecked()) return {};
    std::vector<int32_t> checked;
    for (size_t i = 0; i < portBoxes.size(); ++i) {
        if (portBoxes[i]->isChecked()) checked.push_back(ports[i]);
    }
    return portsFromChoices(checked);
}

bool ChoosePorts(QWidget* parent, const o_ioList& channels, std::string& comPorts) {
    TFm_COMUsed dialog(portChoices(channels), comPorts, parent);
    if (deskDialogs().execDialog(&dialog) != QDialog::Accepted) return false;
    // comPorts is replaced only on acceptance.
    comPorts = dialog.result();
    return true;
}
