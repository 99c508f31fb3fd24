// A drive source for tests: the removable drives are whatever the test puts in `list`; it is the
// process's drive source while it lives.
#pragma once

#include <string>
#include <vector>

#include "media_register.h"

struct FakeDrives : DriveSource {
    std::vector<RemovableDrive> list;
    FakeDrives() { setDriveSource(this); }
    ~FakeDrives() override { setDriveSource(nullptr); }
    bool removableDrives(std::vector<RemovableDrive>& drives, std::string&) override {
        drives = list;
        return true;
    }
};
