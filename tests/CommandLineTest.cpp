// The tool's command line, run as a user runs it: the help and the version answer without a
// display, an option it does not take ends it with one line and exit status 2 before any window
// opens, and a display that cannot be opened ends it with one line and exit status 1.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "support/RunProgram.h"
#include "support/ScratchFolder.h"

namespace fs = std::filesystem;

namespace {

// A display number no X server here answers on: neither its socket file nor its abstract
// socket exists, and nothing holds its lock.
int UnusedDisplayNumber() {
    const std::string sockets = ReadWholeFile("/proc/net/unix");
    for (int number = 400; number < 1000; ++number) {
        const std::string name = "/tmp/.X11-unix/X" + std::to_string(number);
        if (!fs::exists(name) && !fs::exists("/tmp/.X" + std::to_string(number) + "-lock") &&
            sockets.find("@" + name + "\n") == std::string::npos) {
            return number;
        }
    }
    return -1;
}

enum class Display { None, Unreachable };

struct Case {
    const char* arguments;
    Display display;
    int status;
    std::string out;  // standard output, or how it begins
    bool outIsWhole;
    const char* errContains;  // nullptr: standard error stays empty
};

class CommandLineTest : public testing::TestWithParam<Case> {
  protected:
    void SetUp() override {
        display = UnusedDisplayNumber();
        ASSERT_GE(display, 0);
    }
    ProgramRun Run(const Case& c) const {
        std::string environment =
            "env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "
            "-u XDG_SESSION_TYPE VLXSIM_BACKPLANE=" +
            Quoted(scratch / "backplane");
        if (c.display == Display::Unreachable) {
            environment += " DISPLAY=:" + std::to_string(display);
        }
        return RunProgram(environment + " '" QUILLMERE_PROGRAM "' " + c.arguments, scratch);
    }

    ScratchFolder folder{"quillmere-command-line"};
    const fs::path scratch = folder.path();
    int display = -1;
};

const std::string kUsage = "Usage: quillmere [--help] [--version]\n";
const std::string kVersion = "quillmere " QUILLMERE_VERSION "\n";

TEST_P(CommandLineTest, AnswersWithoutAWindowOrEndsInOneLine) {
    const Case& c = GetParam();
    const ProgramRun run = Run(c);
    EXPECT_EQ(run.status, c.status) << "-1 is a signal: the process aborted\n" << run.err;
    if (c.outIsWhole) {
        EXPECT_EQ(run.out, c.out);
    } else {
        EXPECT_TRUE(run.out.starts_with(c.out)) << run.out;
    }
    if (c.errContains == nullptr) {
        EXPECT_EQ(run.err, "");
    } else {
        EXPECT_NE(run.err.find(c.errContains), std::string::npos) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_TRUE(run.err.ends_with(".\n")) << run.err;
    }
    EXPECT_FALSE(fs::exists(scratch / "backplane")) << "nothing ran on the library";
}

INSTANTIATE_TEST_SUITE_P(
    Tool, CommandLineTest,
    testing::Values(Case{"--help", Display::None, 0, kUsage, false, nullptr},
                    Case{"-h", Display::Unreachable, 0, kUsage, false, nullptr},
                    Case{"--version", Display::None, 0, kVersion, true, nullptr},
                    Case{"--version", Display::Unreachable, 0, kVersion, true, nullptr},
                    Case{"--bogus", Display::None, 2, "", true, "no option \"--bogus\""},
                    Case{"--bogus", Display::Unreachable, 2, "", true, "no option \"--bogus\""},
                    Case{"-x --help", Display::None, 2, "", true, "no option \"-x\""},
                    Case{"slot3", Display::None, 2, "", true, "takes no argument, not \"slot3\""},
                    Case{"-platform minimal --bogus", Display::None, 2, "", true, "\"--bogus\""},
                    // The window system's own options, with their values, pass.
                    Case{"-platform offscreen --version", Display::None, 0, kVersion, true,
                         nullptr},
                    Case{"", Display::Unreachable, 1, "", true, "the display cannot be opened"},
                    Case{"", Display::None, 1, "", true, "no display is available"}));

}  // namespace
