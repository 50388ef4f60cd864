// The slow-bus fault: calls that take longer, counted down or on every call until healed, seen
// on the manual clock as time that passes, on the real one as a wait that holds up no other
// call on the slot; and `vlxsim delay`, shown by `vlxsim status`.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "support/RunProgram.h"
#include "support/ScratchFolder.h"
#include "vlxsim/vlxsim.h"

namespace {

// Atomic because the callback may run on a thread other than the one that reads the count. It is
// global because the interrupt is registered as a plain function, which can capture nothing.
std::atomic<int> g_interrupts{0};
int32_t CountInterrupt() {
    ++g_interrupts;
    return 0;
}

// Gives each test a private backplane with a 32-channel module in slot 0 and a 16-channel one in
// slot 1, a manual clock and an open port. With the clock in the test's hands, a delay can be
// checked to the exact millisecond.
class DelayFaultTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(vlxsim_UsePrivateBackplane("0:32,1:16"), 1);
        ASSERT_EQ(vlxsim_UseManualClock(1), 1);
        port = uart_Open("");
        ASSERT_NE(port, 0);
    }
    void TearDown() override {
        uart_Close(port);
        // The clock setting outlives the fixture, and the real-clock test below does not choose a
        // clock itself, so it relies on this being put back.
        vlxsim_UseManualClock(0);
    }
    // How far the manual clock moved, in milliseconds, while the call ran.
    template <class Call>
    static std::int64_t ClockMovedBy(Call call) {
        const std::int64_t before = vlxsim_ClockNs();
        call();
        // Whole-number division drops anything under a millisecond, so a result of 0 means less
        // than 1 ms passed.
        return (vlxsim_ClockNs() - before) / 1'000'000;
    }
    // Gives 0 when no delay is set, else the calls left, or VLXSIM_EVERY_CALL for a delay without
    // a count. A delay of 0 ms is taken as none, whatever count was read with it.
    static int32_t CallsLeft(int32_t slot, int32_t op) {
        int32_t ms = 0;
        int32_t left = 0;
        EXPECT_EQ(vlxsim_ReadDelay(slot, op, &ms, &left), 1);
        return ms == 0 ? 0 : left;
    }
    int32_t port = 0;
};

TEST_F(DelayFaultTest, TheNextCallsTakeLongerThenNoMore) {
    ASSERT_EQ(vlxsim_DelayNext(0, VLXSIM_OP_WRITE_DO, 250, 2), 1);
    EXPECT_EQ(CallsLeft(0, VLXSIM_OP_WRITE_DO), 2);
    // Another operation, and the same one on another slot, are not slowed.
    EXPECT_EQ(ClockMovedBy([&] { vlx_ReadDO(port, 0, 32, nullptr); }), 0);
    EXPECT_EQ(ClockMovedBy([&] { EXPECT_EQ(vlx_WriteDO(port, 1, 16, 1), 1); }), 0);
    EXPECT_EQ(ClockMovedBy([&] { EXPECT_EQ(vlx_WriteDO(port, 0, 32, 1), 1); }), 250);
    EXPECT_EQ(CallsLeft(0, VLXSIM_OP_WRITE_DO), 1);
    // A call that fails is slowed as well: the bus is slow, whatever the module answers.
    EXPECT_EQ(ClockMovedBy([&] { EXPECT_EQ(vlx_WriteDO(port, 0, 16, 1), 0); }), 250);
    // The failed call used up the second of the two slowed calls: the count went 2, 1, 0, so the
    // write after it takes no time.
    EXPECT_EQ(CallsLeft(0, VLXSIM_OP_WRITE_DO), 0);
    EXPECT_EQ(ClockMovedBy([&] { EXPECT_EQ(vlx_WriteDO(port, 0, 32, 3), 1); }), 0);
}

TEST_F(DelayFaultTest, EveryCallTakesLongerUntilHealedOrReset) {
    // Each row sets a delay without a count and names one way to end it: healing the slot, healing
    // all slots, a reset, or setting a delay of 0 ms. Lambdas without captures convert to the
    // plain function pointer.
    const struct {
        int32_t slot;
        int32_t op;
        void (*end)();
    } cases[] = {
        {0, VLXSIM_OP_REFRESH_WDT, [] { vlxsim_Heal(0); }},
        {VLXSIM_ALL_SLOTS, VLXSIM_OP_REFRESH_WDT, [] { vlxsim_Heal(VLXSIM_ALL_SLOTS); }},
        {1, VLXSIM_OP_REFRESH_WDT, [] { vlxsim_Reset(); }},
        {VLXSIM_ALL_SLOTS, VLXSIM_OP_REFRESH_WDT, [] { vlxsim_Reset(); }},
        {1, VLXSIM_OP_REFRESH_WDT, [] { vlxsim_DelayNext(1, VLXSIM_OP_REFRESH_WDT, 0, 0); }},
    };
    for (const auto& c : cases) {
        // A delay on all slots needs a real slot to be seen on, and slot 1 stands in for it. The
        // delay itself is still set and read back under c.slot.
        const int32_t slot = c.slot == VLXSIM_ALL_SLOTS ? 1 : c.slot;
        ASSERT_EQ(vlx_SetModuleWDTConfig(port, slot, 1, 60, 0), 1);
        ASSERT_EQ(vlxsim_DelayNext(c.slot, c.op, 40, VLXSIM_EVERY_CALL), 1);
        EXPECT_EQ(CallsLeft(c.slot, c.op), VLXSIM_EVERY_CALL);
        // Several calls in a row, each 40 ms, show that the delay does not run down as a counted
        // one would.
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(ClockMovedBy([&] { EXPECT_EQ(vlx_RefreshModuleWDT(port, slot), 1); }), 40)
                << c.slot << " call " << i;
        }
        c.end();
        EXPECT_EQ(CallsLeft(c.slot, c.op), 0) << c.slot;
        // Only the time matters here, so the refresh's result is not checked. Each row must end
        // with no delay left, as delays add up and would spoil the next row's 40 ms.
        EXPECT_EQ(ClockMovedBy([&] { vlx_RefreshModuleWDT(port, slot); }), 0) << c.slot;
    }
}

TEST_F(DelayFaultTest, DelaysForAnySlotAndForOneAddUpAndReachOpeningAndClosing) {
    ASSERT_EQ(vlxsim_DelayNext(VLXSIM_ALL_SLOTS, VLXSIM_OP_GET_WDT_STATUS, 30, 1), 1);
    ASSERT_EQ(vlxsim_DelayNext(1, VLXSIM_OP_GET_WDT_STATUS, 5, 1), 1);
    // The call matches both delays, so it takes 30 + 5 = 35 ms.
    EXPECT_EQ(ClockMovedBy([&] { vlx_GetModuleWDTStatus(port, 1); }), 35);
    // Opening and closing a port belong to no slot, so their delays are set for all slots; naming
    // a single slot is refused, as RefusesWhatCannotBeSet checks.
    ASSERT_EQ(vlxsim_DelayNext(VLXSIM_ALL_SLOTS, VLXSIM_OP_UART_OPEN, 7, 1), 1);
    ASSERT_EQ(vlxsim_DelayNext(VLXSIM_ALL_SLOTS, VLXSIM_OP_UART_CLOSE, 9, 1), 1);
    int32_t second = 0;
    EXPECT_EQ(ClockMovedBy([&] { second = uart_Open(""); }), 7);
    EXPECT_NE(second, 0);
    EXPECT_EQ(ClockMovedBy([&] { EXPECT_EQ(uart_Close(second), 1); }), 9);
    // The second port used up both single-call delays, so another open and close take no time.
    EXPECT_EQ(ClockMovedBy([&] { uart_Close(uart_Open("")); }), 0);
}

TEST_F(DelayFaultTest, ASlowRefreshOnTheManualClockLetsTheDeadlinePassWithItsInterrupt) {
    g_interrupts = 0;
    ASSERT_EQ(vlx_InitModuleWDTInterrupt(0, CountInterrupt), 1);
    ASSERT_EQ(vlx_SetModuleWDTInterruptStatus(0, 1), 1);
    ASSERT_EQ(vlx_SetModuleWDTConfig(port, 0, 1, 1, 0), 1);
    // The delay of 1500 ms is longer than the watchdog's period set above, so the deadline falls
    // within the slowed refresh itself.
    ASSERT_EQ(vlxsim_DelayNext(0, VLXSIM_OP_REFRESH_WDT, 1500, 1), 1);
    EXPECT_EQ(vlx_RefreshModuleWDT(port, 0), 1);  // reached the module, and answered late
    ASSERT_EQ(vlxsim_AdvanceClock(0), 1);         // every callback due has returned
    EXPECT_EQ(g_interrupts.load(), 1);
    vlxsim_ModuleState module{};
    ASSERT_EQ(vlxsim_ReadModule(0, &module), 1);
    EXPECT_EQ(module.wdtState, VLXSIM_WDT_EXPIRED);
    vlx_UnregisterSlotInterrupt(0);
}

TEST_F(DelayFaultTest, RefusesWhatCannotBeSet) {
    // Each row breaks one rule and is otherwise valid: slot out of range, unknown operation, delay
    // negative or over an hour by 1 ms, a count below the accepted ones, or a slot given for a
    // port operation.
    const struct {
        int32_t slot, op, ms, count;
    } refused[] = {
        {8, VLXSIM_OP_WRITE_DO, 10, 1},   {-2, VLXSIM_OP_WRITE_DO, 10, 1},
        {0, VLXSIM_OP_COUNT, 10, 1},      {0, -1, 10, 1},
        {0, VLXSIM_OP_WRITE_DO, -1, 1},   {0, VLXSIM_OP_WRITE_DO, 3'600'001, 1},
        {0, VLXSIM_OP_WRITE_DO, 10, -2},  {0, VLXSIM_OP_UART_OPEN, 10, 1},
        {3, VLXSIM_OP_UART_CLOSE, 10, 1},
    };
    for (const auto& r : refused) {
        EXPECT_EQ(vlxsim_DelayNext(r.slot, r.op, r.ms, r.count), 0)
            << r.slot << " " << r.op << " " << r.ms << " " << r.count;
    }
    // A refused call must leave nothing behind, neither on slot 0 nor on the entry for all slots,
    // for any operation.
    for (int op = 0; op < VLXSIM_OP_COUNT; ++op) {
        EXPECT_EQ(CallsLeft(0, op), 0);
        EXPECT_EQ(CallsLeft(VLXSIM_ALL_SLOTS, op), 0);
    }
    int32_t ms = 0;
    EXPECT_EQ(vlxsim_ReadDelay(0, VLXSIM_OP_WRITE_DO, nullptr, &ms), 0);
    EXPECT_EQ(vlxsim_ReadDelay(8, VLXSIM_OP_WRITE_DO, &ms, &ms), 0);
}

// On the system's clock the call waits, with the slot's lock let go: a call on the same slot
// from another thread meanwhile is not held up.
TEST(DelayFaultRealClockTest, TheCallWaitsWithTheSlotFreeForOthers) {
    // Outside the fixture, so time here is the system's and the delay is really waited out.
    ASSERT_EQ(vlxsim_UsePrivateBackplane("0:32"), 1);
    const int32_t port = uart_Open("");
    ASSERT_EQ(vlxsim_DelayNext(0, VLXSIM_OP_REFRESH_WDT, 1500, 1), 1);
    ASSERT_EQ(vlx_SetModuleWDTConfig(port, 0, 1, 60, 0), 1);
    // Written by the slow thread and read by this one while both run, hence atomic.
    std::atomic<bool> slowReturned{false};
    const auto started = std::chrono::steady_clock::now();
    std::thread slow([&] {
        EXPECT_EQ(vlx_RefreshModuleWDT(port, 0), 1);
        slowReturned = true;
    });
    // Once the slow refresh has reached the module, the next call on the slot goes through
    // while it still waits.
    vlxsim_ModuleState module{};
    // The module's own refresh count tells when the slow call has got through. The loop gives up
    // after 1000 tries, so a refresh that never arrives fails the check below instead of hanging
    // the test.
    for (int i = 0; i < 1000 && module.refreshes == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(vlxsim_ReadModule(0, &module), 1);
    }
    EXPECT_EQ(module.refreshes, 1u);
    EXPECT_EQ(vlx_WriteDO(port, 0, 32, 0x5), 1);
    // The write came back while the refresh was still waiting. Had the wait kept the slot's lock,
    // the write would have been held until the 1500 ms were over.
    EXPECT_FALSE(slowReturned.load());
    slow.join();
    // Timed from before the thread started, so the whole wait is included. Only a lower bound is
    // checked, since a busy machine can take longer.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));
    uart_Close(port);
}

TEST(DelayCommandTest, SetsTheDelayThatStatusShowsAndHealEnds) {
    // The test's own backplane for the command alone: this process keeps its private one.
    ScratchFolder scratch("delay-command");
    // Each command is a process of its own, so a delay set by one is seen by the next only through
    // the backplane they share, named in the environment.
    const RunOptions onScratch = RunOptions().Set("VLXSIM_BACKPLANE", scratch / "backplane");
    const auto run = [&](const std::string& arguments) {
        return Execute(Words{VLXSIM_PROGRAM} + WordsOf(arguments), onScratch);
    };
    // Without a count the delay holds for every call. The operation is accepted without its vlx_
    // prefix here, and in lower case in the next command.
    ASSERT_EQ(run("delay 2 RefreshModuleWDT 600").status, 0);
    ASSERT_EQ(run("delay all vlx_readdo 25 3").status, 0);
    const ProgramRun status = run("status");
    // The entry for any slot is listed first although it was set second. The leading line break in
    // the searched text ties the match to the start of a line.
    EXPECT_NE(status.out.find("\ndelay: any slot vlx_ReadDO +25 ms, 3 calls left\n"
                              "delay: slot 2 vlx_RefreshModuleWDT +600 ms, every call\n"),
              std::string::npos)
        << status.out;
    // In JSON, null stands for any slot under "slot" and for every call under "callsLeft".
    EXPECT_NE(
        run("status --json")
            .out.find("\"delays\": [{\"slot\": null, \"op\": \"vlx_ReadDO\", \"ms\": 25, "
                      "\"callsLeft\": 3}, {\"slot\": 2, \"op\": \"vlx_RefreshModuleWDT\", \"ms\": "
                      "600, \"callsLeft\": null}]"),
        std::string::npos);
    ASSERT_EQ(run("heal all").status, 0);
    EXPECT_NE(run("status --json").out.find("\"delays\": []"), std::string::npos);
    EXPECT_EQ(run("status").out.find("delay:"), std::string::npos);

    // Besides missing or extra arguments and bad slots or names, this covers a number with a
    // leading zero, a delay just over an hour and a count of 0.
    const char* refused[] = {"delay",
                             "delay 2 RefreshModuleWDT",
                             "delay 8 RefreshModuleWDT 10",
                             "delay 2 Frob 10",
                             "delay 2 uart_Open 10",
                             "delay 2 WriteDO 010",
                             "delay 2 WriteDO 3600001",
                             "delay 2 WriteDO 10 0",
                             "delay 2 WriteDO 10 1 2"};
    for (const char* arguments : refused) {
        const ProgramRun refusal = run(arguments);
        EXPECT_EQ(refusal.status, 2) << arguments;
        // rfind from position 0 can match only at the very start, so this checks that the message
        // begins with the program's name.
        EXPECT_EQ(refusal.err.rfind("vlxsim: ", 0), 0u) << arguments << ": " << refusal.err;
    }
}

}  // namespace
