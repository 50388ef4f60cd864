// The fixture's checks, read by GTestFixtureTest from GoogleTest's report: those named Fails*
// (and AssertStopsTheTest) fail on purpose, once each, so that an assertion that cannot fail is
// caught; the others pass. They run in the order written: each after one that left its
// backplane busy.
#include <vlxsim/gtest.h>

#include <atomic>
#include <string>

using namespace std::chrono_literals;

namespace {

std::atomic<int> g_interrupts{0};

std::int32_t OnTimeout() {
    ++g_interrupts;
    return 0;
}

class Private : public vlxsim::testing::BackplaneTest {
  protected:
    std::string Modules() const override { return "0:32,1:16"; }

    // Slot 0 armed for the seconds, outputs 0xff, safe value 0x0f, its interrupt on.
    void Arm(int seconds, bool callback) {
        ASSERT_TRUE(vlx_WriteModuleSafeValueDO(Port(), 0, 32, 0x0f));
        ASSERT_TRUE(vlx_WriteDO(Port(), 0, 32, 0xff));
        if (callback) {
            ASSERT_TRUE(vlx_InitModuleWDTInterrupt(0, OnTimeout));
        }
        ASSERT_TRUE(vlx_SetModuleWDTInterruptStatus(0, 1));
        ASSERT_TRUE(vlx_SetModuleWDTConfig(Port(), 0, 1, seconds, 0));
    }
};

TEST_F(Private, ExpiresOnTheManualClock) {
    Arm(2, true);
    EXPECT_EQ(NowMs(), 0);
    EXPECT_VLXSIM_NO_EXPIRY(0, "1.5s");
    EXPECT_VLXSIM_STATE(0, VLXSIM_WDT_EXPIRED, 1s);
    EXPECT_EQ(NowMs(), 2000);  // the clock moved on to the expiry, and no further
    EXPECT_VLXSIM_OUTPUTS(0, 0x0f);
    EXPECT_VLXSIM_STATUS(0, VLX_WDT_STATUS_ENABLED | VLX_WDT_STATUS_TIMEOUT |
                                VLX_WDT_STATUS_INT_ENABLED | VLX_WDT_STATUS_SAFE_OUTPUTS);
    EXPECT_VLXSIM_INTERRUPT(0, 0ms);
    EXPECT_VLXSIM_RAISED(0, 0ms);
    EXPECT_EQ(g_interrupts.load(), 1);
    // The callback stays registered and the outputs safe, for the next test to find gone.
}

TEST_F(Private, StartsAfreshWhateverTheTestBeforeLeft) {
    vlxsim_ModuleState module{};
    ASSERT_TRUE(vlxsim_ReadModule(0, &module));
    EXPECT_EQ(module.outputs, 0u);
    EXPECT_EQ(module.wdtState, VLXSIM_WDT_OFF);
    EXPECT_EQ(module.callbackRegistered, 0);
    EXPECT_EQ(module.interrupts, 0u);
    ASSERT_TRUE(vlxsim_ReadModule(1, &module));
    EXPECT_EQ(module.channels, 16);
    EXPECT_FALSE(vlxsim_ReadModule(2, &module) && module.present);
    EXPECT_TRUE(Advance(1ms));  // on the manual clock
}

TEST_F(Private, KeptAliveByRefreshesOnTheManualClock) {
    Arm(1, false);
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(Advance(200ms));
        ASSERT_TRUE(vlx_RefreshModuleWDT(Port(), 0));
    }
    EXPECT_VLXSIM_MARGIN(0, 800ms);
    EXPECT_VLXSIM_STATE(0, "running");
    EXPECT_VLXSIM("expiries 0 == 0");
}

// Outside the fixture, after its tests: the process's clock is the system's again.
TEST(AfterTheFixture, TheClockIsTheSystemsAgain) {
    EXPECT_EQ(vlxsim_AdvanceClock(1), 0);
}

TEST_F(Private, FailsOutputs) {
    ASSERT_TRUE(vlx_WriteDO(Port(), 0, 32, 0xff));
    EXPECT_VLXSIM_OUTPUTS(0, 0x1, 100ms);
}

TEST_F(Private, FailsState) {
    EXPECT_VLXSIM_STATE(0, "running");
}

TEST_F(Private, FailsStatus) {
    EXPECT_VLXSIM_STATUS(0, "EN");
}

TEST_F(Private, FailsRefreshed) {
    Arm(1, false);
    EXPECT_VLXSIM_REFRESHED(0, 100ms, 500ms);
}

TEST_F(Private, FailsMargin) {
    Arm(1, false);
    ASSERT_TRUE(Advance(900ms));
    ASSERT_TRUE(vlx_RefreshModuleWDT(Port(), 0));
    EXPECT_VLXSIM_MARGIN(0, 500ms);
}

TEST_F(Private, FailsNoExpiry) {
    Arm(1, false);
    EXPECT_VLXSIM_NO_EXPIRY(0, 2s);
}

// The backplane raises the interrupt, but no callback runs for it.
TEST_F(Private, FailsInterrupt) {
    Arm(1, false);
    EXPECT_VLXSIM_INTERRUPT(0, 2s);
}

TEST_F(Private, FailsRaised) {
    Arm(1, true);
    EXPECT_VLXSIM_RAISED(0, 500ms);
}

TEST_F(Private, FailsText) {
    EXPECT_VLXSIM("outputs 1 == 0x5");
}

TEST_F(Private, FailsNotAnExpectation) {
    EXPECT_VLXSIM("outputs zero");
}

TEST_F(Private, AssertStopsTheTest) {
    ASSERT_VLXSIM("state 0 expired");
    ADD_FAILURE() << "the test went on after ASSERT_VLXSIM failed";
}

class Spawned : public vlxsim::testing::SharedBackplaneTest {};

// A line written as stdio writes it (buffered as its output is, whatever PYTHONUNBUFFERED
// says), and the program going on.
const char kBuffered[] =
    "import time; out = open(1, 'w', closefd=False); out.write('ready\\n'); time.sleep(30)";

// Its output is a terminal: stdio writes the line as it ends, though the program goes on.
TEST_F(Spawned, SeesALineOfAProgramThatGoesOn) {
    vlxsim::testing::Program& program = Spawn({"/usr/bin/python3", "-c", kBuffered});
    EXPECT_VLXSIM_LINE(program, "^ready$", 5s);
}

// Through a pipe the line waits in the program's buffer until it ends.
TEST_F(Spawned, FailsLineThroughAPipe) {
    vlxsim::testing::Program& program =
        Spawn({"/usr/bin/python3", "-c", kBuffered}, vlxsim::testing::Output::Pipe);
    EXPECT_VLXSIM_LINE(program, "ready", 1s);
}

TEST_F(Spawned, FailsLine) {
    vlxsim::testing::Program& program = Spawn({"sh", "-c", "echo hello"});
    EXPECT_VLXSIM_LINE(program, "goodbye", 300ms);
}

TEST_F(Spawned, FailsExit) {
    vlxsim::testing::Program& program = Spawn({"sh", "-c", "exit 0"});
    EXPECT_VLXSIM_EXIT(program, 3, 2s);
}

}  // namespace
