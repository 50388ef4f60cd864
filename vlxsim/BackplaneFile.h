#pragma once
// The file that holds the shared backplane. The library uses, makes or replaces only a regular
// file of the user's own, with one link, mode 0600 and the backplane's magic, in a folder of the
// user's own that no one else may enter (0700, not a link). Anything else at the path is
// refused and left exactly as it is. A backplane of another layout version or an earlier boot
// is replaced, never repaired in place: a fresh file is written under a temporary name in the
// same folder and renamed over it, and the old one is marked retired so that processes that
// still have it mapped move to the new one.

#include <string>

#include "vlxsim/Layout.h"
#include "vlxsim/SharedState.h"

namespace vlxsim {

struct BackplaneFile {
    int fd = -1;                   // kept open while in use: the lock is taken on it
    SharedState* state = nullptr;  // the mapping; null when refused or absent
    std::string refusal;           // what is wrong with the path, when refused
    std::string absence;           // why there is no backplane to read, when one was not made
};

// $XDG_RUNTIME_DIR/vlxsim/backplane, or /tmp/vlxsim-UID/backplane without a runtime folder;
// the folder is made (0700) if missing and `make`.
std::string DefaultBackplanePath(bool make);

// Opens the backplane at the path. With `make`, a missing or stale one is made afresh with the
// layout; without, nothing is made or replaced, and `absence` says why there is none.
BackplaneFile OpenBackplaneFile(const std::string& path, const ModuleLayout& freshLayout,
                                bool make);

// The lock that keeps other processes out: a flock on the open file description, which the kernel
// drops when the process ends, however it ends. False if it cannot be taken.
bool LockFile(int fd);
void UnlockFile(int fd);

// The boot this machine is in; deadlines of another boot mean nothing.
const std::string& BootId();

}  // namespace vlxsim
