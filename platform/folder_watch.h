// Change notices of folders (Linux inotify): a name appeared in a watched folder, changed, went,
// or the folder itself went; and the notice that the kernel's queue overflowed and notices were
// lost. The notices are read through the worker loop's poll set or on demand; nothing here starts
// a thread. Watches are not recursive: a subfolder's content is not reported.
#pragma once

#include <functional>
#include <string>

class pl_pollSet;

struct pl_folderEvent {
    enum Kind {
        appeared,    // created or moved in
        changed,     // written and closed, or its times or rights changed
        gone,        // deleted or moved out
        folderGone,  // the watched folder was deleted, moved, unmounted, or its watch ended
        overflow,    // notices were lost (watch is -1): nothing said before is to be trusted
        unexpected,  // a notice this reader does not know: the folder is not to be trusted
    };
    Kind kind = unexpected;
    int watch = -1;    // the number add() returned
    std::string name;  // within the folder; empty for the folder itself
    bool isFolder = false;
};

class pl_folderWatch {
public:
    using Handler = std::function<void(const pl_folderEvent&)>;

    pl_folderWatch() = default;
    virtual ~pl_folderWatch();
    pl_folderWatch(const pl_folderWatch&) = delete;
    pl_folderWatch& operator=(const pl_folderWatch&) = delete;

    // Opens the notice queue (non-blocking); false with the error text when the system refuses.
    bool open(std::string& errorText);
    bool isOpen() const { return fd_ >= 0; }
    // Watches a folder: the watch number, or -1 with the errno in error (ENOENT: no such
    // folder, ENOSPC: the user's watch limit is reached).
    virtual int add(const std::string& dir, int& error);
    // Ends a watch; its folderGone notice may still come and is to be ignored.
    void remove(int watch);
    // Reads every notice pending now without waiting, in order. A failed read is handed on as
    // an overflow: what it held is lost.
    virtual void drain(const Handler& handler);
    // Reads the notices whenever the poll set finds them pending; until detach or destruction.
    void attach(pl_pollSet& set, Handler handler);
    void detach();

private:
    bool readPending(const Handler& handler);

    int fd_ = -1;
    pl_pollSet* set_ = nullptr;
    int token_ = 0;
};
