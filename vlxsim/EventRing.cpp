#include "vlxsim/EventRing.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <limits>

#include "vlxsim/BackplaneFile.h"
#include "vlxsim/Futex.h"
#include "vlxsim/SharedState.h"

namespace vlxsim::events {
namespace {

// An entry claimed but not published for this long was torn by a writer that died: skipped.
constexpr std::int64_t kUnpublishedPatienceNs = 1'000'000'000;
constexpr std::uint64_t kNoSlot = 0xff;

// getpid() is a system call; the process id is read once, and again in a forked child.
std::atomic<std::int32_t> g_pid{0};

std::int32_t ProcessId() {
    std::int32_t pid = g_pid.load(std::memory_order_relaxed);
    if (pid == 0) {
        static const bool forks = [] {
            pthread_atfork(nullptr, nullptr, [] { g_pid.store(0, std::memory_order_relaxed); });
            return true;
        }();
        (void)forks;
        pid = static_cast<std::int32_t>(getpid());
        g_pid.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

// The backplane this thread holds, and the last one the call under way held.
struct Holding {
    SharedState* state = nullptr;
    int slot = VLXSIM_ALL_SLOTS;
    std::int64_t nowNs = 0;
    int cause = VLXSIM_CAUSE_WRITE;  // of a change of outputs not made by a write or an expiry
};
// One block of the thread's own, in the static TLS, so that a call in this shared library
// reaches it without a lookup.
struct ThreadEvents {
    Holding held;
    Holding callHeld;
    const vlxsim_Call* call = nullptr;
};
__attribute__((tls_model("initial-exec"))) thread_local ThreadEvents t_events;

std::uint64_t Pack32(std::int64_t low, std::int64_t high) {
    return static_cast<std::uint32_t>(low) |
           (static_cast<std::uint64_t>(static_cast<std::uint32_t>(high)) << 32);
}

std::int64_t Low32(std::int64_t word) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(word));
}

std::int64_t High32(std::int64_t word) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(word >> 32));
}

int SlotOf(const ModuleRecord& module) {
    if (t_events.held.state == nullptr) {
        return -1;
    }
    const std::ptrdiff_t slot = &module - t_events.held.state->modules;
    return slot >= 0 && slot < kSlots ? static_cast<int>(slot) : -1;
}

// An event on a module of the held backplane, into its slot's ring.
void OnModule(const ModuleRecord& module, int kind, std::int64_t first = 0, std::int64_t second = 0,
              std::int64_t third = 0) {
    const int slot = SlotOf(module);
    if (slot < 0) {
        return;  // not on a held backplane: made afresh, or private and not yet in use
    }
    Write(t_events.held.state->events, slot, t_events.held.nowNs, kind, slot, 0, 0,
          {first, second, third, 0});
}

std::uint64_t Load(std::uint64_t& word, std::memory_order order = std::memory_order_relaxed) {
    return std::atomic_ref(word).load(order);
}

// Decodes an entry that checked; false when what it says cannot be an event.
bool Decode(const EventEntry& entry, int ring, vlxsim_Event& event) {
    event = vlxsim_Event{};
    event.ring = ring;
    event.timeNs = entry.timeNs;
    event.kind = static_cast<int>(entry.header & 0xff);
    const std::uint64_t slot = (entry.header >> 8) & 0xff;
    event.slot = slot == kNoSlot ? -1 : static_cast<int>(slot);
    event.op = static_cast<int>((entry.header >> 16) & 0xff);
    event.argCount = static_cast<int>((entry.header >> 24) & 0xff);
    event.pid = static_cast<std::int32_t>(entry.header >> 32);
    if (event.kind < VLXSIM_EVENT_CALL || event.kind >= VLXSIM_EVENT_KIND_END ||
        (slot != kNoSlot && slot >= static_cast<std::uint64_t>(kSlots)) ||
        (ring < kSlots && event.slot != ring)) {
        return false;
    }
    switch (event.kind) {
        case VLXSIM_EVENT_CALL:
            if (event.op >= VLXSIM_OP_COUNT || event.argCount > VLXSIM_MAX_ARGS) {
                return false;
            }
            for (int i = 0; i < VLXSIM_MAX_ARGS; ++i) {
                event.values[i] =
                    i % 2 == 0 ? Low32(entry.words[i / 2]) : High32(entry.words[i / 2]);
            }
            event.values[event.argCount] = High32(entry.words[2]);
            for (int i = event.argCount + 1; i < VLXSIM_EVENT_VALUES; ++i) {
                event.values[i] = 0;
            }
            return true;
        case VLXSIM_EVENT_MODBUS:
            event.values[0] = static_cast<std::uint32_t>(entry.words[0]);
            event.values[1] = High32(entry.words[0]);
            event.values[2] = Low32(entry.words[1]);
            event.values[3] = High32(entry.words[1]);
            event.values[4] = Low32(entry.words[2]);
            event.values[5] = High32(entry.words[2]);
            event.values[6] = entry.words[3];
            return true;
        case VLXSIM_EVENT_DELAY:
            // What vlxsim_DelayNext takes, and nothing else.
            if (event.op >= VLXSIM_OP_COUNT || entry.words[0] < 0 ||
                entry.words[0] > VLXSIM_LONGEST_DELAY_MS || entry.words[1] < VLXSIM_EVERY_CALL ||
                entry.words[1] > std::numeric_limits<std::int32_t>::max()) {
                return false;
            }
            for (int i = 0; i < 4; ++i) {
                event.values[i] = entry.words[i];
            }
            return true;
        case VLXSIM_EVENT_OUTPUTS:
            if (entry.words[2] < VLXSIM_CAUSE_WRITE || entry.words[2] > VLXSIM_CAUSE_CONFIG) {
                return false;
            }
            [[fallthrough]];
        default:
            for (int i = 0; i < 4; ++i) {
                event.values[i] = entry.words[i];
            }
            return true;
    }
}

}  // namespace

void CallBegins(const vlxsim_Call* call) {
    t_events.call = call;
    t_events.callHeld = Holding{};
}

namespace {

// The slot a call names: the first argument of the interrupt's calls, the second of the rest.
int SlotOfCall(const vlxsim_Call& call) {
    const bool slotFirst = call.op == VLXSIM_OP_INIT_WDT_INTERRUPT ||
                           call.op == VLXSIM_OP_SET_WDT_INTERRUPT_STATUS ||
                           call.op == VLXSIM_OP_UNREGISTER_SLOT_INTERRUPT;
    const int at = slotFirst ? 0 : 1;
    return call.argCount > at ? static_cast<int>(call.args[at]) : VLXSIM_ALL_SLOTS;
}

}  // namespace

void CallEnds(const vlxsim_Call& call) {
    t_events.call = nullptr;
    if (call.op < 0 || call.op >= VLXSIM_OP_COUNT) {
        return;
    }
    // A call in vlxsim_WithSlot's work is made under the lock the work holds, not one of its
    // own that it lets go: a call on that slot is that slot's, as when made alone.
    if (t_events.callHeld.state == nullptr && t_events.held.state != nullptr &&
        t_events.held.slot != VLXSIM_ALL_SLOTS && SlotOfCall(call) == t_events.held.slot) {
        t_events.callHeld = t_events.held;
    }
    if (t_events.callHeld.state == nullptr) {
        return;  // refused before it reached a module's lock: no slot's ring is its own
    }
    const int ring =
        t_events.callHeld.slot == VLXSIM_ALL_SLOTS ? kBackplaneRing : t_events.callHeld.slot;
    const int argCount = std::clamp<int>(call.argCount, 0, VLXSIM_MAX_ARGS);
    std::int64_t args[VLXSIM_MAX_ARGS] = {};
    for (int i = 0; i < argCount; ++i) {
        args[i] = call.args[i];
    }
    if (call.op == VLXSIM_OP_INIT_WDT_INTERRUPT && argCount > 1) {
        args[1] = args[1] != 0 ? 1 : 0;  // an address means nothing to another process
    }
    const std::int64_t time =
        t_events.callHeld.nowNs != 0 ? t_events.callHeld.nowNs : MonotonicNs();
    // A call holds the lock of the slot it is on: its slot is the ring's.
    const int slot = ring == kBackplaneRing ? -1 : ring;
    Write(t_events.callHeld.state->events, ring, time, VLXSIM_EVENT_CALL, slot, call.op, argCount,
          {static_cast<std::int64_t>(Pack32(args[0], args[1])),
           static_cast<std::int64_t>(Pack32(args[2], args[3])),
           static_cast<std::int64_t>(Pack32(args[4], call.result)), 0});
    t_events.callHeld = Holding{};
}

void Held(SharedState* state, int slot) {
    t_events.held = Holding{state, slot, 0, VLXSIM_CAUSE_WRITE};
}

void LetGo() {
    if (t_events.call != nullptr && t_events.held.state != nullptr) {
        t_events.callHeld = t_events.held;
    }
    t_events.held = Holding{};
}

void At(std::int64_t nowNs) {
    t_events.held.nowNs = nowNs;
}

void Armed(const ModuleRecord& module, std::int64_t nowNs) {
    t_events.held.nowNs = nowNs;
    OnModule(module, VLXSIM_EVENT_ARM, module.timeoutSeconds, module.safeValue);
}

void Disarmed(const ModuleRecord& module) {
    OnModule(module, VLXSIM_EVENT_DISARM);
}

void Refreshed(const ModuleRecord& module, std::int64_t leftNs, std::int64_t nowNs) {
    t_events.held.nowNs = nowNs;
    OnModule(module, VLXSIM_EVENT_REFRESH, leftNs);
}

void Expired(const ModuleRecord& module) {
    const int slot = SlotOf(module);
    if (slot < 0) {
        return;
    }
    // `vlxsim expire` makes a watchdog due at once, ahead of its deadline: then it is not late.
    // A damaged file's deadline may lie before the clock began: lateness counts from there.
    const std::int64_t deadline = std::clamp<std::int64_t>(
        module.deadlineNs, 0, std::max<std::int64_t>(t_events.held.nowNs, 0));
    std::atomic_ref(t_events.held.state->events.heads[slot].lastExpiryDeadlineNs)
        .store(deadline, std::memory_order_relaxed);
    OnModule(module, VLXSIM_EVENT_EXPIRE, t_events.held.nowNs - deadline);
}

void OutputsChange(const ModuleRecord& module, std::uint32_t from, std::uint32_t to, int cause) {
    if (from == to) {
        return;
    }
    // A module at power-on: by a configuration, or else a reset.
    if (cause == VLXSIM_CAUSE_RESET && t_events.held.cause == VLXSIM_CAUSE_CONFIG) {
        cause = VLXSIM_CAUSE_CONFIG;
    }
    OnModule(module, VLXSIM_EVENT_OUTPUTS, from, to, cause);
}

void Steered(int kind, int slot) {
    if (t_events.held.state == nullptr) {
        return;
    }
    if (kind == VLXSIM_EVENT_RESET) {
        t_events.held.cause = VLXSIM_CAUSE_RESET;
    } else if (kind == VLXSIM_EVENT_CONFIG) {
        t_events.held.cause = VLXSIM_CAUSE_CONFIG;
    }
    const bool oneSlot = slot >= 0 && slot < kSlots;
    Write(t_events.held.state->events, oneSlot ? slot : kBackplaneRing,
          t_events.held.nowNs != 0 ? t_events.held.nowNs : MonotonicNs(), kind, oneSlot ? slot : -1,
          0, 0, {0, 0, 0, 0});
}

void DelaySet(int slot, int op, std::int32_t ms, std::int32_t count) {
    if (t_events.held.state == nullptr) {
        return;
    }
    const bool oneSlot = slot >= 0 && slot < kSlots;
    Write(t_events.held.state->events, oneSlot ? slot : kBackplaneRing,
          t_events.held.nowNs != 0 ? t_events.held.nowNs : MonotonicNs(), VLXSIM_EVENT_DELAY,
          oneSlot ? slot : -1, op, 0, {ms, count, 0, 0});
}

void CallbackStarts(EventRings& rings, int slot, std::int64_t startNs) {
    if (slot < 0 || slot >= kSlots) {
        return;
    }
    const std::int64_t deadline =
        std::atomic_ref(rings.heads[slot].lastExpiryDeadlineNs).load(std::memory_order_relaxed);
    Write(rings, slot, startNs, VLXSIM_EVENT_INTERRUPT, slot, 0, 0,
          {deadline > 0 && deadline <= startNs ? startNs - deadline : 0, 0, 0, 0});
}

void Write(EventRings& rings, int ring, std::int64_t timeNs, int kind, int slot, int op,
           int argCount, const std::int64_t (&words)[4]) {
    const std::uint64_t sequence =
        std::atomic_ref(rings.heads[ring].claimed).fetch_add(1, std::memory_order_relaxed);
    EventEntry& entry = rings.entries[ring][sequence % kRingEntries];
    EventEntry written{};
    written.timeNs = timeNs;
    written.header =
        static_cast<std::uint64_t>(kind & 0xff) |
        ((slot >= 0 && slot < kSlots ? static_cast<std::uint64_t>(slot) : kNoSlot) << 8) |
        (static_cast<std::uint64_t>(op & 0xff) << 16) |
        (static_cast<std::uint64_t>(argCount & 0xff) << 24) |
        (static_cast<std::uint64_t>(static_cast<std::uint32_t>(ProcessId())) << 32);
    for (int i = 0; i < 4; ++i) {
        written.words[i] = words[i];
    }
    written.check = EntryChecksum(written, sequence + 1);
    // A seqlock of one entry: unpublished first, the words, then the number last. Each word is
    // a release store, so that a reader that sees one sees the entry unpublished too.
    std::atomic_ref(entry.published).store(0, std::memory_order_relaxed);
    std::atomic_ref(entry.timeNs).store(written.timeNs, std::memory_order_release);
    std::atomic_ref(entry.header).store(written.header, std::memory_order_release);
    for (int i = 0; i < 4; ++i) {
        std::atomic_ref(entry.words[i]).store(written.words[i], std::memory_order_release);
    }
    std::atomic_ref(entry.check).store(written.check, std::memory_order_release);
    std::atomic_ref(entry.published).store(sequence + 1, std::memory_order_seq_cst);
    // A recorder that said it waits is woken once, by the first writer that sees it wait.
    std::atomic_ref waiting(rings.recorderWaiting);
    if (waiting.load(std::memory_order_seq_cst) != 0 &&
        waiting.exchange(0, std::memory_order_seq_cst) != 0) {
        futex::Bump(rings.wakeWord);
    }
}

int Read(EventRings& rings, vlxsim_EventCursor& cursor, vlxsim_Event* out, int capacity,
         std::int64_t nowNs) {
    int count = 0;
    for (int ring = 0; ring < kEventRings && count < capacity; ++ring) {
        const std::uint64_t claimed = Load(rings.heads[ring].claimed, std::memory_order_acquire);
        std::uint64_t next = cursor.next[ring];
        if (claimed < next) {
            next = claimed;  // a count that went back: another file, or a damaged word
        }
        if (claimed - next > kRingEntries) {
            cursor.lost += claimed - next - kRingEntries;
            next = claimed - kRingEntries;
        }
        while (next < claimed && count < capacity) {
            EventEntry& entry = rings.entries[ring][next % kRingEntries];
            const std::uint64_t published = Load(entry.published, std::memory_order_acquire);
            // Each word an acquire load: the number read after them is at least as new as
            // the one any of them was written under.
            EventEntry copy{};
            copy.timeNs = std::atomic_ref(entry.timeNs).load(std::memory_order_acquire);
            copy.header = Load(entry.header, std::memory_order_acquire);
            for (int i = 0; i < 4; ++i) {
                copy.words[i] = std::atomic_ref(entry.words[i]).load(std::memory_order_acquire);
            }
            copy.check = Load(entry.check, std::memory_order_acquire);
            const std::uint64_t after = Load(entry.published);
            if (published == next + 1 && after == published) {
                cursor.unpublishedSinceNs[ring] = 0;
                vlxsim_Event& event = out[count];
                if (copy.check == EntryChecksum(copy, published) && Decode(copy, ring, event)) {
                    event.sequence = next;
                    ++count;
                } else {
                    ++cursor.damaged;
                }
                ++next;
                continue;
            }
            if (published > next + 1 && published <= claimed &&
                (published - 1) % kRingEntries == next % kRingEntries) {
                ++cursor.lost;  // a writer a whole ring ahead wrote over it meanwhile
                ++next;
                continue;
            }
            // Claimed and not yet published: its writer is at it, or died at it.
            if (cursor.unpublishedSinceNs[ring] == 0) {
                cursor.unpublishedSinceNs[ring] = nowNs;
                break;
            }
            if (nowNs - cursor.unpublishedSinceNs[ring] < kUnpublishedPatienceNs) {
                break;
            }
            cursor.unpublishedSinceNs[ring] = 0;
            ++cursor.damaged;
            ++next;
        }
        cursor.next[ring] = next;
    }
    return count;
}

void Start(EventRings& rings, vlxsim_EventCursor& cursor, bool history) {
    cursor = vlxsim_EventCursor{};
    for (int ring = 0; ring < kEventRings; ++ring) {
        const std::uint64_t claimed = Load(rings.heads[ring].claimed, std::memory_order_acquire);
        cursor.next[ring] = !history                 ? claimed
                            : claimed > kRingEntries ? claimed - kRingEntries
                                                     : 0;
    }
}

bool ReadyToWait(EventRings& rings, const vlxsim_EventCursor& cursor, std::uint32_t* seen,
                 std::int64_t* untilNs) {
    std::atomic_ref(rings.recorderWaiting).store(1, std::memory_order_seq_cst);
    *seen = futex::Load(rings.wakeWord);
    for (int ring = 0; ring < kEventRings; ++ring) {
        const std::uint64_t next = cursor.next[ring];
        const EventEntry& entry = rings.entries[ring][next % kRingEntries];
        const std::uint64_t published = std::atomic_ref(const_cast<std::uint64_t&>(entry.published))
                                            .load(std::memory_order_seq_cst);
        if (published >= next + 1) {
            return false;  // something to read already
        }
        if (cursor.unpublishedSinceNs[ring] != 0) {
            *untilNs = std::min(*untilNs, cursor.unpublishedSinceNs[ring] + kUnpublishedPatienceNs);
        }
    }
    return true;
}

}  // namespace vlxsim::events
