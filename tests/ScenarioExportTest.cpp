// `vlxsim export REC -o NAME.vlx`: recordings made by `vlxsim run --record` and `vlxsim record`
// of real processes (the example controller, `vlxsim serve` with a Modbus client) written as
// scenarios, which `vlxsim run` then replays, on the real clock or the virtual one: against the
// same program they pass, against one that refreshes too slowly or ignores the interrupt they
// fail at the line that shows it.

#include <gtest/gtest.h>
#include <modbus/modbus.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/ChildProcess.h"
#include "support/RunProgram.h"
#include "support/ScratchBackplane.h"
#include "support/ServeProcess.h"

namespace fs = std::filesystem;

namespace {

const std::string kController = "controller --slot 0 --timeout 1 --period 100";

// Episodes of the example controller on the real clock, recorded by `vlxsim run --record`.
const char kRefreshingThenFailing[] =
    "clock real\n"
    "modules 0:32\n"
    "reset\n"
    "spawn " CONTROLLER_PROGRAM
    " --slot 0 --timeout 1 --period 100\n"
    "expect line \"armed slot 0\" within 2s\n"
    "wait 1s\n"
    "fail 0\n"
    "expect line \"refresh failed on slot 0\" within 1s\n"
    "expect exit 3 within 2s\n"
    "heal 0\n";
const char kHangingTillTheInterrupt[] =
    "clock real\n"
    "modules 0:32\n"
    "spawn " CONTROLLER_PROGRAM
    " --slot 0 --timeout 1 --period 100 --hang-after 500\n"
    "expect line \"armed slot 0\" within 2s\n"
    "expect line \"watchdog interrupt on slot 0\" within 3s\n";

// The first, on the virtual clock: the program spawned on it, the recording's times exact, the
// reset at the moment of its first events and before them.
const char kRefreshingThenFailingOnTheVirtualClock[] =
    "clock virtual\n"
    "modules 0:32\n"
    "reset\n"
    "spawn " CONTROLLER_PROGRAM
    " --slot 0 --timeout 1 --period 100\n"
    "expect line \"armed slot 0\" within 2s\n"
    "wait 1s\n"
    "fail 0\n"
    "expect line \"refresh failed on slot 0\" within 1s\n"
    "expect exit 3 within 2s\n"
    "heal 0\n";

// The controller beside writes to another slot every 50 ms, each an outside event the replay
// makes at its time: the program's refreshes are looked at in stretches shorter than its gaps.
std::string BusyNeighbour() {
    std::string text = "clock real\nmodules 0:32,1:32\nspawn " CONTROLLER_PROGRAM
                       " --slot 0 --timeout 1 --period 100\n"
                       "expect line \"armed slot 0\" within 2s\n";
    for (int i = 1; i <= 16; ++i) {
        text += "write 1 " + std::to_string(i) + "\nwait 50ms\n";
    }
    return text;
}

void WriteFile(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// One line of a scenario (from 1).
std::string LineOf(const fs::path& scenario, int number) {
    const std::vector<std::string> lines = Lines(ReadWholeFile(scenario));
    return number >= 1 && number <= static_cast<int>(lines.size()) ? lines[number - 1] : "";
}

// The TAP lines `not ok N - FILE:LINE: STATEMENT` of a run, as (LINE, STATEMENT).
std::vector<std::pair<int, std::string>> Failures(const std::string& tap) {
    std::vector<std::pair<int, std::string>> failures;
    const std::regex notOk(R"(^not ok \d+ - [^:]+:(\d+): (.*)$)");
    for (const std::string& line : Lines(tap)) {
        std::smatch match;
        if (std::regex_match(line, match, notOk)) {
            failures.emplace_back(std::stoi(match[1]), match[2]);
        }
    }
    return failures;
}

// A run's TAP cut into each scenario's part, from its `# FILE` comment on, in the files' order.
std::vector<std::string> TapOfEach(const std::string& tap, const std::vector<std::string>& files) {
    std::vector<std::string> parts(files.size());
    std::string* current = nullptr;
    for (const std::string& line : Lines(tap)) {
        for (std::size_t i = 0; i < files.size(); ++i) {
            if (line == "# " + files[i]) {
                current = &parts[i];
            }
        }
        if (current != nullptr) {
            *current += line + "\n";
        }
    }
    return parts;
}

class ScenarioExportTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        s_scratch = std::make_unique<ScratchBackplane>("vlxsim-scenario-export");
        fs::create_directories(*s_scratch / "tmp");
        setenv("TMPDIR", (*s_scratch / "tmp").c_str(), 1);
        WriteFile(*s_scratch / "refreshing.vlx", kRefreshingThenFailing);
        WriteFile(*s_scratch / "hanging.vlx", kHangingTillTheInterrupt);
        WriteFile(*s_scratch / "neighbour.vlx", BusyNeighbour());
        WriteFile(*s_scratch / "refreshing-virtual.vlx", kRefreshingThenFailingOnTheVirtualClock);
        const ProgramRun recorded = Vlxsim(
            {"run", "--jobs", "4", (*s_scratch / "refreshing.vlx").string(),
             (*s_scratch / "hanging.vlx").string(), (*s_scratch / "neighbour.vlx").string(),
             (*s_scratch / "refreshing-virtual.vlx").string(), "--record", (*s_scratch).path()});
        s_recorded = recorded.status == 0;
        if (!s_recorded) {
            std::fprintf(stderr, "the episodes did not run as recorded: %s%s\n",
                         recorded.out.c_str(), recorded.err.c_str());
        }
    }
    static void TearDownTestSuite() { s_scratch.reset(); }

    void SetUp() override { ASSERT_TRUE(s_recorded); }

    static ProgramRun Vlxsim(const Words& arguments) {
        // The scenarios spawn the controller by its name, as a user's would: from PATH.
        const std::string path =
            fs::path(CONTROLLER_PROGRAM).parent_path().string() + ":" + std::getenv("PATH");
        return ScratchBackplane::Vlxsim(arguments, RunOptions().Set("PATH", path));
    }
    static fs::path At(const std::string& name) { return *s_scratch / name; }

    static std::unique_ptr<ScratchBackplane> s_scratch;
    static bool s_recorded;
};

std::unique_ptr<ScratchBackplane> ScenarioExportTest::s_scratch;
bool ScenarioExportTest::s_recorded = false;

TEST_F(ScenarioExportTest, PassesAgainstTheSameProgramAndFailsAtTheLineThatShowsAWorseOne) {
    struct Case {
        const char* recording;
        std::string program;
        const char* failsAt;  // the statement of the first failing line, or nullptr for none
    };
    const Case cases[] = {
        {"refreshing.jsonl", kController, nullptr},
        {"refreshing.jsonl", kController + " --slow 150", "expect refreshed 0 every <= "},
        {"hanging.jsonl", kController + " --hang-after 500", nullptr},
        {"hanging.jsonl", kController + " --hang-after 500 --no-interrupt", "expect interrupt 0"},
        // Its refreshes looked at in stretches of 50 ms, shorter than the slowed gaps: the least
        // time its refreshes left shows them.
        {"neighbour.jsonl", kController, nullptr},
        {"neighbour.jsonl", kController + " --slow 150", "expect margin 0 >= "},
    };
    Words scenarios;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const fs::path scenario = At("replay" + std::to_string(i) + ".vlx");
        // The slowed loop's gaps of 250 ms stand well beyond the longest recorded and the
        // tolerance, which a busy machine's lateness stays within.
        const ProgramRun exported =
            Vlxsim({"export", (s_scratch->path() / cases[i].recording).string(), "-o",
                    scenario.string(), "--program", cases[i].program, "--tolerance", "80ms"});
        ASSERT_EQ(exported.status, 0) << exported.err;
        scenarios.push_back(scenario.string());
    }
    // Side by side, each on a backplane of its own, reported in order.
    const ProgramRun run = Vlxsim(Words{"run", "--jobs", "4"} + scenarios);
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    const std::vector<std::string> tapOf = TapOfEach(run.out, scenarios);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].program + " against " + cases[i].recording);
        const std::string text = ReadWholeFile(scenarios[i]);
        EXPECT_NE(text.find("\nclock real  # "), std::string::npos) << text;
        EXPECT_NE(text.find("\nspawn " + kController), std::string::npos) << text;
        EXPECT_NE(text.find("\nexpect refreshed 0 every <= "), std::string::npos) << text;
        EXPECT_NE(tapOf[i].find("\nok "), std::string::npos) << tapOf[i];
        const auto failures = Failures(tapOf[i]);
        if (cases[i].failsAt == nullptr) {
            EXPECT_TRUE(failures.empty()) << tapOf[i];
            continue;
        }
        ASSERT_FALSE(failures.empty()) << tapOf[i] << text;
        const auto& [line, statement] = failures.front();
        EXPECT_EQ(statement.rfind(cases[i].failsAt, 0), 0u) << tapOf[i];
        // The TAP line names the scenario's line, whose comment names the recording's.
        EXPECT_EQ(LineOf(scenarios[i], line).rfind(statement + "  # ", 0), 0u)
            << LineOf(scenarios[i], line);
        EXPECT_NE(LineOf(scenarios[i], line).find("line"), std::string::npos);
    }
}

// The controller's episode recorded on the virtual clock, and the real clock's exported with
// --clock virtual: replayed with the controller on the virtual clock, the same program passes and
// a slowed one fails at its refreshes' gap, the same every run.
TEST_F(ScenarioExportTest, OnTheVirtualClockTheProgramPassesOrFailsAtTheSameLineEveryRun) {
    struct Case {
        const char* recording;
        Words options;
        std::string program;
        const char* failsAt;  // the statement of the first failing line, or nullptr for none
        const char* clockLine;
        const char* within;  // each expectation's tolerance
    };
    const Case cases[] = {
        // Its start line names the run's private backplane, and the clock's start as its t0.
        {"refreshing-virtual.jsonl",
         {},
         kController,
         nullptr,
         "\nclock virtual  # the clock of the recording\n",
         " within 0ms  # "},
        {"refreshing-virtual.jsonl",
         {},
         kController + " --slow 150",
         "expect refreshed 0 every <= 100ms for ",
         "\nclock virtual  # the clock of the recording\n",
         " within 0ms  # "},
        // The README's, kept in the repository.
        {EXAMPLE_RECORDINGS "/failing-module.jsonl",
         {},
         kController,
         nullptr,
         "\nclock virtual  # the clock of the recording\n",
         " within 0ms  # "},
        {EXAMPLE_RECORDINGS "/failing-module.jsonl",
         {},
         kController + " --slow 150",
         "expect refreshed 0 every <= 100ms for ",
         "\nclock virtual  # the clock of the recording\n",
         " within 0ms  # "},
        {"refreshing.jsonl",
         {"--clock", "virtual"},
         kController,
         nullptr,
         "\nclock virtual  # as --clock asked\n",
         " within 50ms  # "},
        {"refreshing.jsonl",
         {"--clock", "virtual"},
         kController + " --slow 150",
         "expect refreshed 0 every <= ",
         "\nclock virtual  # as --clock asked\n",
         " within 50ms  # "},
    };
    Words scenarios;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].program + " against " + cases[i].recording);
        const fs::path scenario = At("virtual-replay" + std::to_string(i) + ".vlx");
        const ProgramRun exported = Vlxsim(Words{"export", At(cases[i].recording).string(), "-o",
                                                 scenario.string(), "--program", cases[i].program} +
                                           cases[i].options);
        ASSERT_EQ(exported.status, 0) << exported.err;
        const std::string text = ReadWholeFile(scenario);
        EXPECT_NE(text.find(cases[i].clockLine), std::string::npos) << text;
        EXPECT_EQ(text.find("\nbackplane "), std::string::npos) << text;
        EXPECT_NE(text.find("\nspawn " + kController), std::string::npos) << text;
        EXPECT_NE(text.find(cases[i].within), std::string::npos) << text;
        // Replayed before the program starts, as it came: after its arming it would end it.
        EXPECT_LT(text.find("\nreset  # "), text.find("\nspawn ")) << text;
        scenarios.push_back(scenario.string());
    }
    std::string firstRun;
    for (int round = 0; round < 2; ++round) {
        const ProgramRun run = Vlxsim(Words{"run", "--jobs", "4"} + scenarios);
        EXPECT_EQ(run.status, 1) << run.out << run.err;
        if (round == 0) {
            firstRun = run.out;
        } else {
            EXPECT_EQ(run.out, firstRun);
        }
        const std::vector<std::string> tapOf = TapOfEach(run.out, scenarios);
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            SCOPED_TRACE(cases[i].program + " against " + cases[i].recording + ", round " +
                         std::to_string(round));
            EXPECT_NE(tapOf[i].find("\nok "), std::string::npos) << tapOf[i];
            const auto failures = Failures(tapOf[i]);
            if (cases[i].failsAt == nullptr) {
                EXPECT_TRUE(failures.empty()) << tapOf[i];
                continue;
            }
            ASSERT_FALSE(failures.empty()) << tapOf[i];
            const auto& [line, statement] = failures.front();
            EXPECT_EQ(statement.rfind(cases[i].failsAt, 0), 0u) << tapOf[i];
            EXPECT_EQ(LineOf(scenarios[i], line).rfind(statement + "  # lines ", 0), 0u)
                << LineOf(scenarios[i], line);
        }
    }
}

TEST_F(ScenarioExportTest, EveryLineSaysWhereItCameFrom) {
    const fs::path scenario = At("commented.vlx");
    ASSERT_EQ(Vlxsim({"export", At("hanging.jsonl").string(), "-o", scenario.string(), "--program",
                      kController})
                  .status,
              0);
    const std::regex commented(R"(^[a-z]+ .*[^ ]  # .+$)");
    int statements = 0;
    for (const std::string& line : Lines(ReadWholeFile(scenario))) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        ++statements;
        EXPECT_TRUE(std::regex_match(line, commented)) << line;
    }
    EXPECT_GT(statements, 8);
    // The events replayed and expected name the recording's time and line.
    const std::string text = ReadWholeFile(scenario);
    EXPECT_TRUE(std::regex_search(
        text, std::regex(
                  R"(\nexpect expiry 0 within \d+ms of last refresh  # \d+\.\d{6} s, line \d+: )")))
        << text;
    EXPECT_TRUE(std::regex_search(text, std::regex(R"(\nexpect interrupt 0 within \d+ms  # )")))
        << text;
}

TEST_F(ScenarioExportTest, AVirtualClockRecordingReplaysAloneOnTheVirtualClock) {
    WriteFile(At("virtual.vlx"),
              "modules 0:32,1:16\n"
              "arm 0 1 interrupt\n"
              "write 0 0xff\n"
              "safe 0 0x5\n"
              "refresh 0 every 200ms for 1s\n"
              "wait 1500ms\n"
              "write 1 0x3\n"
              "arm 1 2\n"
              "refresh 1\n"
              "expire 1\n"
              "disarm 1\n"
              "delay 1 WriteDO 300ms 1\n"
              "write 1 0x7\n"
              "expect outputs 1 == 0x7\n"
              // The fault's line names no operation: the calls after it show which failed.
              "arm 1 10\n"
              "fail 1 RefreshModuleWDT 2\n"
              "refresh 1\n"
              "refresh 1\n"
              "refresh 1\n"
              "write 1 0x9\n"
              "heal 1\n"
              "fail 1\n"
              "refresh 1\n"
              "write 1 0xa\n"
              "heal 1\n"
              "wait 3s\n");
    ASSERT_EQ(
        Vlxsim({"run", At("virtual.vlx").string(), "--record", At("virtual").string()}).status, 0);
    const fs::path scenario = At("virtual-replay.vlx");
    const ProgramRun exported =
        Vlxsim({"export", At("virtual/virtual.jsonl").string(), "-o", scenario.string()});
    ASSERT_EQ(exported.status, 0) << exported.err;
    const std::string text = ReadWholeFile(scenario);
    for (const char* line :
         {"\nclock virtual  # ", "\nmodules 0:32,1:16  # ", "\narm 0 1  # ", "\ninterrupt 0 on  # ",
          "\nexpect expiry 0 within 0ms of last refresh  # ", "\nexpect interrupt 0 within 0ms  # ",
          "\nexpect outputs 0 == 0x00000005 within 0ms  # ", "\nexpire 1  # ",
          "\ndelay 1 vlx_WriteDO 300ms 1  # ", "\nfail 1 vlx_RefreshModuleWDT 2  # ",
          "\nfail 1  # ", "\nwrite 1 0x00000009  # ", "\nexpect refreshes 1 == 2  # ",
          "\nwrite 1 0x00000007  # ", "\nexpect refreshes 0 == 6  # ",
          "\nexpect expiries 1 == 1 within 0ms  # "}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
    }
    const ProgramRun replayed = Vlxsim({"run", scenario.string()});
    EXPECT_EQ(replayed.status, 0) << replayed.out << replayed.err;
    EXPECT_TRUE(Failures(replayed.out).empty()) << replayed.out;
    // The replay made the same events: exported again, it is the same scenario but for its
    // comments, which name the recording's lines and processes.
    ASSERT_EQ(Vlxsim({"run", scenario.string(), "--record", At("again").string()}).status, 0);
    const fs::path again = At("virtual-again.vlx");
    ASSERT_EQ(
        Vlxsim({"export", At("again/virtual-replay.jsonl").string(), "-o", again.string()}).status,
        0);
    const auto statements = [](const std::string& scenarioText) {
        std::string kept;
        for (const std::string& line : Lines(scenarioText)) {
            if (!line.empty() && line[0] != '#') {
                kept += line.substr(0, line.find("  # ")) + "\n";
            }
        }
        return kept;
    };
    EXPECT_EQ(statements(ReadWholeFile(again)), statements(text));
}

TEST_F(ScenarioExportTest, AModbusClientsWritesThroughServeAreReplayedAsItsWrites) {
    ASSERT_TRUE(ScratchBackplane::Reset());
    const fs::path recording = At("served.jsonl");
    ChildProcess recorder({VLXSIM_PROGRAM, "record", "-o", recording.string()}, At("recorder.err"));
    for (int i = 0; i < 1000 && ReadWholeFile(recording).find('\n') == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    {
        ServeProcess server(s_scratch->path());
        ASSERT_NE(server.port, 0) << server.Errors();
        modbus_t* client = modbus_new_tcp("127.0.0.1", server.port);
        ASSERT_NE(client, nullptr);
        ASSERT_EQ(modbus_set_slave(client, 3), 0);  // unit 3: slot 2
        ASSERT_EQ(modbus_connect(client), 0);
        const uint16_t outputs[] = {0x5678, 0x1234};  // low, high
        EXPECT_EQ(modbus_write_registers(client, 0, 2, outputs), 2);
        EXPECT_EQ(modbus_write_register(client, 4, 2), 1);  // the timeout
        EXPECT_EQ(modbus_write_register(client, 5, 1), 1);  // arms
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(modbus_write_register(client, 6, 1), 1);  // refreshes
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(modbus_write_register(client, 5, 0), 1);  // turns it off
        modbus_close(client);
        modbus_free(client);
    }
    EXPECT_EQ(recorder.Stop(SIGTERM), 0);
    const fs::path scenario = At("served.vlx");
    const ProgramRun exported = Vlxsim({"export", recording.string(), "-o", scenario.string()});
    ASSERT_EQ(exported.status, 0) << exported.err;
    const std::string text = ReadWholeFile(scenario);
    for (const char* statement : {"write 2 0x12345678", "arm 2 2", "refresh 2", "disarm 2"}) {
        EXPECT_TRUE(std::regex_search(
            text,
            std::regex(
                "\n" + std::string(statement) +
                R"(  # \d+\.\d+ s, line \d+: .* by pid \d+ \(vlxsim serve, for a Modbus client\)\n)")))
            << statement << " in\n"
            << text;
    }
    EXPECT_NE(text.find("\nexpect outputs 2 == 0x12345678 within 50ms  # "), std::string::npos)
        << text;
    const ProgramRun replayed = Vlxsim({"run", scenario.string()});
    EXPECT_EQ(replayed.status, 0) << replayed.out << replayed.err;
}

// A recording as the tests write it: its lines, each a JSON object.
std::string Recorded(const std::vector<std::string>& lines, bool started = true) {
    std::string text =
        started
            ? R"({"t":0.000000,"event":"start","version":1,"backplane":"/b","t0":"2027-01-04T00:00:00Z"})"
              "\n"
            : "";
    for (const std::string& line : lines) {
        text += line + "\n";
    }
    return text;
}

TEST_F(ScenarioExportTest, ARecordingThatCannotBeReplayedIsRefusedWithItsLineAndNothingWritten) {
    const std::string arm = R"({"t":0.1,"event":"arm","slot":0,"pid":7,"timeout_s":1,"safe":0})";
    struct Case {
        std::vector<std::string> lines;
        Words options;
        int status;
        const char* said;
        bool started = true;
    };
    const Case cases[] = {
        {{arm, R"({"t":0.3,"event":"refresh","slot":0,"pid":7,"left_ms":800})",
          R"({"t":0.2,"event":"refresh","slot":0,"pid":7,"left_ms":900})"},
         {},
         1,
         ":4: before the time of a line above it"},
        {{arm, R"({"t":0.2,"event":"refresh","slot":9,"pid":7,"left_ms":900})"},
         {},
         1,
         ":3: a slot that is not 0 to 7"},
        {{arm, R"({"t":0.2,"event":"refresh","pid":7,"left_ms":900})"},
         {},
         1,
         ":3: \"refresh\" names no slot"},
        {{R"({"t":0.1,"event":"arm","slot":0,"pid":7,"timeout_s":0.5,"safe":0})"},
         {},
         1,
         ":2: an arming for 0.500000 s, which a scenario cannot make"},
        {{R"({"t":0.1,"event":"fault","slot":0,"pid":7})"},
         {"--program", "controller"},
         1,
         ": no process armed a slot"},
        {{arm}, {"--program", "controller", "--pid", "77"}, 1, ": no event of process 77"},
        // The virtual clock reaches a program through the loader, which this one bypasses.
        {{arm},
         {"--program", STATIC_PROGRAM, "--clock", "virtual"},
         2,
         "export: --program: " STATIC_PROGRAM ": the virtual clock cannot run it: "},
        {{arm}, {"--tolerance", "soon"}, 2, "--tolerance is a duration"},
        {{arm}, {"--program", "\"controller"}, 2, "--program: a quote left open"},
        {{"not json", "{\"t\":1}"}, {}, 1, "no sound line", false},
    };
    const fs::path out = At("refused.vlx");
    for (const Case& c : cases) {
        const std::string text = Recorded(c.lines, c.started);
        SCOPED_TRACE(text);
        WriteFile(At("bad.jsonl"), text);
        WriteFile(out, "kept\n");
        const ProgramRun run =
            Vlxsim(Words{"export", At("bad.jsonl").string(), "-o", out.string()} + c.options);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
        EXPECT_EQ(ReadWholeFile(out), "kept\n");
    }
    // The scenario's options are for a scenario alone.
    WriteFile(At("good.jsonl"), Recorded({arm}));
    const ProgramRun csv =
        Vlxsim({"export", At("good.jsonl").string(), "-o", At("good.csv").string(), "--pid", "7"});
    EXPECT_EQ(csv.status, 2);
    EXPECT_NE(csv.err.find("are for a .vlx file"), std::string::npos) << csv.err;
    EXPECT_FALSE(fs::exists(At("good.csv")));
    // On a virtual-clock recording's own clock too, where a program the clock reaches is taken.
    WriteFile(At("virtual.jsonl"), R"({"t":0,"event":"start","version":1,"backplane":""})"
                                   "\n" +
                                       arm + "\n");
    WriteFile(out, "kept\n");
    const ProgramRun onVirtual = Vlxsim(
        {"export", At("virtual.jsonl").string(), "-o", out.string(), "--program", STATIC_PROGRAM});
    EXPECT_EQ(onVirtual.status, 2);
    EXPECT_NE(onVirtual.err.find("static"), std::string::npos) << onVirtual.err;
    EXPECT_NE(onVirtual.err.find("; give --clock real"), std::string::npos) << onVirtual.err;
    EXPECT_EQ(ReadWholeFile(out), "kept\n");
    const ProgramRun reached = Vlxsim(
        {"export", At("virtual.jsonl").string(), "-o", out.string(), "--program", "controller"});
    EXPECT_EQ(reached.status, 0) << reached.err;
    EXPECT_NE(ReadWholeFile(out).find("\nclock virtual  # the clock of the recording\n"),
              std::string::npos);
}

// The clock a recording was made on, as its start line tells it: a run's says so; one that does
// not is the virtual clock's when it names no backplane, or when its t0 is the virtual clock's
// start, as a program's run there had.
TEST_F(ScenarioExportTest, TheScenarioRunsOnTheClockTheStartLineTells) {
    const std::string arm = R"({"t":0.1,"event":"arm","slot":0,"pid":7,"timeout_s":1,"safe":0})";
    const struct {
        const char* start;
        const char* clock;
    } cases[] = {
        {R"("backplane":"/b","t0":"2027-01-04T00:00:00.000000Z")", "real"},
        {R"("backplane":"","t0":"2027-01-04T00:00:00.000000Z")", "virtual"},
        {R"("backplane":"/b","t0":"2030-01-01T00:00:00.000000Z")", "virtual"},
        {R"("backplane":"/b","t0":"2027-01-04T00:00:00.000000Z","clock":"virtual")", "virtual"},
        {R"("backplane":"","t0":"2030-01-01T00:00:00.000000Z","clock":"real")", "real"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.start);
        WriteFile(At("told.jsonl"), std::string(R"({"t":0,"event":"start","version":1,)") +
                                        c.start + "}\n" + arm + "\n");
        const ProgramRun run = Vlxsim({"export", At("told.jsonl").string(), "-o",
                                       At("told.vlx").string(), "--program", "controller"});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_NE(ReadWholeFile(At("told.vlx"))
                      .find("\nclock " + std::string(c.clock) + "  # the clock of the recording\n"),
                  std::string::npos)
            << ReadWholeFile(At("told.vlx"));
    }
}

TEST_F(ScenarioExportTest, DamagedLinesAreReportedAndSkipped) {
    WriteFile(
        At("damaged.jsonl"),
        Recorded({R"({"t":0.1,"event":"arm","slot":0,"pid":7,"timeout_s":1,"safe":0})",
                  "{\"t\":0.2,\"event\":", R"({"t":0.3,"event":"disarm","slot":0,"pid":7})"}));
    const fs::path scenario = At("damaged.vlx");
    const ProgramRun run =
        Vlxsim({"export", At("damaged.jsonl").string(), "-o", scenario.string()});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("damaged.jsonl:3: not JSON; skipped"), std::string::npos) << run.err;
    const std::string text = ReadWholeFile(scenario);
    EXPECT_NE(text.find("\narm 0 1  # 0.100000 s, line 2: "), std::string::npos) << text;
    EXPECT_NE(text.find("\nwait 200ms  # "), std::string::npos) << text;
    EXPECT_NE(text.find("\ndisarm 0  # 0.300000 s, line 4: "), std::string::npos) << text;
    const ProgramRun replayed = Vlxsim({"run", scenario.string()});
    EXPECT_EQ(replayed.status, 0) << replayed.out << replayed.err;
}

TEST_F(ScenarioExportTest, AScenarioLargerThanRunReadsIsWrittenWithAWarning) {
    // A refresh every 100 ms for an hour: each a line and a wait of the scenario.
    std::vector<std::string> lines = {
        R"({"t":0.1,"event":"arm","slot":0,"pid":7,"timeout_s":1,"safe":0})"};
    for (int i = 1; i <= 36000; ++i) {
        lines.push_back(R"({"t":)" + std::to_string(0.1 + i * 0.1) +
                        R"(,"event":"refresh","slot":0,"pid":7,"left_ms":900})");
    }
    WriteFile(At("hour.jsonl"), Recorded(lines));
    const fs::path scenario = At("hour.vlx");
    const ProgramRun run = Vlxsim({"export", At("hour.jsonl").string(), "-o", scenario.string()});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_GT(fs::file_size(scenario), std::uintmax_t{1} << 20);
    EXPECT_NE(run.err.find("hour.vlx: " + std::to_string(fs::file_size(scenario)) +
                           " bytes, more than vlxsim run reads (a mebibyte)"),
              std::string::npos)
        << run.err;
    // One of a minute is no larger than run reads, and says nothing of it.
    lines.resize(601);
    WriteFile(At("minute.jsonl"), Recorded(lines));
    const ProgramRun minute =
        Vlxsim({"export", At("minute.jsonl").string(), "-o", At("minute.vlx").string()});
    EXPECT_EQ(minute.status, 0);
    EXPECT_EQ(minute.err, "");
}

TEST_F(ScenarioExportTest, TextsOfTheRecordingInItsCommentsLeaveTheScenarioReadable) {
    // A path and an expectation's text as long as a line may be, with control characters and a
    // quote: each comment is held to a line the parser reads, every character printable.
    const std::string path = "/" + std::string(3000, 'p') + "\\u0007";
    const std::string text = "expect line \\\"x\\\" " + std::string(5000, 't') + "\\u0001\\n";
    WriteFile(At("texts.jsonl"),
              R"({"t":0,"event":"start","version":1,"backplane":")" + path +
                  R"(","t0":"2027-01-04T00:00:00Z"})"
                  "\n"
                  R"({"t":0.01,"event":"expect","line":3,"text":")" +
                  text +
                  R"(","held":true})"
                  "\n"
                  R"({"t":0.02,"event":"arm","slot":0,"pid":7,"timeout_s":1,"safe":0})"
                  "\n"
                  R"({"t":0.03,"event":"outputs","slot":0,"pid":7,"from":0,"to":0,"cause":")" +
                  std::string(5000, 'c') +
                  R"(\u0002"})"
                  "\n"
                  R"({"t":0.05,"event":"disarm","slot":0,"pid":7})"
                  "\n");
    const fs::path scenario = At("texts.vlx");
    const ProgramRun exported =
        Vlxsim({"export", At("texts.jsonl").string(), "-o", scenario.string()});
    ASSERT_EQ(exported.status, 0) << exported.err;
    const std::string written = ReadWholeFile(scenario);
    for (const std::string& line : Lines(written)) {
        EXPECT_LE(line.size(), 400u) << line;
    }
    EXPECT_NE(written.find("expectation of its line 3 held: expect line \"x\" ttt"),
              std::string::npos)
        << written;
    const ProgramRun replayed = Vlxsim({"run", scenario.string()});
    EXPECT_EQ(replayed.status, 0) << replayed.out << replayed.err;
}

TEST_F(ScenarioExportTest, ThePidNamesTheProgramAmongProcessesThatArmedBeforeIt) {
    // Process 5 arms slot 1 first; the program, 9, arms slot 0 after it.
    WriteFile(
        At("two.jsonl"),
        Recorded(
            {R"({"t":0.1,"event":"arm","slot":1,"pid":5,"timeout_s":2,"safe":0})",
             R"({"t":0.2,"event":"call","slot":0,"pid":9,"op":"vlx_WriteDO","args":[1,0,16,3],"result":1})",
             R"({"t":0.3,"event":"arm","slot":0,"pid":9,"timeout_s":1,"safe":0})",
             R"({"t":0.8,"event":"refresh","slot":0,"pid":9,"left_ms":500})",
             R"({"t":0.9,"event":"disarm","slot":1,"pid":5})"}));
    struct Case {
        Words options;
        const char* replayed;  // a line the scenario has
        const char* expected;
    };
    const Case cases[] = {
        // The first to arm is taken for the program: 9's arming is replayed, 5's expected.
        {{"--program", "controller"},
         "\narm 0 1  # 0.300000 s, line 4: armed for 1 s by pid 9",
         "\nexpect state 1 running within 2050ms  # 0.100000 s, line 2: the program armed it"},
        {{"--program", "controller", "--pid", "9"},
         "\narm 1 2  # 0.100000 s, line 2: armed for 2 s by pid 5",
         "\nexpect refreshed 0 every <= 550ms for 500ms  # lines 4-5: the program's arming"},
    };
    for (const Case& c : cases) {
        const fs::path scenario = At("two.vlx");
        const ProgramRun run =
            Vlxsim(Words{"export", At("two.jsonl").string(), "-o", scenario.string()} + c.options);
        ASSERT_EQ(run.status, 0) << run.err;
        const std::string text = ReadWholeFile(scenario);
        EXPECT_NE(text.find(c.replayed), std::string::npos) << text;
        EXPECT_NE(text.find(c.expected), std::string::npos) << text;
    }
    // The program's first event, its write, is where it is spawned.
    EXPECT_NE(ReadWholeFile(At("two.vlx"))
                  .find("\nspawn controller  # the program under test, pid 9 in the recording, "
                        "from its first event at 0.200 s"),
              std::string::npos)
        << ReadWholeFile(At("two.vlx"));
}

}  // namespace
