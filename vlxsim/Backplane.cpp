#include "vlxsim/Backplane.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <vector>

#include "vlxsim/Delays.h"
#include "vlxsim/EventRing.h"
#include "vlxsim/FileCalls.h"
#include "vlxsim/Futex.h"
#include "vlxsim/HeldSlot.h"
#include "vlxsim/Mappings.h"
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

// Tried again and again, at first often (holds are short), for as long as `patience`.
bool TryFor(std::mutex& mutex, std::chrono::milliseconds patience) {
    const std::int64_t deadline = MonotonicNs() + patience.count() * 1'000'000;
    for (long pauseNs = 10'000; !mutex.try_lock(); pauseNs = std::min(2 * pauseNs, 500'000L)) {
        if (MonotonicNs() >= deadline) {
            return false;
        }
        const timespec pause{0, pauseNs};
        nanosleep(&pause, nullptr);
    }
    return true;
}

// Says why on standard error, and gives it as "PATH: WHY" for the backplane to keep.
std::string Refuse(const std::string& path, const std::string& what) {
    const std::string why = Printable(path) + ": " + Printable(what);
    std::fprintf(stderr, "vlxsim: %s; every call fails\n", why.c_str());
    return why;
}

}  // namespace

void Backplane::OpenShared(const std::string& requested, bool make) {
    OpenFile(requested.empty() ? SharedBackplanePath(make) : requested, make);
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
        m_refusal = Printable(path) + ": " + Printable(file.refusal);
    } else if (file.state == nullptr) {
        m_refusal = Refuse(path, file.refusal);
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
}

void Backplane::Adopt(const BackplaneFile& file, bool isPrivate, const std::string& path,
                      bool wakeOld) {
    SharedState* const old = m_state.exchange(nullptr);
    if (m_fd >= 0) {
        if (wakeOld) {
            WakeWaitersOn(m_fd, *old);  // the interrupt thread may wait on the old file
        }
        g_fileCalls.close(m_fd);  // its mapping stays, for whoever holds a pointer into it,
        // but its pages need not stay in memory: a late touch reads them again from the file.
        madvise(old, sizeof(SharedState), MADV_DONTNEED);
    }
    CloseSlotLocks(m_slotLocks);  // no thread of ours holds one: they are under our mutexes
    m_guard = isPrivate ? -1 : file.guard;
    m_slotLocks = file.slotLocks;
    m_slotLockFiles = file.slotLockFiles;
    m_fd = file.fd;
    m_identity = file.identity;
    m_headerUnsoundSinceNs = 0;
    // Every backplane starts on the system's clock; a file's stays on it, as its other
    // processes are.
    m_manualClock = false;
    m_private = isPrivate;
    m_absent = false;
    m_path = path;
    m_refusal.clear();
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

std::string Backplane::Refusal() {
    std::lock_guard guard(m_mutex);
    return m_refusal;
}

Backplane::Everything::Everything(Backplane& backplane) : m_backplane(backplane) {
    backplane.LockMutexes(kEverySlot);
    backplane.m_mutex.lock();
}

Backplane::Everything::~Everything() {
    m_backplane.m_mutex.unlock();
    m_backplane.UnlockMutexes(kEverySlot);
}

bool Backplane::LockMutexes(int slot, Waiting waiting) {
    if (slot != kEverySlot) {
        if (waiting != Waiting::kBounded) {
            return TryFor(m_slotMutexes[slot], Patience(waiting));
        }
        m_slotMutexes[slot].lock();
        return true;
    }
    for (std::mutex& mutex : m_slotMutexes) {
        mutex.lock();
    }
    return true;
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
SharedState* Backplane::Acquire(int slot, Waiting waiting, bool* busy) {
    for (int attempt = 0; attempt < 4; ++attempt) {
        if (!LockMutexes(slot, waiting)) {
            *busy = true;
            return nullptr;
        }
        SharedState* state = m_state.load();
        if (!m_usable.load(std::memory_order_acquire) || state == nullptr) {
            UnlockMutexes(slot);
            return nullptr;
        }
        if (m_private) {
            return state;
        }
        if (!LockTheFile(slot, waiting)) {
            *busy = errno == EWOULDBLOCK;
            UnlockMutexes(slot);
            return nullptr;
        }
        // The file first: its record of the lock files may be read only once the mapping is
        // known to be whole. A lock file gone from its path no longer keeps out a process that
        // opens the path now: the files are opened again, as for a backplane that was replaced.
        MappedFile found = CheckMappedFile(m_fd, *state, m_path, &m_headerUnsoundSinceNs);
        if (found == MappedFile::kSound && !SlotLockFilesRecorded(*state, m_slotLockFiles, slot)) {
            found = MappedFile::kReplaced;
        }
        // Zero pages where a cut faulted a touch, before or during the look: whatever the
        // file is now, what this process had of it is gone.
        if (mappings::Lost(m_guard)) {
            found = MappedFile::kSpoiled;
        }
        if (found == MappedFile::kSound) {
            if (m_stallReported.load(std::memory_order_relaxed)) {
                m_stallReported = false;  // a stall ends when a call gets in
            }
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
bool Backplane::LockTheFile(int slot, Waiting waiting) {
    int busy = -1;
    if (waiting != Waiting::kBounded) {
        return LockSlots(m_slotLocks, slot, &busy, Patience(waiting));
    }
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
        m_refusal = Refuse(m_path, file.refusal);
    } else if (found == MappedFile::kReplaced &&
               (file.identity.device != old.device || file.identity.inode != old.inode)) {
        std::fprintf(stderr,
                     "vlxsim: %s: replaced by another process; moving to the new backplane\n",
                     Printable(m_path).c_str());
    }
    Adopt(file, false, m_path);
    return file.state != nullptr;
}

Backplane::Lock::Lock(Backplane& backplane, int slot, Waiting waiting)
    : m_backplane(backplane),
      m_slot(slot >= 0 && slot < kSlots ? slot : kEverySlot),
      m_state(nullptr) {
    // A thread doing vlxsim_WithSlot's work holds its slot already, and every other lock is
    // taken after that one by whole-backplane work: a second lock would wait for itself.
    if (HeldSlot::Current() != nullptr) {
        return;
    }
    if (backplane.m_openStalled) {
        backplane.Usable();  // opens it again, now that it may be free
    }
    // Only one slot is ever waited for briefly: every slot's lock is taken in full.
    m_state =
        backplane.Acquire(m_slot, m_slot == kEverySlot ? Waiting::kBounded : waiting, &m_busy);
    if (m_state != nullptr) {
        events::Held(m_state, m_slot);
    }
}

Backplane::Lock::~Lock() {
    if (m_state == nullptr) {
        return;
    }
    events::LetGo();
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

std::int64_t Backplane::Settle(Lock& lock) {
    const std::int64_t now = NowNs();
    events::At(now);
    const int first = lock.Slot() == kEverySlot ? 0 : lock.Slot();
    const int end = lock.Slot() == kEverySlot ? kSlots : lock.Slot() + 1;
    for (int slot = first; slot < end; ++slot) {
        ModuleRecord& module = lock.state().modules[slot];
        if (watchdog::Sound(module) && watchdog::RunOutIfDue(module, now)) {
            lock.Changed();
        }
    }
    return now;
}

bool Backplane::SafeToTouch() const {
    struct stat info {};
    return m_private || (!mappings::Lost(m_guard) && g_fileCalls.fstat(m_fd, &info) == 0 &&
                         info.st_size == static_cast<off_t>(sizeof(SharedState)));
}

namespace {

// A fault or a slow-bus delay set for the next calls of an operation on any slot.
bool AnySlotFaultSet(SharedState& state, int op) {
    return std::atomic_ref(state.failNextAnySlot[op]).load(std::memory_order_relaxed) > 0 ||
           std::atomic_ref(state.delaysAnySlot.ms[op]).load(std::memory_order_relaxed) > 0;
}

}  // namespace

bool Backplane::AnySlotFaultPending(int op) {
    // Whatever m_state points to stays mapped or allocated for the life of the process, and a
    // file cut short under it reads as zero pages: no fault set. Its links and header are the
    // calls' affair.
    SharedState* const state = m_state.load(std::memory_order_acquire);
    return state != nullptr && AnySlotFaultSet(*state, op);
}

bool Backplane::UseUpAnySlotFault(int op) {
    std::lock_guard guard(m_mutex);
    SharedState* state = m_state.load();
    return state != nullptr && m_usable.load(std::memory_order_acquire) && SafeToTouch() &&
           UseUpOne(state->failNextAnySlot[op]);
}

bool Backplane::WithEvents(const std::function<void(EventRings&)>& use) {
    std::lock_guard guard(m_mutex);
    SharedState* state = m_state.load();
    if (state == nullptr || !m_usable.load(std::memory_order_acquire) || !SafeToTouch()) {
        return false;
    }
    use(state->events);
    return true;
}

void Backplane::NoteCallback(int slot, std::int64_t startNs) {
    WithEvents([&](EventRings& rings) { events::CallbackStarts(rings, slot, startNs); });
}

std::int64_t Backplane::TakeAnySlotDelayMs(int op) {
    std::lock_guard guard(m_mutex);
    SharedState* state = m_state.load();
    if (state == nullptr || !m_usable.load(std::memory_order_acquire) || !SafeToTouch()) {
        return 0;
    }
    return TakeDelayMs(*state, kEverySlot, op);
}

void Backplane::AfterFork() {
    for (std::mutex& mutex : m_slotMutexes) {
        new (&mutex) std::mutex;
    }
    new (&m_mutex) std::mutex;
    if (m_private || m_fd < 0) {
        return;  // nothing shared: a private state is the child's own copy
    }
    // The file at the path, opened afresh: the same one, mapped and locked through descriptors
    // of the child's own (or the one that replaced it meanwhile, as a call would find).
    const BackplaneFile file = OpenBackplaneFile(m_path, DefaultLayout(), m_makeOnOpen);
    if (!file.absence.empty()) {
        return;  // gone meanwhile: the next call finds it so
    }
    Everything all(*this);
    const bool same =
        file.identity.device == m_identity.device && file.identity.inode == m_identity.inode;
    Adopt(file, false, m_path, !same);
    if (file.busy) {
        m_openStalled = true;
        ReportStall(file.refusal);
        m_refusal = Printable(m_path) + ": " + Printable(file.refusal);
    } else if (file.state == nullptr) {
        m_refusal = Refuse(m_path, file.refusal);
    }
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

void Backplane::WaitForChange(std::uint32_t& word, std::uint32_t seen, std::int64_t untilNs,
                              std::int64_t retryAtNs) {
    futex::Wait(word, seen, MonotonicNs(),
                std::min(m_manualClock ? INT64_MAX : untilNs, retryAtNs));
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
