#include "vlxsim/Interrupts.h"

#include <sys/prctl.h>

#include <chrono>
#include <climits>
#include <vector>

namespace vlxsim {
namespace {

// How often a thread looks at a shared backplane for changes made by other processes.
constexpr std::int64_t kSharedPollNs = 20'000'000;
constexpr std::int64_t kSpinBeforeDeadlineNs = 2'000'000;

}  // namespace

Interrupts::Interrupts(Backplane& backplane) : m_backplane(backplane) {}

Interrupts::~Interrupts() {
    Stop();
}

void Interrupts::Stop() {
    std::thread thread;
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
        thread = std::move(m_thread);
    }
    m_changed.notify_all();
    if (thread.joinable()) {
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();  // the process ends from inside a callback
        } else {
            thread.join();
        }
    }
    std::lock_guard lock(m_mutex);
    for (int slot = 0; slot < kSlots; ++slot) {
        m_callbacks[slot] = nullptr;
        m_inFlight[slot] = 0;
    }
    m_stop = false;
}

void Interrupts::Register(int slot, VLX_WDT_CALLBACK callback, std::uint64_t interruptsSoFar) {
    {
        std::lock_guard lock(m_mutex);
        m_callbacks[slot] = callback;
        m_seen[slot] = interruptsSoFar;
        if (!m_thread.joinable() && !m_stop) {
            m_thread = std::thread(&Interrupts::Run, this);
        }
        ++m_wakeups;
    }
    m_changed.notify_all();
}

void Interrupts::Unregister(int slot) {
    std::unique_lock lock(m_mutex);
    m_callbacks[slot] = nullptr;
    if (std::this_thread::get_id() != m_thread.get_id()) {
        m_changed.wait(lock, [&] { return m_inFlight[slot] == 0; });
    }
}

bool Interrupts::Registered(int slot) {
    std::lock_guard lock(m_mutex);
    return m_callbacks[slot] != nullptr;
}

void Interrupts::Wake() {
    {
        std::lock_guard lock(m_mutex);
        ++m_wakeups;
    }
    m_changed.notify_all();
}

void Interrupts::WakeAndWait() {
    std::unique_lock lock(m_mutex);
    const std::uint64_t wakeup = ++m_wakeups;
    m_changed.notify_all();
    if (!m_thread.joinable() || std::this_thread::get_id() == m_thread.get_id()) {
        return;
    }
    m_changed.wait_for(lock, std::chrono::seconds(5),
                       [&] { return m_stop || m_lookedAt >= wakeup; });
}

void Interrupts::Run() {
    // Wake at the deadline itself, not within the default slack of 50 microseconds after it.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    std::unique_lock lock(m_mutex);
    while (!m_stop) {
        const std::uint64_t wakeup = m_wakeups;
        lock.unlock();
        std::uint64_t raised[kSlots];
        std::int64_t nextDeadline = INT64_MAX;
        {
            Backplane::Lock backplane(m_backplane);
            m_backplane.Settle(backplane.state());
            for (int slot = 0; slot < kSlots; ++slot) {
                raised[slot] = backplane.state().modules[slot].interrupts;
            }
            nextDeadline = Backplane::NextDeadline(backplane.state());
        }
        lock.lock();

        // Call back for every interrupt raised since last time, without any lock held.
        for (int slot = 0; slot < kSlots && !m_stop; ++slot) {
            while (m_callbacks[slot] != nullptr && m_seen[slot] < raised[slot] && !m_stop) {
                ++m_seen[slot];
                const VLX_WDT_CALLBACK callback = m_callbacks[slot];
                ++m_inFlight[slot];
                lock.unlock();
                callback();
                lock.lock();
                --m_inFlight[slot];
                m_changed.notify_all();
            }
            m_seen[slot] = raised[slot];  // none are kept for a callback registered later
        }
        m_lookedAt = wakeup;
        m_changed.notify_all();
        if (m_stop || m_wakeups != wakeup) {
            continue;
        }

        // Wait for a change, the next deadline, or (on a shared backplane, which other
        // processes change unseen) the next look.
        const auto woken = [&] { return m_stop || m_wakeups != wakeup; };
        if (m_backplane.ManualClock() || (m_backplane.IsPrivate() && nextDeadline == INT64_MAX)) {
            m_changed.wait(lock, woken);
            continue;
        }
        // A sleeping thread can wake a millisecond or two late, so it sleeps until a little
        // before the next deadline and spins the rest of the way.
        const bool deadlineFirst =
            m_backplane.IsPrivate() || nextDeadline < m_backplane.NowNs() + kSharedPollNs;
        const std::int64_t until = deadlineFirst ? nextDeadline - kSpinBeforeDeadlineNs
                                                 : m_backplane.NowNs() + kSharedPollNs;
        const std::chrono::steady_clock::time_point wakeAt{std::chrono::nanoseconds(until)};
        if (m_changed.wait_until(lock, wakeAt, woken) || !deadlineFirst) {
            continue;
        }
        lock.unlock();
        while (m_backplane.NowNs() < nextDeadline && !m_stop.load(std::memory_order_relaxed)) {
            std::this_thread::yield();
        }
        lock.lock();
    }
}

}  // namespace vlxsim
