#include "vlxsim/Interrupts.h"

#include <sys/prctl.h>

#include <algorithm>
#include <chrono>
#include <climits>

#include "vlxsim/EndThread.h"
#include "vlxsim/Futex.h"
#include "vlxsim/Watchdog.h"

namespace vlxsim {
namespace {

// More interrupts than this between two looks can only come from a damaged count.
constexpr std::uint64_t kMostInterruptsAtOnce = 1024;

}  // namespace

void Interrupts::Register(int slot, VLX_WDT_CALLBACK callback, std::uint64_t interruptsSoFar) {
    std::thread finished;
    bool wake = false;
    {
        std::lock_guard lock(m_mutex);
        if (m_shutDown) {
            return;
        }
        if (m_callbacks[slot] == nullptr) {
            m_seen[slot] = interruptsSoFar;
        }
        m_callbacks[slot] = callback;
        wake = m_running;  // a running thread must take this slot's deadline into account
        if (!m_running) {
            finished = std::move(m_thread);  // it has ended, or is about to
            m_running = true;
            m_stop = false;
            m_generation = m_backplane.Generation();  // the counts were read from this file
            m_thread = std::thread(&Interrupts::Run, this);
        }
    }
    if (finished.joinable()) {
        finished.join();
    }
    if (wake) {
        m_backplane.Wake();
    }
}

void Interrupts::Unregister(int slot) {
    std::unique_lock lock(m_mutex);
    m_callbacks[slot] = nullptr;
    if (std::this_thread::get_id() != m_thread.get_id()) {
        m_changed.wait(lock, [&] { return m_inFlight[slot] == 0; });
    }
    const bool last = m_running && !AnyCallback();
    lock.unlock();
    if (last) {
        m_backplane.Wake();  // so that the thread ends
    }
}

bool Interrupts::Registered(int slot) {
    std::lock_guard lock(m_mutex);
    return m_callbacks[slot] != nullptr;
}

bool Interrupts::AnyCallback() const {
    return std::any_of(std::begin(m_callbacks), std::end(m_callbacks),
                       [](VLX_WDT_CALLBACK callback) { return callback != nullptr; });
}

void Interrupts::Stop() {
    std::thread thread;
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
        std::fill(std::begin(m_callbacks), std::end(m_callbacks), nullptr);
        thread = std::move(m_thread);
    }
    m_backplane.Wake();
    EndThread(thread);
    std::lock_guard lock(m_mutex);
    m_stop = m_shutDown;
}

void Interrupts::Shutdown() {
    {
        std::lock_guard lock(m_mutex);
        m_shutDown = true;
    }
    Stop();
}

void Interrupts::WakeAndWait() {
    std::unique_lock lock(m_mutex);
    if (!m_running || std::this_thread::get_id() == m_thread.get_id()) {
        return;
    }
    const std::uint64_t look = m_looksStarted + 1;  // the first that starts after this
    lock.unlock();
    m_backplane.Wake();
    lock.lock();
    m_changed.wait_for(lock, std::chrono::seconds(5),
                       [&] { return !m_running || m_looksDone >= look; });
}

void Interrupts::Deliver(int slot, std::uint64_t raised, std::unique_lock<std::mutex>& lock) {
    if (m_callbacks[slot] == nullptr) {
        return;
    }
    if (raised < m_seen[slot] || raised - m_seen[slot] > kMostInterruptsAtOnce) {
        m_seen[slot] = raised;  // a damaged count: nothing to call back for
        return;
    }
    while (m_seen[slot] < raised && m_callbacks[slot] != nullptr && !m_stop) {
        ++m_seen[slot];
        const VLX_WDT_CALLBACK callback = m_callbacks[slot];
        ++m_inFlight[slot];
        lock.unlock();
        callback();
        lock.lock();
        --m_inFlight[slot];
        m_changed.notify_all();
    }
}

void Interrupts::Run() {
    // Wake at the deadline itself, not within the default slack of 50 microseconds after it.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    std::unique_lock lock(m_mutex);
    while (!m_stop && AnyCallback()) {
        const std::uint64_t look = ++m_looksStarted;
        bool watched[kSlots];
        for (int slot = 0; slot < kSlots; ++slot) {
            watched[slot] = m_callbacks[slot] != nullptr;
        }
        lock.unlock();

        std::uint64_t raised[kSlots] = {};
        std::int64_t nextDeadline = INT64_MAX;
        std::uint32_t* changes = nullptr;
        std::uint32_t seen = 0;
        std::uint64_t generation = 0;
        {
            Backplane::Lock backplane(m_backplane);
            if (backplane) {
                m_backplane.Settle(backplane);
                SharedState& state = backplane.state();
                changes = &state.changes;
                seen = futex::Load(state.changes);
                const std::int64_t now = m_backplane.NowNs();
                for (int slot = 0; slot < kSlots; ++slot) {
                    const ModuleRecord& module = state.modules[slot];
                    if (!watched[slot] || !watchdog::Sound(module)) {
                        continue;
                    }
                    raised[slot] = module.interrupts;
                    if (module.interruptEnabled) {
                        nextDeadline = std::min(nextDeadline, watchdog::Deadline(module, now));
                    }
                }
            }
            generation = m_backplane.Generation();
        }

        lock.lock();
        if (changes == nullptr) {
            break;  // the backplane cannot be used: nothing will expire
        }
        if (generation != m_generation) {
            m_generation = generation;  // a new file counts afresh
            std::copy(std::begin(raised), std::end(raised), std::begin(m_seen));
        }
        for (int slot = 0; slot < kSlots; ++slot) {
            Deliver(slot, raised[slot], lock);
        }
        m_looksDone = look;
        m_changed.notify_all();
        if (m_stop || !AnyCallback()) {
            break;
        }
        lock.unlock();
        m_backplane.WaitForChange(*changes, seen, nextDeadline);
        lock.lock();
    }
    m_running = false;
    m_changed.notify_all();
}

}  // namespace vlxsim
