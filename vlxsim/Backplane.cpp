#include "vlxsim/Backplane.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "vlxsim/FileCalls.h"
#include "vlxsim/Futex.h"
#include "vlxsim/Printable.h"
#include "vlxsim/Watchdog.h"

namespace vlxsim {
namespace {

// The manual clock stops here, so that a deadline of the longest timeout after it still fits.
constexpr std::int64_t kClockLimitNs = INT64_MAX / 4;

std::int64_t MonotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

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
        std::lock_guard guard(m_mutex);
        m_path = path;
        m_absent = true;
        return;
    }
    std::lock_guard guard(m_mutex);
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
    std::lock_guard guard(m_mutex);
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

// Under m_mutex: the state, with the file locked, or null.
SharedState* Backplane::Acquire() {
    for (int attempt = 0; attempt < 4; ++attempt) {
        SharedState* state = m_state.load();
        if (!m_usable.load(std::memory_order_acquire) || state == nullptr) {
            return nullptr;
        }
        if (m_private) {
            return state;
        }
        if (!LockTheFile()) {
            return nullptr;
        }
        const MappedFile found = CheckMappedFile(m_fd, *state, m_path, &m_headerUnsoundSinceNs);
        if (found == MappedFile::kSound) {
            m_stallReported = false;  // a stall ends when a call gets in
            return state;
        }
        UnlockFile(m_fd);
        if (found == MappedFile::kUnknown) {
            return nullptr;
        }
        if (!MoveToReplacement(found)) {
            return nullptr;
        }
    }
    return nullptr;
}

// Under m_mutex: takes the file lock, or says (once per stall) who keeps it.
bool Backplane::LockTheFile() {
    if (LockFile(m_fd)) {
        return true;
    }
    ReportStall(errno == EWOULDBLOCK ? LockHolder(m_fd) + " has held it for over " +
                                           std::to_string(kLockPatience.count()) + " ms"
                                     : std::string("cannot lock it: ") + std::strerror(errno));
    return false;
}

void Backplane::ReportStall(const std::string& why) {
    if (!m_stallReported) {
        std::fprintf(stderr, "vlxsim: %s: %s; calls fail until it is free\n",
                     Printable(m_path).c_str(), Printable(why).c_str());
        m_stallReported = true;
    }
}

// False when this call must fail without looking again.
bool Backplane::MoveToReplacement(MappedFile found) {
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
    } else if (found == MappedFile::kReplaced) {
        std::fprintf(stderr,
                     "vlxsim: %s: replaced by another process; moving to the new backplane\n",
                     Printable(m_path).c_str());
    }
    Adopt(file, false, m_path);
    return file.state != nullptr;
}

Backplane::Lock::Lock(Backplane& backplane)
    : m_backplane(backplane), m_guard(backplane.m_mutex, std::defer_lock), m_state(nullptr) {
    if (backplane.m_openStalled) {
        backplane.Usable();  // opens it again, now that it may be free
    }
    m_guard.lock();
    m_state = backplane.Acquire();
}

Backplane::Lock::~Lock() {
    if (m_state == nullptr) {
        return;
    }
    if (m_changed) {
        futex::Bump(m_state->changes);
    }
    if (!m_backplane.m_private) {
        UnlockFile(m_backplane.m_fd);
    }
}

void Backplane::Settle(Lock& lock) {
    const std::int64_t now = NowNs();
    for (ModuleRecord& module : lock.state().modules) {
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
           std::atomic_ref(state->failNextAnySlot[op]).load(std::memory_order_relaxed) > 0;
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
