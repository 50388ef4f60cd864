// vlxsim_WithSlot: a caller's work on one slot under the slot's lock taken once, each operation
// in it journaled and faulted as when called alone. On a private backplane.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "vlxsim/vlxsim.h"

namespace {

// Runs a lambda as vlxsim_WithSlot's work; the module it was given is kept.
struct Work {
    // Runs while the slot is held. A body must therefore not wait for anything that needs the same
    // slot, or neither side could go on.
    std::function<void()> body;
    vlxsim_ModuleState given{};
    // Stays 0 when the library refuses the work, which tells a refusal from a body that ran and
    // did nothing.
    int calls = 0;
};

// The library takes a plain function and a context pointer, so the lambda captures nothing and
// reaches the Work through the context. The module is copied before the body runs: given keeps the
// state from before the body's own writes. The library's result is passed on unchanged.
int WithSlot(int slot, Work& work) {
    return vlxsim_WithSlot(
        slot,
        [](void* context, const vlxsim_ModuleState* module) {
            Work& running = *static_cast<Work*>(context);
            running.given = *module;
            ++running.calls;
            running.body();
        },
        &work);
}

// Returns the journal as text, in the order the calls were made, so a test can compare whole
// sequences at once. Calls that failed are listed too, with their result 0.
std::vector<std::string> Journal() {
    std::vector<std::string> lines;
    for (int i = 0; i < vlxsim_JournalSize(); ++i) {
        vlxsim_Call call{};
        char text[256];
        vlxsim_JournalGet(i, &call);
        vlxsim_FormatCall(&call, text, sizeof text);
        lines.emplace_back(text);
    }
    return lines;
}

// The result of the read is dropped. The state starts zeroed, so a refused read shows up as
// present 0, which the table of refused calls below relies on.
vlxsim_ModuleState Module(int slot) {
    vlxsim_ModuleState state{};
    vlxsim_ReadModule(slot, &state);
    return state;
}

class SlotWorkTest : public testing::Test {
  protected:
    // Slot 0 gets 32 channels and slot 1 gets 16, and writes in the tests must name these counts.
    // The journal is cleared last, so that it starts empty for the test body.
    void SetUp() override {
        ASSERT_EQ(vlxsim_UsePrivateBackplane("0:32,1:16"), 1);
        m_port = uart_Open("");
        ASSERT_NE(m_port, 0);
        vlxsim_JournalClear();
    }
    // GoogleTest calls this even when an assertion in SetUp failed, in which case m_port may still
    // be 0.
    void TearDown() override { uart_Close(m_port); }

    std::int32_t m_port = 0;
};

TEST_F(SlotWorkTest, TheWorkSeesTheModuleAndEachCallIsJournaledAsWhenCalledAlone) {
    // Leaves outputs at 0x3 before the work, so that the module given to it can be told from the
    // 0xA5 written inside. Clearing the journal again keeps this write out of the exact list
    // compared below.
    ASSERT_EQ(vlx_WriteDO(m_port, 0, 32, 0x3), 1);
    vlxsim_JournalClear();
    std::uint32_t outputs = 0, safeValue = 0;
    Work work;
    work.body = [&] {
        vlx_WriteDO(m_port, 0, 32, 0xA5);
        vlx_ReadDO(m_port, 0, 32, &outputs);
        vlx_WriteModuleSafeValueDO(m_port, 0, 32, 0x1);
        vlx_ReadModuleSafeValueDO(m_port, 0, 32, &safeValue);
        vlx_RefreshModuleWDT(m_port, 0);  // off: fails
        // Has to follow the refresh above, which fails only while the watchdog is off. From here
        // on the watchdog runs, and the status call after it gives 0x1.
        vlx_SetModuleWDTConfig(m_port, 0, 1, 30, 0);
        vlx_GetModuleWDTStatus(m_port, 0);
        vlx_SetModuleWDTInterruptStatus(0, 1);
        vlx_WriteDO(m_port, 0, 16, 0x1);  // not the module's channel count
    };
    ASSERT_EQ(WithSlot(0, work), 1);
    EXPECT_EQ(work.calls, 1);
    EXPECT_EQ(work.given.present, 1);
    EXPECT_EQ(work.given.channels, 32);
    EXPECT_EQ(work.given.outputs, 0x3u);
    EXPECT_EQ(outputs, 0xA5u);
    EXPECT_EQ(safeValue, 0x1u);
    const std::string port = std::to_string(m_port);
    // The comparison is exact, so an extra entry for the work itself would fail it. The address
    // passed to a read is printed as 1, and the value read follows in brackets.
    EXPECT_EQ(Journal(), (std::vector<std::string>{
                             "vlx_WriteDO(" + port + ", 0, 32, 0xa5) = 1",
                             "vlx_ReadDO(" + port + ", 0, 32, 1) = 1 [0xa5]",
                             "vlx_WriteModuleSafeValueDO(" + port + ", 0, 32, 0x1) = 1",
                             "vlx_ReadModuleSafeValueDO(" + port + ", 0, 32, 1) = 1 [0x1]",
                             "vlx_RefreshModuleWDT(" + port + ", 0) = 0",
                             "vlx_SetModuleWDTConfig(" + port + ", 0, 1, 30, 0) = 1",
                             "vlx_GetModuleWDTStatus(" + port + ", 0) = 0x1",
                             "vlx_SetModuleWDTInterruptStatus(0, 1) = 1",
                             "vlx_WriteDO(" + port + ", 0, 16, 0x1) = 0",
                         }));
    // Read once the slot is released: outputs is still 0xA5, so the refused 16-channel write
    // changed nothing.
    const vlxsim_ModuleState after = Module(0);
    EXPECT_EQ(after.outputs, 0xA5u);
    EXPECT_EQ(after.wdtState, VLXSIM_WDT_RUNNING);
    EXPECT_EQ(after.interruptEnabled, 1);
}

TEST_F(SlotWorkTest, AFaultOnOneCallFailsThatCallAloneAndTheWorkGoesOnAsItChooses) {
    // The fault is bound to slot 0, to one operation and to a count of 1. The output write before
    // it and the watchdog call after it are other operations and pass.
    ASSERT_EQ(vlxsim_FailNext(0, VLXSIM_OP_WRITE_SAFE_VALUE, 1), 1);
    std::int32_t results[3] = {};
    Work work;
    work.body = [&] {
        results[0] = vlx_WriteDO(m_port, 0, 32, 0x7);
        results[1] = vlx_WriteModuleSafeValueDO(m_port, 0, 32, 0x7);
        results[2] = vlx_SetModuleWDTConfig(m_port, 0, 1, 30, 0);
    };
    ASSERT_EQ(WithSlot(0, work), 1);
    EXPECT_EQ(results[0], 1);
    EXPECT_EQ(results[1], 0);
    EXPECT_EQ(results[2], 1);
    const std::vector<std::string> journal = Journal();
    ASSERT_EQ(journal.size(), 3u);
    EXPECT_EQ(journal[1],
              "vlx_WriteModuleSafeValueDO(" + std::to_string(m_port) + ", 0, 32, 0x7) = 0");
    const vlxsim_ModuleState after = Module(0);
    EXPECT_EQ(after.outputs, 0x7u);
    // The failed call asked for 0x7, but the safe value keeps its initial 0.
    EXPECT_EQ(after.safeValue, 0u);
    EXPECT_EQ(after.wdtState, VLXSIM_WDT_RUNNING);
    // The fault was used up by the call it took.
    EXPECT_EQ(vlx_WriteModuleSafeValueDO(m_port, 0, 32, 0x7), 1);
}

TEST_F(SlotWorkTest, ASlotThatFailsEveryCallIsShownToTheWorkAndFailsItsCalls) {
    ASSERT_EQ(vlxsim_FailSlot(0), 1);
    // Starts at -1 so that a 0 afterwards proves the write was made and failed, rather than never
    // reached.
    std::int32_t written = -1;
    Work work;
    work.body = [&] { written = vlx_WriteDO(m_port, 0, 32, 0x1); };
    // A failing slot does not refuse the work: the body still runs, and it is the calls in it that
    // return 0.
    ASSERT_EQ(WithSlot(0, work), 1);
    EXPECT_EQ(work.given.failing, 1);
    EXPECT_EQ(written, 0);
}

TEST_F(SlotWorkTest, CallsThatWouldWaitOnTheWorkFailAtOnceInsideItAndWorkAgainAfter) {
    // Each call returns 0 when refused and something else when it succeeds, so one loop can check
    // them all inside the work and again after it.
    const struct {
        const char* what;
        std::function<int()> call;
    } cases[] = {
        {"an operation on another slot", [&] { return vlx_WriteDO(m_port, 1, 16, 0x1); }},
        {"a read of another slot's module", [] { return Module(1).present; }},
        {"registering the slot's callback",
         [] { return vlx_InitModuleWDTInterrupt(0, [] { return 0; }); }},
        {"unregistering it", [] { return vlx_UnregisterSlotInterrupt(0); }},
        {"work on the slot within its work",
         [] {
             // Adding the count catches a body that ran despite a refusal: refused gives 0 + 0,
             // carried out gives 1 + 1 = 2.
             Work inner;
             inner.body = [] {};
             return WithSlot(0, inner) + inner.calls;
         }},
        {"work on another slot within it",
         [] {
             Work inner;
             inner.body = [] {};
             return WithSlot(1, inner) + inner.calls;
         }},
        // Control calls that lock or change the backplane would wait for the work's own lock.
        {"a fault set", [] { return vlxsim_FailNext(0, VLXSIM_OP_READ_DO, 1); }},
        {"the faults healed", [] { return vlxsim_Heal(VLXSIM_ALL_SLOTS); }},
        {"the faults read",
         [] {
             std::int32_t counts[VLXSIM_OP_COUNT];
             return vlxsim_ReadFaults(0, counts);
         }},
        {"the backplane configured", [] { return vlxsim_Configure("0:32,1:16"); }},
        {"the target chosen", [] { return vlxsim_UseTarget("local"); }},
        {"the slot's watchdog expired now",
         [&] {
             // Gives the expiry a running watchdog to act on, so that outside the work it
             // succeeds. Its own result is ignored; only the expiry's counts.
             vlx_SetModuleWDTConfig(m_port, 0, 1, 10, 0);  // on the slot held: carried out
             return vlxsim_ExpireNow(0);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int inside = -1;
        Work work;
        work.body = [&] { inside = c.call(); };
        ASSERT_EQ(WithSlot(0, work), 1);
        EXPECT_EQ(inside, 0);
        // The same call with the same arguments now succeeds, so the 0 inside came from the work
        // being under way and not from a bad argument.
        EXPECT_NE(c.call(), 0);
        // Some cases leave a callback or a fault behind once they succeed; both are removed so
        // that the next case does not meet them.
        vlx_UnregisterSlotInterrupt(0);
        vlxsim_Heal(VLXSIM_ALL_SLOTS);
    }
}

TEST_F(SlotWorkTest, AReadOfTheSlotsModuleInsideTheWorkSeesItsChanges) {
    vlxsim_ModuleState inside{};
    Work work;
    work.body = [&] {
        vlx_WriteDO(m_port, 0, 32, 0x9);
        vlxsim_ReadModule(0, &inside);
    };
    ASSERT_EQ(WithSlot(0, work), 1);
    EXPECT_EQ(work.given.outputs, 0u);
    EXPECT_EQ(inside.present, 1);
    EXPECT_EQ(inside.outputs, 0x9u);
}

TEST_F(SlotWorkTest, NoOtherThreadGetsInBetweenTheWorksCallsButOtherSlotsGoOn) {
    std::atomic<bool> otherSlotWritten{false};
    // Declared outside the body because it can be joined only after the work: its write waits for
    // slot 0, and a join inside would never return.
    std::thread sameSlot;
    std::uint32_t readBack = 0;
    Work work;
    work.body = [&] {
        vlx_WriteDO(m_port, 0, 32, 0x1);
        sameSlot = std::thread([&] { vlx_WriteDO(m_port, 0, 32, 0x2); });
        std::thread otherSlot([&] { otherSlotWritten = vlx_WriteDO(m_port, 1, 16, 0x3) == 1; });
        otherSlot.join();  // would never end if slot 1 waited for slot 0
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the other thread's turn
        vlx_ReadDO(m_port, 0, 32, &readBack);
    };
    ASSERT_EQ(WithSlot(0, work), 1);
    sameSlot.join();
    EXPECT_TRUE(otherSlotWritten);
    // Had the other thread got in during the pause, this would be 0x2. Its write lands only after
    // the slot is released, which is why 0x2 is the final value below.
    EXPECT_EQ(readBack, 0x1u);
    EXPECT_EQ(Module(0).outputs, 0x2u);
    EXPECT_EQ(Module(1).outputs, 0x3u);
}

// A slow bus delays the work's caller, once the slot is let go: another thread's call on the
// same slot, made as the work ends, is done long before the delayed caller returns.
TEST_F(SlotWorkTest, ASlowCallInTheWorkWaitsWithTheSlotLetGo) {
    constexpr int kDelayMs = 2000;
    ASSERT_EQ(vlxsim_DelayNext(0, VLXSIM_OP_WRITE_DO, kDelayMs, 1), 1);
    std::atomic<bool> workDone{false};
    std::atomic<bool> otherDone{false};
    std::thread other([&] {
        while (!workDone) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::uint32_t value = 0;
        otherDone = vlx_ReadDO(m_port, 0, 32, &value) == 1;
    });
    Work work;
    work.body = [&] {
        EXPECT_EQ(vlx_WriteDO(m_port, 0, 32, 0x5), 1);
        // Set after the delayed write has returned, so the other thread makes its read while this
        // caller still owes the 2000 ms.
        workDone = true;
    };
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(WithSlot(0, work), 1);
    const auto took = std::chrono::steady_clock::now() - start;
    // Must be taken before the join: after it the other thread has finished in either case, and
    // the flag would prove nothing.
    const bool otherWasDone = otherDone;
    other.join();
    EXPECT_GE(took, std::chrono::milliseconds(kDelayMs)) << "the delay was not waited for";
    EXPECT_TRUE(otherWasDone) << "the other call waited for the slow one's slot";
    EXPECT_EQ(Module(0).outputs, 0x5u);
}

// Work that takes the delays its calls owe waits them itself, each as it chooses: the library
// waits only what is left.
TEST_F(SlotWorkTest, TheWorkTakesTheDelaysItsCallsOweAndTheLibraryWaitsNoneOfThem) {
    constexpr int kDelayMs = 2000;
    ASSERT_EQ(vlxsim_DelayNext(0, VLXSIM_OP_WRITE_DO, kDelayMs, 2), 1);
    std::vector<std::int64_t> owed;
    Work work;
    work.body = [&] {
        // Nothing is owed before the first call, so this gives 0. The write then owes 2000, and
        // taking it resets the debt: the second write yields 2000 again, not 4000, and the last
        // take gives 0.
        owed.push_back(vlxsim_TakeOwedDelay());
        vlx_WriteDO(m_port, 0, 32, 0x1);
        owed.push_back(vlxsim_TakeOwedDelay());
        vlx_ReadDO(m_port, 0, 32, nullptr);
        vlx_WriteDO(m_port, 0, 32, 0x2);
        owed.push_back(vlxsim_TakeOwedDelay());
        owed.push_back(vlxsim_TakeOwedDelay());
    };
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(WithSlot(0, work), 1);
    // The limit of 1000 ms is half of one delay, so even a single delay waited by the library
    // would exceed it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kDelayMs / 2))
        << "the library waited a delay the work took";
    EXPECT_EQ(owed, (std::vector<std::int64_t>{0, kDelayMs, kDelayMs, 0}));
    EXPECT_EQ(vlxsim_TakeOwedDelay(), 0) << "outside the work";
    EXPECT_EQ(Module(0).outputs, 0x2u);
}

// vlxsim_WithSlotNow does not wait for a slot held elsewhere: it says so at once.
TEST_F(SlotWorkTest, WithSlotNowSaysAtOnceThatTheSlotIsHeld) {
    std::atomic<bool> holding{false}, release{false};
    Work holder;
    holder.body = [&] {
        holding = true;
        while (!release) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    std::thread holds([&] { WithSlot(0, holder); });
    // Without this wait the call below could reach slot 0 before the holder does and run the work
    // instead of being turned away.
    while (!holding) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    Work work;
    work.body = [&] { vlx_WriteDO(m_port, 0, 32, 0x7); };
    // Gives 1 when the work ran, 2 when the slot is held elsewhere and 0 when there is no such
    // slot.
    const auto now = [&](int slot) {
        return vlxsim_WithSlotNow(
            slot,
            [](void* context, const vlxsim_ModuleState*) {
                Work& running = *static_cast<Work*>(context);
                ++running.calls;
                running.body();
            },
            &work);
    };
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(now(0), 2);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    EXPECT_EQ(work.calls, 0);
    // The body runs, making calls 1, but its write names slot 0 and is refused inside work on slot
    // 1. The 0x7 checked below comes from the later run on slot 0.
    EXPECT_EQ(now(1), 1) << "another slot";
    // Has to come before the join, since the holder's body loops until it sees this flag.
    release = true;
    holds.join();
    EXPECT_EQ(now(0), 1);
    EXPECT_EQ(work.calls, 2);
    EXPECT_EQ(Module(0).outputs, 0x7u);
    EXPECT_EQ(now(VLXSIM_SLOTS), 0);
}

TEST_F(SlotWorkTest, WorkIsNotCalledWithoutASlotOrAModbusTargetsSlot) {
    // Covers a negative slot, the first number past the last slot and one far beyond it. The
    // braces turn the constant into an int, as the list needs a single type.
    for (const int slot : {-1, int{VLXSIM_SLOTS}, 1000}) {
        SCOPED_TRACE(slot);
        Work work;
        work.body = [] {};
        EXPECT_EQ(WithSlot(slot, work), 0);
        EXPECT_EQ(work.calls, 0);
    }
    EXPECT_EQ(vlxsim_WithSlot(0, nullptr, nullptr), 0);
    // Work for the backplane never reaches a device.
    ASSERT_EQ(vlxsim_UseTarget("modbus://127.0.0.1:9"), 1);
    Work work;
    work.body = [] {};
    EXPECT_EQ(WithSlot(0, work), 0);
    EXPECT_EQ(work.calls, 0);
    // Goes back to the local backplane, so that TearDown closes the port on the target it was
    // opened on.
    ASSERT_EQ(vlxsim_UseTarget("local"), 1);
}

}  // namespace
