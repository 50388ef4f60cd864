#pragma once
// Waiting on a word of the shared file until another thread or process changes it.

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <ctime>

namespace vlxsim::futex {

// No wait lasts longer, so that a wake-up that never comes costs at most this.
constexpr std::int64_t kLongestWaitNs = 60'000'000'000;

inline std::uint32_t Load(std::uint32_t& word) {
    return std::atomic_ref(word).load(std::memory_order_acquire);
}

// Changes the word: a thread about to wait on its old value does not wait.
inline void Advance(std::uint32_t& word) {
    std::atomic_ref(word).fetch_add(1, std::memory_order_acq_rel);
}

// Wakes every thread of every process that waits on the word.
inline void WakeAll(std::uint32_t& word) {
    syscall(SYS_futex, &word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

// Changes the word and wakes every thread of every process that waits on it.
inline void Bump(std::uint32_t& word) {
    Advance(word);
    WakeAll(word);
}

// Returns when the word is no longer `seen`, at `untilNs` on the monotonic clock (INT64_MAX:
// none), after kLongestWaitNs, or early for no reason at all.
inline void Wait(std::uint32_t& word, std::uint32_t seen, std::int64_t nowNs,
                 std::int64_t untilNs) {
    const std::int64_t until = std::min(untilNs, nowNs + kLongestWaitNs);
    const timespec at{static_cast<time_t>(until / 1'000'000'000),
                      static_cast<long>(until % 1'000'000'000)};
    // The bitset form takes an absolute time on the monotonic clock.
    syscall(SYS_futex, &word, FUTEX_WAIT_BITSET, seen, &at, nullptr, FUTEX_BITSET_MATCH_ANY);
}

}  // namespace vlxsim::futex
