// A preload library for the link bench: fsync, fdatasync and sync_file_range return at once, so
// that a run shows what a message costs without the disk's flushes. Only for measuring: a
// service under it keeps none of its promises about power loss.
//
//   c++ -shared -fPIC -O2 -o no_flush.so bench/no_flush.cpp
#include <fcntl.h>
#include <unistd.h>

extern "C" {

int fsync(int) { return 0; }
int fdatasync(int) { return 0; }
int sync_file_range(int, off_t, off_t, unsigned int) { return 0; }

}
