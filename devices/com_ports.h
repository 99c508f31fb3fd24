// Serial port names to device paths: "COM" + n is /dev/ttyS<n-1> unless the program's ini file
// maps it elsewhere in section [ports] ("COM3=/dev/ttyUSB0").
#pragma once

#include <string>

// The device path for port n (n <= 0 means 1). The ini file is read on every call and never
// written: a missing key keeps the default without adding the key to the file.
std::string comPortPath(int n);
// The same with the ini file named (tests; an empty iniPath means the program's ini file).
std::string comPortPath(int n, const std::string& iniPath);
