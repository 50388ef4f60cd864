// The simulated backplane across processes: one shared file that outlives the tool, and what
// is done with a file that cannot be trusted.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/RunProgram.h"

namespace fs = std::filesystem;

namespace {

class VlxsimProcessTest : public testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/vlxsim-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        directory = pattern;
        backplane = directory / "backplane";
    }
    void TearDown() override { fs::remove_all(directory); }

    // Runs a program with the backplane file named; its exit status and what it printed.
    ProgramRun Start(const std::string& program, const std::string& arguments,
                     const std::string& environment = "") {
        return RunProgram("VLXSIM_BACKPLANE='" + backplane.string() + "' " + environment +
                              " timeout 20 '" + program + "' " + arguments,
                          directory);
    }
    ProgramRun Probe(const std::string& arguments, const std::string& environment = "") {
        return Start(VLX_PROBE, arguments, environment);
    }

    // A backplane file made by the library, then overwritten at an offset.
    void Spoil(std::streamoff offset, const std::string& bytes) {
        Probe("read 0");
        std::fstream file(backplane, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(offset);
        file << bytes;
    }

    fs::path directory;
    fs::path backplane;
};

TEST_F(VlxsimProcessTest, WatchdogArmedByAnEndedProcessExpiresForTheNext) {
    ASSERT_EQ(Probe("arm 0 1 0x5a").status, 0);
    EXPECT_EQ(fs::status(backplane).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    const ProgramRun read = Probe("read 0");
    EXPECT_EQ(read.out, "present=1 outputs=0x5a safe=0x5a state=2 status=0xb\n");
    EXPECT_EQ(read.err, "");
}

TEST_F(VlxsimProcessTest, UntrustworthyFilesAreReportedInOneLineAndReplaced) {
    const struct {
        const char* name;
        std::function<void()> spoil;
        const char* reason;
    } cases[] = {
        {"garbage", [&] { Spoil(0, "garbage"); }, "not a backplane file"},
        {"short", [&] { std::ofstream(backplane) << "vlx"; }, "of the wrong size"},
        {"other version", [&] { Spoil(4, "\x09"); }, "another layout version"},
        {"symbolic link",
         [&] {
             std::ofstream(directory / "target") << "keep";
             fs::create_symlink(directory / "target", backplane);
         },
         "a symbolic link"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(backplane);
        c.spoil();
        const ProgramRun read = Probe("read 0");
        EXPECT_EQ(read.out, "present=1 outputs=0x0 safe=0x0 state=0 status=0x0\n");
        EXPECT_NE(read.err.find(c.reason), std::string::npos) << read.err;
        EXPECT_EQ(read.err.find('\n'), read.err.size() - 1) << read.err;
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(backplane)));
        EXPECT_EQ(Probe("read 0").err, "") << "the fresh file is trusted";
    }
    EXPECT_EQ(ReadWholeFile(directory / "target"), "keep");
}

TEST_F(VlxsimProcessTest, ModulesVariableConfiguresOrIsRejectedWhole) {
    ProgramRun read = Probe("read 0", "VLXSIM_MODULES='0:8,2'");
    EXPECT_NE(read.out.find("present=1"), std::string::npos);
    EXPECT_EQ(Probe("read 1").out.substr(0, 9), "present=0");
    read = Probe("read 1", "VLXSIM_MODULES='1:40'");
    EXPECT_NE(read.err.find("1 to 32 channels"), std::string::npos) << read.err;
    EXPECT_EQ(read.out.substr(0, 9), "present=0") << "nothing of a bad configuration applies";
}

TEST_F(VlxsimProcessTest, TraceShowsEveryCallOnStandardError) {
    const ProgramRun armed = Probe("arm 3 5 0x1", "VLXSIM_TRACE=1");
    EXPECT_EQ(armed.err,
              "vlxsim: uart_Open(\"\") = 1\n"
              "vlxsim: vlx_WriteModuleSafeValueDO(1, 3, 32, 0x1) = 1\n"
              "vlxsim: vlx_SetModuleWDTConfig(1, 3, 1, 5, 0) = 1\n"
              "vlxsim: uart_Close(1) = 1\n");
}

TEST_F(VlxsimProcessTest, ProcessEndingAsItsInterruptComesNeitherCrashesNorHangs) {
    for (int delay : {990, 998, 1000, 1001, 1003, 1010}) {
        const ProgramRun run = Probe("exit-near-expiry " + std::to_string(delay));
        EXPECT_EQ(run.status, 0) << delay << " ms: " << run.err;
    }
}

TEST_F(VlxsimProcessTest, ProcessKilledWhileItHoldsTheBackplaneLeavesNoDeadlock) {
    // Killed at random moments in a loop of calls, some of these die holding the lock.
    for (int run = 0; run < 20; ++run) {
        const ProgramRun hammered =
            Start("/bin/sh", std::string("-c '") + VLX_PROBE + " hammer & sleep 0.0" +
                                 std::to_string(2 + run % 7) + "; kill -9 $!; wait $!'");
        EXPECT_NE(hammered.status, 0) << "the probe was not killed";
        const ProgramRun read = Probe("read 0");
        ASSERT_EQ(read.status, 0) << "run " << run << ": the next process hung or failed";
        EXPECT_EQ(read.out.substr(0, 9), "present=1");
    }
}

TEST_F(VlxsimProcessTest, LibraryUnloadedJustBeforeADeadlineStopsItsThreadCleanly) {
    const ProgramRun run = Start(VLX_UNLOAD_PROBE, VLXSDK_LIBRARY);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "unloaded\n");
}

}  // namespace
