// libvlxsim-expect through its C interface, on a private backplane on the manual clock: what it
// answers, how its message is cut, and calls from several threads at once.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "vlxsim/expect.h"
#include "vlxsim/vlxsim.h"

namespace {

// Puts expectations to vlxsim_Expect and checks both its result (1 held, 0 failed, -1 refused) and
// the text it leaves in the caller's buffer. SetUp chooses the private backplane and the manual
// clock before it opens the port, then starts the counting of interrupts. The tests set outputs
// and watchdogs through the vlx_ calls and then ask about them, so the times in the messages are
// exact. TearDown closes the port before it gives the clock back.
class ExpectLibraryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(vlxsim_UsePrivateBackplane("0:32,1:16"), 1);
        ASSERT_EQ(vlxsim_UseManualClock(1), 1);
        m_port = uart_Open("");
        ASSERT_NE(m_port, 0);
        vlxsim_ExpectFromNow();
    }
    void TearDown() override {
        uart_Close(m_port);
        vlxsim_UseManualClock(0);
    }
    std::string Message(const char* expectation, int* result) {
        char message[256];
        // With the buffer full of 'x' no zero byte is there by luck, so the returned string ends
        // where the library ended it.
        std::memset(message, 'x', sizeof message);
        *result = vlxsim_Expect(expectation, message, sizeof message);
        return message;
    }
    int32_t m_port = 0;
};

TEST_F(ExpectLibraryTest, HoldsFailsOrRefuses) {
    ASSERT_EQ(vlx_WriteDO(m_port, 0, 32, 0xff), 1);
    ASSERT_EQ(vlx_WriteModuleSafeValueDO(m_port, 0, 32, 0x0f), 1);
    // Nothing refreshes this watchdog, so it runs out at 1000 ms and the outputs go from 0xff to
    // the safe value 0x0f.
    ASSERT_EQ(vlx_SetModuleWDTConfig(m_port, 0, 1, 1, 0), 1);
    int result = 0;
    EXPECT_EQ(Message("outputs 0 == 0xff", &result),
              "expected outputs 0x000000ff, found outputs 0x000000ff, at 0 ms on the manual clock");
    EXPECT_EQ(result, 1);
    // The manual clock is moved on to the deadline, where the outputs fall.
    EXPECT_EQ(Message("outputs 0 == 0x0f within 2s", &result),
              "expected outputs 0x0000000f, found outputs 0x0000000f, at 1000 ms on the manual "
              "clock");
    EXPECT_EQ(result, 1);
    EXPECT_EQ(Message("state 0 running within 500ms", &result),
              "expected running, found expired, at 1000 ms on the manual clock");
    EXPECT_EQ(result, 0);  // nothing can change by then: it fails at once
    EXPECT_EQ(Message("raised 0 within 0ms", &result).rfind("expected the backplane", 0), 0u);
    EXPECT_EQ(result, 0);  // the interrupt was off
    // The text breaks off after the operator; it is 13 characters long with its trailing space,
    // and the report points to column 13.
    EXPECT_EQ(Message("outputs 0 == ", &result).rfind("column 13: ", 0), 0u);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(Message("exit 0 within 1s", &result),
              "expect line and expect exit need a scenario's program");
    EXPECT_EQ(result, -1);
    EXPECT_EQ(Message("state 0 off\nstate 0 off", &result), "one expectation, on one line");
    EXPECT_EQ(result, -1);
    EXPECT_EQ(vlxsim_Expect(nullptr, nullptr, 0), -1);
}

TEST_F(ExpectLibraryTest, CutsTheMessageToSizeWithItsZero) {
    const std::string whole = "expected off, found off, at 0 ms on the manual clock";
    // The whole text has 52 characters: size 1 has room for the zero alone, 52 loses the last
    // character and 53 holds it all.
    for (const int32_t size :
         {1, 2, 10, static_cast<int32_t>(whole.size()), static_cast<int32_t>(whole.size()) + 1}) {
        // One byte more than the library is told of, to catch a write past the size.
        std::vector<char> message(static_cast<std::size_t>(size) + 1, 'x');
        EXPECT_EQ(vlxsim_Expect("state 0 off", message.data(), size), 1);
        const std::size_t kept = std::min(whole.size(), static_cast<std::size_t>(size) - 1);
        EXPECT_EQ(std::string(message.data()), whole.substr(0, kept)) << size;
        EXPECT_EQ(message[static_cast<std::size_t>(size)], 'x') << size;  // nothing past it
    }
    // With size 0 there is no room even for the zero, so the buffer may be null and a real one is
    // left as it was.
    EXPECT_EQ(vlxsim_Expect("state 0 off", nullptr, 0), 1);
    char untouched = 'x';
    EXPECT_EQ(vlxsim_Expect("state 0 off", &untouched, 0), 1);
    EXPECT_EQ(untouched, 'x');
}

// An expectation counts the interrupts and callbacks after vlxsim_ExpectFromNow, each once.
std::atomic<int> g_callbacks{0};
int32_t Callback() {
    ++g_callbacks;
    return 0;
}

TEST_F(ExpectLibraryTest, CountsEachCallbackOnceFromNow) {
    ASSERT_EQ(vlx_InitModuleWDTInterrupt(1, Callback), 1);
    ASSERT_EQ(vlx_SetModuleWDTInterruptStatus(1, 1), 1);
    ASSERT_EQ(vlx_SetModuleWDTConfig(m_port, 1, 1, 1, 0), 1);
    ASSERT_EQ(vlxsim_AdvanceClock(1000), 1);
    ASSERT_EQ(g_callbacks.load(), 1);
    // The interrupt came before this call, but after SetUp began the counting, so a wait of 0 ms
    // is enough.
    EXPECT_EQ(vlxsim_Expect("interrupt 1 within 0ms", nullptr, 0), 1);
    EXPECT_EQ(vlxsim_Expect("interrupt 1 within 0ms", nullptr, 0), 0);  // counted already
    // Unlike the interrupt above, which one expectation used up, the expiry is a running total
    // that goes back to 0 at the next vlxsim_ExpectFromNow.
    EXPECT_EQ(vlxsim_Expect("expiries 1 == 1", nullptr, 0), 1);
    vlxsim_ExpectFromNow();
    EXPECT_EQ(vlxsim_Expect("expiries 1 == 0", nullptr, 0), 1);
    vlx_UnregisterSlotInterrupt(1);
}

// Several threads' expectations, one at a time, each with its own answer (ThreadSanitizer looks
// at them in its tree).
TEST_F(ExpectLibraryTest, TakesThreadsOneAtATime) {
    ASSERT_EQ(vlx_WriteDO(m_port, 0, 32, 0x5), 1);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] {
            for (int round = 0; round < 50; ++round) {
                char message[128];
                // The threads' offsets make neighbours ask opposite questions in the same round,
                // so an answer handed to the wrong thread is likely to show.
                const bool holds = (round + i) % 2 == 0;
                const int result = vlxsim_Expect(holds ? "outputs 0 == 5" : "outputs 0 == 6",
                                                 message, sizeof message);
                // The threads add to one atomic tally, which is judged after all of them have been
                // joined.
                wrong += result == (holds ? 1 : 0) ? 0 : 1;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
