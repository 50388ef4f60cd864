/*
 * Measures how late a bare futex wait ends, as a yardstick for deadlines and for wake-ups from
 * another thread. Add queues a deadline, the thread in Run sleeps until it and records the
 * lateness in milliseconds, and Lateness collects the results. One mutex guards the queue, the
 * results, the count and the stop flag.
 */
#include "bench/DeadlineShadow.h"

#include <linux/futex.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>

namespace {

std::int64_t Ns(BenchClock::time_point at) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

// FUTEX_WAIT_BITSET takes an absolute time on the monotonic clock, so a repeated wait needs no
// recalculation; a null time waits without limit.
void FutexWait(std::atomic<std::uint32_t>& word, std::uint32_t seen, const timespec* until) {
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_BITSET, seen, until,
            nullptr, FUTEX_BITSET_MATCH_ANY);
}

void WakeAtTheDeadline() {
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);  // as the interrupt thread
}

}  // namespace

DeadlineShadow::DeadlineShadow() : m_thread(&DeadlineShadow::Run, this) {}

DeadlineShadow::~DeadlineShadow() {
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_changed.notify_all();
    m_thread.join();
}

void DeadlineShadow::Add(BenchClock::time_point deadline) {
    {
        std::lock_guard lock(m_mutex);
        m_deadlines.push_back(deadline);
        ++m_given;
    }
    m_changed.notify_all();
}

std::vector<double> DeadlineShadow::Lateness() {
    std::unique_lock lock(m_mutex);
    // Blocks until the last deadline added has passed and been measured.
    m_changed.wait(lock, [&] { return m_lateness.size() == m_given; });
    return m_lateness;
}

void DeadlineShadow::Run() {
    WakeAtTheDeadline();
    std::atomic<std::uint32_t> word{0};  // never bumped: only the time ends each wait
    std::unique_lock lock(m_mutex);
    while (true) {
        m_changed.wait(lock, [&] { return m_stop || !m_deadlines.empty(); });
        // A stop takes effect only once the queue is empty, so the destructor waits out deadlines
        // still queued.
        if (m_deadlines.empty()) {
            return;
        }
        const BenchClock::time_point deadline = m_deadlines.front();
        m_deadlines.pop_front();
        // Released for the wait so that Add can queue more meanwhile; they are served in the order
        // added, not by time.
        lock.unlock();
        const std::int64_t ns = Ns(deadline);
        const timespec until{time_t(ns / 1'000'000'000), long(ns % 1'000'000'000)};
        while (BenchClock::now() < deadline) {
            FutexWait(word, 0, &until);
        }
        const double late = Milliseconds(BenchClock::now() - deadline);
        lock.lock();
        m_lateness.push_back(late);
        m_changed.notify_all();
    }
}

std::vector<double> WakesByAnotherThread(int samples) {
    std::vector<double> lateness;
    std::atomic<std::uint32_t> word{0};
    std::atomic<std::int64_t> bumpedNs{0};
    std::thread waiter([&] {
        WakeAtTheDeadline();
        for (std::uint32_t seen = 0; seen < std::uint32_t(samples); ++seen) {
            // If the bump comes before the wait, the kernel sees a word other than seen and
            // returns at once, so no wake is lost.
            while (word.load() == seen) {
                FutexWait(word, seen, nullptr);
            }
            lateness.push_back(Milliseconds(BenchClock::now() - AtNs(bumpedNs.load())));
        }
    });
    for (int i = 0; i < samples; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the waiter sleeps again
        // Stamped before the bump, so a waiter that sees the new word also finds its time.
        bumpedNs = Ns(BenchClock::now());
        word.fetch_add(1);
        syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE, INT_MAX, nullptr,
                nullptr, 0);
    }
    // The waiter fills lateness without a lock; the join makes it readable here.
    waiter.join();
    return lateness;
}
