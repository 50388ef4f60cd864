// The timeout interrupt's calls, through the real library: exactly one call for each interrupt
// however many come at once, registering again included; none for a count that a damaged
// backplane file makes up.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <thread>

#include "support/ScratchFolder.h"
#include "vlxsim/SharedState.h"
#include "vlxsim/vlxsim.h"

namespace {

using namespace std::chrono_literals;

std::atomic<int> g_calls{0};
std::atomic<bool> g_holdFirstCall{false};
std::atomic<bool> g_firstCallUnderWay{false};

int32_t CountCall() {
    ++g_calls;
    return 0;
}

// Holds the first call (at most ten seconds) while the test raises more interrupts.
int32_t CountHoldingTheFirst() {
    if (g_calls++ == 0) {
        g_firstCallUnderWay = true;
        for (int wait = 0; wait < 1000 && g_holdFirstCall; ++wait) {
            std::this_thread::sleep_for(10ms);
        }
    }
    return 0;
}

// Two callbacks that take a little time, so that interrupts pile up between calls.
int32_t SlowCountA() {
    std::this_thread::sleep_for(20us);
    return CountCall();
}
int32_t SlowCountB() {
    std::this_thread::sleep_for(20us);
    return CountCall();
}

bool Eventually(const std::function<bool()>& condition) {
    for (int wait = 0; wait < 1000 && !condition(); ++wait) {
        std::this_thread::sleep_for(10ms);
    }
    return condition();
}

vlxsim_ModuleState Module(int slot) {
    vlxsim_ModuleState state{};
    vlxsim_ReadModule(slot, &state);
    return state;
}

// A private backplane on the manual clock: vlxsim_AdvanceClock(0) returns once the interrupt
// thread has looked afresh and made the calls that were owed.
class LocalInterruptTest : public testing::Test {
  protected:
    LocalInterruptTest() {
        vlxsim_UsePrivateBackplane(nullptr);
        vlxsim_UseManualClock(1);
        g_calls = 0;
        m_port = uart_Open("");
    }
    ~LocalInterruptTest() override {
        vlx_UnregisterSlotInterrupt(0);
        uart_Close(m_port);
    }

    static bool RaiseInterrupt(int32_t port) {
        return vlx_SetModuleWDTConfig(port, 0, 1, 10, 0) == 1 && vlxsim_ExpireNow(0) == 1;
    }
    // Whether the calls reach `count` and stay there after one more look.
    static bool CallsSettleAt(int count) {
        for (int look = 0; look < 100 && g_calls < count; ++look) {
            vlxsim_AdvanceClock(0);
        }
        vlxsim_AdvanceClock(0);
        return g_calls == count;
    }

    int32_t m_port = 0;
};

TEST_F(LocalInterruptTest, ABurstWhileTheFirstCallRunsGivesOneCallForEachInterrupt) {
    constexpr int kInterrupts = 5000;
    g_holdFirstCall = true;
    g_firstCallUnderWay = false;
    ASSERT_EQ(vlx_InitModuleWDTInterrupt(0, CountHoldingTheFirst), 1);
    ASSERT_EQ(vlx_SetModuleWDTInterruptStatus(0, 1), 1);
    ASSERT_TRUE(RaiseInterrupt(m_port));
    ASSERT_TRUE(Eventually([] { return g_firstCallUnderWay.load(); }));
    for (int raised = 1; raised < kInterrupts; ++raised) {
        ASSERT_TRUE(RaiseInterrupt(m_port));
    }
    g_holdFirstCall = false;
    EXPECT_TRUE(CallsSettleAt(kInterrupts)) << g_calls << " calls";
    EXPECT_EQ(Module(0).interrupts, static_cast<std::uint64_t>(kInterrupts));
}

TEST_F(LocalInterruptTest, RegisteringAgainDuringAStreamOfExpiriesLosesAndDoublesNone) {
    constexpr int kInterrupts = 20000;
    ASSERT_EQ(vlx_InitModuleWDTInterrupt(0, SlowCountA), 1);
    ASSERT_EQ(vlx_SetModuleWDTInterruptStatus(0, 1), 1);
    std::atomic<bool> streamed{false};
    std::thread stream([&] {
        const int32_t port = uart_Open("");
        for (int raised = 0; raised < kInterrupts; ++raised) {
            RaiseInterrupt(port);
        }
        uart_Close(port);
        streamed = true;
    });
    int registrations = 0;
    for (; !streamed && registrations < 100000; ++registrations) {
        vlx_InitModuleWDTInterrupt(0, registrations % 2 ? SlowCountA : SlowCountB);
        std::this_thread::sleep_for(100us);
    }
    stream.join();
    ASSERT_EQ(Module(0).interrupts, static_cast<std::uint64_t>(kInterrupts));
    EXPECT_TRUE(CallsSettleAt(kInterrupts))
        << g_calls << " calls, " << registrations << " registrations meanwhile";
}

// A bit flipped in the slot's count of interrupts in a backplane file of the test's own: the
// count runs ahead of the expiries, and only the one true expiry after it is called back.
TEST(DamagedCountTest, InterruptsCountedBeyondTheExpiriesCallNothing) {
    const ScratchFolder scratch("quillmere-flipped-count");
    const std::filesystem::path file = scratch / "backplane";
    ASSERT_EQ(vlxsim_UseBackplaneFile(file.c_str()), 1);
    g_calls = 0;
    const int32_t port = uart_Open("");
    ASSERT_EQ(vlx_InitModuleWDTInterrupt(0, CountCall), 1);
    ASSERT_EQ(vlx_SetModuleWDTInterruptStatus(0, 1), 1);
    ASSERT_EQ(vlx_SetModuleWDTConfig(port, 0, 1, 30, 0), 1);
    {
        const int fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(flock(fd, LOCK_EX), 0);  // the library's own lock: no call works meanwhile
        const off_t at =
            offsetof(vlxsim::SharedState, modules) + offsetof(vlxsim::ModuleRecord, interrupts);
        std::uint64_t interrupts = 0;
        ASSERT_EQ(pread(fd, &interrupts, sizeof interrupts, at), 8);
        interrupts ^= 1u << 7;
        ASSERT_EQ(pwrite(fd, &interrupts, sizeof interrupts, at), 8);
        close(fd);
    }
    ASSERT_EQ(vlxsim_ExpireNow(0), 1);  // one true expiry, and every interrupt thread looks
    EXPECT_TRUE(Eventually([] { return g_calls >= 1; }));
    std::this_thread::sleep_for(300ms);  // the calls owed by one look come back to back
    EXPECT_EQ(g_calls, 1);
    EXPECT_EQ(Module(0).expiries, 1u);
    EXPECT_EQ(Module(0).interrupts, 129u) << "the flipped bit is still there";
    vlx_UnregisterSlotInterrupt(0);
    uart_Close(port);
    vlxsim_UsePrivateBackplane(nullptr);
}

}  // namespace
