#include "vlxsim/Backplane.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "vlxsim/Delays.h"
#include "vlxsim/FileCalls.h"
#include "vlxsim/Futex.h"
#include "vlxsim/Printable.h"
#include "vlxsim/Watchdog.h"

namespace vlxsim {
namespace {

// The manual clock stops here, so that a deadline of the longest timeout after it still fits.
constexpr std::int64_t kClockLimitNs = INT64_MAX / 4;

// Private backplanes are kept for the life of the process: a late call may still reach one.
std::vector<std::unique_ptr<SharedState>>& PrivateStates() {
    static auto* states = new std::vector<std::unique_ptr<SharedState>>;
    return *states;
}

void Refuse(const std::string& path, const std::string& what) {
    std::fprintf(stderr, "vlxsim: %s: %s; every call fails\n", Printable(path).c_str(),
                 Printable(what).c_str());
}

}  // namespace

void Backplane::OpenShared(const std::string& requested, bool make) {
    std::string path = requested;
    if (path.empty()) {
        const char* named = std::getenv("VLXSIM_BACKPLANE");
        path = named != nullptr && *named != 0 ? named : DefaultBackplanePath(make);
    }
    OpenFile(path, make);
}

void Backplane::OpenFile(const std::string& path, bool make) {
    const BackplaneFile file = OpenBackplaneFile(path, DefaultLayout(), make);
    if (!file.absence.empty()) {
        OpenPrivate(DefaultLayout());
        Everything all(*this);
        m_path = path;
        m_absent = true;
        return;
    }
    Everything all(*this);
    const bool stalledBefore = m_openStalled;
    Adopt(file, false, path);
    m_openStalled = file.busy;
    m_makeOnOpen = make;
    if (file.busy) {
        m_stallReported = stalledBefore;  // the same stall is said once
        ReportStall(file.refusal);
    } else if (file.state == nullptr) {
        Refuse(path, file.refusal);
    }
}

bool Backplane::Usable() {
    if (m_usable.load(std::memory_order_acquire)) {
        return true;
    }
    std::string path;
    bool make = true;
    {
        std::lock_guard guard(m_mutex);
        if (!m_openStalled) {
            return m_usable;
        }
        path = m_path;
        make = m_makeOnOpen;
    }
    OpenFile(path, make);
    return m_usable.load(std::memory_order_acquire);
}

void Backplane::OpenPrivate(const ModuleLayout& layout) {
    auto state = std::make_unique<SharedState>();
    for (int slot = 0; slot < kSlots; ++slot) {
        watchdog::PowerOn(state->modules[slot], layout.present[slot], layout.channels[slot]);
    }
    Everything all(*this);
    PrivateStates().push_back(std::move(state));
    BackplaneFile own;
    own.state = PrivateStates().back().get();
    Adopt(own, true, "");
    m_manualClock = false;
}

void Backplane::Adopt(const BackplaneFile& file, bool isPrivate, const std::string& path) {
    if (m_fd >= 0) {
        WakeWaitersOn(m_fd, *m_state.load());  // the interrupt thread may wait on the old file
        g_fileCalls.close(m_fd);  // its mapping stays, for whoever holds a pointer into it
    }
    CloseSlotLocks(m_slotLocks);  // no thread of ours holds one: they are under our mutexes
    m_slotLocks = file.slotLocks;
    m_fd = file.fd;
    m_identity = file.identity;
    m_headerUnsoundSinceNs = 0;
    m_private = isPrivate;
    m_absent = false;
    m_path = path;
    m_stallReported = false;
    m_openStalled = false;
    m_state = file.state;
    m_usable = file.state != nullptr;
    ++m_generation;
}

void Backplane::Close() {
    m_openStalled = false;
    m_usable = false;
}

std::string Backplane::Path() {
    std::lock_guard guard(m_mutex);
    return m_path;
}

Backplane::Everything::Everything(Backplane& backplane) : m_backplane(backplane) {
    backplane.LockMutexes(kEverySlot);
    backplane.m_mutex.lock();
}

Backplane::Everything::~Everything() {
    m_backplane.m_mutex.unlock();
    m_backplane.UnlockMutexes(kEverySlot);
}

void Backplane::LockMutexes(int slot) {
    if (slot != kEverySlot) {
        m_slotMutexes[slot].lock();
        return;
    }
    for (std::mutex& mutex : m_slotMutexes) {
        mutex.lock();
    }
}

void Backplane::UnlockMutexes(int slot) {
    if (slot != kEverySlot) {
        m_slotMutexes[slot].unlock();
        return;
    }
    for (int s = kSlots - 1; s >= 0; --s) {
        m_slotMutexes[s].unlock();
    }
}

// Returns with the slot's mutexes held when it returns a state: with the slot's lock files
// locked (unless private), the file checked and sound.
SharedState* Backplane::Acquire(int slot) {
    for (int attempt = 0; attempt < 4; ++attempt) {
        LockMutexes(slot);
        SharedState* state = m_state.load();
        if (!m_usable.load(std::memory_order_acquire) || state == nullptr) {
            UnlockMutexes(slot);
            return nullptr;
        }
        if (m_private) {
            return state;
        }
        if (!LockTheFile(slot)) {
            UnlockMutexes(slot);
            return nullptr;
        }
        // A lock file gone from its path no longer keeps out a process that opens the path now:
        // the files are opened again, as for a backplane that was replaced.
        const MappedFile found =
            SlotLocksSound(m_slotLocks, slot)
                ? CheckMappedFile(m_fd, *state, m_path, &m_headerUnsoundSinceNs)
                : MappedFile::kReplaced;
        if (found == MappedFile::kSound) {
            m_stallReported = false;  // a stall ends when a call gets in
            return state;
        }
        const std::uint64_t generation = m_generation.load();
        UnlockSlots(m_slotLocks, slot);
        UnlockMutexes(slot);
        if (found == MappedFile::kUnknown) {
            return nullptr;
        }
        if (!MoveToReplacement(found, generation)) {
            return nullptr;
        }
    }
    return nullptr;
}

// Under the slot's mutexes: takes its lock files, or says (once per stall) who keeps one.
bool Backplane::LockTheFile(int slot) {
    int busy = -1;
    if (LockSlots(m_slotLocks, slot, &busy)) {
        return true;
    }
    ReportStall(errno == EWOULDBLOCK ? LockHolder(busy) + " has held it for over " +
                                           std::to_string(kLockPatience.count()) + " ms"
                                     : std::string("cannot lock it: ") + std::strerror(errno));
    return false;
}

void Backplane::ReportStall(const std::string& why) {
    if (!m_stallReported.exchange(true)) {
        std::fprintf(stderr, "vlxsim: %s: %s; calls fail until it is free\n",
                     Printable(m_path).c_str(), Printable(why).c_str());
    }
}

// With no mutex held. False when this call must fail without looking again.
bool Backplane::MoveToReplacement(MappedFile found, std::uint64_t generationSeen) {
    Everything all(*this);
    if (m_generation.load() != generationSeen) {
        return true;  // another thread has moved meanwhile: look at what it found
    }
    const FileIdentity old = m_identity;
    const BackplaneFile file = OpenBackplaneFile(m_path, DefaultLayout(), true,
                                                 found == MappedFile::kSpoiled ? &old : nullptr);
    if (file.busy) {
        // Another process keeps the new one locked: this call fails, the next looks again.
        ReportStall(file.refusal);
        return false;
    }
    if (file.state == nullptr) {
        Refuse(m_path, file.refusal);
    } else if (found == MappedFile::kReplaced &&
               (file.identity.device != old.device || file.identity.inode != old.inode)) {
        std::fprintf(stderr,
                     "vlxsim: %s: replaced by another process; moving to the new backplane\n",
                     Printable(m_path).c_str());
    }
    Adopt(file, false, m_path);
    return file.state != nullptr;
}

Backplane::Lock::Lock(Backplane& backplane, int slot)
    : m_backplane(backplane),
      m_slot(slot >= 0 && slot < kSlots ? slot : kEverySlot),
      m_state(nullptr) {
    if (backplane.m_openStalled) {
        backplane.Usable();  // opens it again, now that it may be free
    }
    m_state = backplane.Acquire(m_slot);
}

Backplane::Lock::~Lock() {
    if (m_state == nullptr) {
        return;
    }
    if (m_changed) {
        futex::Advance(m_state->changes);
    }
    if (!m_backplane.m_private) {
        UnlockSlots(m_backplane.m_slotLocks, m_slot);
    }
    m_backplane.UnlockMutexes(m_slot);
    if (m_changed) {
        // The mapping stays for the life of the process; a file cut meanwhile only fails this.
        futex::WakeAll(m_state->changes);
    }
}

void Backplane::Settle(Lock& lock) {
    const std::int64_t now = NowNs();
    const int first = lock.Slot() == kEverySlot ? 0 : lock.Slot();
    const int end = lock.Slot() == kEverySlot ? kSlots : lock.Slot() + 1;
    for (int slot = first; slot < end; ++slot) {
        ModuleRecord& module = lock.state().modules[slot];
        if (watchdog::Sound(module) && watchdog::RunOutIfDue(module, now)) {
            lock.Changed();
        }
    }
}

bool Backplane::SafeToTouch() const {
    struct stat info {};
    return m_private || (g_fileCalls.fstat(m_fd, &info) == 0 &&
                         info.st_size == static_cast<off_t>(sizeof(SharedState)));
}

bool Backplane::AnySlotFaultPending(int op) const {
    // Whatever m_state points to stays mapped or allocated for the life of the process, but a
    // file cut short under it would fault.
    std::lock_guard guard(m_mutex);
    SharedState* state = m_state.load();
    return state != nullptr && SafeToTouch() &&
           (std::atomic_ref(state->failNextAnySlot[op]).load(std::memory_order_relaxed) > 0 ||
            std::atomic_ref(state->delaysAnySlot.ms[op]).load(std::memory_order_relaxed) > 0);
}

bool Backplane::UseUpAnySlotFault(int op) {
    std::lock_guard guard(m_mutex);
    SharedState* state = m_state.load();
    return state != nullptr && m_usable.load(std::memory_order_acquire) && SafeToTouch() &&
           UseUpOne(state->failNextAnySlot[op]);
}

std::int64_t Backplane::TakeAnySlotDelayMs(int op) {
    std::lock_guard guard(m_mutex);
    SharedState* state = m_state.load();
    if (state == nullptr || !m_usable.load(std::memory_order_acquire) || !SafeToTouch()) {
        return 0;
    }
    return TakeDelayMs(*state, kEverySlot, op);
}

void Backplane::Wake() {
    std::lock_guard guard(m_mutex);
    SharedState* state = m_state.load();
    if (state != nullptr && m_private) {
        futex::Bump(state->changes);
    } else if (state != nullptr) {
        WakeWaitersOn(m_fd, *state);  // unless the file was cut under it
    }
}

void Backplane::WaitForChange(std::uint32_t& word, std::uint32_t seen, std::int64_t untilNs) {
    futex::Wait(word, seen, MonotonicNs(), m_manualClock ? INT64_MAX : untilNs);
}

std::int64_t Backplane::NowNs() const {
    return m_manualClock ? m_manualNowNs.load() : MonotonicNs();
}

bool Backplane::UseManualClock(bool enable) {
    std::lock_guard guard(m_mutex);
    if (!m_private) {
        return false;
    }
    m_manualNowNs = MonotonicNs();
    m_manualClock = enable;
    return true;
}

bool Backplane::AdvanceClock(std::int64_t milliseconds) {
    std::lock_guard guard(m_mutex);
    const std::int64_t now = m_manualNowNs.load();
    if (!m_manualClock || milliseconds < 0 || milliseconds > (kClockLimitNs - now) / 1'000'000) {
        return false;
    }
    m_manualNowNs = now + milliseconds * 1'000'000;
    return true;
}

}  // namespace vlxsim
