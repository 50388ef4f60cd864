#pragma once
// The backplane this process works on: the shared file, or, for tests, a state of this process
// alone; the lock that keeps every other thread and process out while one works on it; and the
// clock its deadlines are on. Nothing a call can reach is ever unmapped or freed, so a call in
// flight while the process ends, or a late one, cannot touch freed memory.

#include <atomic>
#include <cstdint>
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
    // Counts the files this process has moved to since it opened the backplane.
    std::uint64_t Generation() const { return m_generation.load(); }

    // The clock deadlines are on: the system's monotonic one, or a manual one (private only),
    // which stops short of where the deadlines could overflow.
    std::int64_t NowNs() const;
    bool UseManualClock(bool enable);
    bool AdvanceClock(std::int64_t milliseconds);

    // Holds the backplane: no other thread of this process and no other process works on it
    // meanwhile. False when the backplane cannot be used, or when another process keeps it
    // locked for over a second (said once in a line naming that process); then state() must
    // not be called.
    class Lock {
      public:
        explicit Lock(Backplane& backplane);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;
        explicit operator bool() const { return m_state != nullptr; }
        SharedState& state() { return *m_state; }
        // A deadline or an interrupt may have changed: every interrupt thread looks again.
        void Changed() { m_changed = true; }

      private:
        Backplane& m_backplane;
        std::unique_lock<std::mutex> m_guard;
        SharedState* m_state;
        bool m_changed = false;
    };

    // Records every expiry due by now.
    void Settle(Lock& lock);

    // Whether a fault is set for the next calls of an operation on any slot, looked at without
    // the lock: opening and closing connections, which touch no module, lock the backplane only
    // to use such a fault up.
    bool AnySlotFaultPending(int op) const;

    // Wakes every interrupt thread that waits on this backplane.
    void Wake();
    // Waits, for the interrupt thread, until the word (state().changes, read under the lock)
    // is no longer `seen`, until `untilNs` on the backplane's clock, or for no reason.
    void WaitForChange(std::uint32_t& word, std::uint32_t seen, std::int64_t untilNs);

  private:
    void OpenFile(const std::string& path, bool make);
    SharedState* Acquire();
    bool LockTheFile();
    void ReportStall(const std::string& why);
    bool MoveToReplacement(MappedFile found);
    void Adopt(const BackplaneFile& file, bool isPrivate, const std::string& path);
    // Under m_mutex: whether the mapped file may be read without the file lock.
    bool SafeToTouch() const;

    // The threads of this process; the file lock keeps out the others.
    mutable std::mutex m_mutex;
    std::atomic<SharedState*> m_state{nullptr};
    std::atomic<bool> m_usable{false};
    int m_fd = -1;
    FileIdentity m_identity;
    bool m_stallReported = false;             // until a call gets in
    std::int64_t m_headerUnsoundSinceNs = 0;  // CheckMappedFile's, between calls
    std::atomic<bool> m_openStalled{false};   // opened again by Usable() and Lock
    bool m_makeOnOpen = true;
    bool m_private = true;
    bool m_absent = false;
    std::string m_path;
    std::atomic<std::uint64_t> m_generation{0};
    std::atomic<bool> m_manualClock{false};
    std::atomic<std::int64_t> m_manualNowNs{0};
};

}  // namespace vlxsim
