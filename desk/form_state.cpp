// Saving and restoring a window's state: a walk over its controls that maps each kind of Qt
// widget onto its keys, read from and written to one ini document per call.
#include "form_state.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QDialog>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QScreen>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QSplitter>
#include <QTabBar>
#include <QTabWidget>
#include <QTableView>
#include <charconv>
#include <functional>
#include <utility>
#include <vector>

#include "desk_seams.h"
#include "diag_log.h"
#include "fm_msg1.h"
#include "ini_file.h"

namespace {

// Bounds of what is taken from the file: positions, sizes and widths beyond them are ignored.
constexpr int kMaxCoordinate = 100000;
// Widths, heights and splitter sizes above this value are read as if they were missing.
constexpr int kMaxSize = 100000;

// An empty ini name selects the program's own ini file.
std::string iniPath(const std::string& ini) { return ini.empty() ? programIniPath() : ini; }

// The name a control is saved under; Qt's own inner widgets ("qt_...") have none.
std::string stateName(const QObject* o) {
    const QString n = o->objectName();
    // An empty name means the control is not saved. Both walk and the Saver's header check test
    // for it.
    return n.startsWith("qt_") ? std::string() : ss(n);
}

// A widget without the property reads as false, so only explicitly marked widgets count as frames.
bool isFrame(const QWidget* w) { return w->property(kFormFrameProperty).toBool(); }

std::string sectionOf(const QWidget* form) { return formStateSection(stateName(form)); }

// Only a present, negative tag excludes the object. A missing tag, 0 or a positive tag keeps it.
// walk still descends into the children of an excluded widget.
bool skippedByTag(const QObject* o) {
    const QVariant tag = o->property(kFormTagProperty);
    return tag.isValid() && tag.toInt() < 0;
}

// Controls whose children are their own parts, never controls of the form.
bool isLeaf(const QWidget* w) {
    // walk does not descend into these, so their inner widgets are never saved on their own (a
    // spin box's editor, for example).
    return qobject_cast<const QLabel*>(w) || qobject_cast<const QAbstractButton*>(w) ||
           qobject_cast<const QAbstractSpinBox*>(w) || qobject_cast<const QComboBox*>(w) ||
           qobject_cast<const QLineEdit*>(w) || qobject_cast<const QHeaderView*>(w);
}

// A radio button that belongs to a named button group is saved as the group's index.
bool inNamedGroup(const QAbstractButton* b) {
    // A radio button in a named group is stored through the group's checked index, so the button
    // itself writes no key.
    return b->group() != nullptr && !stateName(b->group()).empty();
}

using Visit = std::function<void(QObject* control, const std::string& section)>;

// Calls visit for every named control of parent's tree, with the section of the form or frame
// that holds it. Frames go under their own section; other windows (dialogs, menus) are forms
// of their own and are left out.
void walk(QWidget* parent, const std::string& section, const Visit& visit) {
    const QObjectList children = parent->children();
    for (QObject* child : children) {
        // Button groups are plain QObjects, so they are tested before the widget cast and are
        // never walked into.
        if (auto* group = qobject_cast<QButtonGroup*>(child)) {
            if (!skippedByTag(group) && !stateName(group).empty()) visit(group, section);
            continue;
        }
        auto* w = qobject_cast<QWidget*>(child);
        if (w == nullptr) continue;
        // A nested frame switches the section for its whole subtree. Its controls are stored under
        // the frame's own name, not the form's.
        if (isFrame(w)) {
            walk(w, sectionOf(w), visit);
            continue;
        }
        if (w->isWindow()) continue;
        if (!skippedByTag(w) && !stateName(w).empty()) visit(w, section);
        // A named container is visited and also walked, so both the container and its named
        // children are handled.
        if (!isLeaf(w)) walk(w, section, visit);
    }
}

// Accepts only a decimal integer, optionally padded with spaces or tabs, that lies in [low, high].
// Anything else returns false and leaves out untouched: an empty value, "12px", or 70000 against a
// bound of 65535. Callers therefore keep their defaults.
bool readInt(const IniFile& doc, const std::string& section, const std::string& key, int low,
             int high, int& out) {
    std::string text;
    if (!doc.readValue(section, key, text)) return false;
    const char* b = text.data();
    const char* e = b + text.size();
    while (b < e && (*b == ' ' || *b == '\t')) ++b;
    while (e > b && (e[-1] == ' ' || e[-1] == '\t')) --e;
    // Parsing into long long lets a value beyond the int range fail the range check instead of
    // being truncated.
    long long v = 0;
    auto [end, ec] = std::from_chars(b, e, v);
    if (ec != std::errc() || end != e || v < low || v > high) return false;
    out = static_cast<int>(v);
    return true;
}

// A form whose minimum and maximum sizes are equal is fixed in size, so its width and height are
// neither saved nor restored.
bool sizeable(const QWidget* form) { return form->minimumSize() != form->maximumSize(); }

// The screen a form lies on (its centre), else the primary one.
QRect screenRect(const QWidget* form) {
    // When no screen lies under the frame's centre, the primary screen is used. When there is no
    // screen at all, the result is an empty, invalid rectangle.
    QScreen* s = QGuiApplication::screenAt(form->frameGeometry().center());
    if (s == nullptr) s = QGuiApplication::primaryScreen();
    return s ? s->geometry() : QRect();
}

// Tab positions in the order of the saved values: top, bottom, left, right.
constexpr QTabWidget::TabPosition kTabPositions[] = {QTabWidget::North, QTabWidget::South,
                                                     QTabWidget::West, QTabWidget::East};

// ------------------------------------------------------------------------------------ saving

class Saver {
public:
    // The saver writes into a document owned by the caller, which must outlive the saver.
    explicit Saver(IniFile& doc) : doc_(doc) {}

    void put(const std::string& section, const std::string& key, const std::string& value) {
        if (!doc_.writeValue(section, key, value)) return;
        // Only the last key the document accepted is remembered. saveForm writes it again through
        // iniWriteStr after the batch save.
        last_ = {section, key, value};
    }
    void putInt(const std::string& section, const std::string& key, int value) {
        put(section, key, std::to_string(value));
    }
    void putBool(const std::string& section, const std::string& key, bool value) {
        put(section, key, value ? "yes" : "no");
    }

    // Each kind of control writes its own keys. Any other widget (labels, plain buttons,
    // containers) writes nothing.
    void control(QObject* o, const std::string& section) {
        const std::string n = stateName(o);
        if (auto* g = qobject_cast<QButtonGroup*>(o)) {
            // Saves the checked button's position in the group. With no button checked, indexOf
            // gives -1, which restoring rejects, so the buttons are left as they are.
            putInt(section, formStateKey(FormStateItem::radioIndex, n),
                   static_cast<int>(g->buttons().indexOf(g->checkedButton())));
        } else if (auto* t = qobject_cast<QTabWidget*>(o)) {
            putInt(section, formStateKey(FormStateItem::pageIndex, n), t->currentIndex());
            // Saves the tab position as its index in kTabPositions, so West is saved as 2. A
            // position not in the table is saved as 0.
            int style = 0;
            for (int i = 0; i < 4; ++i)
                if (kTabPositions[i] == t->tabPosition()) style = i;
            putInt(section, formStateKey(FormStateItem::pageStyle, n), style);
        } else if (auto* bar = qobject_cast<QTabBar*>(o)) {
            putInt(section, formStateKey(FormStateItem::pageIndex, n), bar->currentIndex());
        } else if (auto* h = qobject_cast<QHeaderView*>(o)) {
            // Hidden sections write no key, so any width saved for them earlier stays in the file
            // unchanged.
            for (int s = 0; s < h->count(); ++s)
                if (!h->isSectionHidden(s))
                    putInt(section, formStateKey(FormStateItem::headerColWidth, n, s),
                           h->sectionSize(s));
        } else if (auto* v = qobject_cast<QTableView*>(o)) {
            // A grid whose header has a name of its own is kept through that header.
            QHeaderView* h = v->horizontalHeader();
            // When the header has a name, the header is visited separately as a child of the grid
            // and stores the widths itself.
            if (!stateName(h).empty()) return;
            for (int c = 0; c < h->count(); ++c)
                if (!h->isSectionHidden(c))
                    putInt(section, formStateKey(FormStateItem::gridColWidth, n, c),
                           v->columnWidth(c));
        } else if (auto* sp = qobject_cast<QSplitter*>(o)) {
            const QList<int> sizes = sp->sizes();
            // Only the first pane's size is stored. Restoring derives the second pane's size from
            // it.
            if (sizes.isEmpty()) return;
            putInt(section,
                   formStateKey(sp->orientation() == Qt::Horizontal ? FormStateItem::splitterWidth
                                                                    : FormStateItem::splitterHeight,
                                n),
                   sizes[0]);
        } else if (auto* c = qobject_cast<QCheckBox*>(o)) {
            putBool(section, n, c->isChecked());
        } else if (auto* r = qobject_cast<QRadioButton*>(o)) {
            if (!inNamedGroup(r)) putBool(section, n, r->isChecked());
        } else if (auto* d = qobject_cast<QDateTimeEdit*>(o)) {
            // The date and time are stored as ini time text under the bare control name.
            put(section, n, iniTimeText(fromQDateTime(d->dateTime())));
        } else if (auto* s = qobject_cast<QSpinBox*>(o)) {
            putInt(section, formStateKey(FormStateItem::spinValue, n), s->value());
        } else if (auto* e = qobject_cast<QLineEdit*>(o)) {
            // What is typed where the echo is hidden (a password) stays out of the file.
            if (e->echoMode() == QLineEdit::Normal) put(section, n, ss(e->text()));
        } else if (auto* cb = qobject_cast<QComboBox*>(o)) {
            // Saves the current text under the control's name. The full item list is only
            // collected here; saveForm writes it afterwards into a section of its own.
            put(section, n, ss(cb->currentText()));
            std::vector<std::string> items;
            for (int i = 0; i < cb->count(); ++i) items.push_back(ss(cb->itemText(i)));
            lists_.emplace_back(comboItemsSection(section, n), std::move(items));
        }
    }

    struct Entry {
        std::string section, key, value;
    };
    const Entry& last() const { return last_; }
    const std::vector<std::pair<std::string, std::vector<std::string>>>& lists() const {
        return lists_;
    }

private:
    IniFile& doc_;
    Entry last_;
    std::vector<std::pair<std::string, std::vector<std::string>>> lists_;
};

// --------------------------------------------------------------------------------- restoring

class Restorer {
public:
    explicit Restorer(const IniFile& doc) : doc_(doc) {}

    bool getInt(const std::string& section, const std::string& key, int low, int high,
                int& out) const {
        return readInt(doc_, section, key, low, high, out);
    }
    // A missing key keeps the current value. parseIniBool also receives the current value, for
    // text it cannot read.
    bool getBool(const std::string& section, const std::string& key, bool current) const {
        std::string text;
        return doc_.readValue(section, key, text) ? parseIniBool(text, current) : current;
    }

    // Accepts only a page index from 0 to count-1. With no pages the range is empty, so nothing is
    // chosen.
    void pages(QTabWidget* t, const std::string& section) const {
        const std::string n = stateName(t);
        int i = 0;
        // Choosing the page here is not the operator's change of page: nothing is refreshed.
        if (getInt(section, formStateKey(FormStateItem::pageIndex, n), 0, t->count() - 1, i) &&
            t->isTabVisible(i)) {
            QSignalBlocker quiet(t);
            t->setCurrentIndex(i);
        }
        if (getInt(section, formStateKey(FormStateItem::pageStyle, n), 0, 3, i))
            t->setTabPosition(kTabPositions[i]);
    }

    void control(QObject* o, const std::string& section) const {
        const std::string n = stateName(o);
        int v = 0;
        std::string text;
        if (auto* g = qobject_cast<QButtonGroup*>(o)) {
            const QList<QAbstractButton*> buttons = g->buttons();
            // An empty group gives the range 0..-1, so nothing is restored.
            if (getInt(section, formStateKey(FormStateItem::radioIndex, n), 0,
                       static_cast<int>(buttons.size()) - 1, v))
                buttons[v]->setChecked(true);
        } else if (auto* t = qobject_cast<QTabWidget*>(o)) {
            pages(t, section);
        } else if (auto* bar = qobject_cast<QTabBar*>(o)) {
            if (getInt(section, formStateKey(FormStateItem::pageIndex, n), 0, bar->count() - 1, v)) {
                QSignalBlocker quiet(bar);
                bar->setCurrentIndex(v);
            }
        } else if (auto* h = qobject_cast<QHeaderView*>(o)) {
            for (int s = 0; s < h->count(); ++s)
                if (!h->isSectionHidden(s) &&
                    getInt(section, formStateKey(FormStateItem::headerColWidth, n, s), 0, kMaxSize, v))
                    h->resizeSection(s, v);
        } else if (auto* tv = qobject_cast<QTableView*>(o)) {
            QHeaderView* h = tv->horizontalHeader();
            if (!stateName(h).empty()) return;
            for (int c = 0; c < h->count(); ++c)
                if (!h->isSectionHidden(c) &&
                    getInt(section, formStateKey(FormStateItem::gridColWidth, n, c), 0, kMaxSize, v))
                    tv->setColumnWidth(c, v);
        } else if (auto* sp = qobject_cast<QSplitter*>(o)) {
            QList<int> sizes = sp->sizes();
            const bool horizontal = sp->orientation() == Qt::Horizontal;
            // With fewer than two panes there is nothing to divide, so nothing is restored.
            if (sizes.size() < 2 ||
                !getInt(section,
                        formStateKey(horizontal ? FormStateItem::splitterWidth
                                                : FormStateItem::splitterHeight,
                                     n),
                        0, kMaxSize, v))
                return;
            // The first pane takes the width; the second gives or takes the difference. The
            // room is taken from the splitter itself: before its first layout its panes' sizes
            // are not yet what it will hold, and sizes that do not fill it are scaled, so the
            // width would drift a little at every start.
            int total = horizontal ? sp->contentsRect().width() : sp->contentsRect().height();
            // For example: contents width 600, three visible panes, handle width 5 and sizes
            // [200,200,190]. Pane 1 subtracts one handle (595). Pane 2 subtracts its handle and
            // its size (400). A saved 250 then gives [250,150,190].
            for (int i = 0; i < sizes.size(); ++i) {
                if (i > 0 && !sp->widget(i)->isHidden()) total -= sp->handleWidth();
                if (i > 1) total -= sizes[i];
            }
            // When the splitter has no room yet, the total falls back to the current sizes of the
            // first two panes.
            if (total <= 0) total = sizes[0] + sizes[1];
            // The saved size is capped at the total: a saved 900 with a total of 400 gives
            // [400,0].
            v = std::min(v, std::max(total, 0));
            sizes[0] = v;
            sizes[1] = std::max(total - v, 0);
            sp->setSizes(sizes);
        } else if (auto* c = qobject_cast<QCheckBox*>(o)) {
            c->setChecked(getBool(section, n, c->isChecked()));
        } else if (auto* r = qobject_cast<QRadioButton*>(o)) {
            // Only a saved "yes" is applied. A saved "no" leaves the button as it is.
            if (!inNamedGroup(r) && getBool(section, n, r->isChecked())) r->setChecked(true);
        } else if (auto* d = qobject_cast<QDateTimeEdit*>(o)) {
            TDateTime t = 0;
            if (doc_.readValue(section, n, text) && parseDateTime(text, t))
                d->setDateTime(toQDateTime(t));
        } else if (auto* s = qobject_cast<QSpinBox*>(o)) {
            // Any int32 value is accepted here; the spin box then applies its own range.
            if (getInt(section, formStateKey(FormStateItem::spinValue, n), INT32_MIN, INT32_MAX, v))
                s->setValue(v);
        } else if (auto* e = qobject_cast<QLineEdit*>(o)) {
            // As when saving, a line edit with hidden echo is never filled from the file.
            if (e->echoMode() == QLineEdit::Normal && doc_.readValue(section, n, text))
                e->setText(qs(text));
        } else if (auto* cb = qobject_cast<QComboBox*>(o)) {
            const std::string listSection = comboItemsSection(section, n);
            // The saved list replaces the items only when its section exists; otherwise the items
            // built by the form stay.
            if (doc_.hasSection(listSection)) {
                cb->clear();
                for (const std::string& item : doc_.sectionValues(listSection))
                    cb->addItem(qs(item));
            }
            if (doc_.readValue(section, n, text)) {
                // An editable box takes the saved text as typed. Otherwise the text selects a
                // matching item, and when no item matches, the current one stays.
                if (cb->isEditable()) cb->setEditText(qs(text));
                else if (int i = cb->findText(qs(text)); i >= 0) cb->setCurrentIndex(i);
            }
        }
    }

private:
    const IniFile& doc_;
};

// Reads the file; a file that cannot be read is logged and counts as empty.
bool loadDoc(IniFile& doc) {
    std::string error;
    if (doc.load(&error)) return true;
    logLine({}, error, 5);
    return false;
}

}  // namespace

// For example, screen (0,0,1920,1080) and form (1800,50,300,200): the right edge 2100 lies beyond
// 1920, so x becomes 1620. A form wider than the screen ends at the screen's left edge, because
// the left-edge check runs last.
QPoint placeOnScreen(const QRect& form, const QRect& screen) {
    int x = form.x(), y = form.y();
    const int right = screen.x() + screen.width(), bottom = screen.y() + screen.height();
    if (x + form.width() > right) x = right - form.width();
    if (y + form.height() > bottom) y = bottom - form.height();
    if (x < screen.x()) x = screen.x();
    if (y < screen.y()) y = screen.y();
    return {x, y};
}

// Restores in this order: size, position (centred on the frame size after the resize, unless
// saved), controls, pull back onto the screen, then show.
void restoreForm(const std::string& ini, QWidget* form, bool showAllowed) {
    if (form == nullptr) return;
    IniFile doc(iniPath(ini));
    loadDoc(doc);
    const Restorer restorer(doc);
    const std::string section = sectionOf(form);
    const Visit visit = [&](QObject* o, const std::string& s) { restorer.control(o, s); };
    // A frame restores only its controls; its position belongs to the layout that holds it.
    if (isFrame(form)) {
        walk(form, section, visit);
        return;
    }
    int w = 0, h = 0;
    if (sizeable(form)) {
        if (!restorer.getInt(section, formStateKey(FormStateItem::width), 1, kMaxSize, w))
            w = form->width();
        if (!restorer.getInt(section, formStateKey(FormStateItem::height), 1, kMaxSize, h))
            h = form->height();
        form->resize(w, h);
    }
    const QRect screen = screenRect(form);
    // The frame size includes the window decoration, so centring uses the outer size.
    const QSize size = form->frameGeometry().size();
    int left = screen.x() + (screen.width() - size.width()) / 2;
    int top = screen.y() + (screen.height() - size.height()) / 2;
    // Saved values replace the centred position only when they can be read.
    restorer.getInt(section, formStateKey(FormStateItem::left), -kMaxCoordinate, kMaxCoordinate, left);
    restorer.getInt(section, formStateKey(FormStateItem::top), -kMaxCoordinate, kMaxCoordinate, top);
    form->move(left, top);
    walk(form, section, visit);
    // The screen is looked up again, because the saved position may put the form on a different
    // screen.
    const QRect onScreen = screenRect(form);
    if (onScreen.isValid())
        form->move(placeOnScreen(QRect(form->pos(), form->frameGeometry().size()), onScreen));
    // Dialogs are never shown here, and a form without a saved visible key stays hidden.
    if (showAllowed && qobject_cast<QDialog*>(form) == nullptr &&
        restorer.getBool(section, formStateKey(FormStateItem::visible), false))
        form->show();
}

void restoreTabWidget(const std::string& ini, QWidget* form, QTabWidget* tabs) {
    if (form == nullptr || tabs == nullptr) return;
    IniFile doc(iniPath(ini));
    loadDoc(doc);
    // Keys go under the form's section and use the tab widget's own name.
    Restorer(doc).pages(tabs, sectionOf(form));
}

bool saveForm(const std::string& ini, QWidget* form) {
    if (form == nullptr) return false;
    const std::string path = iniPath(ini);
    IniFile doc(path);
    // Unlike restoring, an unreadable file stops the save, so that file is not replaced by a
    // document holding only this form's keys.
    if (!loadDoc(doc)) return false;
    Saver saver(doc);
    const std::string section = sectionOf(form);
    if (!isFrame(form)) {
        // The position is saved even for a form with a fixed size.
        saver.putInt(section, formStateKey(FormStateItem::left), form->x());
        saver.putInt(section, formStateKey(FormStateItem::top), form->y());
        if (sizeable(form)) {
            saver.putInt(section, formStateKey(FormStateItem::width), form->width());
            saver.putInt(section, formStateKey(FormStateItem::height), form->height());
        }
        saver.putBool(section, formStateKey(FormStateItem::visible), form->isVisible());
    }
    walk(form, section, [&](QObject* o, const std::string& s) { saver.control(o, s); });
    // All keys in one write; the item lists and the last key then go through the ini layer,
    // which stamps the file as every writer of it does.
    if (doc.modified()) {
        std::string error;
        if (!doc.save(&error)) {
            logLine({}, error, 5);
            return false;
        }
    }
    bool ok = true;
    // Writing "&& ok" after the call lets every list still be written after an earlier failure.
    for (const auto& [listSection, items] : saver.lists())
        ok = iniWriteList(path, listSection, items) && ok;
    const auto& last = saver.last();
    // Nothing is written here when no key was stored.
    if (!last.key.empty()) ok = iniWriteStr(path, last.section, last.key, last.value) && ok;
    return ok;
}
