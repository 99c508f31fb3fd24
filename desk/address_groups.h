// Addressee groups: the list file "opDesk.grp", its reload and pruning, and the editing rules of
// the groups editor with their texts. No Qt here.
//
// The file is a persistent list file (records.h) of groups. A group is an o_ioOfList whose name
// is the group's name and whose list holds one plain o_io per member: ID = the member object's
// ID, strID = its text identifier, name = its name.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "records.h"
#include "transport_objects.h"

std::string groupsFile();

class AddressGroups {
public:
    o_ioList groups;  // of o_ioOfList, sorted by name, members sorted by name

    o_ioOfList* group(int i) const { return dynamic_cast<o_ioOfList*>(groups.item(i)); }
    // -1 when absent; names compared without regard to case.
    int findGroup(const std::string& name) const;

    // Reads the file when forced, when its modification time changed since the last read or
    // when the object list was loaded after the last build. Members whose name is no longer an
    // object are dropped (each journalled) and the file is then written back. True when the
    // groups were rebuilt.
    bool reloadIfChanged(bool force, const o_trobList& objects);
    // Drops members whose name is not an object of the list; the texts of the drops.
    std::vector<std::string> prune(const o_trobList& objects);
    void sortAll();
    bool save(std::string& errorText);

    // ---- editing; each returns the refusal text, empty when done
    // A trimmed, unused name (checked against the groups and the objects).
    std::string createGroup(const std::string& name, const o_trobList& objects, int& index);
    std::string addMember(int groupIndex, const o_TrobLocal& object);
    void removeMember(int groupIndex, int memberIndex);
    void removeGroup(int groupIndex);
    // Names of groups without members.
    std::vector<std::string> emptyGroups() const;

private:
    TDateTime fileTime_ = -1;
    TDateTime builtAt_ = -1;
};

// The process-wide groups.
AddressGroups& addressGroups();

// Texts of the editor and of the pruning.
std::string prunedMemberText(const std::string& group, const std::string& member);
// "Группа не содержит адресатов: a" / "Следующие группы не содержат адресатов: a, b".
std::string emptyGroupsText(const std::vector<std::string>& names);
