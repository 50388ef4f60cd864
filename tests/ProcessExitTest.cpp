// Real process starts whose watchdog interrupt arrives while the process ends: each ends by
// itself, and a line that is printed is printed whole.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "support/RunProgram.h"
#include "support/ScratchBackplane.h"
#include "support/ServeProcess.h"

namespace {

TEST(ProcessExit, InterruptDuringTheEndNeitherCrashesNorHangsNorCutsALine) {
    const ScratchFolder scratch("quillmere-exit");
    const std::string out = (scratch / "out").string(), err = (scratch / "err").string();
    int printed = 0;
    for (int run = 0; run < 300; ++run) {
        const int delay = (run * 37) % 3000;  // microseconds, spread over the callback's way
        const std::string command = "QT_QPA_PLATFORM=offscreen timeout 20 '" TOOL_EXIT_PROBE "' " +
                                    std::to_string(delay) + " >'" + out + "' 2>'" + err + "'";
        const int status = std::system(command.c_str());
        ASSERT_TRUE(WIFEXITED(status))
            << "run " << run << " died of signal " << WTERMSIG(status) << ":\n"
            << ReadWholeFile(err);
        ASSERT_EQ(WEXITSTATUS(status), 0) << "run " << run << " (124: it hung):\n"
                                          << ReadWholeFile(err);
        std::ifstream file(out, std::ios::binary);
        std::stringstream text;
        text << file.rdbuf();
        ASSERT_TRUE(text.str().empty() || text.str() == "WDT timeout 0xf\r\n") << text.str();
        printed += !text.str().empty();
    }
    RecordProperty("lines_printed", printed);
}

// A callback that unregisters its own slot a moment after the program began to end, or to move
// to another backplane or backend: the process ends by itself, with either backend.
TEST(ProcessExit, ACallbackUnregisteringItselfMeanwhileLetsTheProcessEnd) {
    const ScratchBackplane scratch("quillmere-self-unregister");  // the served one too
    ServeProcess server(scratch.path());
    ASSERT_NE(server.port, 0) << server.Errors();
    const std::string modbus = "modbus://127.0.0.1:" + std::to_string(server.port) + "?poll=5";
    const struct {
        bool overModbus;
        Words arguments;
    } cases[] = {{false, {"exit"}},
                 {false, {"file", scratch / "another-backplane"}},
                 {false, {"private"}},
                 {true, {"exit"}},
                 {true, {"local"}}};
    for (const auto& c : cases) {
        SCOPED_TRACE((c.overModbus ? "modbus: " : "local: ") + ShellWords(c.arguments));
        const ProgramRun run = Execute(Words{SELF_UNREGISTER_PROBE} + c.arguments,
                                       RunOptions()
                                           .Set("VLXSDK_TARGET", c.overModbus ? modbus : "local")
                                           .Within(std::chrono::seconds(10)));
        EXPECT_EQ(run.status, 0) << "(124: it hung) " << run.err;
        EXPECT_EQ(run.out, "called\nending\n");
    }
}

}  // namespace
