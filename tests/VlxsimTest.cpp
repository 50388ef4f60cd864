// The simulated library through its twelve operations, on a private backplane.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/support/ScratchFolder.h"
#include "vlxsim/Handles.h"
#include "vlxsim/vlxsim.h"

namespace {

// The callback takes no arguments, so what it sees reaches the tests through these globals. The
// count is atomic because callbacks run on a thread other than the test's. SetUp zeroes it for the
// fixture's tests; the real-time expiry test stands outside the fixture and zeroes it itself.
std::atomic<int> g_callbacks{0};
// Guards the thread id and the time below, which are not atomic: the callback writes them and a
// test reads them while holding it.
std::mutex g_callbackThreadMutex;
std::thread::id g_callbackThread;
std::chrono::steady_clock::time_point g_callbackTime;

// Stores the thread and the time before raising the count, so a test that has seen the count rise
// finds both already there. Raising the count first would let the real-time test read a stale
// time.
int32_t CountingCallback() {
    {
        std::lock_guard lock(g_callbackThreadMutex);
        g_callbackThread = std::this_thread::get_id();
        g_callbackTime = std::chrono::steady_clock::now();
    }
    ++g_callbacks;
    return 0;
}

// The state starts zeroed and the result of the read is dropped, so a slot without a module can be
// compared like any other, with no indeterminate fields.
vlxsim_ModuleState Module(int slot) {
    vlxsim_ModuleState state{};
    vlxsim_ReadModule(slot, &state);
    return state;
}

// Compares what an operation may change and leaves out fields such as timeLeftMs, leastMarginMs
// and interrupts. A field added to the state takes part in the "without effect" checks only once
// it is compared here.
bool SameState(const vlxsim_ModuleState& a, const vlxsim_ModuleState& b) {
    return a.present == b.present && a.channels == b.channels && a.outputs == b.outputs &&
           a.safeValue == b.safeValue && a.wdtState == b.wdtState &&
           a.timeoutSeconds == b.timeoutSeconds && a.status == b.status &&
           a.interruptEnabled == b.interruptEnabled && a.callbackRegistered == b.callbackRegistered;
}

class VlxsimTest : public testing::Test {
  protected:
    // Slot 3 is empty; slot 2 has 16 channels.
    void SetUp() override {
        // The private backplane comes first because the manual clock is refused on a shared one.
        // An entry such as 2:16 gives a slot with its channel count; the tests use slots listed
        // without a count as having 32.
        ASSERT_TRUE(vlxsim_UsePrivateBackplane("0,1,2:16,4,5,6,7"));
        ASSERT_TRUE(vlxsim_UseManualClock(1));
        g_callbacks = 0;
        port = uart_Open("");
        ASSERT_NE(port, 0);
    }
    void TearDown() override { uart_Close(port); }

    // Arms with a timeout in seconds, on the manual clock. A failing ASSERT here leaves only this
    // helper, not the test that called it, so the test's next lines still run.
    void Arm(int slot, int timeout) {
        ASSERT_EQ(vlx_SetModuleWDTConfig(port, slot, 1, timeout, 0), 1);
    }
    // Both steps are needed before an expiry calls back: a registered callback stays silent while
    // the module's interrupt is off, as the unregistering test shows.
    void HookInterrupt(int slot) {
        ASSERT_EQ(vlx_InitModuleWDTInterrupt(slot, CountingCallback), 1);
        ASSERT_EQ(vlx_SetModuleWDTInterruptStatus(slot, 1), 1);
    }

    // 0 stands for no connection, which is why SetUp insists on another value.
    int32_t port = 0;
};

// One operation called with a port, slot and channel count; 0 or nonzero as it returns.
struct Operation {
    const char* name;
    vlxsim_Op op;
    // One signature for all rows, so the test can loop over them; each lambda ignores the
    // arguments its operation has no use for.
    std::function<int64_t(int32_t port, int32_t slot, int32_t channels, uint32_t* out)> call;
    // When false, the wrong-channels condition is skipped for this row, as no count reaches the
    // call that could make it fail.
    bool takesChannels;
    // When false, the bad-port condition is skipped: the interrupt operations name a slot alone.
    bool takesPort;
    bool changesModule;  // a success shows in the module's state
};

// The values written here must differ from what a new module holds. Otherwise a successful write
// would leave the state equal to the one before, and the check against changesModule would fail.
const Operation kOperations[] = {
    {"WriteDO", VLXSIM_OP_WRITE_DO,
     [](int32_t p, int32_t s, int32_t c, uint32_t*) { return vlx_WriteDO(p, s, c, 0xA5); }, true,
     true, true},
    {"ReadDO", VLXSIM_OP_READ_DO,
     [](int32_t p, int32_t s, int32_t c, uint32_t* out) { return vlx_ReadDO(p, s, c, out); }, true,
     true, false},
    {"WriteSafeValue", VLXSIM_OP_WRITE_SAFE_VALUE,
     [](int32_t p, int32_t s, int32_t c, uint32_t*) {
         return vlx_WriteModuleSafeValueDO(p, s, c, 0x3C);
     },
     true, true, true},
    {"ReadSafeValue", VLXSIM_OP_READ_SAFE_VALUE,
     [](int32_t p, int32_t s, int32_t c, uint32_t* out) {
         return vlx_ReadModuleSafeValueDO(p, s, c, out);
     },
     true, true, false},
    {"SetWDTConfig", VLXSIM_OP_SET_WDT_CONFIG,
     [](int32_t p, int32_t s, int32_t, uint32_t*) { return vlx_SetModuleWDTConfig(p, s, 1, 5, 0); },
     false, true, true},
    {"SetWDTInterruptStatus", VLXSIM_OP_SET_WDT_INTERRUPT_STATUS,
     [](int32_t, int32_t s, int32_t, uint32_t*) { return vlx_SetModuleWDTInterruptStatus(s, 1); },
     false, false, true},
    {"InitWDTInterrupt", VLXSIM_OP_INIT_WDT_INTERRUPT,
     [](int32_t, int32_t s, int32_t, uint32_t*) {
         return vlx_InitModuleWDTInterrupt(s, CountingCallback);
     },
     false, false, true},
};

// Present is the one case in which the call must succeed; each of the others spoils a single
// thing, so a failure points to its cause.
enum class Condition {
    Present,
    Missing,
    SlotMinusOne,
    SlotEight,
    WrongChannels,
    BadPort,
    FailingSlot,
    FailNextOnce
};

TEST_F(VlxsimTest, OperationsFailWithoutEffectOnAnythingButAPresentModule) {
    const struct {
        Condition condition;
        const char* name;
    } conditions[] = {
        {Condition::Present, "present"},          {Condition::Missing, "missing module"},
        {Condition::SlotMinusOne, "slot -1"},     {Condition::SlotEight, "slot 8"},
        {Condition::WrongChannels, "16 of 32"},   {Condition::BadPort, "bad port"},
        {Condition::FailingSlot, "failing slot"}, {Condition::FailNextOnce, "next call fails"},
    };
    for (const Operation& operation : kOperations) {
        for (const auto& [condition, name] : conditions) {
            // SetWDTConfig, for instance, is passed no channel count, so it would succeed under
            // WrongChannels and wrongly count as a failure of the test.
            if ((condition == Condition::WrongChannels && !operation.takesChannels) ||
                (condition == Condition::BadPort && !operation.takesPort)) {
                continue;
            }
            SCOPED_TRACE(std::string(operation.name) + ", " + name);
            // Each pair starts on a new backplane, so neither a value written nor a fault set for
            // one pair can reach the next.
            ASSERT_TRUE(vlxsim_UsePrivateBackplane("0,1,2:16,4,5,6,7"));
            const int32_t openPort = uart_Open("");
            int32_t slot = 0;
            int32_t channels = 32;
            int32_t usedPort = openPort;
            switch (condition) {
                case Condition::Missing:
                    slot = 3;
                    break;
                case Condition::SlotMinusOne:
                    slot = -1;
                    break;
                case Condition::SlotEight:
                    slot = 8;
                    break;
                case Condition::WrongChannels:
                    // Slot 2 has 16 channels while the call still asks for 32; the mismatch is the
                    // fault, not the slot.
                    slot = 2;
                    break;
                case Condition::BadPort:
                    usedPort = openPort + 100;
                    break;
                case Condition::FailingSlot:
                    vlxsim_FailSlot(0);
                    break;
                case Condition::FailNextOnce:
                    // The fault is for slot 0 and this operation, and for one call, so the second
                    // call further down must go through.
                    vlxsim_FailNext(0, operation.op, 1);
                    break;
                case Condition::Present:
                    break;
            }
            std::vector<vlxsim_ModuleState> before;
            // Every slot is recorded, not just the one addressed, so an effect that lands on the
            // wrong module shows as well. The record is taken after the faults are set, so setting
            // them cannot count as a change.
            for (int s = 0; s < VLXSIM_SLOTS; ++s) {
                before.push_back(Module(s));
            }
            // A marker unlikely to be read from a module: if it is still there after a failed
            // read, nothing was stored through the pointer.
            uint32_t out = 0xDEADBEEF;
            const int64_t result = operation.call(usedPort, slot, channels, &out);
            bool unchanged = true;
            for (int s = 0; s < VLXSIM_SLOTS; ++s) {
                unchanged = unchanged && SameState(before[s], Module(s));
            }
            if (condition == Condition::Present) {
                EXPECT_NE(result, 0);
                // Checks both directions: WriteDO must show in the state, so unchanged has to be
                // false, while ReadDO must leave it alone, so unchanged has to be true.
                EXPECT_EQ(unchanged, !operation.changesModule);
            } else {
                EXPECT_EQ(result, 0);
                EXPECT_TRUE(unchanged);
                EXPECT_EQ(out, 0xDEADBEEFu) << "a failed read wrote through its pointer";
            }
            if (condition == Condition::FailNextOnce) {  // the fault is used up
                EXPECT_NE(operation.call(usedPort, slot, channels, &out), 0);
            }
            uart_Close(openPort);
        }
    }
}

TEST_F(VlxsimTest, ValuesKeepOnlyTheModulesChannels) {
    uint32_t value = 0;
    // Slot 2 has 16 channels, so of 0xFFFFFFFF the low 16 bits stay and 0xFFFF reads back.
    ASSERT_EQ(vlx_WriteDO(port, 2, 16, 0xFFFFFFFF), 1);
    ASSERT_EQ(vlx_ReadDO(port, 2, 16, &value), 1);
    EXPECT_EQ(value, 0xFFFFu);
    // With 32 channels the whole word must survive. This is the edge for a mask made by shifting:
    // moving a 32-bit 1 by 32 places is undefined in C++.
    ASSERT_EQ(vlx_WriteModuleSafeValueDO(port, 0, 32, 0xFFFFFFFF), 1);
    ASSERT_EQ(vlx_ReadModuleSafeValueDO(port, 0, 32, &value), 1);
    EXPECT_EQ(value, 0xFFFFFFFFu);
}

TEST_F(VlxsimTest, ConnectionsAreFreshAndOnlyOpenOnesWork) {
    const int32_t second = uart_Open("");
    EXPECT_NE(second, 0);
    EXPECT_NE(second, port);
    EXPECT_EQ(vlxsim_OpenConnections(), 2);
    EXPECT_EQ(uart_Close(second), 1);
    // A handle closed once is no longer open, so closing it again reports 0 rather than success.
    EXPECT_EQ(uart_Close(second), 0);
    // Slot 0 has a module with 32 channels, so the closed handle is the one reason left for this
    // to fail.
    EXPECT_EQ(vlx_WriteDO(second, 0, 32, 1), 0);
    // A refused open must also leave no connection behind, which the count of one afterwards
    // confirms: the fixture's port is the one still open.
    EXPECT_EQ(uart_Open("COM1:"), 0);
    EXPECT_EQ(uart_Open(nullptr), 0);
    EXPECT_EQ(vlxsim_OpenConnections(), 1);
    // The status needs no connection: 0 stands for none and reads what an open one reads; a
    // handle once open but closed reads nothing.
    Arm(0, 5);
    EXPECT_EQ(vlx_GetModuleWDTStatus(0, 0), unsigned(VLXSIM_STATUS_ENABLED));
    EXPECT_EQ(vlx_GetModuleWDTStatus(0, 0), vlx_GetModuleWDTStatus(port, 0));
    EXPECT_EQ(vlx_GetModuleWDTStatus(second, 0), 0u);
}

// The status read that says whether it read: a watchdog that is off reads 0 as read, and each
// way the read can fail stores 0 and says it failed, journaled as the operation's call.
TEST_F(VlxsimTest, TheStatusReadTellsAFailureFromAWatchdogThatIsOff) {
    // Opening and closing gives a number that really was a handle, which is a harder case than one
    // never handed out.
    const int32_t closed = uart_Open("");
    ASSERT_EQ(uart_Close(closed), 1);
    uint32_t word = 0xDEAD;
    EXPECT_EQ(vlxsim_ReadWDTStatus(port, 0, &word), 1);
    EXPECT_EQ(word, 0u) << "off, and read";
    Arm(1, 5);
    EXPECT_EQ(vlxsim_ReadWDTStatus(0, 1, &word), 1);
    EXPECT_EQ(word, unsigned(VLXSIM_STATUS_ENABLED));
    // The fault is good for one status read of slot 0. The first row below makes that read, so the
    // rows depend on their order: another read of slot 0 put ahead of it could use the fault up.
    ASSERT_EQ(vlxsim_FailNext(0, VLXSIM_OP_GET_WDT_STATUS, 1), 1);
    const struct {
        const char* why;
        int32_t port;
        int32_t slot;
    } failures[] = {{"a fault", port, 0},
                    {"no module", port, 3},
                    {"no such slot", port, 8},
                    {"a closed connection", closed, 0}};
    for (const auto& failure : failures) {
        // Set to a nonzero value again before each row, so that a 0 afterwards proves the failed
        // read stored it.
        word = 0xDEAD;
        EXPECT_EQ(vlxsim_ReadWDTStatus(failure.port, failure.slot, &word), 0) << failure.why;
        EXPECT_EQ(word, 0u) << failure.why;
    }
    // With nowhere to store the word, the read reports failure.
    EXPECT_EQ(vlxsim_ReadWDTStatus(port, 0, nullptr), 0);
    // Cleared so that index 0 is the read that follows. That read is of slot 1, armed above, and
    // the entry's result is the status word, not the 1 the function returns.
    vlxsim_JournalClear();
    ASSERT_EQ(vlxsim_ReadWDTStatus(port, 1, &word), 1);
    ASSERT_EQ(vlxsim_JournalSize(), 1);
    vlxsim_Call call{};
    ASSERT_EQ(vlxsim_JournalGet(0, &call), 1);
    EXPECT_EQ(call.op, VLXSIM_OP_GET_WDT_STATUS);
    EXPECT_EQ(call.result, VLXSIM_STATUS_ENABLED);
}

// Threads opening, calling and closing at once: each gets a handle no other holds, its calls
// work, and the connection open throughout keeps working.
TEST_F(VlxsimTest, ThreadsOpeningAndClosingAtOnceEachGetAConnectionOfTheirOwn) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 500;
    std::mutex heldMutex;
    // The test's own record of handles in use, kept apart from the library's so that it can
    // contradict it.
    std::set<int32_t> held;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
            for (int round = 0; round < kRounds; ++round) {
                const int32_t own = uart_Open("");
                bool fresh = false;
                {
                    std::lock_guard lock(heldMutex);
                    // The insertion reports false when the number is already in the set, which
                    // means another thread still holds the same handle.
                    fresh = own != 0 && held.insert(own).second;
                }
                uint32_t value = 0;
                // Adds 0 when all three hold and 1 otherwise. The second read goes through the
                // fixture's port, to show that opening and closing elsewhere does not disturb it.
                failures += fresh && vlx_ReadDO(own, 0, 32, &value) == 1 &&
                                    vlx_ReadDO(port, 0, 32, &value) == 1
                                ? 0
                                : 1;
                {
                    // Erased before the close, because another thread may be handed the number as
                    // soon as it is closed. The other order could report a clash that never
                    // happened.
                    std::lock_guard lock(heldMutex);
                    held.erase(own);
                }
                failures += uart_Close(own) == 1 ? 0 : 1;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(vlxsim_OpenConnections(), 1);
}

TEST_F(VlxsimTest, WatchdogRefreshedInTimeKeepsRunningAndExpiresOnceAtItsDeadline) {
    // The outputs and the safe value differ, so the move from one to the other at expiry can be
    // seen.
    ASSERT_EQ(vlx_WriteDO(port, 0, 32, 0xFF00), 1);
    ASSERT_EQ(vlx_WriteModuleSafeValueDO(port, 0, 32, 0x5A), 1);
    Arm(0, 10);
    HookInterrupt(0);
    EXPECT_EQ(vlx_GetModuleWDTStatus(0, 0),
              unsigned(VLXSIM_STATUS_ENABLED | VLXSIM_STATUS_INT_ENABLED));

    // Armed for 10 s, the watchdog has 1000 ms left after 9000, which the refresh leaves as the
    // least margin. The deadline moves to 19000; 9999 more reaches 18999, still running, and the
    // last 1 ms lands exactly on it.
    vlxsim_AdvanceClock(9000);
    EXPECT_EQ(vlx_RefreshModuleWDT(port, 0), 1);
    EXPECT_EQ(Module(0).leastMarginMs, 1000);
    vlxsim_AdvanceClock(9999);
    EXPECT_EQ(Module(0).wdtState, VLXSIM_WDT_RUNNING);
    EXPECT_EQ(g_callbacks, 0);
    EXPECT_EQ(Module(0).outputs, 0xFF00u);

    vlxsim_AdvanceClock(1);
    // Read straight after the advance with no waiting, so the test depends on vlxsim_AdvanceClock
    // returning only once the callbacks that fell due have run.
    EXPECT_EQ(g_callbacks, 1);
    {
        std::lock_guard lock(g_callbackThreadMutex);
        // The callback must come from a thread of the library's own, so a program's callback has
        // to guard whatever it shares with its other threads.
        EXPECT_NE(g_callbackThread, std::this_thread::get_id());
    }
    const vlxsim_ModuleState expired = Module(0);
    EXPECT_EQ(expired.wdtState, VLXSIM_WDT_EXPIRED);
    EXPECT_EQ(expired.outputs, 0x5Au);
    EXPECT_EQ(vlx_GetModuleWDTStatus(0, 0),
              unsigned(VLXSIM_STATUS_ENABLED | VLXSIM_STATUS_TIMEOUT | VLXSIM_STATUS_INT_ENABLED |
                       VLXSIM_STATUS_SAFE_OUTPUTS));
    // A minute beyond the deadline brings no second callback: a watchdog expires once for each
    // arming.
    vlxsim_AdvanceClock(60000);
    EXPECT_EQ(g_callbacks, 1);
    EXPECT_TRUE(SameState(expired, Module(0))) << "reading changed the module";
}

TEST_F(VlxsimTest, ExpiredModuleHoldsTheSafeValueUntilReArmedOrTurnedOff) {
    ASSERT_EQ(vlx_WriteModuleSafeValueDO(port, 0, 32, 0x0F), 1);
    Arm(0, 1);
    vlxsim_AdvanceClock(1000);
    // While expired, the module refuses writes, and a refresh cannot revive it; the outputs stay
    // at the safe value 0x0F.
    EXPECT_EQ(vlx_WriteDO(port, 0, 32, 0xF0), 0);
    EXPECT_EQ(vlx_RefreshModuleWDT(port, 0), 0);
    EXPECT_EQ(Module(0).outputs, 0x0Fu);

    Arm(0, 2);  // re-arming clears the latched timeout; the outputs stay until written
    EXPECT_EQ(vlx_GetModuleWDTStatus(0, 0), unsigned(VLXSIM_STATUS_ENABLED));
    EXPECT_EQ(vlx_WriteDO(port, 0, 32, 0xF0), 1);

    vlxsim_AdvanceClock(2000);
    // Turning the watchdog off frees the outputs for writing but, unlike arming again, keeps the
    // timeout bit. A refresh still fails, as no watchdog is running.
    ASSERT_EQ(vlx_SetModuleWDTConfig(port, 0, 0, 2, 0), 1);
    EXPECT_EQ(Module(0).wdtState, VLXSIM_WDT_OFF);
    EXPECT_EQ(vlx_GetModuleWDTStatus(0, 0), unsigned(VLXSIM_STATUS_TIMEOUT));  // still latched
    EXPECT_EQ(vlx_WriteDO(port, 0, 32, 0xF0), 1);
    EXPECT_EQ(vlx_RefreshModuleWDT(port, 0), 0);
}

TEST_F(VlxsimTest, ArmingIsRefusedWithATimeoutOfZeroOrLessOrAnUnknownMode) {
    // Each row gives enable, timeout and mode with one of them out of range: timeout 0, timeout
    // -3, enable 2, mode 7. Only the first names its type; the others take it from there.
    for (const auto& [enable, timeout, mode] :
         {std::tuple{1, 0, 0}, {1, -3, 0}, {2, 5, 0}, {1, 5, 7}}) {
        EXPECT_EQ(vlx_SetModuleWDTConfig(port, 0, enable, timeout, mode), 0);
        EXPECT_EQ(Module(0).wdtState, VLXSIM_WDT_OFF);
    }
}

TEST_F(VlxsimTest, NoCallbackAfterUnregisteringOrWithTheInterruptOff) {
    Arm(0, 1);
    HookInterrupt(0);
    // Unregistering takes away the callback, not the watchdog: the module still expires on time.
    EXPECT_EQ(vlx_UnregisterSlotInterrupt(0), 1);
    vlxsim_AdvanceClock(1000);
    EXPECT_EQ(Module(0).wdtState, VLXSIM_WDT_EXPIRED);

    Arm(1, 1);
    HookInterrupt(1);
    // Here the callback stays registered and the interrupt alone is turned off, the other way to
    // silence an expiry.
    ASSERT_EQ(vlx_SetModuleWDTInterruptStatus(1, 0), 1);
    vlxsim_AdvanceClock(1000);
    EXPECT_EQ(Module(1).wdtState, VLXSIM_WDT_EXPIRED);

    Arm(4, 1);
    HookInterrupt(4);
    ASSERT_EQ(vlx_InitModuleWDTInterrupt(4, CountingCallback),
              1);  // a second one replaces the first
    vlxsim_AdvanceClock(1000);
    // One count covers all three parts: none from slot 0, none from slot 1 and one from slot 4.
    // Had the second registration on slot 4 been added to the first instead of replacing it, the
    // count would be 2.
    EXPECT_EQ(g_callbacks, 1);
    EXPECT_EQ(vlx_UnregisterSlotInterrupt(255), 0);
}

TEST_F(VlxsimTest, JournalRecordsEveryCallWithItsArgumentsAndResult) {
    // Empties the journal of earlier calls, so the indexes below start at the write.
    vlxsim_JournalClear();
    uint32_t value = 0;
    vlx_WriteDO(port, 1, 32, 0xFFFFFFFF);
    vlx_ReadDO(port, 1, 32, &value);
    vlx_UnregisterSlotInterrupt(200);
    ASSERT_EQ(vlxsim_JournalSize(), 3);
    vlxsim_Call call{};
    char text[128];
    const std::string p = std::to_string(port);
    // The value written appears in hexadecimal. In the read, a 1 stands where the pointer was
    // passed, so the text does not vary with addresses, and the value read follows in brackets.
    const std::string expected[] = {"vlx_WriteDO(" + p + ", 1, 32, 0xffffffff) = 1",
                                    "vlx_ReadDO(" + p + ", 1, 32, 1) = 1 [0xffffffff]",
                                    "vlx_UnregisterSlotInterrupt(200) = 0"};
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(vlxsim_JournalGet(i, &call));
        vlxsim_FormatCall(&call, text, sizeof text);
        EXPECT_EQ(text, expected[i]);
    }
}

// Two counters, though the test checks their sum: which callback a given expiry reaches depends on
// timing, but it must reach exactly one.
std::atomic<int> g_firstCalls{0};
std::atomic<int> g_secondCalls{0};
int32_t FirstCallback() {
    ++g_firstCalls;
    return 0;
}
int32_t SecondCallback() {
    ++g_secondCalls;
    return 0;
}

TEST_F(VlxsimTest, RegisteringAgainWhileInterruptsFireLosesAndDoublesNone) {
    g_firstCalls = 0;
    g_secondCalls = 0;
    ASSERT_EQ(vlx_InitModuleWDTInterrupt(5, FirstCallback), 1);
    ASSERT_EQ(vlx_SetModuleWDTInterruptStatus(5, 1), 1);
    constexpr int kExpiries = 400;
    std::atomic<bool> done{false};
    std::thread reRegistering([&] {
        // Swaps the callback as fast as it can, starting with SecondCallback at i = 0, so that
        // registrations fall in the middle of deliveries.
        for (int i = 0; !done; ++i) {
            vlx_InitModuleWDTInterrupt(5, i % 2 ? FirstCallback : SecondCallback);
        }
    });
    for (int i = 0; i < kExpiries; ++i) {
        // An expired watchdog must be armed again before it can expire again. The 10 s never run
        // out by themselves, as this test does not move the manual clock; vlxsim_ExpireNow causes
        // each expiry.
        Arm(5, 10);
        ASSERT_EQ(vlxsim_ExpireNow(5), 1);
    }
    done = true;
    reRegistering.join();
    const auto calls = [] { return g_firstCalls + g_secondCalls; };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Callbacks may still be on their way when the loop ends, so the test waits for them on the
    // system's clock, for at most 20 s.
    while (calls() < kExpiries && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    vlxsim_AdvanceClock(0);  // the interrupt thread has looked once more since
    // The wait above stops at 400, so a lost callback shows as fewer and a doubled one as more,
    // the zero advance having given an extra one time to arrive.
    EXPECT_EQ(calls(), kExpiries);
    EXPECT_EQ(Module(5).interrupts, uint64_t{kExpiries});
    vlx_UnregisterSlotInterrupt(5);
}

TEST_F(VlxsimTest, ControlInterfaceRefusesWhatWouldOverflow) {
    EXPECT_EQ(vlxsim_AdvanceClock(INT64_MAX), 0);
    // 9223372036854 ms is 9223372036854000000 ns, which alone still fits in 64 bits with 775807 ns
    // to spare. The overflow comes from adding it to the clock's reading, so checking the
    // multiplication by itself would not be enough.
    EXPECT_EQ(vlxsim_AdvanceClock(INT64_MAX / 1'000'000), 0);
    Arm(0, 1);
    EXPECT_EQ(Module(0).timeLeftMs, 1000) << "the clock did not move";
    vlxsim_Call call{};
    call.op = VLXSIM_OP_WRITE_DO;
    // The count in a record comes from the caller and must not be believed: 1000 is printed as
    // five arguments and, below, -4 as none, so formatting stays within the record.
    call.argCount = 1000;
    char text[256];
    EXPECT_GT(vlxsim_FormatCall(&call, text, sizeof text), 0);
    EXPECT_EQ(std::string(text), "vlx_WriteDO(0, 0, 0, 0x0, 0) = 0");
    call.argCount = -4;
    vlxsim_FormatCall(&call, text, sizeof text);
    EXPECT_EQ(std::string(text), "vlx_WriteDO() = 0");
    EXPECT_EQ(vlxsim_FailNext(0, VLXSIM_OP_UART_OPEN, 1), 0) << "a connection is no slot's";
    // A fault on opening is accepted for all slots together, and the next uart_Open then fails.
    EXPECT_EQ(vlxsim_FailNext(VLXSIM_ALL_SLOTS, VLXSIM_OP_UART_OPEN, 1), 1);
    EXPECT_EQ(uart_Open(""), 0);
}

TEST(VlxsimRealTime, ExpiryCallsBackWithinFiftyMillisecondsOfTheDeadlineAndNeverBefore) {
    ASSERT_TRUE(vlxsim_UsePrivateBackplane(nullptr));
    g_callbacks = 0;
    const int32_t port = uart_Open("");
    ASSERT_EQ(vlx_InitModuleWDTInterrupt(6, CountingCallback), 1);
    ASSERT_EQ(vlx_SetModuleWDTInterruptStatus(6, 1), 1);
    // The deadline is set somewhere inside the arming call, so the test takes the time on both
    // sides. The callback may come no earlier than 1 s after the first reading and no later than
    // 1050 ms after the second.
    const auto before = std::chrono::steady_clock::now();
    ASSERT_EQ(vlx_SetModuleWDTConfig(port, 6, 1, 1, 0), 1);
    const auto after = std::chrono::steady_clock::now();
    // Closed well before the deadline: a running watchdog does not depend on the connection that
    // armed it.
    uart_Close(port);
    // Waits up to 300 times 10 ms, about 3 s, for an expiry due after 1 s, so a missing callback
    // fails the test instead of hanging it.
    for (int i = 0; i < 300 && g_callbacks == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(g_callbacks, 1);
    std::lock_guard lock(g_callbackThreadMutex);
    EXPECT_GE(g_callbackTime, before + std::chrono::seconds(1));
    EXPECT_LE(g_callbackTime, after + std::chrono::milliseconds(1050));
}

// A program starting afresh, as it meets the library: the test program run again in a child
// process of its own, where nothing has called the library before the test's body. The child
// exits with 0 when the body returns true.
class VlxsimFreshProcess : public testing::Test {
  protected:
    // This style starts the test program again, where the fast style merely forks and would hand
    // the child a library already in use. The child runs the chosen test from its top, so
    // statements ahead of EXPECT_EXIT are executed in the child too.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

    // The body on the shared backplane in a scratch folder of the child's own, gone before the
    // child exits, and untraced.
    [[noreturn]] static void ExitWith(const std::function<bool()>& body) {
        bool passed = false;
        {
            // The inner block matters: std::exit does not destroy local objects, so the folder has
            // to go out of scope before it is called.
            ScratchFolder scratch("vlxsim-fresh");
            setenv("VLXSIM_BACKPLANE", (scratch / "backplane").c_str(), 1);
            unsetenv("VLXSIM_TRACE");
            passed = body();
        }
        std::exit(passed ? 0 : 1);
    }
};

constexpr const char* kRefusedTarget = "modbus://127.0.0.1?poll=0";
// What a child says on standard error, whole: nothing, or the target refused in one line.
constexpr const char* kSaysNothing = "^$";
// Anchored at both ends, with the dots and the question mark escaped. The wording of the reason is
// left open but kept to one line, so a refusal printed twice does not match.
constexpr const char* kSaysTargetRefused =
    "^vlxsim: VLXSDK_TARGET: \"modbus://127\\.0\\.0\\.1\\?poll=0\": [^\n]*; every call fails\n$";

// Works on the backplane: a value written reads back.
bool WritesAndReadsBack() {
    const int32_t port = uart_Open("");
    uint32_t value = 0;
    const bool worked = port != 0 && vlx_WriteDO(port, 0, 32, 0x5A) == 1 &&
                        vlx_ReadDO(port, 0, 32, &value) == 1 && value == 0x5Au;
    // The close stands first in the expression, so it runs even when the write or the read has
    // failed.
    return uart_Close(port) == 1 && worked;
}

TEST_F(VlxsimFreshProcess, ATargetChosenBeforeTheFirstCallWinsOverTheVariable) {
    setenv("VLXSDK_TARGET", kRefusedTarget, 1);  // there as the child's library loads
    EXPECT_EXIT(ExitWith([] { return vlxsim_UseTarget("local") == 1 && WritesAndReadsBack(); }),
                testing::ExitedWithCode(0), kSaysNothing)
        << "the variable was read, though local was chosen before the first call";
    // The environment belongs to the whole process, so a variable left set would reach later tests
    // and their children.
    unsetenv("VLXSDK_TARGET");
}

TEST_F(VlxsimFreshProcess, TheVariableIsReadAtTheFirstCallNotAsTheLibraryLoads) {
    // Unset as the child starts and set only inside its body, so a library that read the variable
    // while loading would miss it and the open would succeed.
    unsetenv("VLXSDK_TARGET");
    EXPECT_EXIT(ExitWith([] {
                    setenv("VLXSDK_TARGET", kRefusedTarget, 1);
                    return uart_Open("") == 0 && vlxsim_OpenConnections() == 0;
                }),
                testing::ExitedWithCode(0), kSaysTargetRefused);
    // Set before the first call to local, it is local.
    EXPECT_EXIT(ExitWith([] {
                    setenv("VLXSDK_TARGET", "local", 1);
                    return WritesAndReadsBack();
                }),
                testing::ExitedWithCode(0), kSaysNothing);
}

TEST_F(VlxsimFreshProcess, ModulesAppliedAsTheLibraryLoadsLeaveTheTargetToTheFirstCall) {
    // The backplane the child's library opens as it loads is in this process's folder.
    ScratchFolder scratch("vlxsim-modules");
    setenv("VLXSIM_BACKPLANE", (scratch / "backplane").c_str(), 1);
    // 16 channels rather than 32, so the check in the child can tell this module from one that a
    // default would give.
    setenv("VLXSIM_MODULES", "0:16", 1);
    unsetenv("VLXSDK_TARGET");
    EXPECT_EXIT(ExitWith([&scratch] {
                    // The child's own, made as it ran this test again, holds nothing.
                    std::filesystem::remove_all(scratch.path());
                    setenv("VLXSDK_TARGET", kRefusedTarget, 1);
                    vlxsim_ModuleState module{};
                    // Reading the module succeeds although the variable already names a refused
                    // target, so this call does not choose the target. The uart_Open after it
                    // does, and fails.
                    return vlxsim_ReadModule(0, &module) == 1 && module.channels == 16 &&
                           uart_Open("") == 0;
                }),
                testing::ExitedWithCode(0), kSaysTargetRefused);
    unsetenv("VLXSIM_MODULES");
    unsetenv("VLXSIM_BACKPLANE");
}

TEST_F(VlxsimFreshProcess, ThreadsMakingTheFirstCallTogetherChooseOnce) {
    unsetenv("VLXSDK_TARGET");
    EXPECT_EXIT(ExitWith([] {
                    setenv("VLXSDK_TARGET", kRefusedTarget, 1);
                    std::atomic<bool> go{false};
                    std::atomic<int> opened{0};
                    std::vector<std::thread> threads;
                    for (int i = 0; i < 8; ++i) {
                        threads.emplace_back([&] {
                            // Holds the threads until all have been started, so that their first
                            // calls fall as close together as possible.
                            while (!go) {
                                std::this_thread::yield();
                            }
                            opened += uart_Open("") != 0;
                        });
                    }
                    go = true;
                    for (std::thread& thread : threads) {
                        thread.join();
                    }
                    // All eight opens must fail, and the expected output allows a single refusal
                    // line. A target chosen twice would print a second line and fail the match.
                    return opened == 0;
                }),
                testing::ExitedWithCode(0), kSaysTargetRefused);
}

TEST_F(VlxsimFreshProcess, TraceIsOnWhenTheVariableIsSetNotEmptyAndNotZero) {
    const struct {
        const char* value;  // null: unset
        bool traced;
    } cases[] = {{nullptr, false}, {"", false},   {"0", false},
                 {"1", true},      {"yes", true}, {"00", true}};
    for (const auto& [value, traced] : cases) {
        SCOPED_TRACE(value == nullptr ? "unset" : std::string("\"") + value + "\"");
        // Captured with an initializer because C++17 does not let a lambda capture a structured
        // binding by its name.
        EXPECT_EXIT(ExitWith([value = value] {
                        unsetenv("VLXSDK_TARGET");
                        if (value != nullptr) {
                            // Set inside the body, since ExitWith unsets the variable just before
                            // running it.
                            setenv("VLXSIM_TRACE", value, 1);
                        } else {
                            unsetenv("VLXSIM_TRACE");
                        }
                        // Handle 7 was never opened, so the call fails, yet it is still traced.
                        // One call must give exactly one line: a time with six decimals, the call
                        // and its result.
                        return uart_Close(7) == 0;
                    }),
                    testing::ExitedWithCode(0),
                    traced ? "^[0-9]+\\.[0-9]{6} vlxsim: uart_Close\\(7\\) = 0\n$" : kSaysNothing);
    }
}

// A process that used a private backplane on the manual clock and then the shared file keeps
// time as the file's other processes do: its deadlines pass, and its waits end.
TEST(VlxsimRealTime, TheSharedFileRunsOnTheSystemsClockAfterAPrivateOneOnTheManualClock) {
    ScratchFolder scratch("vlxsim-clock");
    ASSERT_EQ(vlxsim_UsePrivateBackplane(nullptr), 1);
    ASSERT_EQ(vlxsim_UseManualClock(1), 1);
    // Moving to the file must drop the manual clock. If it stayed, time would stand still in this
    // process while it moved on for the others.
    ASSERT_EQ(vlxsim_UseBackplaneFile((scratch / "backplane").c_str()), 1);
    const std::int64_t before = vlxsim_ClockNs();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // 20 ms is 20'000'000 ns, and sleep_for waits at least that long; a clock still under manual
    // control would show no difference.
    EXPECT_GE(vlxsim_ClockNs() - before, 20'000'000);
    EXPECT_EQ(vlxsim_UseManualClock(1), 0) << "the manual clock is a private backplane's only";
    // Leaves the shared file before the scratch folder is removed, so the library does not stay on
    // a file in a deleted folder and later tests do not start on it.
    ASSERT_EQ(vlxsim_UsePrivateBackplane(nullptr), 1);
}

TEST(VlxsimHandles, HandlesStartAgainAtOneAfterTheLargestSkippingThoseStillOpen) {
    // Each row gives the counter, the open handles, the handle expected and the counter
    // afterwards. From INT32_MAX with INT32_MAX, 1 and 2 open, the search wraps to 1, passes 1 and
    // 2 and gives 3, leaving 4. A counter of 0 starts at 1, so with 1 open it gives 2.
    const struct {
        int32_t next;
        std::set<int32_t> open;
        int32_t handle;
        int32_t nextAfter;
    } cases[] = {
        {1, {}, 1, 2},
        {5, {5, 6}, 7, 8},
        {INT32_MAX - 1, {}, INT32_MAX - 1, INT32_MAX},
        {INT32_MAX, {}, INT32_MAX, 1},
        {INT32_MAX, {INT32_MAX, 1, 2}, 3, 4},
        {1, {1, 2, 4}, 3, 4},
        {0, {1}, 2, 3},
    };
    for (const auto& [next, open, handle, nextAfter] : cases) {
        SCOPED_TRACE("from " + std::to_string(next));
        // A copy, as TakeFreeHandle moves the counter it is given and the row is const.
        int32_t counter = next;
        EXPECT_EQ(vlxsim::TakeFreeHandle(open, counter), handle);
        EXPECT_EQ(counter, nextAfter);
    }
}

// Steps on one table: "+N" opens and is handed N, "-N" closes N, which was open, "!N" closes N,
// which was not.
TEST(VlxsimHandles, TableHandsOutAsTheCounterSaysAndTakesBackOnlyWhatIsOpen) {
    const struct {
        int32_t next;
        int32_t last;
        const char* steps;
    } cases[] = {
        {1, INT32_MAX, "+1 +2 -1 +3 !1 -2 -3 !3 +4"},
        {INT32_MAX - 1, INT32_MAX, "+2147483646 +2147483647 +1 -2147483646 +2"},
        {1, 4, "+1 +2 +3 -1 -3 +4 +1 +3 -4 +4"},
        {0, 3, "+1 +2 +3 -2 +2 !0 !-1"},
    };
    for (const auto& [next, last, steps] : cases) {
        SCOPED_TRACE(steps);
        vlxsim::HandleTable table(next, last);
        std::istringstream words(steps);
        for (std::string word; words >> word;) {
            // What follows the first character is the number, sign included, so !-1 tries to close
            // handle -1.
            const int32_t handle = std::stoi(word.substr(1));
            if (word[0] == '+') {
                EXPECT_EQ(table.Open(), handle);
            } else {
                // Close must return true for a step with - and false for one with !, so one
                // comparison serves both.
                EXPECT_EQ(table.Close(handle), word[0] == '-') << word;
            }
        }
    }
}

// The table against a set of the open handles with the same counter, through growing, handles
// far more than the table's cells (so that many share a home cell), closing and wrapping.
TEST(VlxsimHandles, TableAgreesWithASetOfTheOpenHandles) {
    constexpr int32_t kLast = 5000;
    vlxsim::HandleTable table(1, kLast);
    std::set<int32_t> open;
    int32_t next = 1;
    // The seed is fixed and the standard defines this generator's sequence, so a failing step
    // fails again on the next run.
    std::minstd_rand random(17);
    for (int step = 0; step < 20000; ++step) {
        // The goal switches between 150 and 20 open handles every 1000 steps, so the table fills
        // and empties in turn. Below the goal three steps in four open a handle, above it one in
        // four, which holds the number near the goal while both kinds of step go on.
        const std::size_t wanted = (step / 1000) % 2 == 0 ? 150 : 20;
        const bool opening = open.empty() || (random() % 4 < (open.size() < wanted ? 3u : 1u));
        if (opening) {
            // TakeFreeHandle, covered by the first of these tests, serves as the model: it moves
            // next just as the table should move its own counter.
            const int32_t expected = vlxsim::TakeFreeHandle(open, next, kLast);
            ASSERT_EQ(table.Open(), expected);
            open.insert(expected);
        } else {
            auto closing = open.begin();
            std::advance(closing, random() % open.size());
            ASSERT_TRUE(table.Close(*closing));
            open.erase(closing);
        }
        ASSERT_EQ(table.Size(), static_cast<int>(open.size()));
        // Ranges from 0 to kLast + 1, so the look also falls on the numbers just outside those
        // that can be handed out.
        const int32_t looked = static_cast<int32_t>(random() % (kLast + 2));
        ASSERT_EQ(table.IsOpen(looked), open.count(looked) != 0) << looked;
        // All open handles are looked up after each step, so a close that made some other handle
        // impossible to find is caught at the step that did it.
        for (int32_t held : open) {
            ASSERT_TRUE(table.IsOpen(held)) << held;
        }
    }
    EXPECT_GT(next, 1);  // the counter went round at least once and on
    table.CloseAll();
    EXPECT_EQ(table.Size(), 0);
    for (int32_t held : open) {
        EXPECT_FALSE(table.IsOpen(held)) << held;
    }
    // CloseAll empties the table but does not restart its counter: the next handle is the one the
    // model gives from next with nothing open.
    EXPECT_EQ(table.Open(), vlxsim::TakeFreeHandle(std::set<int32_t>{}, next, kLast));
}

// Threads opening, closing and looking at once, as the counter comes round again and again: no
// handle is handed out while a thread holds it, and one held is open at every look.
TEST(VlxsimHandles, TableUnderThreadsNeverHandsOutAHandleStillHeld) {
    constexpr int32_t kLast = 1000;
    constexpr int kThreads = 4;
    constexpr std::size_t kHeld = 8;
    constexpr int kRounds = 20000;
    vlxsim::HandleTable table(1, kLast);
    // Indexed by the handle itself, so it has one cell more than kLast and cell 0 goes unused.
    std::vector<std::atomic<int>> holder(kLast + 1);  // 0 for none, else the thread's number
    std::atomic<int> handedOutWhileHeld{0};
    std::atomic<int> heldButNotOpen{0};
    std::atomic<int> notClosed{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int number = 1; number <= kThreads; ++number) {
        threads.emplace_back([&, number] {
            while (!go) {
                std::this_thread::yield();
            }
            std::vector<int32_t> held;
            for (int round = 0; round < kRounds; ++round) {
                if (held.size() == kHeld) {
                    // Once a thread holds 8 handles it closes and opens in turn. That makes about
                    // 10000 opens a thread and 40000 in all, so the counter goes round 1 to 1000
                    // some 40 times. The position closed varies with the round, so old and recent
                    // handles are both given back.
                    const auto closing = held.begin() + round % kHeld;
                    holder[*closing] = 0;  // before: it may be handed out once closed
                    notClosed += table.Close(*closing) ? 0 : 1;
                    held.erase(closing);
                } else {
                    const int32_t handle = table.Open();
                    // The range is tested first, which keeps the index into holder within bounds.
                    // The exchange claims the handle and reports the previous holder in one step,
                    // so two threads given the same number cannot both see 0.
                    if (handle < 1 || handle > kLast || holder[handle].exchange(number) != 0) {
                        ++handedOutWhileHeld;
                    } else {
                        held.push_back(handle);
                    }
                }
                // Checked in every round while the other threads open and close, so a lookup that
                // misses a held handle even for a moment is counted.
                for (int32_t handle : held) {
                    heldButNotOpen += table.IsOpen(handle) ? 0 : 1;
                }
            }
            // Gives back what is left when the rounds end, so that the size of 0 checked after the
            // join means no handle was lost.
            for (int32_t handle : held) {
                holder[handle] = 0;
                notClosed += table.Close(handle) ? 0 : 1;
            }
        });
    }
    go = true;
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(handedOutWhileHeld, 0);
    EXPECT_EQ(heldButNotOpen, 0);
    EXPECT_EQ(notClosed, 0);
    EXPECT_EQ(table.Size(), 0);
}

}  // namespace
