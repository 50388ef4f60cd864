// The example controller's watchdog story in GoogleTest: it keeps the watchdog alive; hung, its
// outputs fall to the safe value; a slow bus makes it miss; a failing module makes it stop; it
// sees the interrupt. Each test has a backplane file of its own, the controller (./controller)
// started on it, and the system's clock.
#include <vlxsim/gtest.h>

#include <string>
#include <vector>

using namespace std::chrono_literals;
using vlxsim::testing::Program;

class Controller : public vlxsim::testing::SharedBackplaneTest {
  protected:
    std::string Modules() const override { return "0:32"; }

    // ./controller on slot 0, its watchdog's timeout 1 s (10 s where the test expires it).
    Program& Start(const std::vector<std::string>& options, const char* timeout = "1") {
        std::vector<std::string> argv = {"./controller", "--slot", "0", "--timeout", timeout};
        argv.insert(argv.end(), options.begin(), options.end());
        return Spawn(argv);
    }
};

TEST_F(Controller, KeepsItsWatchdogAlive) {
    Program& controller = Start({"--period", "100", "--outputs", "0xff", "--safe", "0x0f"});
    ASSERT_VLXSIM_LINE(controller, "armed slot 0", 2s);
    EXPECT_VLXSIM_STATE(0, "running", 1s);
    EXPECT_VLXSIM_REFRESHED(0, 300ms, 1s);
    EXPECT_VLXSIM_MARGIN(0, 600ms);
    EXPECT_VLXSIM_OUTPUTS(0, 0xff);
    controller.Stop();
    EXPECT_VLXSIM_LINE(controller, "stopped", 2s);
    EXPECT_VLXSIM_EXIT(controller, 0, 2s);
    EXPECT_VLXSIM_STATE(0, "off");
}

TEST_F(Controller, HungItsOutputsFallToTheSafeValue) {
    Program& controller = Start({"--period", "100", "--hang-after", "300"});
    ASSERT_VLXSIM_LINE(controller, "armed slot 0", 2s);
    ASSERT_VLXSIM_LINE(controller, "hung", 2s);
    EXPECT_VLXSIM_OUTPUTS(0, 0xff);
    EXPECT_VLXSIM_OUTPUTS(0, 0x0, "1.2s");
    EXPECT_VLXSIM_STATUS(0, "EN,TO,INT,SAFE");
    EXPECT_VLXSIM_LINE(controller, "watchdog interrupt on slot 0", 1s);
}

TEST_F(Controller, ASlowBusMakesItMiss) {
    Program& controller = Start({"--period", "500", "--outputs", "0xff", "--safe", "0x0f"});
    ASSERT_VLXSIM_LINE(controller, "armed slot 0", 2s);
    ASSERT_TRUE(vlxsim_DelayNext(0, VLXSIM_OP_REFRESH_WDT, 600, VLXSIM_EVERY_CALL));
    EXPECT_VLXSIM_STATE(0, "expired", 3s);
    EXPECT_VLXSIM_OUTPUTS(0, 0x0f);
    EXPECT_VLXSIM_LINE(controller, "watchdog interrupt on slot 0", 2s);
}

TEST_F(Controller, AFailingModuleMakesItStop) {
    Program& controller = Start({"--period", "100"});
    ASSERT_VLXSIM_LINE(controller, "armed slot 0", 2s);
    ASSERT_TRUE(vlxsim_FailSlot(0));
    EXPECT_VLXSIM_LINE(controller, "refresh failed on slot 0", 1s);
    EXPECT_VLXSIM_EXIT(controller, 3, 2s);
}

TEST_F(Controller, SeesTheInterrupt) {
    Program& controller = Start({"--period", "100", "--outputs", "0xff", "--safe", "0x0f"}, "10");
    ASSERT_VLXSIM_LINE(controller, "armed slot 0", 2s);
    ASSERT_TRUE(vlxsim_ExpireNow(0));
    EXPECT_VLXSIM_INTERRUPT(0, 1s);
    EXPECT_VLXSIM_OUTPUTS(0, 0x0f);
    EXPECT_VLXSIM_LINE(controller, "watchdog interrupt on slot 0", 1s);
}
