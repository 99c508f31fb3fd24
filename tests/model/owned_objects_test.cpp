// The directory of workplaces and users: records in their own folders, owners linked on load.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "file_helpers.h"
#include "records.h"
#include "messages.h"
#include "owned_objects.h"

namespace fs = std::filesystem;

namespace {

class DirObjTest : public ::testing::Test {
protected:
    void SetUp() override {
        registerMessageModel();
        // The folder name joins the process id and the running test's name, so parallel test
        // processes and tests in one run each get their own directory.
        root = fs::temp_directory_path() /
               ("msg_dir_test_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clearing first means files left by an earlier interrupted run cannot make a save or load
        // pass by accident.
        fs::remove_all(root);
        fs::create_directories(root);
    }
    void TearDown() override { fs::remove_all(root); }
    std::string path(const std::string& rel) const { return (root / rel).string(); }

    // Two workplaces, the second inside the first, and one user in the second.
    void fill(o_ksa2list& d) {
        auto top = std::make_unique<o_ksa>();
        top->ID = 10;
        top->setName("Штаб");
        auto sub = std::make_unique<o_ksa>();
        sub->ID = 11;
        sub->setName("Отдел");
        sub->ownerID = 10;
        auto user = std::make_unique<o_user>();
        user->ID = 20;
        user->setName("Иванов");
        user->ownerID = 11;
        user->domain = "ДОМЕН";
        user->lastHost = "пк-1";
        user->lasTm = encodeDateTime(2024, 1, 2, 3, 4, 5);
        d.ksaList.addAsIs(std::move(top));
        d.ksaList.addAsIs(std::move(sub));
        d.userList.addAsIs(std::move(user));
    }

    fs::path root;
};

TEST_F(DirObjTest, DirectorySavedToFoldersLoadsBackWithOwnersLinked) {
    o_ksa2list d;
    d.setName("справочник");
    d.dir = path("dir");
    fill(d);
    std::string err;
    // After saving, the expected layout is obj.dat at the root, workplaces under objs/<name>,
    // users under users/<name>, and the domain string in its own domain.str file.
    ASSERT_TRUE(d.saveToDir(err)) << err;
    EXPECT_TRUE(fileExists(path("dir/obj.dat")));
    EXPECT_TRUE(fileExists(path("dir/objs/Штаб/obj.dat")));
    EXPECT_TRUE(fileExists(path("dir/users/Иванов/obj.dat")));
    EXPECT_TRUE(fileExists(path("dir/users/Иванов/domain.str")));

    o_ksa2list r;
    ASSERT_TRUE(r.loadFromDir(path("dir"), err)) << err;
    EXPECT_EQ(r.name, "справочник");
    ASSERT_EQ(r.ksaList.count(), 2);
    ASSERT_EQ(r.userList.count(), 1);
    // item returns a base pointer, so the test casts it to reach the user fields and asserts the
    // cast succeeded.
    auto* user = dynamic_cast<o_user*>(r.userList.item(0));
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(user->domain, "ДОМЕН");
    EXPECT_EQ(user->lastHost, "пк-1");
    EXPECT_DOUBLE_EQ(user->lasTm, encodeDateTime(2024, 1, 2, 3, 4, 5));
    // Owners are linked on load from the saved IDs alone. The user points to the sub-workplace,
    // which also lists the user. The sub-workplace points to the top workplace, whose childList
    // holds exactly that sub-workplace.
    ASSERT_NE(user->owner, nullptr);
    EXPECT_EQ(user->owner->name, "Отдел");
    auto* sub = dynamic_cast<o_ksa*>(user->owner);
    ASSERT_EQ(sub->userList.size(), 1u);
    EXPECT_EQ(sub->userList[0], user);
    ASSERT_NE(sub->owner, nullptr);
    EXPECT_EQ(sub->owner->name, "Штаб");
    EXPECT_EQ(dynamic_cast<o_ksa*>(sub->owner)->childList, std::vector<o_ksa*>{sub});
}

TEST_F(DirObjTest, ItemsMarkedForDeletionLoseTheirFolders) {
    o_ksa2list d;
    d.dir = path("dir");
    fill(d);
    std::string err;
    ASSERT_TRUE(d.saveToDir(err)) << err;
    // Setting toDelete and saving again removes the item from the list and deletes its folder on
    // disk.
    dynamic_cast<o_obj52*>(d.userList.item(0))->toDelete = true;
    ASSERT_TRUE(d.saveToDir(err)) << err;
    EXPECT_EQ(d.userList.count(), 0);
    EXPECT_FALSE(dirExists(path("dir/users/Иванов")));
}

TEST_F(DirObjTest, ItemNamesNeverLeadOutOfTheDirectory) {
    o_ksa2list d;
    d.dir = path("dir");
    // Both names would climb out of the directory if they were used as raw path parts. The test
    // expects each item's folder to sit directly under dir/objs and nothing to appear beside the
    // temp root.
    for (const char* n : {"../../escape", ".."}) {
        auto k = std::make_unique<o_ksa>();
        k->setName(n);
        d.ksaList.add(std::move(k));
    }
    std::string err;
    ASSERT_TRUE(d.saveToDir(err)) << err;
    for (int i = 0; i < d.ksaList.count(); ++i) {
        auto* k = dynamic_cast<o_obj52*>(d.ksaList.item(i));
        EXPECT_EQ(parentDir(k->dir), path("dir/objs")) << k->dir;
    }
    EXPECT_FALSE(fs::exists(root.parent_path() / "escape"));
}

TEST_F(DirObjTest, SavingWithoutAFolderIsRefused) {
    o_ksa2list d;
    d.setName("справочник");
    std::string err;
    // With no dir set, saving fails. The error text differs by type: the directory names itself in
    // the message, while o_app gives a shorter one.
    EXPECT_FALSE(d.saveToDir(err));
    EXPECT_EQ(err, "не указан каталог для сохранения инф.объекта справочник");
    o_app app;
    EXPECT_FALSE(app.saveToDir(err));
    EXPECT_EQ(err, "каталог не задан");
}

TEST_F(DirObjTest, WorkplaceNeverBecomesItsOwnAncestor) {
    o_ioList list;
    auto a = std::make_unique<o_ksa>();
    a->ID = 1;
    a->ownerID = 2;
    auto b = std::make_unique<o_ksa>();
    b->ID = 2;
    b->ownerID = 1;
    o_ksa* pa = a.get();
    o_ksa* pb = b.get();
    list.addAsIs(std::move(a));
    list.addAsIs(std::move(b));
    // Item 1 takes item 2 as its owner. Item 2 then cannot take item 1, because that would make a
    // cycle, so the call fails and its owner stays null.
    EXPECT_TRUE(pa->linkOwner(list));
    EXPECT_FALSE(pb->linkOwner(list));
    EXPECT_EQ(pb->owner, nullptr);
    // Linking to itself gives no owner.
    pa->ownerID = 1;
    EXPECT_FALSE(pa->linkOwner(list));
}

TEST_F(DirObjTest, RecordsKeepOwnerAndKindAndTheApplicationFields) {
    o_app app;
    app.setName("Редактор");
    app.ownerID = 7;
    app.descr = "программа";
    app.exeFile = "/usr/bin/редактор";
    app.parms = "-n";
    app.dir = path("app");
    std::string err;
    ASSERT_TRUE(app.saveToDir(err)) << err;
    o_app r;
    ASSERT_TRUE(r.loadFromDir(path("app"), err)) << err;
    EXPECT_EQ(r.ownerID, 7);
    EXPECT_EQ(r.descr, "программа");
    EXPECT_EQ(r.exeFile, "/usr/bin/редактор");
    EXPECT_EQ(r.parms, "-n");
    // Loading records the folder it read from in dir.
    EXPECT_EQ(r.dir, path("app"));
    std::string comment;
    o_app c;
    // Reading obj.dat directly shows the record's stored kind comment, obj52.
    ASSERT_TRUE(c.load(path("app/obj.dat"), comment, err));
    EXPECT_EQ(comment, "obj52");
    // deleteDir removes the whole folder that the record was loaded from.
    EXPECT_TRUE(r.deleteDir());
    EXPECT_FALSE(dirExists(path("app")));
}

}  // namespace
