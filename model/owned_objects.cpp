// Stored objects with owner and directory, and the workplace/user directory built from them.
#include "owned_objects.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "file_helpers.h"
#include "text.h"
#include "date_time.h"
#include "parameter_files.h"

namespace fs = std::filesystem;

namespace {

// The record file name inside every object's directory; objFile joins it to dir, so loadFromDir,
// saveToDir and deleteDir all address the same file.
constexpr const char* kObjFileName = "obj.dat";

}  // namespace

// ---------------------------------------------------------------- o_obj52

o_obj52::o_obj52() {
    typeID = kTypeID;
    clear();
}

// dir is not reset here, so a cleared object still loads from and saves to the same directory.
void o_obj52::clear() {
    o_io::clear();
    ownerID = 0;
    descr.clear();
    // Only the pointer is dropped, and the owner's lists are not touched; subclasses that sit in
    // an owner's list detach before calling this.
    owner = nullptr;
    toDelete = false;
}

bool o_obj52::setProp(o_ioEl& el) {
    switch (el.propID) {
        case ioProp::ownerID: ownerID = el.asInt(); return true;
        case ioProp::descr: descr = el.asText(); return true;
        default: return o_io::setProp(el);
    }
}

void o_obj52::toEl(o_ioEl& out) const {
    o_io::toEl(out);
    // A linked owner's current ID wins over the ownerID read earlier: if the owner's ID has since
    // become 9, 9 is written even when ownerID still holds 5.
    addInt(out, ioProp::ownerID, true, owner != nullptr ? owner->ID : ownerID);
    addStr(out, ioProp::descr, descr);
}

bool o_obj52::assign(const o_io& other) {
    if (!o_io::assign(other)) return false;
    // When the other object is not an o_obj52, only the base fields are assigned and this object
    // keeps its own dir.
    if (const auto* o = dynamic_cast<const o_obj52*>(&other)) dir = o->dir;
    return true;
}

bool o_obj52::linkOwner(const o_ioList& list) {
    o_io* found = list.itemByID(ownerID);
    // A missing item, or one that is not an o_obj52, leaves owner null, and so does a record
    // naming its own ID, so an object never owns itself.
    owner = (found == this) ? nullptr : dynamic_cast<o_obj52*>(found);
    return owner != nullptr;
}

std::string o_obj52::objFile() const { return joinPath(dir, kObjFileName); }

bool o_obj52::loadFromDir(const std::string& directory, std::string& errorText) {
    // dir is stored before the existence check, so it is set even when false is returned, and a
    // later saveToDir writes there.
    dir = withoutBackslash(directory);
    if (!dirExists(dir)) return false;
    std::string comment;
    // The comment read from the file is not used.
    return load(objFile(), comment, errorText);
}

bool o_obj52::saveToDir(std::string& errorText) {
    if (dir.empty()) {
        errorText = "каталог не задан";
        return false;
    }
    return saveToFile(objFile(), fileComment(), errorText);
}

bool o_obj52::deleteDir() {
    // Without a directory nothing is deleted.
    if (dir.empty()) return false;
    if (deleteTree(dir)) return true;
    std::error_code ec;
    fs::remove(objFile(), ec);
    // Success here means only that the record file is gone; other files may remain in the
    // directory.
    return !fileExists(objFile());
}

std::string o_obj52::readDirStr(const std::string& param) const {
    // With the layout in the header, dir "/a/u1" and param "domain" read "/a/u1/domain.str".
    return readParamStr(paramFileName(joinPath(dir, param), ".str"));
}

TDateTime o_obj52::readDirTime(const std::string& param) const {
    return readParamTime(paramFileName(joinPath(dir, param), ".tm"));
}

bool o_obj52::writeDirStr(const std::string& param, const std::string& value,
                          std::string& errorText) const {
    return writeParamStr(paramFileName(joinPath(dir, param), ".str"), value, errorText);
}

bool o_obj52::writeDirTime(const std::string& param, TDateTime value,
                           std::string& errorText) const {
    return writeParamTime(paramFileName(joinPath(dir, param), ".tm"), value, errorText);
}

// ---------------------------------------------------------------- o_user

o_user::o_user() {
    typeID = kTypeID;
    clear();
}

// Leaving the owner removes this user from the workplace's userList, so that list keeps no pointer
// to a destroyed user.
o_user::~o_user() { leaveOwner(); }

void o_user::leaveOwner() {
    // Only a workplace keeps a list of users; an owner of any other class is simply forgotten.
    if (auto* k = dynamic_cast<o_ksa*>(owner)) k->removeUser(this);
    owner = nullptr;
}

void o_user::clear() {
    // This must run before o_obj52::clear, which nulls owner without touching the workplace's
    // list.
    leaveOwner();
    o_obj52::clear();
    domain.clear();
    usrStrID.clear();
    lastHost.clear();
    // Zero is the value loadFromDir treats as no time in the parameter file.
    lasTm = 0;
}

bool o_user::setProp(o_ioEl& el) {
    switch (el.propID) {
        case objProp::usrDomain: domain = el.asText(); return true;
        case objProp::usrStrID: usrStrID = el.asText(); return true;
        case objProp::usrHost: lastHost = el.asText(); return true;
        case objProp::usrLastTime: lasTm = el.asTime(); return true;
        default: return o_obj52::setProp(el);
    }
}

void o_user::toEl(o_ioEl& out) const {
    o_obj52::toEl(out);
    addStr(out, objProp::usrDomain, domain);
    addStr(out, objProp::usrStrID, usrStrID);
    addStr(out, objProp::usrHost, lastHost);
    addTime(out, objProp::usrLastTime, lasTm);
}

bool o_user::linkOwner(const o_ioList& list) {
    // Leaving the old owner first means relinking, even to the same workplace, never leaves the
    // user in two lists.
    leaveOwner();
    o_obj52::linkOwner(list);
    // Users belong to workplaces only: the workplace's list is what keeps the link valid when
    // either side goes away first.
    auto* k = dynamic_cast<o_ksa*>(owner);
    // An owner that is not a workplace is dropped and false is returned, although ownerID keeps
    // its value and toEl still writes it.
    owner = k;
    if (k == nullptr) return false;
    k->userList.push_back(this);
    return true;
}

bool o_user::loadFromDir(const std::string& directory, std::string& errorText) {
    bool ok = o_obj52::loadFromDir(directory, errorText);
    // A parameter file overrides the record only when it is non-empty or non-zero, so a missing
    // file never wipes a value that came from obj.dat.
    if (!dirExists(dir)) return ok;
    // The parameter files are newer than the record when the user logged on since it was saved.
    if (std::string v = readDirStr("domain"); !v.empty()) domain = v;
    if (std::string v = readDirStr("lastHost"); !v.empty()) lastHost = v;
    if (TDateTime t = readDirTime("lasTm"); t != 0) lasTm = t;
    return ok;
}

bool o_user::saveToDir(std::string& errorText) {
    if (!o_obj52::saveToDir(errorText)) return false;
    // The parameter files are written only after the record succeeded; the chain stops at the
    // first failing write, whose text stays in errorText.
    return writeDirStr("domain", domain, errorText) &&
           writeDirStr("lastHost", lastHost, errorText) &&
           writeDirTime("lasTm", lasTm, errorText);
}

// ---------------------------------------------------------------- o_ksa

o_ksa::o_ksa() {
    typeID = kTypeID;
    clear();
}

o_ksa::~o_ksa() {
    detachAll();
    // The children and users are not destroyed: detachAll leaves them without an owner, then this
    // workplace leaves its parent's child list.
    if (auto* k = dynamic_cast<o_ksa*>(owner)) k->removeChild(this);
}

void o_ksa::detachAll() {
    // The items outlive their entry here only as objects without an owner.
    for (o_ksa* c : childList) c->owner = nullptr;
    for (o_user* u : userList) u->owner = nullptr;
    childList.clear();
    userList.clear();
}

void o_ksa::removeChild(const o_ksa* child) {
    // Every occurrence of the pointer is removed; a pointer that is not in the list changes
    // nothing.
    childList.erase(std::remove(childList.begin(), childList.end(), child), childList.end());
}

void o_ksa::removeUser(const o_user* user) {
    userList.erase(std::remove(userList.begin(), userList.end(), user), userList.end());
}

void o_ksa::clear() {
    // Detaching first sets the read users' and children's owner to null, so when the stores below
    // destroy them their destructors do not touch this workplace's lists.
    detachAll();
    readChildren_.clear();
    readUsers_.clear();
    // The parent's list is left before o_obj52::clear nulls owner.
    if (auto* k = dynamic_cast<o_ksa*>(owner)) k->removeChild(this);
    o_obj52::clear();
    extra.clear();
}

bool o_ksa::setProp(o_ioEl& el) {
    switch (el.propID) {
        case objProp::ksaExtra: extra = el.asText(); return true;
        case objProp::ksaChildList:
        case objProp::ksaUserList: {
            bool users = el.propID == objProp::ksaUserList;
            o_ioList& store = users ? readUsers_ : readChildren_;
            // Items are kept in the private stores; only items of the right class also enter
            // userList or childList, and the others stay only in the store.
            store.fromEl(el);
            for (int i = 0; i < store.count(); ++i) {
                if (users) {
                    if (auto* u = dynamic_cast<o_user*>(store.item(i))) {
                        // The link comes from the nesting in the record, not from the item's
                        // ownerID, so linkOwner is not called.
                        u->owner = this;
                        userList.push_back(u);
                    }
                } else if (auto* k = dynamic_cast<o_ksa*>(store.item(i))) {
                    k->owner = this;
                    childList.push_back(k);
                }
            }
            return true;
        }
        default: return o_obj52::setProp(el);
    }
}

void o_ksa::toEl(o_ioEl& out) const {
    o_obj52::toEl(out);
    addStr(out, objProp::ksaExtra, extra);
    auto addList = [&](int32_t prop, const auto& items) {
        // An empty list writes no element, so reading the record back leaves the vector as clear
        // left it.
        if (items.empty()) return;
        o_ioEl* l = addEl(out, prop);
        l->setList(ID);
        for (const auto* item : items) addObj(*l, item->typeID, item);
    };
    addList(objProp::ksaChildList, childList);
    addList(objProp::ksaUserList, userList);
}

bool o_ksa::linkOwner(const o_ioList& list) {
    // Leaving the old parent first keeps a relink to the same parent from adding this workplace
    // twice.
    if (auto* k = dynamic_cast<o_ksa*>(owner)) k->removeChild(this);
    o_obj52::linkOwner(list);
    // Only a workplace can hold a workplace (its child list keeps the link valid).
    owner = dynamic_cast<o_ksa*>(owner);
    if (owner == nullptr) return false;
    if (auto* k = dynamic_cast<o_ksa*>(owner)) {
        // A workplace never becomes its own ancestor: that loop would make the tree endless.
        for (o_obj52* a = k; a != nullptr; a = a->owner) {
            if (a == this) {
                owner = nullptr;
                return false;
            }
        }
        k->childList.push_back(this);
    }
    return true;
}

// ---------------------------------------------------------------- o_app

o_app::o_app() {
    typeID = kTypeID;
    clear();
}

void o_app::clear() {
    o_obj52::clear();
    exeFile.clear();
    parms.clear();
}

bool o_app::setProp(o_ioEl& el) {
    switch (el.propID) {
        case objProp::appExeFile: exeFile = el.asText(); return true;
        case objProp::appParms: parms = el.asText(); return true;
        default: return o_obj52::setProp(el);
    }
}

void o_app::toEl(o_ioEl& out) const {
    o_obj52::toEl(out);
    addStr(out, objProp::appExeFile, exeFile);
    addStr(out, objProp::appParms, parms);
}

// ---------------------------------------------------------------- o_ksa2list

o_ksa2list::o_ksa2list() {
    typeID = kTypeID;
    clear();
}

void o_ksa2list::clear() {
    // Users first: they leave the workplaces' lists while those still exist.
    userList.clear();
    ksaList.clear();
    trobList.clear();
    o_obj52::clear();
    // A fresh directory is stamped with the current time; setProp replaces it with the time in the
    // record.
    time = nowDateTime();
}

bool o_ksa2list::setProp(o_ioEl& el) {
    switch (el.propID) {
        case ioProp::time: time = el.asTime(); return true;
        // Lists read here are not linked to owners; only loadFromDir runs linkOwner.
        case objProp::ksaChildList: ksaList.fromEl(el); return true;
        case objProp::ksaUserList: userList.fromEl(el); return true;
        case objProp::ksaTrobList: trobList.fromEl(el); return true;
        default: return o_obj52::setProp(el);
    }
}

void o_ksa2list::toEl(o_ioEl& out) const {
    o_obj52::toEl(out);
    addTime(out, ioProp::time, time);
    auto addList = [&](int32_t prop, const o_ioList& list) {
        // Empty lists write no element.
        if (list.count() == 0) return;
        o_ioEl* l = addEl(out, prop);
        list.toEl(*l, ID, prop);
    };
    addList(objProp::ksaChildList, ksaList);
    addList(objProp::ksaUserList, userList);
    addList(objProp::ksaTrobList, trobList);
}

namespace {

// The subdirectories of dir whose names do not start with ".", sorted so that a load does not
// depend on the order the file system lists them.
std::vector<std::string> itemDirs(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    // A directory error ends the scan with what was collected so far; entries whose type cannot be
    // read are skipped.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string n = it->path().filename().string();
        if (n.empty() || n[0] == '.') continue;
        std::error_code ec2;
        if (it->is_directory(ec2)) out.push_back(it->path().string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

bool o_ksa2list::loadFromDir(const std::string& directory, std::string& errorText) {
    bool ok = o_obj52::loadFromDir(directory, errorText);
    std::string base = dir;
    // The workplace and user lists read from obj.dat are replaced by the subdirectories, users
    // first as in clear; trobList is kept from the record.
    userList.clear();
    ksaList.clear();
    dir = base;
    auto loadItems = [&](o_ioList& list, const std::string& subdir, auto make) {
        // Each subdirectory becomes one fresh item; an item that fails to load is not added, its
        // error text is appended with ", ", and the remaining items still load.
        for (const std::string& d : itemDirs(joinPath(base, subdir))) {
            auto item = make();
            std::string err;
            if (item->loadFromDir(d, err)) {
                list.addAsIs(std::move(item));
            } else {
                if (!errorText.empty()) errorText += ", ";
                errorText += err;
                ok = false;
            }
        }
    };
    // Workplaces load before users so that users can be linked against the complete workplace
    // list.
    loadItems(ksaList, "objs", [] { return std::make_unique<o_ksa>(); });
    loadItems(userList, "users", [] { return std::make_unique<o_user>(); });
    // Linking runs only after every item is loaded, so an owner that sorts after its item is still
    // found; results are ignored, and an item without an owner stays at the top level.
    for (int i = 0; i < ksaList.count(); ++i)
        if (auto* k = dynamic_cast<o_obj52*>(ksaList.item(i))) k->linkOwner(ksaList);
    for (int i = 0; i < userList.count(); ++i)
        if (auto* u = dynamic_cast<o_obj52*>(userList.item(i))) u->linkOwner(ksaList);
    return ok;
}

bool o_ksa2list::saveItems(o_ioList& list, const std::string& subdir, std::string& errorText) {
    bool ok = true;
    // Walking backwards keeps deleteAt(i) from shifting unvisited items: with three items,
    // deleting index 1 moves index 2 onto an index already visited.
    for (int i = list.count() - 1; i >= 0; --i) {
        auto* item = dynamic_cast<o_obj52*>(list.item(i));
        if (item == nullptr) continue;
        if (item->toDelete) {
            // The item leaves the list whatever deleteDir returns.
            item->deleteDir();
            list.deleteAt(i);
            continue;
        }
        if (item->dir.empty()) {
            // Item names are typed by operators: they name one folder and nothing above it.
            std::string n = safeFileName(item->name);
            // A name that safeFileName turns into an empty string, "." or ".." falls back to the
            // decimal ID, so ID 42 gets dir/objs/42.
            if (n.empty() || n == "." || n == "..") n = decText(item->ID);
            item->dir = joinPath(joinPath(dir, subdir), n);
        }
        std::string err;
        // A failing item adds its error text and clears ok, but the remaining items are still
        // saved.
        if (!item->saveToDir(err)) {
            if (!errorText.empty()) errorText += ", ";
            errorText += err;
            ok = false;
        }
    }
    return ok;
}

bool o_ksa2list::saveToDir(std::string& errorText) {
    if (dir.empty()) {
        errorText = "не указан каталог для сохранения инф.объекта " + name;
        return false;
    }
    // Only this save's errors are reported; putting saveItems left of "&& ok" makes both lists
    // save even after an earlier step failed.
    errorText.clear();
    bool ok = o_obj52::saveToDir(errorText);
    ok = saveItems(ksaList, "objs", errorText) && ok;
    ok = saveItems(userList, "users", errorText) && ok;
    return ok;
}
