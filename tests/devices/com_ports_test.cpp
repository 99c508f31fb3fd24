// COM port numbers to device paths: the default ttyS numbering and the [ports] overrides.
#include "com_ports.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "temp_dir.h"

namespace {
// Reads the whole file into one string, so the test can check that port lookups leave the ini file
// byte for byte unchanged.
std::string readFile(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}
}  // namespace

TEST(ComMap, mapsPortsToTtySUnlessTheIniFileNamesADevice) {
    TempDir dir;
    const std::string ini = dir.path() + "/linkSvc.ini";
    {
        std::ofstream f(ini);
        // The [Ports] section has keys in mixed case, a value padded with spaces and an empty COM6
        // value. The cases expect "com3" to give /dev/ttyUSB0 without the spaces, and the empty
        // COM6 to fall back to /dev/ttyS5.
        f << "[common]\ndebug level=5\n[Ports]\ncom3 =  /dev/ttyUSB0 \nCOM5=/dev/serial/by-id/usb-X\n"
             "COM6=\n";
    }
    const std::string before = readFile(ini);
    struct Case {
        int n;
        const char* path;
    };
    // Without an override, COMn maps to /dev/ttyS(n-1): COM2 gives ttyS1 and COM12 gives ttyS11,
    // while 0 and -7 give ttyS0, as COM1 does.
    const Case cases[] = {
        {1, "/dev/ttyS0"},  {0, "/dev/ttyS0"},  {-7, "/dev/ttyS0"},
        {2, "/dev/ttyS1"},  {3, "/dev/ttyUSB0"}, {5, "/dev/serial/by-id/usb-X"},
        {6, "/dev/ttyS5"},  {12, "/dev/ttyS11"},
    };
    for (const auto& c : cases) EXPECT_EQ(comPortPath(c.n, ini), c.path) << "COM" << c.n;
    EXPECT_EQ(readFile(ini), before) << "looking ports up never writes the ini file";
    EXPECT_EQ(comPortPath(4, dir.path() + "/missing.ini"), "/dev/ttyS3");
}
