// The saved state of a window in an ini file: its position, size and visibility and the state
// of its controls (pages, column widths, splitters, check boxes, edits, combo boxes, ...).
#pragma once

#include <QPoint>
#include <QRect>
#include <string>

class QTabWidget;
class QWidget;

// Dynamic property "tag" (int) of a control or button group: a negative tag keeps it out of the
// saved state (its children are still visited).
inline constexpr const char* kFormTagProperty = "tag";
// Dynamic property "formFrame" (bool) of a window that lives inside another one (a window docked
// as a tab): its controls are kept in a section of its own, named after it, and its position
// is left to the layout that holds it.
inline constexpr const char* kFormFrameProperty = "formFrame";

// Reads the form's state from its section (its object name, "noname" when empty). A key that
// is missing leaves the control as it is; a form without "left"/"top" is centred on the screen.
// Afterwards a form lying partly off the screen is moved back onto it. With showAllowed, a form
// saved visible that is not a dialog is shown. Restoring never writes to the file.
void restoreForm(const std::string& ini, QWidget* form, bool showAllowed);
// Writes the form's state (a frame: only its controls). False, with the reason logged, when
// the file cannot be read or written.
bool saveForm(const std::string& ini, QWidget* form);
// Only the page and the tab position of one page control of the form, for a page control whose
// pages are added after the form was restored.
void restoreTabWidget(const std::string& ini, QWidget* form, QTabWidget* tabs);

// Where a form with the frame rectangle `form` goes so that it lies on `screen`: when its right
// or bottom edge is beyond the screen it is moved left or up, then a left or top edge before
// the screen's is moved to it.
QPoint placeOnScreen(const QRect& form, const QRect& screen);
