// The clock interposer's timers (timerfd, POSIX timers, setitimer, alarm) against the kernel's,
// on the system's clock: each case of the probe prints the same run on either. The probe also
// says on standard error how many timers the kernel holds for it, which shows whose timers ran:
// none of the kernel's with the interposer's own, the kernel's alone with the interposer present
// but off.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/RunProgram.h"

using namespace std::chrono_literals;

namespace {

const std::string kNoKernelTimers = "kernel: 0 timerfds, 0 timers, alarm off";

// ASan wants its runtime first among the libraries; the preloaded interposer comes before it.
std::string AsanOptions() {
    const char* options = std::getenv("ASAN_OPTIONS");
    return std::string(options != nullptr ? options : "") +
           (options != nullptr && *options != '\0' ? ":" : "") + "verify_asan_link_order=0";
}

ProgramRun Probe(const std::string& name, bool preloaded, bool own) {
    RunOptions options;
    options.Within(60s).Unset("VLXSIM_CLOCK_FILE").Unset("VLXSIM_CLOCK_TIMERS");
    if (preloaded) {
        options.Set("LD_PRELOAD", CLOCK_LIBRARY).Set("ASAN_OPTIONS", AsanOptions());
    }
    if (own) {
        options.Set("VLXSIM_CLOCK_TIMERS", "own");
    }
    return Execute({TIMERS_PROBE, name}, options);
}

TEST(TimersTest, EachCasePrintsTheSameOnTheKernelsTimersAndTheInterposers) {
    const ProgramRun list = Execute({TIMERS_PROBE});
    ASSERT_EQ(list.status, 0);
    const std::vector<std::string> names = Lines(list.out);
    ASSERT_GE(names.size(), 10u);
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const ProgramRun kernel = Probe(name, false, false);
        const ProgramRun own = Probe(name, true, true);
        ASSERT_EQ(kernel.status, 0) << kernel.err;
        ASSERT_EQ(own.status, 0) << own.err;
        EXPECT_EQ(own.out, kernel.out);
        // The kernel held timers in the plain run, and none in the interposer's.
        const std::vector<std::string> kernelSays = Lines(kernel.err);
        const std::vector<std::string> ownSays = Lines(own.err);
        ASSERT_FALSE(kernelSays.empty());
        EXPECT_NE(kernelSays, std::vector<std::string>(kernelSays.size(), kNoKernelTimers));
        EXPECT_EQ(ownSays, std::vector<std::string>(kernelSays.size(), kNoKernelTimers));
    }
}

// Preloaded but neither on a virtual clock nor told to keep its own, the interposer passes every
// timer call through to the kernel.
TEST(TimersTest, OffTheVirtualClockTheTimersAreTheKernels) {
    for (const std::string name : {"timerfd-one-shot", "posix-signal", "itimer", "exec"}) {
        SCOPED_TRACE(name);
        const ProgramRun kernel = Probe(name, false, false);
        const ProgramRun passed = Probe(name, true, false);
        ASSERT_EQ(passed.status, 0) << passed.err;
        EXPECT_EQ(passed.out, kernel.out);
        EXPECT_EQ(passed.err, kernel.err);
        EXPECT_NE(passed.err.find("kernel: "), std::string::npos);
        EXPECT_EQ(passed.err.find(kNoKernelTimers), std::string::npos);
    }
}

}  // namespace
