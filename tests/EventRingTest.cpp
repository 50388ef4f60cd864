// The event rings in the backplane file, through the real library and real processes: what the
// calls write, how a reader follows them, and that a damaged ring is skipped, never followed.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/ChildProcess.h"
#include "support/ScratchFolder.h"
#include "vlxsim/SharedState.h"
#include "vlxsim/vlxsim.h"

namespace {

using vlxsim::SharedState;

// Drains the rings in batches of 256 until a read gives nothing or fails. The cursor moves on, so
// a second call returns what came since. The limit of 100 rounds, or 25,600 events, ends the loop
// even if the library never reports the rings as empty.
std::vector<vlxsim_Event> ReadEvents(vlxsim_EventCursor& cursor) {
    std::vector<vlxsim_Event> events;
    vlxsim_Event batch[256];
    for (int round = 0; round < 100; ++round) {
        const int count = vlxsim_EventsRead(&cursor, batch, 256);
        if (count <= 0) {
            break;
        }
        events.insert(events.end(), batch, batch + count);
    }
    return events;
}

// Filters by ring and not by slot, because events of the whole backplane sit in a ring of their
// own and carry slot -1.
std::vector<vlxsim_Event> OfRing(const std::vector<vlxsim_Event>& events, int ring) {
    std::vector<vlxsim_Event> kept;
    for (const vlxsim_Event& event : events) {
        if (event.ring == ring) {
            kept.push_back(event);
        }
    }
    return kept;
}

// Gives every test a fresh backplane file, a cursor at the end of its rings and one open
// connection. Tests act through the library and read back with the cursor, or reach into the same
// file through Mapped() to damage it or look at raw fields.
class EventRingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m_path = (m_scratch / "backplane").string();
        setenv("VLXSIM_BACKPLANE", m_path.c_str(), 1);  // for the processes it starts
        ASSERT_EQ(vlxsim_UseBackplaneFile(m_path.c_str()), 1);
        vlxsim_Reset();
        // Started after the reset, so the reset's own event is not among those a test reads. The
        // uart_Open below adds no event either: the test of faults counts exactly two in all
        // rings.
        ASSERT_EQ(vlxsim_EventsStart(&m_cursor, 0), 1);
        m_port = uart_Open("");
        ASSERT_NE(m_port, 0);
    }
    void TearDown() override {
        uart_Close(m_port);
        if (m_mapping != nullptr) {
            munmap(m_mapping, sizeof(SharedState));
        }
    }

    // The file as another program that ignores the library would see it.
    SharedState& Mapped() {
        // Mapped once, on first use, and kept until TearDown. The mapping is shared, so what a
        // test writes here reaches the library and other processes. It stays valid after the
        // descriptor is closed.
        if (m_mapping == nullptr) {
            const int fd = open(m_path.c_str(), O_RDWR | O_CLOEXEC);
            m_mapping =
                mmap(nullptr, sizeof(SharedState), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            close(fd);
        }
        return *static_cast<SharedState*>(m_mapping);
    }

    ScratchFolder m_scratch{"vlxsim-event-ring"};
    std::string m_path;
    vlxsim_EventCursor m_cursor{};
    std::int32_t m_port = 0;
    void* m_mapping = nullptr;
};

TEST_F(EventRingTest, CallsOnAModuleWriteTheirEventsIntoTheSlotsRingInOrder) {
    ASSERT_EQ(vlx_WriteModuleSafeValueDO(m_port, 2, 32, 0x5), 1);
    ASSERT_EQ(vlx_SetModuleWDTConfig(m_port, 2, 1, 1, 0), 1);
    ASSERT_EQ(vlx_WriteDO(m_port, 2, 32, 0x3), 1);
    ASSERT_EQ(vlx_RefreshModuleWDT(m_port, 2), 1);
    ASSERT_EQ(vlxsim_ExpireNow(2), 1);
    // Five calls give nine events. The effect comes before the call that caused it: the
    // configuration writes ARM then CALL, the write OUTPUTS then CALL, the refresh REFRESH then
    // CALL. Storing the value for expiry gives just a CALL, and vlxsim_ExpireNow gives EXPIRE and
    // OUTPUTS without one.
    const std::vector<vlxsim_Event> ring = OfRing(ReadEvents(m_cursor), 2);

    const int expected[] = {VLXSIM_EVENT_CALL,    VLXSIM_EVENT_ARM,    VLXSIM_EVENT_CALL,
                            VLXSIM_EVENT_OUTPUTS, VLXSIM_EVENT_CALL,   VLXSIM_EVENT_REFRESH,
                            VLXSIM_EVENT_CALL,    VLXSIM_EVENT_EXPIRE, VLXSIM_EVENT_OUTPUTS};
    ASSERT_EQ(ring.size(), std::size(expected));
    for (std::size_t i = 0; i < ring.size(); ++i) {
        EXPECT_EQ(ring[i].kind, expected[i]) << "event " << i;
        EXPECT_EQ(ring[i].slot, 2);
        EXPECT_EQ(ring[i].pid, getpid());
        EXPECT_EQ(ring[i].sequence, ring[0].sequence + i);
        if (i > 0) {
            EXPECT_GE(ring[i].timeNs, ring[i - 1].timeNs);
        }
    }
    EXPECT_EQ(ring[1].values[0], 1);  // timeout_s
    EXPECT_EQ(ring[1].values[1], 5);  // safe
    // A call event holds its arguments first and its result right after them, so with four
    // arguments the result is values[4], here 1.
    const vlxsim_Event& write = ring[4];
    EXPECT_EQ(write.op, VLXSIM_OP_WRITE_DO);
    ASSERT_EQ(write.argCount, 4);
    EXPECT_EQ(std::vector<std::int64_t>(write.values, write.values + 5),
              (std::vector<std::int64_t>{m_port, 2, 32, 3, 1}));
    // An outputs event holds the old value, the new value and the cause, in that order.
    EXPECT_EQ(ring[3].values[0], 0);
    EXPECT_EQ(ring[3].values[1], 3);
    EXPECT_EQ(ring[3].values[2], VLXSIM_CAUSE_WRITE);
    // In nanoseconds, so the 1 s timeout is the upper bound.
    EXPECT_GT(ring[5].values[0], 0);  // the time left just before the refresh
    EXPECT_LE(ring[5].values[0], 1'000'000'000);
    EXPECT_EQ(ring[7].values[0], 0);  // made due now: not late
    EXPECT_EQ(ring[8].values[0], 3);
    EXPECT_EQ(ring[8].values[1], 5);
    EXPECT_EQ(ring[8].values[2], VLXSIM_CAUSE_EXPIRY);
    EXPECT_EQ(m_cursor.lost, 0u);
    EXPECT_EQ(m_cursor.damaged, 0u);
}

// Calls made in vlxsim_WithSlot's work, under the lock it holds (as `vlxsim serve` answers a
// request), are recorded as when made alone; one on another slot, refused at once, is not.
TEST_F(EventRingTest, CallsInWorkOnAHeldSlotAreRecordedAsWhenMadeAlone) {
    // The work is passed as a plain function, which can capture nothing, so the port and the value
    // read travel through the opaque pointer.
    struct Context {
        std::int32_t port;
        std::uint32_t read = 0;
    } context{m_port};
    ASSERT_EQ(vlxsim_WithSlot(
                  3,
                  [](void* opaque, const vlxsim_ModuleState*) {
                      Context& c = *static_cast<Context*>(opaque);
                      vlx_WriteDO(c.port, 3, 32, 0x9);
                      vlx_ReadDO(c.port, 3, 32, &c.read);
                      vlx_WriteDO(c.port, 4, 32, 0x1);  // another slot: refused at once
                  },
                  &context),
              1);
    const std::vector<vlxsim_Event> events = ReadEvents(m_cursor);
    const std::vector<vlxsim_Event> ring = OfRing(events, 3);
    // The write gives OUTPUTS and CALL and the read gives CALL. The refused write to slot 4 must
    // leave no trace in either ring.
    ASSERT_EQ(ring.size(), 3u);
    EXPECT_EQ(ring[0].kind, VLXSIM_EVENT_OUTPUTS);
    EXPECT_EQ(ring[1].kind, VLXSIM_EVENT_CALL);
    EXPECT_EQ(ring[1].op, VLXSIM_OP_WRITE_DO);
    EXPECT_EQ(ring[2].kind, VLXSIM_EVENT_CALL);
    EXPECT_EQ(ring[2].op, VLXSIM_OP_READ_DO);
    EXPECT_EQ(ring[2].values[4], 1) << "its result, after its four arguments";
    EXPECT_TRUE(OfRing(events, 4).empty());
    EXPECT_EQ(context.read, 0x9u);
}

TEST_F(EventRingTest, ResetAndConfigAreTheCauseOfTheOutputsTheyChange) {
    ASSERT_EQ(vlx_WriteDO(m_port, 0, 32, 0xF), 1);
    ASSERT_EQ(vlx_WriteDO(m_port, 1, 32, 0x1), 1);
    vlxsim_Reset();
    ASSERT_EQ(vlx_WriteDO(m_port, 1, 32, 0x2), 1);
    ASSERT_EQ(vlxsim_Configure("0,1:16"), 1);
    const std::vector<vlxsim_Event> events = ReadEvents(m_cursor);

    // The ring of the whole backplane comes after those of the slots, at index VLXSIM_SLOTS.
    const std::vector<vlxsim_Event> whole = OfRing(events, VLXSIM_SLOTS);
    ASSERT_EQ(whole.size(), 2u);
    EXPECT_EQ(whole[0].kind, VLXSIM_EVENT_RESET);
    EXPECT_EQ(whole[1].kind, VLXSIM_EVENT_CONFIG);
    EXPECT_EQ(whole[0].slot, -1);
    std::vector<std::int64_t> causes;
    for (const vlxsim_Event& event : events) {
        if (event.kind == VLXSIM_EVENT_OUTPUTS && event.values[1] == 0) {
            // Packs slot and cause into one number so that their order can be compared in one go.
            // The configuration appears for slot 1 alone, because slot 0 was already at zero after
            // the reset and had no outputs to change.
            causes.push_back(event.slot * 10 + event.values[2]);
        }
    }
    EXPECT_EQ(causes,
              (std::vector<std::int64_t>{0 * 10 + VLXSIM_CAUSE_RESET, 1 * 10 + VLXSIM_CAUSE_RESET,
                                         1 * 10 + VLXSIM_CAUSE_CONFIG}));
}

TEST_F(EventRingTest, ControlOfFaultsIsRecordedOnItsSlotOrTheWholeBackplane) {
    ASSERT_EQ(vlxsim_FailSlot(4), 1);
    // Healing all slots writes one event with slot -1, not one for each slot.
    ASSERT_EQ(vlxsim_Heal(VLXSIM_ALL_SLOTS), 1);
    const std::vector<vlxsim_Event> events = ReadEvents(m_cursor);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, VLXSIM_EVENT_FAULT);
    EXPECT_EQ(events[0].slot, 4);
    EXPECT_EQ(events[1].kind, VLXSIM_EVENT_HEAL);
    EXPECT_EQ(events[1].slot, -1);
}

// Each damage is made to the third of five events in slot 3's ring, as a program that ignores
// the library would make it; the reader gives the other four and counts what it skipped.
struct Damage {
    const char* name;
    void (*apply)(vlxsim::EventEntry& entry);
};

const Damage kDamages[] = {
    {"a payload bit flipped", [](vlxsim::EventEntry& entry) { entry.words[0] ^= 1; }},
    {"its time changed", [](vlxsim::EventEntry& entry) { entry.timeNs += 1; }},
    {"its header changed", [](vlxsim::EventEntry& entry) { entry.header ^= 0xff; }},
    {"its checksum changed", [](vlxsim::EventEntry& entry) { entry.check = 0; }},
};

TEST_F(EventRingTest, ADamagedEntryIsSkippedAndCounted) {
    for (const Damage& damage : kDamages) {
        SCOPED_TRACE(damage.name);
        // A new cursor for each damage starts past the entries of the round before, so its counts
        // begin at zero and old damage is not met again.
        vlxsim_EventCursor cursor{};
        ASSERT_EQ(vlxsim_EventsStart(&cursor, 0), 1);
        // The number the next event in slot 3's ring will get, so it must be read before the five
        // calls. The third event is first + 2, found at that number modulo the ring's size. With
        // it skipped, the reader gives first, first + 1, first + 3 and first + 4, which is why
        // events[2] is first + 3.
        const std::uint64_t first = Mapped().events.heads[3].claimed;
        for (std::uint32_t value = 1; value <= 5; ++value) {
            ASSERT_EQ(vlx_RefreshModuleWDT(m_port, 3), 0);  // off: a call event, no refresh
        }
        damage.apply(Mapped().events.entries[3][(first + 2) % vlxsim::kRingEntries]);
        const std::vector<vlxsim_Event> events = ReadEvents(cursor);
        ASSERT_EQ(events.size(), 4u);
        EXPECT_EQ(cursor.damaged, 1u);
        EXPECT_EQ(cursor.lost, 0u);
        EXPECT_EQ(events[2].sequence, first + 3);
    }
}

TEST_F(EventRingTest, CountsAndNumbersFromTheFileAreNeverFollowed) {
    ASSERT_EQ(vlx_RefreshModuleWDT(m_port, 5), 0);
    vlxsim::EventRings& rings = Mapped().events;
    // A count far ahead: what lies between is lost, and the entries there are not its own.
    rings.heads[5].claimed = UINT64_MAX - 3;
    // An entry that says it is a number no writer reached.
    rings.entries[6][0].published = UINT64_MAX;
    // One entry is claimed in ring 6, but its published number does not match, so to the reader it
    // looks like an entry still being written.
    rings.heads[6].claimed = 1;
    vlxsim_EventCursor cursor{};
    // The argument 1 starts at what the rings already hold, so this cursor meets the altered
    // counts at once.
    ASSERT_EQ(vlxsim_EventsStart(&cursor, 1), 1);
    std::vector<vlxsim_Event> events = ReadEvents(cursor);
    for (const vlxsim_Event& event : events) {
        EXPECT_NE(event.ring, 5);
        EXPECT_NE(event.ring, 6);
    }
    EXPECT_EQ(cursor.lost, 0u);  // started at what the rings hold
    // The count now jumps after the cursor has started, so the numbers in between are counted as
    // lost.
    rings.heads[5].claimed = UINT64_MAX;
    ReadEvents(cursor);
    EXPECT_GT(cursor.lost, 0u);
    EXPECT_LE(cursor.next[5], UINT64_MAX);
    // Claimed and never published: skipped once its writer has had a second to publish.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    // The entry in ring 6 is over a second old now, so the cursor steps over number 0 to 1 and
    // counts it as damaged.
    ReadEvents(cursor);
    EXPECT_EQ(cursor.next[6], 1u);
    EXPECT_GE(cursor.damaged, 1u);
}

TEST_F(EventRingTest, NoReaderWaitingMeansNoWakeUp) {
    // Twenty writes with nobody waiting must leave this word as it was, so that writers do no
    // needless waking.
    const std::uint32_t word = Mapped().events.wakeWord;
    for (int i = 0; i < 20; ++i) {
        vlx_WriteDO(m_port, 0, 32, static_cast<std::uint32_t>(i));
    }
    EXPECT_EQ(Mapped().events.wakeWord, word);
}

TEST_F(EventRingTest, AWaitingReaderIsWokenByAnotherProcesssCall) {
    ChildProcess probe({VLX_PROBE, "calls", "1"}, m_scratch / "probe.err");
    vlxsim_EventCursor cursor{};
    ASSERT_EQ(vlxsim_EventsStart(&cursor, 0), 1);
    const auto started = std::chrono::steady_clock::now();
    std::thread reader([&] { vlxsim_EventsWait(&cursor, 30'000, nullptr); });
    // Gives the reader thread time to be waiting before the other process makes its call.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(probe.WriteLine("1 7"));
    EXPECT_EQ(probe.ReadLine(), "ok=1");
    reader.join();
    // Woken, not timed out: the wait would have lasted 30 seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
    // Read after the join, so the two threads never use the cursor at the same time.
    EXPECT_FALSE(ReadEvents(cursor).empty());
}

TEST_F(EventRingTest, EightProcessesCallingAtOnceLoseNothingWithinTheRing) {
    constexpr int kProcesses = 8;
    constexpr int kPairs = 25;  // a write and a read each: 50 calls a process
    std::vector<std::unique_ptr<ChildProcess>> probes;
    for (int i = 0; i < kProcesses; ++i) {
        probes.push_back(std::make_unique<ChildProcess>(
            std::vector<std::string>{VLX_PROBE, "calls", std::to_string(i % 2)},
            m_scratch / ("probe" + std::to_string(i) + ".err")));
    }
    // The processes are all started before the first gets its line, so that their calls overlap as
    // much as possible.
    for (auto& probe : probes) {
        ASSERT_TRUE(probe->WriteLine(std::to_string(kPairs) + " " + std::to_string(1)));
    }
    std::map<int, int> callsByProcess;
    for (auto& probe : probes) {
        EXPECT_EQ(probe->ReadLine(), "ok=" + std::to_string(kPairs));
        // Entered with zero, so a process whose events are all missing still fails the count
        // below. The keys also keep out events of other processes.
        callsByProcess[probe->Pid()] = 0;
    }
    // Each process has answered by now, so its 25 writes and 25 reads are done and their events
    // can be counted.
    const std::vector<vlxsim_Event> events = ReadEvents(m_cursor);
    std::map<int, std::uint64_t> nextOfRing;
    for (const vlxsim_Event& event : events) {
        // The first event seen of a ring sets where its numbers begin, and from there each must
        // follow the one before without a gap.
        if (nextOfRing.count(event.ring) != 0) {
            EXPECT_EQ(event.sequence, nextOfRing[event.ring]) << "a gap in ring " << event.ring;
        }
        nextOfRing[event.ring] = event.sequence + 1;
        if (event.kind == VLXSIM_EVENT_CALL && callsByProcess.count(event.pid) != 0) {
            ++callsByProcess[event.pid];
        }
    }
    for (const auto& [pid, calls] : callsByProcess) {
        EXPECT_EQ(calls, 2 * kPairs) << "process " << pid;
    }
    EXPECT_EQ(m_cursor.lost, 0u);
    EXPECT_EQ(m_cursor.damaged, 0u);
}

}  // namespace
