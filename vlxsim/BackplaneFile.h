#pragma once
// The file that holds the shared backplane. The library uses, makes or replaces only a regular
// file of the user's own, with one link, mode 0600 and the backplane's magic, in a folder of the
// user's own that no one else may enter (0700, not a link). Anything else at the path is
// refused and left exactly as it is. A backplane of another layout version or an earlier boot
// is replaced, never repaired in place: a fresh file is written under a temporary name in the
// same folder and exchanged with it, and the old one is marked retired so that processes that
// still have it mapped look at the path and move to the new one.

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <string>

#include "vlxsim/FileCalls.h"
#include "vlxsim/Layout.h"
#include "vlxsim/SharedState.h"

namespace vlxsim {

// Which file a descriptor or a path names: the same device and inode.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
};

// The lock files of the slots, one each, next to the backplane (NAME.slotN): a call on a slot
// locks only its own, so that calls on different slots do not wait for each other, and what
// concerns the whole backplane locks every one, in slot order.
using SlotLocks = std::array<int, kSlots>;
// Which files they are, as found when they were opened.
using SlotLockFiles = std::array<FileIdentity, kSlots>;
// For the calls below: every slot's lock.
constexpr int kEverySlot = -1;

struct BackplaneFile {
    int fd = -1;  // kept open while in use
    SlotLocks slotLocks = MissingSlotLocks();
    SlotLockFiles slotLockFiles{};
    SharedState* state = nullptr;  // the mapping; null when refused or absent
    int guard = -1;                // its entry among the guarded mappings (Mappings.h)
    FileIdentity identity;         // the file mapped
    std::string refusal;           // what is wrong with the path, when refused
    std::string absence;           // why there is no backplane to read, when one was not made
    bool busy = false;             // refused only because another process kept it locked

    static constexpr SlotLocks MissingSlotLocks() {
        SlotLocks none{};
        none.fill(-1);
        return none;
    }
};

// $XDG_RUNTIME_DIR/vlxsim/backplane, or /tmp/vlxsim-UID/backplane without a runtime folder;
// the folder is made (0700) if missing and `make`.
std::string DefaultBackplanePath(bool make);
// The shared backplane's file: the one VLXSIM_BACKPLANE names, or else the default one (its
// folder made when `make`).
std::string SharedBackplanePath(bool make);

// Opens the backplane at the path. With `make`, a missing or stale one is made afresh with the
// layout; without, nothing is made or replaced, and `absence` says why there is none. `spoiled`
// is the file this process had mapped and found cut short or rewritten by another program: if
// the path still names it, it is replaced whatever it now holds.
BackplaneFile OpenBackplaneFile(const std::string& path, const ModuleLayout& freshLayout, bool make,
                                const FileIdentity* spoiled = nullptr);

// What a process finds, under the lock, of the file it has mapped.
enum class MappedFile {
    kSound,     // the path names it and its header is the backplane's: it may be touched
    kReplaced,  // the path names another file, or none: move to what is there
    kSpoiled,   // cut short or rewritten in place: not to be touched, but replaced
    kUnknown,   // it cannot be looked at: this call fails
};
// Looks first at the descriptor (its size and links), and only then at the mapping's header;
// the path is looked at when the descriptor or the header hints that the file was replaced.
// A header changed in place on the file the path still names fails the calls (kUnknown) for
// as long as kHeaderPatience, since a byte set for a moment must not cost every module its
// state; changed for longer, the file is spoiled. unsoundSinceNs keeps, between calls, since
// when its header has been wrong (0: it was sound).
constexpr std::chrono::milliseconds kHeaderPatience{1000};
MappedFile CheckMappedFileAfterLook(const struct stat& info, SharedState& state,
                                    const std::string& path,
                                    std::atomic<std::int64_t>* unsoundSinceNs);
// The system calls of a call on a slot (this fstat, its slot's flock and unlock) are made
// inline, from the frames of the call itself: each frame that a system call is made under
// costs a mispredicted return once it returns (the kernel's own calls leave the processor's
// predictions of returns wrong), some 8 ns a frame for the three calls, which take 1 µs.
inline MappedFile CheckMappedFile(int fd, SharedState& state, const std::string& path,
                                  std::atomic<std::int64_t>* unsoundSinceNs) {
    struct stat info;  // NOLINT: fstat fills it, and it is read only then
    if (g_fileCalls.fstat(fd, &info) != 0) {
        return MappedFile::kUnknown;
    }
    return CheckMappedFileAfterLook(info, state, path, unsoundSinceNs);
}

// Wakes every thread of every process that waits on the word of a file this process has
// mapped (its interrupt thread, say, as the process moves to another file), unless the file was
// cut to nothing and is still named by a path: then they wake at their deadline or within the
// longest wait.
void WakeWaitersOn(int fd, SharedState& state);

// The locks that keep other processes out: a flock on the open file description of the slot's
// lock file (kEverySlot: of every slot's, in order), which the kernel drops when the process
// ends, however it ends. False if they cannot all be taken within `patience` (errno
// EWOULDBLOCK; *busy is the lock file found held) or at all; then none is held.
constexpr std::chrono::milliseconds kLockPatience{1000};
bool LockSlotsInTurn(const SlotLocks& locks, int slot, int* busy,
                     std::chrono::milliseconds patience);
void UnlockEverySlot(const SlotLocks& locks);
// One slot's lock free at the first try, inline (CheckMappedFile says why); else in turn.
inline bool LockSlots(const SlotLocks& locks, int slot, int* busy,
                      std::chrono::milliseconds patience = kLockPatience) {
    if (slot != kEverySlot && g_fileCalls.flock(locks[slot], LOCK_EX | LOCK_NB) == 0) {
        return true;
    }
    return LockSlotsInTurn(locks, slot, busy, patience);
}
inline void UnlockSlots(const SlotLocks& locks, int slot) {
    if (slot != kEverySlot) {
        g_fileCalls.flock(locks[slot], LOCK_UN);
        return;
    }
    UnlockEverySlot(locks);
}
// Whether the slot's lock file (kEverySlot: every one) is still the one the backplane records,
// with no system call. Every process that opens the lock files at their paths records there
// what it found, before its first call, so one that was removed or renamed over since this
// process opened it no longer matches: it keeps out no process that opens the path now, and
// the files are opened again. Its kind, owner, mode and links are checked whenever it is
// opened, as the backplane file's are; they keep no process out or in, since the lock is on
// the file that every process opens at the path, which is what the record tells.
bool SlotLockFilesRecorded(SharedState& state, const SlotLockFiles& files, int slot);
void CloseSlotLocks(const SlotLocks& locks);
// The name of the slot's lock file, for a backplane of the name.
std::string SlotLockName(const std::string& backplaneName, int slot);
// Who holds the lock on the file, as /proc/locks tells: "process 1234", or "another process".
std::string LockHolder(int fd);

// Now on the system's monotonic clock, which deadlines are on.
std::int64_t MonotonicNs();

// The boot this machine is in; deadlines of another boot mean nothing.
const std::string& BootId();

}  // namespace vlxsim
