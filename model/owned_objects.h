// Stored objects with an owner and a directory of their own (o_obj52), and the directory of
// workplaces and users built from them (o_user, o_ksa, o_app, o_ksa2list).
//
// On disk an object lives in its own directory as "obj.dat", an object file (see records.h),
// with a few parameter files (parameter_files.h) beside it where a class keeps values there too:
//
//   dir/obj.dat                 object file, comment "obj52" ("user info, v3911" for a user)
//   dir/domain.str, lastHost.str, lasTm.tm     (users only)
//
// A directory of workplaces (o_ksa2list) keeps one such directory per item:
//
//   dir/obj.dat                 the directory's own record
//   dir/objs/<name>/obj.dat     one per workplace
//   dir/users/<name>/obj.dat    one per user
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "records.h"

// Type IDs of the stored objects and of the message record (messages.h).
namespace objType {
inline constexpr int32_t msh = 4208642;
inline constexpr int32_t user = 4208645;
inline constexpr int32_t ksa = 4208646;
inline constexpr int32_t app = 4208649;
inline constexpr int32_t ksa2list = 4208650;
inline constexpr int32_t obj52 = 4215298;
// Transport object records written under this older type by earlier sites.
inline constexpr int32_t trob44 = 4211751;
}  // namespace objType

// Property identifiers of the directory objects.
namespace objProp {
inline constexpr int32_t usrDomain = 1062994;
inline constexpr int32_t usrStrID = 1062995;
inline constexpr int32_t usrHost = 1062996;
inline constexpr int32_t usrLastTime = 262144;
inline constexpr int32_t ksaChildList = 1063010;
inline constexpr int32_t ksaUserList = 1063009;
inline constexpr int32_t ksaTrobList = 1063011;
inline constexpr int32_t ksaExtra = 1063015;
inline constexpr int32_t appExeFile = 1063013;
inline constexpr int32_t appParms = 1063014;
}  // namespace objProp

// An object with an owner, a kind text and a directory (for a message: its file).
class o_obj52 : public o_io {
public:
    static constexpr int32_t kTypeID = objType::obj52;
    o_obj52();

    int32_t ownerID = 0;       // always written; the owner's ID when owner is set
    std::string descr;         // the object's kind text
    o_obj52* owner = nullptr;  // not owned; set by linkOwner
    std::string dir;           // without a trailing "/"
    bool toDelete = false;     // a container's saveToDir deletes the object instead

    void clear() override;
    bool setProp(o_ioEl& el) override;
    void toEl(o_ioEl& out) const override;
    // Also copies dir.
    bool assign(const o_io& other) override;

    // owner = the list's item whose ID is ownerID (none when that is this object itself);
    // true when an owner was found.
    virtual bool linkOwner(const o_ioList& list);
    // Reads dir/"obj.dat" when the directory exists; dir is set in any case.
    virtual bool loadFromDir(const std::string& directory, std::string& errorText);
    // Writes dir/"obj.dat"; "каталог не задан" without a dir.
    virtual bool saveToDir(std::string& errorText);
    // Removes the directory with its content, or at least its "obj.dat".
    virtual bool deleteDir();

    // The record file inside dir.
    std::string objFile() const;
    // Parameter files inside dir (name without extension).
    std::string readDirStr(const std::string& param) const;
    TDateTime readDirTime(const std::string& param) const;
    bool writeDirStr(const std::string& param, const std::string& value,
                     std::string& errorText) const;
    bool writeDirTime(const std::string& param, TDateTime value, std::string& errorText) const;

protected:
    // The comment saveToDir writes into the object file.
    virtual std::string fileComment() const { return "obj52"; }
};

class o_ksa;

// A user of a workplace.
class o_user : public o_obj52 {
public:
    static constexpr int32_t kTypeID = objType::user;
    o_user();
    ~o_user() override;
    o_user(const o_user&) = delete;
    o_user& operator=(const o_user&) = delete;

    std::string domain;
    std::string usrStrID;
    std::string lastHost;
    TDateTime lasTm = 0;

    void clear() override;
    bool setProp(o_ioEl& el) override;
    void toEl(o_ioEl& out) const override;
    // Also moves the user into the owner's user list.
    bool linkOwner(const o_ioList& list) override;
    // Also reads "domain", "lastHost" (.str) and "lasTm" (.tm) from the directory.
    bool loadFromDir(const std::string& directory, std::string& errorText) override;
    bool saveToDir(std::string& errorText) override;

protected:
    std::string fileComment() const override { return "user info, v3911"; }

private:
    void leaveOwner();
};

// A workplace: child workplaces and users. The two lists refer to objects owned elsewhere
// (normally by an o_ksa2list); records read from a workplace's own tree are kept here.
class o_ksa : public o_obj52 {
public:
    static constexpr int32_t kTypeID = objType::ksa;
    o_ksa();
    ~o_ksa() override;
    o_ksa(const o_ksa&) = delete;
    o_ksa& operator=(const o_ksa&) = delete;

    std::string extra;  // property 1063015, carried unchanged
    std::vector<o_ksa*> childList;
    std::vector<o_user*> userList;

    void clear() override;
    bool setProp(o_ioEl& el) override;
    void toEl(o_ioEl& out) const override;
    // Also enters the workplace into its owner's child list.
    bool linkOwner(const o_ioList& list) override;

    void removeChild(const o_ksa* child);
    void removeUser(const o_user* user);

private:
    void detachAll();
    o_ioList readChildren_;
    o_ioList readUsers_;
};

// An application: its program file and parameters.
class o_app : public o_obj52 {
public:
    static constexpr int32_t kTypeID = objType::app;
    o_app();

    std::string exeFile;
    std::string parms;

    void clear() override;
    bool setProp(o_ioEl& el) override;
    void toEl(o_ioEl& out) const override;
};

// The directory of workplaces, users and transport objects of a site.
class o_ksa2list : public o_obj52 {
public:
    static constexpr int32_t kTypeID = objType::ksa2list;
    o_ksa2list();

    TDateTime time = 0;  // now after clear
    o_ioList ksaList;
    o_ioList userList;
    o_ioList trobList;

    void clear() override;
    bool setProp(o_ioEl& el) override;
    void toEl(o_ioEl& out) const override;
    // Reads obj.dat and every subdirectory of objs/ and users/ (names not starting with "."),
    // then links every item to its owner.
    bool loadFromDir(const std::string& directory, std::string& errorText) override;
    // Deletes the items marked toDelete, saves the others (an item without a directory gets
    // objs/<name> or users/<name>).
    bool saveToDir(std::string& errorText) override;

private:
    bool saveItems(o_ioList& list, const std::string& subdir, std::string& errorText);
};
