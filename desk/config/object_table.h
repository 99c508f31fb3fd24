// The object table's working state apart from its window: a list of its own, separate from
// the program-wide one, the own object's ID as "selfInfo" holds it in memory, the two change
// marks, the grid's texts in name order and the search. The window asks the questions; what is
// written goes through the transport object model and is logged and journalled here.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "transport_objects.h"

inline constexpr int kObjectColumns = 8;

// The field the search looks in.
enum class SearchField { name = 0, ip = 1, phone = 2 };

class ObjectTable {
public:
    o_trobList list;
    bool listChanged = false;  // an object's parameters or schedule were edited
    bool ownChanged = false;   // another object was made the own one
    bool showIDs = false;      // the ID display of the first column
    // Reloads the program-wide list and tells the service (reloadConfig(true) of the list the
    // other windows use); without it the service is told alone.
    std::function<void()> reloadProgramList;

    // Every opening starts from the disk state: objects, "selfID", both marks cleared.
    void open();
    int32_t selfID() const { return list.ownID(); }
    // Sorts by name and numbers orderNo 2, 4, 6, ... in that order.
    void fill();
    int rows() const { return list.count(); }
    o_TrobLocal* at(int row) const { return list.at(row); }
    int rowOfID(int32_t id) const { return list.indexOfID(id); }
    bool isOwn(int row) const;
    std::vector<std::string> rowTexts(int row) const;
    // The four lines under the grid ("\r" between them).
    std::string memo(int row) const;
    // The first row from `from` on in the direction whose field holds the trimmed text
    // (without regard to case); -1 when none. The search does not wrap around.
    int search(SearchField field, const std::string& text, int from, bool down) const;
    static std::string fieldOf(const o_TrobLocal& object, SearchField field);

    void makeOwn(int row);
    // A new object for "Добавить": the next odd ID, orderNo twice the ID; nullptr when no ID
    // is left.
    std::unique_ptr<o_TrobLocal> newObject() const;
    // Writes the new object at once and appends it; false with the error (the object is
    // dropped).
    bool add(std::unique_ptr<o_TrobLocal> object, std::string& errorText);
    // Takes the object out of the list and removes its data; the text shown afterwards.
    bool remove(int row, std::string& shownText);
    // Writes the own record, "selfInfo" and every object; false with the error, the list
    // mark kept.
    bool save(std::string& errorText);
    // The unsaved edits dropped: the list and "selfID" read again.
    void dropEdits();
    // The check of the routes when the window closes: the caption and text to show, or
    // empty texts when every object is reachable.
    std::pair<std::string, std::string> routeCheck();

private:
    void refreshOwnFlags();
    void programListChanged();
};
