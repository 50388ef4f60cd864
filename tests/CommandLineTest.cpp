// The tool's command line, run as a user runs it: the help and the version answer without a
// display, wherever they stand; Qt takes its own options in the forms it takes them, and what it
// leaves ends the tool with one line and exit status 2 before any window opens; a display that
// cannot be opened (or none named, by the environment or by -platform) ends it with one line and
// exit status 1.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <ostream>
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
    // Qt may say something of its own before that line (a plugin it could not load).
    bool qtMaySpeak = false;
};

void PrintTo(const Case& c, std::ostream* out) {
    *out << '"' << c.arguments
         << (c.display == Display::None ? "\", no display" : "\", display unreachable");
}

class CommandLineTest : public testing::TestWithParam<Case> {
  protected:
    void SetUp() override {
        display = UnusedDisplayNumber();
        ASSERT_GE(display, 0);
        std::ofstream(scratch / "sheet.qss") << "QWidget {}\n";  // for -stylesheet=FILE
    }
    // The case's options are the tool's words between blanks, as the table writes them.
    ProgramRun Run(const Case& c) const {
        RunOptions options = RunOptions()
                                 .In(scratch)
                                 .Unset("DISPLAY")
                                 .Unset("WAYLAND_DISPLAY")
                                 .Unset("QT_QPA_PLATFORM")
                                 .Unset("XDG_SESSION_TYPE")
                                 .Set("VLXSIM_BACKPLANE", scratch / "backplane")
                                 .Set("XDG_RUNTIME_DIR", scratch);
        if (c.display == Display::Unreachable) {
            options.Set("DISPLAY", ":" + std::to_string(display));
        }
        return Execute(Words{QUILLMERE_PROGRAM} + WordsOf(c.arguments), options);
    }

    ScratchFolder folder{"quillmere-command-line"};
    const fs::path scratch = folder.path();
    int display = -1;
};

const std::string kUsage = "Usage: quillmere [--help] [--version] [Qt's options]\n";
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
        const std::vector<std::string> lines = Lines(run.err);
        ASSERT_FALSE(lines.empty());
        EXPECT_NE(lines.back().find(c.errContains), std::string::npos) << run.err;
        if (!c.qtMaySpeak) {
            EXPECT_EQ(lines.size(), 1u) << run.err;
        }
        EXPECT_TRUE(run.err.ends_with(".\n")) << run.err;
    }
    EXPECT_FALSE(fs::exists(scratch / "backplane")) << "nothing ran on the library";
}

const Case kCases[] = {
    {"--help", Display::None, 0, kUsage, false, nullptr},
    {"-h", Display::Unreachable, 0, kUsage, false, nullptr},
    {"--version", Display::None, 0, kVersion, true, nullptr},
    {"--version", Display::Unreachable, 0, kVersion, true, nullptr},
    // The help and the version answer wherever they stand, the help before the version.
    {"--help --bogus", Display::None, 0, kUsage, false, nullptr},
    {"--bogus --help", Display::None, 0, kUsage, false, nullptr},
    {"-x slot3 -h", Display::Unreachable, 0, kUsage, false, nullptr},
    {"--version --help", Display::None, 0, kUsage, false, nullptr},
    {"--bogus --version", Display::None, 0, kVersion, true, nullptr},
    // What Qt leaves is refused, the first of it named as written.
    {"-platform minimal --bogus", Display::None, 2, "", true, "no option \"--bogus\""},
    {"-platform offscreen slot3", Display::None, 2, "", true, "takes no argument, not \"slot3\""},
    {"-platform offscreen -display=:0", Display::None, 2, "", true, "no option \"-display=:0\""},
    // Qt's own options, in every form Qt takes, pass: the first argument left is the one after.
    {"-platform offscreen -style=windows --bogus", Display::None, 2, "", true, "\"--bogus\""},
    {"-platform offscreen --style=fusion --bogus", Display::None, 2, "", true, "\"--bogus\""},
    {"-platform offscreen -style windows --bogus", Display::None, 2, "", true, "\"--bogus\""},
    {"-platform offscreen -stylesheet=sheet.qss --bogus", Display::None, 2, "", true,
     "\"--bogus\""},
    {"-platform offscreen -qmljsdebugger=port:0 --bogus", Display::None, 2, "", true,
     "\"--bogus\""},
    {"-platform offscreen -testability --bogus", Display::None, 2, "", true, "\"--bogus\"", true},
    {"-platform offscreen -reverse -qwindowtitle T -qwindowgeometry 9x9 --bogus", Display::None, 2,
     "", true, "\"--bogus\""},
    // The platform named on the command line counts as QT_QPA_PLATFORM does, in each form.
    {"-platform=offscreen --bogus", Display::None, 2, "", true, "no option \"--bogus\""},
    {"--platform offscreen --bogus", Display::None, 2, "", true, "no option \"--bogus\""},
    {"--platform=minimal --bogus", Display::None, 2, "", true, "no option \"--bogus\""},
    // Without a display Qt cannot start, so it cannot say which options are its own.
    {"--bogus", Display::None, 1, "", true, "no display is available"},
    {"--bogus", Display::Unreachable, 1, "", true, "the display cannot be opened"},
    {"", Display::Unreachable, 1, "", true, "the display cannot be opened"},
    {"", Display::None, 1, "", true, "no display is available"},
};

INSTANTIATE_TEST_SUITE_P(Tool, CommandLineTest, testing::ValuesIn(kCases));

// With the platform named only on the command line and no display, the dialog opens and paints.
TEST(CommandLinePlatform, APlatformNamedOnTheCommandLineNeedsNoDisplay) {
    for (const char* platform : {"-platform offscreen", "-platform=offscreen",
                                 "--platform offscreen", "--platform=offscreen"}) {
        const ScratchFolder folder{"quillmere-platform"};
        const fs::path scratch = folder.path();
        const std::string err = Quoted(scratch / "err");
        // Started in the background and ended by its id once it has painted; the wait is bounded.
        const std::string script =
            "env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM -u XDG_SESSION_TYPE "
            "QUILLMERE_REPORT_FIRST_PAINT=1 XDG_RUNTIME_DIR=" +
            Quoted(scratch) + " VLXSIM_BACKPLANE=" + Quoted(scratch / "backplane") + " '" +
            QUILLMERE_PROGRAM "' " + platform + " 2>" + err +
            " & pid=$!; for i in $(seq 200); do "
            "grep -q '^first paint' " +
            err +
            " && break; kill -0 $pid 2>/dev/null || break; sleep 0.05; done; "
            "grep -q '^first paint' " +
            err + " && echo painted; kill $pid 2>/dev/null; wait $pid; echo \"status $?\"";
        const ProgramRun run = RunProgram("sh -c " + Quoted(script), scratch);
        const std::string said = ReadWholeFile(scratch / "err");
        EXPECT_NE(run.out.find("painted\n"), std::string::npos) << platform << "\n" << said;
        EXPECT_EQ(said.find("display"), std::string::npos) << platform << "\n" << said;
        // Ended by the signal it was sent, not by a status of its own.
        EXPECT_NE(run.out.find("status 143"), std::string::npos) << platform << "\n" << run.out;
    }
}

}  // namespace
