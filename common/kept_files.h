// Files a writer appends to again and again (the logs, the event journal's day files) stay open
// between writes instead of being opened for every line or record. Other programs may remove,
// rename or rotate such a file meanwhile; a look at the name tells whether it still leads to the
// kept file, and the owner decides how often to look.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

struct KeptFile {
    std::string path;
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    int64_t size = 0;       // as last seen, plus what the owner added since (noteAppended)
    uint32_t lookedAt = 0;  // tick of the last look at the name (or of the open)
    uint64_t used = 0;
};

// A handful of kept files; the least recently used one is closed to make room. Not locked: the
// owner guards it. A child process forked without exec opens its own descriptors: an inherited
// one shares its file position and its flock with the parent's.
class KeptFiles {
public:
    // flags: the open flags besides O_CREAT and O_CLOEXEC.
    explicit KeptFiles(int openFlags) : flags_(openFlags) {}
    ~KeptFiles() { closeAll(); }
    KeptFiles(const KeptFiles&) = delete;
    KeptFiles& operator=(const KeptFiles&) = delete;

    // The kept file of path, opened when it is not kept: its folder is made only when the open
    // finds it missing, so a write costs no look at the folders above it. nullptr with error
    // set (the errno of the open, or of making the folder when dirError is given and set true).
    KeptFile* take(const std::string& path, int& error, bool* dirError = nullptr);
    // Looks at the name: true when it still leads to the kept file (its size and lookedAt are
    // updated from the look); false when it is gone or another file (the kept one is closed).
    bool stillThere(KeptFile& file);
    void noteAppended(KeptFile& file, int64_t bytes) { file.size += bytes; }
    void close(KeptFile& file);
    void closeAll();

private:
    static constexpr int kSlots = 4;
    KeptFile slots_[kSlots];
    uint64_t uses_ = 0;
    uint64_t forks_ = 0;  // the process's fork count when the slots were filled
    int flags_;
};
