// vlxsim run with a program under test on the virtual clock: the examples' controller and a
// program of two threads, the same TAP and the same recording every run; a program the clock
// cannot reach refused before anything runs; one that makes no progress failed with its threads
// named; many files side by side, each on a clock of its own.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "support/RunProgram.h"
#include "support/ScratchBackplane.h"

namespace fs = std::filesystem;

namespace {

// A recording with what differs between runs by nature taken out: the process ids and the
// private folder the backplane was in.
std::string WithoutPids(const std::string& recording) {
    static const std::regex pid("\"pid\":[0-9]+");
    static const std::regex folder("vlxsim-run-[A-Za-z0-9]{6}");
    return std::regex_replace(std::regex_replace(recording, pid, "\"pid\":P"), folder,
                              "vlxsim-run-F");
}

class VirtualRunTest : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        s_scratch = std::make_unique<ScratchBackplane>("virtual-run");
        fs::create_directory(s_scratch->path() / "tmp");
        setenv("TMPDIR", (s_scratch->path() / "tmp").c_str(), 1);
    }
    static void TearDownTestSuite() { s_scratch.reset(); }

    const fs::path& Scratch() const { return s_scratch->path(); }
    fs::path Write(const std::string& name, const std::string& text) {
        const fs::path path = Scratch() / name;
        std::ofstream(path) << text;
        return path;
    }
    // From the controller's folder, as the examples are run.
    static ProgramRun Run(const Words& arguments,
                          std::chrono::milliseconds bound = std::chrono::minutes(2)) {
        return ScratchBackplane::Vlxsim(
            Words{"run"} + arguments,
            RunOptions().In(fs::path(CONTROLLER_PROGRAM).parent_path()).Within(bound));
    }
    bool NothingLeftInTmp() const { return fs::is_empty(Scratch() / "tmp"); }

    static std::unique_ptr<ScratchBackplane> s_scratch;
};

std::unique_ptr<ScratchBackplane> VirtualRunTest::s_scratch;

// The program of two threads: a refresh every 100 ms, and a worker's wait_for of 70 ms, twenty
// turns; the watchdog runs out a second after the last refresh.
const char kTwoThreads[] =
    "modules 0:32\n"
    "spawn " REFRESH_AND_WORK_PROGRAM
    " --turns 20\n"
    "expect line \"armed\" within 10ms\n"
    "expect refreshed 0 every <= 100ms for 1s\n"
    "expect line \"turn 20$\" within 1s\n"
    "expect outputs 0 == 20\n"
    "expect state 0 expired within 1.2s\n"
    "expect line \"watchdog interrupt\" within 10ms\n"
    "expect refreshes 0 == 15\n";

// The scenario runs twenty times, each on a clock of its own; what each run gave, TAP and
// recording (process ids aside), is checked against the first run's.
void RunTwentyTimes(const fs::path& scenario, const fs::path& scratch, bool recordingToo) {
    std::string firstTap;
    std::string firstRecording;
    for (int round = 0; round < 20; ++round) {
        const fs::path folder = scratch / ("rec-" + std::to_string(round));
        const ProgramRun run =
            ScratchBackplane::Vlxsim({"run", scenario, "--record", folder},
                                     RunOptions().In(fs::path(CONTROLLER_PROGRAM).parent_path()));
        ASSERT_EQ(run.status, 0) << scenario << " round " << round << "\n" << run.out << run.err;
        const std::string recording =
            WithoutPids(ReadWholeFile(folder / (scenario.stem().string() + ".jsonl")));
        fs::remove_all(folder);
        if (round == 0) {
            firstTap = run.out;
            firstRecording = recording;
            ASSERT_NE(recording.find("\"event\":\"expire\""), std::string::npos) << recording;
            continue;
        }
        ASSERT_EQ(run.out, firstTap) << scenario << " round " << round;
        if (recordingToo) {
            ASSERT_EQ(recording, firstRecording) << scenario << " round " << round;
        }
    }
}

// The same TAP every run, for the example and for a program of two threads.
TEST_F(VirtualRunTest, TheSameScenarioGivesTheSameReportEveryRun) {
    const fs::path twoThreads = Write("two-threads.vlx", kTwoThreads);
    for (const fs::path& scenario : {fs::path(EXAMPLE_SCENARIOS "/hung-task.vlx"), twoThreads}) {
        RunTwentyTimes(scenario, Scratch(), false);
    }
    EXPECT_TRUE(NothingLeftInTmp());
}

// And the same recording, event for event and to the nanosecond.
TEST_F(VirtualRunTest, TheSameScenarioGivesTheSameRecordingEveryRun) {
    const fs::path twoThreads = Write("two-threads.vlx", kTwoThreads);
    for (const fs::path& scenario : {fs::path(EXAMPLE_SCENARIOS "/hung-task.vlx"), twoThreads}) {
        RunTwentyTimes(scenario, Scratch(), true);
    }
    EXPECT_TRUE(NothingLeftInTmp());
}

// The recording's times are the virtual clock's: the example controller's refreshes exactly
// 100 ms apart, the expiry exactly its timeout after the last of them.
TEST_F(VirtualRunTest, TheRecordingIsStampedOnTheVirtualClock) {
    const fs::path folder = Scratch() / "stamped";
    const ProgramRun run = Run({EXAMPLE_SCENARIOS "/hung-task.vlx", "--record", folder});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const ProgramRun summary = Execute(
        {"/usr/bin/python3", "-c",
         "import sys, json\n"
         "events = [json.loads(l) for l in open(sys.argv[1])]\n"
         "refreshes = [round(e['t'] * 1e6) for e in events if e['event'] == 'refresh']\n"
         "expire = [round(e['t'] * 1e6) for e in events if e['event'] == 'expire']\n"
         "print(len(refreshes), sorted(set(b - a for a, b in zip(refreshes, refreshes[1:]))))\n"
         "print(expire[0] - refreshes[-1])\n",
         folder / "hung-task.jsonl"});
    ASSERT_EQ(summary.status, 0) << summary.err;
    EXPECT_EQ(Lines(summary.out), (std::vector<std::string>{"5 [100000]", "1000000"}));
}

// A recording of a program on the virtual clock names the backplane file the program used, so
// it says its clock; vlxsim diff then holds two of them to the clock's exactness by default: a
// last refresh, and all after it, a millisecond late is a difference, not within a real clock's
// tolerance.
TEST_F(VirtualRunTest, TheRecordingSaysItsClockAndDiffHoldsItExactly) {
    const fs::path folder = Scratch() / "said";
    const ProgramRun run = Run({EXAMPLE_SCENARIOS "/hung-task.vlx", "--record", folder});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const fs::path recording = folder / "hung-task.jsonl";
    const ProgramRun later =
        Execute({"/usr/bin/python3", "-c",
                 "import sys, json\n"
                 "lines = [json.loads(l) for l in open(sys.argv[1])]\n"
                 "start = lines[0]\n"
                 "print(start['clock'], bool(start['backplane']))\n"
                 "last = max(i for i, e in enumerate(lines) if e['event'] == 'refresh')\n"
                 "for e in lines[last:]:\n"
                 "    e['t'] += 0.001\n"
                 "with open(sys.argv[2], 'w') as out:\n"
                 "    out.writelines(json.dumps(e) + '\\n' for e in lines)\n",
                 recording, folder / "later.jsonl"});
    ASSERT_EQ(later.status, 0) << later.err;
    EXPECT_EQ(later.out, "virtual True\n");
    const ProgramRun same = ScratchBackplane::Vlxsim({"diff", recording, recording});
    EXPECT_EQ(same.status, 0) << same.out << same.err;
    const ProgramRun late = ScratchBackplane::Vlxsim({"diff", recording, folder / "later.jsonl"});
    EXPECT_EQ(late.status, 1) << late.out << late.err;
    const ProgramRun tolerated =
        ScratchBackplane::Vlxsim({"diff", "--tolerance", "2ms", recording, folder / "later.jsonl"});
    EXPECT_EQ(tolerated.status, 0) << tolerated.out << tolerated.err;
}

// Refused before any scenario runs, in one line that says why and that clock real runs it; on
// the real clock it runs.
TEST_F(VirtualRunTest, AProgramTheClockCannotReachIsRefusedBeforeAnythingRuns) {
    const fs::path refused = Write("static.vlx", "modules 0:32\nwrite 0 1\nspawn " STATIC_PROGRAM
                                                 "\nexpect exit 0 within 1s\n");
    const ProgramRun run = Run({refused});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    const std::vector<std::string> lines = Lines(run.err);
    ASSERT_EQ(lines.size(), 1u) << run.err;
    EXPECT_EQ(lines[0].rfind(refused.string() + ":3: " STATIC_PROGRAM ": ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("static"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].substr(lines[0].size() - 20), "; clock real runs it") << lines[0];

    const ProgramRun real = Run({Write(
        "static-real.vlx", "clock real\nspawn " STATIC_PROGRAM "\nexpect exit 0 within 5s\n")});
    EXPECT_EQ(real.status, 0) << real.out << real.err;
}

// A program in a loop that never reads the clock holds the clock still: after the bound the
// scenario fails, exit 2, naming the thread and what it is in, and the program is ended.
TEST_F(VirtualRunTest, AProgramThatMakesNoProgressFailsTheScenarioNamingItsThreads) {
    const fs::path stuck = Write("stuck.vlx",
                                 "clock virtual bound 1s\n"
                                 "spawn /bin/sh -c \"echo looping; while :; do :; done\"\n"
                                 "expect line \"looping\" within 1s\n"
                                 "wait 10s\n"
                                 "expect exit 0 within 1s\n");
    const auto started = std::chrono::steady_clock::now();
    const ProgramRun run = Run({stuck}, std::chrono::seconds(60));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    EXPECT_EQ(run.status, 2) << run.out << run.err;
    // What it wrote before it got stuck is seen; what comes after fails with the threads named.
    const std::vector<std::string> lines = Lines(run.out);
    ASSERT_GE(lines.size(), 5u) << run.out;
    EXPECT_EQ(lines[3].rfind("ok 1 - ", 0), 0u) << run.out;
    EXPECT_EQ(lines[4].rfind("not ok 2 - ", 0), 0u) << run.out;
    EXPECT_EQ(lines.back(), "1 passed, 1 failed") << run.out;
    const std::regex named(
        "^vlxsim: no thread on the clock made progress for 1000 ms of real "
        "time; .*sh\\[[0-9]+\\] thread [0-9]+: running");
    EXPECT_TRUE(std::regex_search(run.err, named)) << run.err;
    EXPECT_TRUE(NothingLeftInTmp());
}

// Side by side, each file on a clock and a backplane of its own, reported in the files' order.
TEST_F(VirtualRunTest, ManyFilesSideBySideEachHaveAClockOfTheirOwn) {
    Words files;
    for (int i = 0; i < 6; ++i) {
        // Each its own slot and timeout: a shared backplane or clock would show in the counts.
        const std::string slot = std::to_string(i % 8);
        files.push_back(Write("side-" + std::to_string(i) + ".vlx",
                              "modules " + slot + ":32\nspawn ./controller --slot " + slot +
                                  " --timeout " + std::to_string(i + 1) +
                                  " --period 100 --hang-after 1000\n"
                                  "expect line \"hung\" within 2s\n"
                                  "expect expiry " +
                                  slot +
                                  " within 0ms of last refresh\n"
                                  "expect refreshes " +
                                  slot + " == 10\n"));
    }
    const fs::path junit = Scratch() / "side.xml";
    const ProgramRun run = Run(files + Words{"--jobs", "4", "--junit", junit});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    std::vector<std::string> headings;
    for (const std::string& line : Lines(run.out)) {
        if (line.rfind("# ", 0) == 0 && line.find(".vlx") != std::string::npos) {
            headings.push_back(line.substr(2));
        }
    }
    EXPECT_EQ(headings, files);
    const std::string xml = ReadWholeFile(junit);
    std::size_t at = 0;
    for (const std::string& file : files) {
        at = xml.find(fs::path(file).stem().string(), at);
        EXPECT_NE(at, std::string::npos) << file;
    }
    EXPECT_TRUE(NothingLeftInTmp());
}

}  // namespace
