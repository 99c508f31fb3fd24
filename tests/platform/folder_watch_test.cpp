// Folder notices: what each change of a watched folder is reported as, read on demand and through
// the poll set.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/folder_watch.h"
#include "platform/poll_set.h"

namespace {

// A fresh temporary directory per instance, removed with everything in it when the instance is
// destroyed; at() builds paths inside it.
struct Folder {
    Folder() {
        char tmpl[] = "/tmp/folder_watch_XXXXXX";
        // mkdtemp rewrites the XXXXXX in place, so the template has to be a writable array rather
        // than a string literal.
        path = ::mkdtemp(tmpl);
    }
    ~Folder() { std::filesystem::remove_all(path); }
    std::string at(const std::string& name) const { return path + "/" + name; }
    std::string path;
};

// k indexes the array directly, so the order of these names has to follow the numbering of the
// Kind enumerators.
std::string kindName(pl_folderEvent::Kind k) {
    const char* names[] = {"appeared", "changed", "gone", "folderGone", "overflow", "unexpected"};
    return names[k];
}

}  // namespace

// Each case starts from a fresh folder holding one file "x" and a fresh watch, so notices from one
// case cannot leak into the next, and the expected list must match in content and in order.
TEST(FolderWatch, EachChangeIsReportedWithItsName) {
    struct Case {
        const char* what;
        std::function<void(const Folder&)> change;
        std::vector<std::string> notices;  // "kind name", "/" after a folder's name
    };
    // A 200-character name checks that a long name arrives whole in the notice rather than cut
    // short.
    const std::string longName(200, 'n');
    // A rename shows as the old name gone plus the new name appeared, a new file as appeared then
    // changed, and removing the watched folder gives "gone x" followed by two folderGone notices
    // with an empty name.
    const Case cases[] = {
        {"renamed in", [](const Folder& f) { std::rename(f.at("x").c_str(), f.at("1a.msh").c_str()); },
         {"gone x", "appeared 1a.msh"}},
        {"written in place", [](const Folder& f) { std::ofstream(f.at("2b.msh")) << "data"; },
         {"appeared 2b.msh", "changed 2b.msh"}},
        {"a long name", [&](const Folder& f) { std::ofstream(f.at(longName)) << "data"; },
         {"appeared " + longName, "changed " + longName}},
        {"deleted", [](const Folder& f) { ::unlink(f.at("x").c_str()); }, {"gone x"}},
        {"times set", [](const Folder& f) { ::utime(f.at("x").c_str(), nullptr); }, {"changed x"}},
        {"a subfolder", [](const Folder& f) { ::mkdir(f.at("now").c_str(), 0755); }, {"appeared now/"}},
        {"the folder itself removed", [](const Folder& f) { std::filesystem::remove_all(f.path); },
         {"gone x", "folderGone ", "folderGone "}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Folder f;
        // The file is created before the watch is added, so its own creation is never reported;
        // only the case's change is.
        std::ofstream(f.at("x")) << "x";
        pl_folderWatch w;
        std::string err;
        ASSERT_TRUE(w.open(err)) << err;
        int error = 0;
        // add returns a watch number that is negative on failure, with error set; every notice
        // drained below has to carry this same number.
        const int wd = w.add(f.path, error);
        ASSERT_GE(wd, 0) << error;
        c.change(f);
        std::vector<std::string> got;
        w.drain([&](const pl_folderEvent& e) {
            EXPECT_EQ(e.watch, wd);
            got.push_back(kindName(e.kind) + " " + e.name + (e.isFolder ? "/" : ""));
        });
        EXPECT_EQ(got, c.notices);
    }
}

TEST(FolderWatch, NoticesAreReadWhileThePollSetWaitsAndAMissingFolderIsRefused) {
    Folder f;
    pl_folderWatch w;
    std::string err;
    ASSERT_TRUE(w.open(err)) << err;
    int error = 0;
    // A path that does not exist is refused with -1 and ENOENT in error, and it leaves the watch
    // usable for the next add.
    EXPECT_EQ(w.add(f.at("none"), error), -1);
    EXPECT_EQ(error, ENOENT);
    ASSERT_GE(w.add(f.path, error), 0);
    pl_pollSet set;
    std::vector<std::string> names;
    w.attach(set, [&](const pl_folderEvent& e) { names.push_back(e.name); });
    // Nothing has changed yet, so a zero-timeout wait calls no handler and returns 0.
    EXPECT_EQ(set.wait(0), 0);
    ::mkdir(f.at("sub").c_str(), 0755);
    // The new subfolder makes the watch readable, so the wait calls the attached handler once and
    // returns 1.
    EXPECT_EQ(set.wait(1000), 1);
    EXPECT_EQ(names, std::vector<std::string>{"sub"});
    // detach takes the watch's registration back out of the poll set, leaving it empty.
    w.detach();
    EXPECT_EQ(set.size(), 0u);
}
