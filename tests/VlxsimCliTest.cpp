// The vlxsim command against a backplane file of the test's own, its effects seen through
// the library's own calls in this process.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/RunProgram.h"
#include "support/ScratchFolder.h"
#include "vlxsim/SharedState.h"
#include "vlxsim/vlxsim.h"

namespace fs = std::filesystem;

namespace {

std::optional<ScratchFolder> g_scratch;
fs::path g_directory;  // g_scratch's

ProgramRun Vlxsim(const std::string& arguments, const std::string& prefix = "") {
    return RunProgram("VLXSIM_BACKPLANE='" + (g_directory / "backplane").string() + "' " + prefix +
                          " '" VLXSIM_PROGRAM "' " + arguments,
                      g_directory);
}

std::atomic<int> g_callbacks{0};
int32_t Callback() {
    ++g_callbacks;
    return 0;
}

class VlxsimCliTest : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        g_scratch.emplace("vlxsim-cli");
        g_directory = g_scratch->path();
        setenv("VLXSIM_BACKPLANE", (g_directory / "backplane").c_str(),
               1);  // before the first call
        unsetenv("VLXSIM_MODULES");
    }
    static void TearDownTestSuite() { g_scratch.reset(); }
    void SetUp() override {
        ASSERT_EQ(Vlxsim("config default").status, 0);
        ASSERT_EQ(Vlxsim("reset").status, 0);
        port = uart_Open("");
    }
    void TearDown() override { uart_Close(port); }
    int32_t port = 0;
};

TEST_F(VlxsimCliTest, SubcommandsSteerTheBackplaneTheLibrarySees) {
    const struct {
        const char* arguments;
        std::function<void(int32_t port)> check;
    } cases[] = {
        {"config 0,1:16,2,3",
         [](int32_t p) {
             EXPECT_EQ(vlx_WriteDO(p, 1, 16, 1), 1);
             EXPECT_EQ(vlx_WriteDO(p, 4, 32, 1), 0);
         }},
        {"fail 2", [](int32_t p) { EXPECT_EQ(vlx_WriteDO(p, 2, 32, 1), 0); }},
        {"heal 2", [](int32_t p) { EXPECT_EQ(vlx_WriteDO(p, 2, 32, 1), 1); }},
        {"fail 3 WriteDO 2",
         [](int32_t p) {
             EXPECT_EQ(vlx_WriteDO(p, 3, 32, 1), 0);
             EXPECT_EQ(vlx_WriteDO(p, 3, 32, 1), 0);
             EXPECT_EQ(vlx_WriteDO(p, 3, 32, 1), 1);
         }},
        {"fail 3 vlx_ReadDO",
         [](int32_t p) {
             uint32_t value = 0;
             EXPECT_EQ(vlx_ReadDO(p, 3, 32, &value), 0);
             EXPECT_EQ(vlx_ReadDO(p, 3, 32, &value), 1);
         }},
        {"fail all uart_Open",
         [](int32_t) {
             EXPECT_EQ(uart_Open(""), 0);
             const int32_t next = uart_Open("");
             EXPECT_NE(next, 0);
             uart_Close(next);
         }},
        {"reset",
         [](int32_t p) {
             uint32_t value = 1;
             EXPECT_EQ(vlx_ReadDO(p, 2, 32, &value), 1);
             EXPECT_EQ(value, 0u);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        const ProgramRun result = Vlxsim(c.arguments);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        c.check(port);
    }
}

TEST_F(VlxsimCliTest, StatusShowsEachSlotInEightyColumnsOrWideAndReadingChangesNothing) {
    vlx_WriteDO(port, 0, 32, 0x0000000F);
    vlx_WriteModuleSafeValueDO(port, 0, 32, 0xA5);
    vlx_SetModuleWDTConfig(port, 0, 1, 100, 0);
    vlx_SetModuleWDTInterruptStatus(0, 1);
    Vlxsim("config 0,1:8,2,4,5,6,7");
    vlxsim_ModuleState before{};
    vlxsim_ReadModule(0, &before);
    const ProgramRun status = Vlxsim("status");
    EXPECT_EQ(status.status, 0);
    const std::vector<std::string> lines = Lines(status.out);
    ASSERT_EQ(lines.size(), 10u) << status.out;
    EXPECT_EQ(lines[0], "backplane: " + (g_directory / "backplane").string());
    for (const std::string& line : lines) {
        EXPECT_LE(line.size(), 80u) << line;
    }
    EXPECT_EQ(lines[2].substr(0, 45), "0    DO     32 0x0000000f 0x000000a5 running ");
    // Time left of the 100 s armed above: a busy machine may take a few tenths to get here.
    const double left = std::stod(lines[2].substr(45, 4));
    EXPECT_GT(left, 90.0) << lines[2];
    EXPECT_LE(left, 100.0) << lines[2];
    EXPECT_EQ(lines[2].substr(49, 2), " s") << lines[2];
    EXPECT_NE(lines[2].find(" - "), std::string::npos) << "no refresh margin yet: " << lines[2];
    EXPECT_EQ(lines[2].substr(lines[2].size() - 10), "0x5 EN,INT");
    EXPECT_EQ(lines[3].substr(0, 15), "1    DO     8  ");
    EXPECT_EQ(lines[5], "3    empty");
    EXPECT_EQ(status.out.find("\x1b["), std::string::npos) << "no colour into a pipe";

    const ProgramRun wide = Vlxsim("status --wide");
    EXPECT_NE(wide.out.find("0x0000000f ####.... ........ ........ ........ 0x000000a5 running"),
              std::string::npos)
        << wide.out;
    EXPECT_NE(wide.out.find("0x5 ENABLED,INT_ENABLED"), std::string::npos) << wide.out;

    const ProgramRun json = Vlxsim("status --json");
    EXPECT_EQ(json.out.rfind("{\n  \"version\": 1,\n  \"backplane\": \"" +
                                 (g_directory / "backplane").string() + "\",\n  \"slots\": [\n",
                             0),
              0u)
        << json.out;
    EXPECT_NE(json.out.find("{\"slot\": 0, \"present\": true, \"damaged\": false, \"channels\": "
                            "32, \"outputs\": 15, \"safeValue\": 165, \"watchdog\": \"running\", "
                            "\"timeoutSeconds\": 100"),
              std::string::npos)
        << json.out;
    EXPECT_NE(json.out.find("\"status\": {\"word\": 5, \"enabled\": true, \"timeout\": false, "
                            "\"interruptEnabled\": true, \"safeOutputs\": false}}"),
              std::string::npos)
        << json.out;
    EXPECT_NE(json.out.find("{\"slot\": 3, \"present\": false, \"damaged\": false}"),
              std::string::npos);
    const std::string end = "\n  ],\n  \"delays\": []\n}\n";  // the slots, then no delay set
    EXPECT_EQ(json.out.substr(json.out.size() - end.size()), end);
    vlxsim_ModuleState after{};
    vlxsim_ReadModule(0, &after);
    EXPECT_EQ(std::tie(after.outputs, after.safeValue, after.wdtState, after.status,
                       after.refreshes, after.leastMarginMs),
              std::tie(before.outputs, before.safeValue, before.wdtState, before.status,
                       before.refreshes, before.leastMarginMs))
        << "reading changed the module";
}

TEST_F(VlxsimCliTest, StatusMakesNoFileAndNoFolder) {
    const fs::path runtime = g_directory / "runtime";
    fs::create_directory(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    const ProgramRun status =
        Vlxsim("status", "env -u VLXSIM_BACKPLANE XDG_RUNTIME_DIR='" + runtime.string() + "'");
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_EQ(Lines(status.out)[0], "backplane: " + (runtime / "vlxsim" / "backplane").string() +
                                        " (none there yet: the modules as at power-on)");
    EXPECT_TRUE(fs::is_empty(runtime)) << "status made something";
}

TEST_F(VlxsimCliTest, ModulesVariableTakesEffectWhenTheLibraryLoads) {
    // --version makes no call of the library: only its loading can apply the layout.
    EXPECT_EQ(Vlxsim("--version", "VLXSIM_MODULES=0:4,6").out, "vlxsim " VLXSIM_VERSION "\n");
    EXPECT_EQ(Vlxsim("config").out, "0:4,6:32\n");
}

TEST_F(VlxsimCliTest, ExpireReachesTheCallbackOfTheProcessThatRegisteredIt) {
    g_callbacks = 0;
    ASSERT_EQ(vlx_InitModuleWDTInterrupt(4, Callback), 1);
    ASSERT_EQ(vlx_SetModuleWDTInterruptStatus(4, 1), 1);
    ASSERT_EQ(vlx_SetModuleWDTConfig(port, 4, 1, 100, 0), 1);
    EXPECT_EQ(Vlxsim("expire 4").status, 0);
    for (int i = 0; i < 200 && g_callbacks == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(g_callbacks, 1);
    EXPECT_EQ(vlx_GetModuleWDTStatus(0, 4), 0xFu);
    const ProgramRun again = Vlxsim("expire 4");
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err, "vlxsim: slot 4 has no running watchdog\n");
    vlx_UnregisterSlotInterrupt(4);
}

TEST_F(VlxsimCliTest, BadArgumentsGiveOneLineAndANonzeroStatus) {
    for (const char* arguments :
         {"", "bogus", "fail", "fail 8", "fail x", "fail 0 Bogus", "fail 0 WriteDO -1",
          "fail 0 uart_Open 1", "fail all", "fail 0 uart_Close", "heal 9", "expire", "config 0:40",
          "config 9", "status --yaml", "reset now",
          // Control characters in what is named are escaped: the report stays one line.
          "\"$(printf 'x\\ny')\"", "fail all \"$(printf 'Wr\\niteDO')\"",
          "serve \"$(printf -- '--x\\ny')\"", "serve --listen \"$(printf 'a\\nb:1')\"",
          "config \"$(printf '0\\n1')\""}) {
        SCOPED_TRACE(arguments);
        const ProgramRun result = Vlxsim(arguments);
        EXPECT_NE(result.status, 0);
        if (*arguments != 0) {
            EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
        }
        EXPECT_EQ(result.out, "");
    }
    for (const char* arguments : {"--help", "status --help", "fail --help", "watch --help"}) {
        const ProgramRun help = Vlxsim(arguments);
        EXPECT_EQ(help.status, 0);
        EXPECT_EQ(help.out.rfind("usage: vlxsim", 0), 0u) << arguments;
    }
}

TEST_F(VlxsimCliTest, EveryNumberInTheArgumentsIsPlainDigits) {
    // Each argument that takes a number, with a number it takes (%s stands for it), and what
    // the error says when the number is refused. serve is given a bad option after it, so
    // that taking the number shows as an error about that option; a server that took them all
    // would run on, until the timeout ends it.
    const struct {
        const char* arguments;
        const char* number;
        int status;  // with the number as it is
        const char* refusal;
    } places[] = {
        {"fail %s", "3", 0, "fail needs a slot"},
        {"heal %s", "3", 0, "heal needs a slot"},
        {"expire %s", "3", 1, "expire needs a slot"},  // 1: no running watchdog
        {"fail 0 WriteDO %s", "2", 0, "the count"},
        {"serve --listen 127.0.0.1:%s --idle-timeout 1.5", "0", 2, "--listen"},
        {"serve --listen 127.0.0.1:0 --max-clients %s --idle-timeout 1.5", "3", 2, "--max-clients"},
        {"serve --listen 127.0.0.1:0 --idle-timeout %s --max-clients 0", "5", 2, "--idle-timeout"},
    };
    for (const auto& place : places) {
        for (const std::string form : {"%s", " %s", "%s ", "+%s", "0%s", "-%s", "%s.0", "0x%s"}) {
            const std::string number =
                form.substr(0, form.find('%')) + place.number + form.substr(form.find('%') + 2);
            std::string arguments = place.arguments;
            arguments.replace(arguments.find("%s"), 2, "'" + number + "'");
            SCOPED_TRACE(arguments);
            const ProgramRun run = Vlxsim(arguments, "timeout -s KILL 5");
            const bool taken = form == "%s";
            EXPECT_EQ(run.status, taken ? place.status : 2);
            EXPECT_EQ(run.out, "");
            EXPECT_EQ(run.err.find(place.refusal) == std::string::npos, taken) << run.err;
            if (run.status == 2) {
                EXPECT_EQ(run.err.rfind("vlxsim: ", 0), 0u) << run.err;
                EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
            }
        }
    }
    // Past each end of the range, and a number too long for any.
    for (const char* arguments :
         {"fail 00", "fail 0 WriteDO 1000000001", "fail 0 WriteDO 99999999999999999999",
          "serve --listen 127.0.0.1:65536", "serve --idle-timeout 1000001"}) {
        SCOPED_TRACE(arguments);
        const ProgramRun run = Vlxsim(arguments, "timeout -s KILL 5");
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
    }
    EXPECT_EQ(Vlxsim("fail 0 WriteDO 1000000000").status, 0);
    ASSERT_EQ(Vlxsim("heal all").status, 0);
}

// A backplane path with a newline and an escape in it: every line that names it, the library's
// refusal and the status table's, stays one line and sends no escape to the terminal.
TEST_F(VlxsimCliTest, APathWithControlCharactersIsNamedOnOneLine) {
    const fs::path folder = g_directory / "new\nline\x1b[2J";
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms::owner_all);
    ASSERT_EQ(mkfifo((folder / "backplane").c_str(), 0600), 0);
    const ProgramRun refused = RunProgram(
        "VLXSIM_BACKPLANE=" + Quoted(folder / "backplane") + " '" VLXSIM_PROGRAM "' status",
        g_directory);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(Lines(refused.err).size(), 1u) << refused.err;
    EXPECT_NE(refused.err.find("new\\nline\\x1b[2J"), std::string::npos) << refused.err;
    fs::remove(folder / "backplane");
    const ProgramRun status = RunProgram(
        "VLXSIM_BACKPLANE=" + Quoted(folder / "backplane") + " '" VLXSIM_PROGRAM "' status",
        g_directory);
    EXPECT_EQ(status.status, 0) << status.err;
    ASSERT_FALSE(Lines(status.out).empty());
    EXPECT_EQ(Lines(status.out)[0].rfind(
                  "backplane: " + g_directory.string() + "/new\\nline\\x1b[2J/backplane", 0),
              0u)
        << status.out;
    EXPECT_EQ(status.out.find('\x1b'), std::string::npos);
}

TEST_F(VlxsimCliTest, HelpTextsFitEightyColumns) {
    for (const char* arguments :
         {"--help", "status --help", "watch --help", "config --help", "fail --help", "heal --help",
          "expire --help", "reset --help", "serve --help"}) {
        SCOPED_TRACE(arguments);
        const ProgramRun help = Vlxsim(arguments);
        EXPECT_EQ(help.status, 0);
        for (const std::string& line : Lines(help.out)) {
            EXPECT_LE(line.size(), 80u) << line;
        }
    }
    EXPECT_EQ(Vlxsim("--version").out, "vlxsim " VLXSIM_VERSION "\n");
}

TEST_F(VlxsimCliTest, AMissingBackplaneIsMadeAndAForeignFileIsRefusedUntouched) {
    const fs::path other = g_directory / "other";
    const std::string named = "VLXSIM_BACKPLANE='" + other.string() + "'";
    ProgramRun result = Vlxsim("config", named);
    EXPECT_EQ(result.out, "0:32,1:32,2:32,3:32,4:32,5:32,6:32,7:32\n");
    EXPECT_EQ(result.err, "");
    fs::remove(other);
    std::ofstream(other) << "not a backplane";
    fs::permissions(other, fs::perms::owner_read | fs::perms::owner_write);
    for (const char* command : {"config", "status", "reset", "fail 0"}) {
        SCOPED_TRACE(command);
        result = Vlxsim(command, named);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err,
                  "vlxsim: " + other.string() +
                      ": a file without the backplane's magic, not a backplane file; every call "
                      "fails\n");
    }
    EXPECT_EQ(ReadWholeFile(other), "not a backplane");
}

TEST_F(VlxsimCliTest, ADamagedSlotShowsAsSuchUntilReset) {
    const std::int32_t state = 99;  // no watchdog state
    {
        std::fstream file(g_directory / "backplane",
                          std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(offsetof(vlxsim::SharedState, modules) + 2 * sizeof(vlxsim::ModuleRecord) +
                   offsetof(vlxsim::ModuleRecord, wdtState));
        file.write(reinterpret_cast<const char*>(&state), sizeof state);
    }
    const ProgramRun status = Vlxsim("status");
    EXPECT_EQ(status.status, 0);
    EXPECT_NE(status.out.find("\n2    DAMAGED (vlxsim reset)\n"), std::string::npos) << status.out;
    EXPECT_NE(
        Vlxsim("status --json").out.find("{\"slot\": 2, \"present\": false, \"damaged\": true}"),
        std::string::npos);
    EXPECT_EQ(vlx_WriteDO(port, 2, 32, 1), 0);
    ASSERT_EQ(Vlxsim("reset").status, 0);
    EXPECT_NE(Vlxsim("status").out.find("\n2    empty\n"), std::string::npos);
}

TEST_F(VlxsimCliTest, WatchRedrawsInTheAlternateScreenAndLeavesItOnCtrlC) {
    // On a terminal: script(1) gives it one, and keeps a copy of what it drew.
    const fs::path typescript = g_directory / "typescript";
    const ProgramRun watched = RunProgram(
        "VLXSIM_BACKPLANE='" + (g_directory / "backplane").string() +
            "' script -qec \"timeout --preserve-status -s INT 0.6 '" VLXSIM_PROGRAM "' watch\" '" +
            typescript.string() + "'",
        g_directory);
    EXPECT_EQ(watched.status, 0) << watched.err;
    EXPECT_NE(watched.out.find("\x1b[?1049h"), std::string::npos);
    const std::string restore = "\x1b[?25h\x1b[?1049l";
    EXPECT_NE(watched.out.rfind(restore), std::string::npos);
    EXPECT_GT(watched.out.rfind(restore), watched.out.rfind("SLOT MODULE"));
}

TEST_F(VlxsimCliTest, WatchIntoAPipeWritesPlainFrames) {
    const ProgramRun watched = Vlxsim("watch", "timeout --preserve-status -s INT 0.6");
    EXPECT_EQ(watched.status, 0) << watched.err;
    EXPECT_EQ(watched.out.find('\x1b'), std::string::npos) << "an escape code";
    EXPECT_EQ(watched.out.rfind("vlxsim watch: " + (g_directory / "backplane").string(), 0), 0u);
    std::size_t frames = 0;
    for (std::size_t at = 0; (at = watched.out.find("SLOT MODULE", at)) != std::string::npos;
         ++at) {
        ++frames;
    }
    EXPECT_GE(frames, 2u);
}

}  // namespace
