#pragma once
// The backplane as it lies in the shared file: plain data, the same in every process. Nothing
// here is trusted: whoever reads a field checks it where it is used.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "vlxsim/EventRing.h"
#include "vlxsim/vlxsim.h"

namespace vlxsim {

constexpr std::uint32_t kMagic = 0x534B4C56;  // "VLKS"
// 3: the slots' lock files, the record of which they are, the slow-bus delays and the event
// rings. A library of another version locks otherwise, so it must never share a file with this
// one: it replaces it.
constexpr std::uint32_t kLayoutVersion = 3;
constexpr int kSlots = VLXSIM_SLOTS;
constexpr int kOps = VLXSIM_OP_COUNT;
constexpr int kMaxChannels = VLXSIM_MAX_CHANNELS;

// A slow bus: the next calls of an operation take this much longer.
struct DelayFaults {
    std::int32_t ms[kOps];
    std::int32_t callsLeft[kOps];  // VLXSIM_EVERY_CALL: every call until healed
};

struct ModuleRecord {
    std::int32_t present;
    std::int32_t channels;
    std::uint32_t outputs;
    std::uint32_t safeValue;
    std::int32_t wdtState;  // vlxsim_WdtState
    std::int32_t timeoutSeconds;
    std::int64_t deadlineNs;      // on the clock, while running
    std::int64_t leastMarginNs;   // -1: no refresh since arming
    std::int32_t timeoutLatched;  // ran out since last armed
    std::int32_t interruptEnabled;
    std::uint64_t interrupts;        // timeout interrupts raised
    std::uint64_t refreshes;         // refreshes that kept the watchdog running
    std::uint64_t expiries;          // times the watchdog ran out, interrupt on or not
    std::int32_t failing;            // every call fails
    std::int32_t failNext[kOps];     // the next n calls of an operation fail
    std::int32_t readsWithoutValue;  // the next n reads report success and store nothing
    DelayFaults delays;              // calls on this slot
};

// Which file a slot's lock file is: whoever opens the lock files at their paths writes here
// what it found, and every call compares it with the one it locked, so that a lock file
// removed or renamed over is seen at the next call on its slot without a system call. A wrong
// record (a byte changed) only has the lock files opened again, and written anew.
struct LockFileRecord {
    std::uint64_t device;
    std::uint64_t inode;
};

struct SharedState {
    std::uint32_t magic;
    std::uint32_t version;
    std::uint32_t size;
    // Set in a file that another one has replaced: every process moves to the file at the path.
    std::uint32_t retired;
    // A futex word, bumped whenever a deadline or an interrupt may have changed, so that the
    // interrupt threads of every process look again. A wrong value only wakes them early.
    std::uint32_t changes;
    std::uint32_t reserved;
    char bootId[40];  // deadlines are on this boot's monotonic clock
    // Used up by calls on every slot at once: touched only with atomic operations.
    std::int32_t failNextAnySlot[kOps];
    ModuleRecord modules[kSlots];
    // Read and written only with atomic operations, by processes on any slot.
    LockFileRecord slotLockFiles[kSlots];
    // Calls on every slot at once, and opening and closing: touched only with atomic operations.
    DelayFaults delaysAnySlot;
    // The most recent events, for `vlxsim record` (EventRing.h): kEventRingBytes at the end.
    EventRings events;
};
constexpr std::size_t kEventRingBytes = sizeof(EventRings);
// All but the event rings fits in the first page, so a file cut to any size but nothing cannot
// fault what a call reads before it has looked at the file; the rings are touched only after.
static_assert(offsetof(SharedState, events) <= 4096);

// Takes one from a count of faults still to come, if it is above 0, atomically, however many
// processes take from it at once. True when one was taken.
inline bool UseUpOne(std::int32_t& count) {
    std::atomic_ref word(count);
    std::int32_t left = word.load(std::memory_order_relaxed);
    while (left > 0) {
        if (word.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
            return true;
        }
    }
    return false;
}

// Sets a count that calls on other slots may be taking from meanwhile.
inline void SetCount(std::int32_t& count, std::int32_t value) {
    std::atomic_ref(count).store(value, std::memory_order_relaxed);
}

}  // namespace vlxsim
