// The control interface's part for the event rings: what `vlxsim record` reads them with, and
// what `vlxsim serve` notes of the requests it answers.

#include <algorithm>
#include <atomic>

#include "vlxsim/BackplaneFile.h"
#include "vlxsim/EventRing.h"
#include "vlxsim/Futex.h"
#include "vlxsim/HeldSlot.h"
#include "vlxsim/Library.h"
#include "vlxsim/Mappings.h"

using vlxsim::EventRings;
using vlxsim::Library;

extern "C" {

int vlxsim_EventsStart(vlxsim_EventCursor* cursor, int history) {
    if (cursor == nullptr) {
        return 0;
    }
    const vlxsim::mappings::FaultWatch watch;
    return Library::Get().Plane().WithEvents([&](EventRings& rings) {
        vlxsim::events::Start(rings, *cursor, history != 0);
    }) && !watch.Faulted()
               ? 1
               : 0;
}

int vlxsim_EventsRead(vlxsim_EventCursor* cursor, vlxsim_Event* events, int capacity) {
    if (cursor == nullptr || events == nullptr || capacity < 0) {
        return -1;
    }
    // What was read from zero pages, where a file cut under the read was, is no event, and
    // leaves the cursor where it was.
    const vlxsim::mappings::FaultWatch watch;
    vlxsim_EventCursor moved = *cursor;
    int count = -1;
    Library::Get().Plane().WithEvents([&](EventRings& rings) {
        count = vlxsim::events::Read(rings, moved, events, capacity, vlxsim::MonotonicNs());
    });
    if (watch.Faulted()) {
        return -1;
    }
    *cursor = moved;
    return count;
}

int vlxsim_EventsWait(const vlxsim_EventCursor* cursor, int64_t timeoutMs, const int* stop) {
    if (cursor == nullptr || timeoutMs < 0) {
        return 0;
    }
    const std::int64_t now = vlxsim::MonotonicNs();
    std::int64_t until =
        now +
        std::min<std::int64_t>(timeoutMs, vlxsim::futex::kLongestWaitNs / 1'000'000) * 1'000'000;
    std::uint32_t* word = nullptr;
    std::uint32_t seen = 0;
    const bool usable = Library::Get().Plane().WithEvents([&](EventRings& rings) {
        // The stop is looked at after the word is read: a wake for it cannot come between.
        if (vlxsim::events::ReadyToWait(rings, *cursor, &seen, &until) &&
            (stop == nullptr ||
             std::atomic_ref(*const_cast<int*>(stop)).load(std::memory_order_seq_cst) == 0)) {
            word = &rings.wakeWord;
        }
    });
    if (word != nullptr) {
        // The mapping stays for the life of the process; a file cut meanwhile only ends the wait.
        vlxsim::futex::Wait(*word, seen, now, until);
    }
    return usable ? 1 : 0;
}

void vlxsim_EventsWake(void) {
    Library::Get().Plane().WithEvents(
        [](EventRings& rings) { vlxsim::futex::Bump(rings.wakeWord); });
}

int vlxsim_NoteModbusRequest(uint32_t peerAddress, int32_t peerPort, int32_t unit, int32_t function,
                             int32_t address, int32_t count, int32_t exception) {
    const std::int64_t now = vlxsim::MonotonicNs();
    // Unit 1 to 8 is a slot's module: its requests go into that slot's ring, so that a client
    // that polls all day pushes out only its own slot's events, not the backplane's faults and
    // resets. Requests for any other unit concern no module.
    const int slot = unit >= 1 && unit <= VLXSIM_SLOTS ? unit - 1 : -1;
    const auto note = [&](EventRings& rings) {
        vlxsim::events::Write(
            rings, slot >= 0 ? slot : vlxsim::kBackplaneRing, now, VLXSIM_EVENT_MODBUS, slot, 0, 0,
            {static_cast<std::int64_t>(
                 peerAddress |
                 (static_cast<std::uint64_t>(static_cast<std::uint32_t>(peerPort)) << 32)),
             static_cast<std::int64_t>(
                 static_cast<std::uint32_t>(unit) |
                 (static_cast<std::uint64_t>(static_cast<std::uint32_t>(function)) << 32)),
             static_cast<std::int64_t>(
                 static_cast<std::uint32_t>(address) |
                 (static_cast<std::uint64_t>(static_cast<std::uint32_t>(count)) << 32)),
             exception});
    };
    // In vlxsim_WithSlot's work on the request's slot, under the lock it holds: the file was
    // looked at as it was taken, and no other thread's look is waited for.
    if (vlxsim::Backplane::Lock* held = vlxsim::HeldSlot::Current();
        held != nullptr && slot >= 0 && held->Slot() == slot) {
        note(held->state().events);
        return 1;
    }
    return Library::Get().Plane().WithEvents(note) ? 1 : 0;
}

}  // extern "C"
