#pragma once
// The backplane file's most recent events, kept for `vlxsim record`: a ring for each slot and one
// for what concerns the whole backplane. Every process writes the events of its calls into the
// ring of the slot they concern, at the time its call already read, with no system call: an
// entry is claimed with an atomic add on the ring's count and published by writing its sequence
// number last, with a checksum, so that a reader tells a whole entry from one torn by a writer
// that died or damaged by another program. Like the rest of the file, nothing here is trusted:
// a reader takes every index modulo the ring's size and skips and counts what does not check.

#include <cstdint>

#include "vlxsim/vlxsim.h"

namespace vlxsim {

struct SharedState;
struct ModuleRecord;

constexpr int kEventRings = VLXSIM_EVENT_RINGS;  // one per slot, then the backplane's
constexpr int kBackplaneRing = VLXSIM_SLOTS;
constexpr std::uint64_t kRingEntries = 512;  // each: 4,608 events in all
constexpr int kEventWords = 6;               // of an entry's payload

// One event, 64 bytes, the size of a cache line. `published` is the event's sequence number
// plus one (0: never written), stored last; `check` covers every other word and it.
struct EventEntry {
    std::uint64_t published;
    std::int64_t timeNs;
    std::uint64_t header;  // kind, slot, op, argument count, process id
    std::int64_t words[4];
    std::uint64_t check;
};
static_assert(sizeof(EventEntry) == 64);

// What an entry published as PUBLISHED sums to: a reader takes an entry only when its `check`
// agrees, so that a torn or stale one is never read as an event.
inline std::uint64_t EntryChecksum(const EventEntry& entry, std::uint64_t published) {
    std::uint64_t sum = published * 0x9E3779B97F4A7C15ull;
    const std::uint64_t words[] = {
        static_cast<std::uint64_t>(entry.timeNs),   entry.header,
        static_cast<std::uint64_t>(entry.words[0]), static_cast<std::uint64_t>(entry.words[1]),
        static_cast<std::uint64_t>(entry.words[2]), static_cast<std::uint64_t>(entry.words[3])};
    for (std::uint64_t word : words) {
        sum = (sum ^ word) * 0x100000001B3ull;
        sum ^= sum >> 29;
    }
    return sum;
}

struct alignas(64) RingHead {
    std::uint64_t claimed;  // the count of entries ever claimed: the next sequence number
    // The deadline of the slot's last expiry, so that the process whose callback runs can stamp
    // the interrupt's latency.
    std::int64_t lastExpiryDeadlineNs;
};

// The events' part of the backplane file, at its end.
struct EventRings {
    // A futex word that writers bump only while a recorder has said it waits on it.
    alignas(64) std::uint32_t wakeWord;
    std::uint32_t recorderWaiting;
    RingHead heads[kEventRings];
    EventEntry entries[kEventRings][kRingEntries];
};

namespace events {

// What a call of the twelve operations was, kept by the thread while it runs (Operations.cpp).
void CallBegins(const vlxsim_Call* call);
// Writes the call's event, if it reached a module's lock, into that slot's ring.
void CallEnds(const vlxsim_Call& call);

// The backplane a thread holds, from its Lock to the lock's end; `slot` is VLXSIM_ALL_SLOTS for
// the whole backplane. Events happen on it only while it is held.
void Held(SharedState* state, int slot);
void LetGo();
// The time the held backplane's call read: the time of its events.
void At(std::int64_t nowNs);

// The watchdog's transitions (Watchdog.cpp), on a module of the held backplane. Arming and
// refreshing give the time the new deadline counts from, which the call's events take from then.
void Armed(const ModuleRecord& module, std::int64_t nowNs);
void Disarmed(const ModuleRecord& module);
void Refreshed(const ModuleRecord& module, std::int64_t leftNs, std::int64_t nowNs);
void Expired(const ModuleRecord& module);
// The module's outputs change (unless `from` is `to`), for a cause (vlxsim_OutputsCause); a
// module put at power-on says reset, which a configuration under way makes config.
void OutputsChange(const ModuleRecord& module, std::uint32_t from, std::uint32_t to, int cause);
// What the control interface does (Control.cpp): fail, heal, config or reset, on one slot or,
// with VLXSIM_ALL_SLOTS, every slot. A config or reset makes the outputs' changes that follow
// under the same hold take it as their cause.
void Steered(int kind, int slot);
// A slow bus set for the operation on one slot or, with VLXSIM_ALL_SLOTS, any slot: its
// milliseconds (0: ended) and the calls it takes.
void DelaySet(int slot, int op, std::int32_t ms, std::int32_t count);

// An interrupt about to be called back in this process at `startNs`, on a ring not held (the
// callback runs with no lock held).
void CallbackStarts(EventRings& rings, int slot, std::int64_t startNs);

// Writes one event into a ring, with no lock needed (or held): what every other writer uses.
void Write(EventRings& rings, int ring, std::int64_t timeNs, int kind, int slot, int op,
           int argCount, const std::int64_t (&words)[4]);

// Reads what the rings hold after the cursor, in each ring's order, at most `capacity`; counts
// what was lost to writers who went a whole ring ahead and what was torn or damaged.
int Read(EventRings& rings, vlxsim_EventCursor& cursor, vlxsim_Event* out, int capacity,
         std::int64_t nowNs);
// Sets the cursor at what the rings hold now (`history`) or after it.
void Start(EventRings& rings, vlxsim_EventCursor& cursor, bool history);
// Says a reader waits, so that the next writer wakes it: false when there is something to read
// already; otherwise the value of the word to wait on (rings.wakeWord) and how long at most.
bool ReadyToWait(EventRings& rings, const vlxsim_EventCursor& cursor, std::uint32_t* seen,
                 std::int64_t* untilNs);

}  // namespace events
}  // namespace vlxsim
