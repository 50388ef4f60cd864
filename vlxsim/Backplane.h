#pragma once
// The backplane this process works on: the shared file, or, for tests, a state of this process
// alone; the lock that keeps every other thread and process out while one works on it; and the
// clock its deadlines are on. Each slot has a lock of its own, in this process and among
// processes, so that calls on different slots never wait for each other. Nothing a call can reach
// is ever unmapped or freed, so a call in flight while the process ends, or a late one, cannot
// touch freed memory.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "vlxsim/BackplaneFile.h"
#include "vlxsim/Layout.h"
#include "vlxsim/SharedState.h"

namespace vlxsim {

class Backplane {
  public:
    Backplane() = default;
    Backplane(const Backplane&) = delete;
    Backplane& operator=(const Backplane&) = delete;

    // The shared file at the path (empty: as VLXSIM_BACKPLANE names it, or the default one).
    // A path that cannot be used is reported in one line, and then every call fails. Without
    // `make`, nothing is made or replaced: with no backplane to read there, this process works
    // on modules at power-on of its own, and Absent() is true.
    void OpenShared(const std::string& path, bool make = true);
    void OpenPrivate(const ModuleLayout& layout);
    // From now on every call fails; nothing is released.
    void Close();

    // Whether calls can work. A backplane that could not be opened only because another process
    // kept it locked is opened again here (a second's wait at most), until it is opened.
    bool Usable();
    bool Absent() const { return m_absent; }
    std::string Path();
    // Why the file last opened cannot be used, as "PATH: WHY"; "" when it could be.
    std::string Refusal();
    // Counts the files this process has moved to since it opened the backplane.
    std::uint64_t Generation() const { return m_generation.load(); }

    // The clock deadlines are on: the system's monotonic one, or a manual one (private only),
    // which stops short of where the deadlines could overflow.
    std::int64_t NowNs() const;
    bool UseManualClock(bool enable);
    bool AdvanceClock(std::int64_t milliseconds);

    // How long a lock waits for its slot: a call up to kLockPatience, saying who stalls it; a
    // look that will look again soon (the interrupt thread's) only kLookPatience, silently; a
    // caller that tries again itself (vlxsim_WithSlotNow) not at all.
    enum class Waiting { kBounded, kBrief, kAtOnce };
    static constexpr std::chrono::milliseconds kLookPatience{2};
    static constexpr std::chrono::milliseconds Patience(Waiting waiting) {
        return waiting == Waiting::kBrief ? kLookPatience : std::chrono::milliseconds{0};
    }

    // Holds the slot (kEverySlot, or any number that is not a slot: the whole backplane): no
    // other thread of this process and no other process works on it meanwhile. Only the
    // module of a slot held may be touched, and the words shared by all slots only with
    // atomic operations. False when the backplane cannot be used, or when another process
    // keeps it locked for over a second (said once in a line naming that process); then
    // state() must not be called.
    class Lock {
      public:
        explicit Lock(Backplane& backplane, int slot = kEverySlot,
                      Waiting waiting = Waiting::kBounded);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;
        explicit operator bool() const { return m_state != nullptr; }
        // Not had only because a thread or process held the slot for all the wait.
        bool Busy() const { return m_busy; }
        SharedState& state() { return *m_state; }
        // A deadline or an interrupt may have changed: every interrupt thread looks again. The
        // word is changed under the lock and the threads are woken once it is let go, so that
        // a thread woken does not find it still held.
        void Changed() { m_changed = true; }
        int Slot() const { return m_slot; }

      private:
        Backplane& m_backplane;
        int m_slot;
        SharedState* m_state;
        bool m_busy = false;
        bool m_changed = false;
    };

    // Records every expiry due by now in the slots the lock holds: the time it took for now,
    // which is the time of the call's work.
    std::int64_t Settle(Lock& lock);

    // Uses up one of the faults set for the next calls of an operation on any slot, if one is
    // left: with an atomic operation on the shared word, under no slot's lock, as opening and
    // closing connections, which touch no module, do.
    bool UseUpAnySlotFault(int op);

    // Whether a fault (or a slow-bus delay) is set for the next calls of an operation on any slot,
    // looked at without the lock: opening and closing connections, which touch no module, lock the
    // backplane only to use such a fault up. Takes no mutex and makes no system call: a file cut
    // short under the look reads as zero pages (Mappings.h), where no fault is set.
    bool AnySlotFaultPending(int op);

    // The event rings, which are written and read with atomic operations under no slot's lock:
    // `use` runs while the file may be touched. False when it may not.
    bool WithEvents(const std::function<void(EventRings&)>& use);
    // A callback of the slot is about to start in this process: the interrupt's latency.
    void NoteCallback(int slot, std::int64_t startNs);

    // The slow-bus delay set for the next calls of an operation on any slot, taken as
    // UseUpAnySlotFault takes a fault, for opening and closing.
    std::int64_t TakeAnySlotDelayMs(int op);

    // In a forked child, before its first call: descriptors and locks of its own, as the lock
    // on a file's open description is shared with the parent's. The mutexes are made anew, as
    // a thread of the parent's that held one is not in the child.
    void AfterFork();

    // Wakes every interrupt thread that waits on this backplane.
    void Wake();
    // Waits, for the interrupt thread, until the word (state().changes, read under the lock)
    // is no longer `seen`, until `untilNs` on the backplane's clock or `retryAtNs` on the
    // monotonic one (for a look again at a slot that was held), or for no reason.
    void WaitForChange(std::uint32_t& word, std::uint32_t seen, std::int64_t untilNs,
                       std::int64_t retryAtNs = INT64_MAX);

  private:
    // Every slot's mutex in order, then m_mutex: what adopting another file takes.
    class Everything {
      public:
        explicit Everything(Backplane& backplane);
        ~Everything();
        Everything(const Everything&) = delete;
        Everything& operator=(const Everything&) = delete;

      private:
        Backplane& m_backplane;
    };

    void OpenFile(const std::string& path, bool make);
    // With the slot's mutexes held: the state, with the slot's lock files locked, or null
    // (*busy: only because the slot stayed held for all the wait).
    SharedState* Acquire(int slot, Waiting waiting, bool* busy);
    bool LockMutexes(int slot, Waiting waiting = Waiting::kBounded);
    void UnlockMutexes(int slot);
    bool LockTheFile(int slot, Waiting waiting);
    void ReportStall(const std::string& why);
    bool MoveToReplacement(MappedFile found, std::uint64_t generationSeen);
    // Under Everything. `wakeOld`: the interrupt threads on the file left are woken, unless
    // it is the same file, opened again.
    void Adopt(const BackplaneFile& file, bool isPrivate, const std::string& path,
               bool wakeOld = true);
    // Under m_mutex: whether the mapped file may be read without the file lock.
    bool SafeToTouch() const;

    // The threads of this process on each slot; the lock files keep out the other processes.
    std::array<std::mutex, kSlots> m_slotMutexes;
    // What adopting a file changes is changed under every slot's mutex and this one, and read
    // under either one slot's or this.
    mutable std::mutex m_mutex;
    std::atomic<SharedState*> m_state{nullptr};
    std::atomic<bool> m_usable{false};
    int m_fd = -1;
    SlotLocks m_slotLocks = BackplaneFile::MissingSlotLocks();
    SlotLockFiles m_slotLockFiles{};
    FileIdentity m_identity;
    int m_guard = -1;  // the mapping's entry among the guarded ones; -1 for a private state
    std::atomic<bool> m_stallReported{false};  // until a call gets in
    std::atomic<bool> m_openStalled{false};    // opened again by Usable() and Lock
    // CheckMappedFile's, between calls on any slot
    std::atomic<std::int64_t> m_headerUnsoundSinceNs{0};
    bool m_makeOnOpen = true;
    bool m_private = true;
    bool m_absent = false;
    std::string m_path;
    std::string m_refusal;
    std::atomic<std::uint64_t> m_generation{0};
    std::atomic<bool> m_manualClock{false};
    std::atomic<std::int64_t> m_manualNowNs{0};
};

}  // namespace vlxsim
