// vlxsim run: the scenario language as read, and the command as CI runs it: on the example
// controller, on the virtual clock, through vlxsim serve and through the stand-in coupler, with
// its TAP read by prove and its JUnit by junitparser and xmllint.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/ChildProcess.h"
#include "support/RunProgram.h"
#include "support/ScratchBackplane.h"
#include "support/ServeProcess.h"
#include "vlxsim/Printable.h"
#include "vlxsim/cli/run/Pattern.h"
#include "vlxsim/cli/run/ScenarioParser.h"
#include "vlxsim/vlxsim.h"

namespace fs = std::filesystem;
using vlxsim::cli::run::ParseDuration;
using vlxsim::cli::run::ParseScenario;
using vlxsim::cli::run::Scenario;
using vlxsim::cli::run::Verb;

namespace {

// The error ParseScenario gives for the text, or "" when it reads it.
std::string ParseError(const std::string& text) {
    // Both are made anew on each call, so nothing read from one text can reach the next. "s.vlx"
    // is only the name under which the errors report the text; no file is opened by this function,
    // and the tables below expect it at the head of each error.
    Scenario scenario;
    std::string error;
    return ParseScenario(text, "s.vlx", &scenario, &error) ? "" : error;
}

TEST(ScenarioParserTest, RefusesWhatCannotBeReadNamingTheLineAndColumn) {
    const struct {
        const char* text;
        const char* error;  // the start of it
    } cases[] = {
        {"wait 1s\n  frobnicate 0\n", "s.vlx:2:3: no statement begins with \"frobnicate\""},
        {"write 8 1", "s.vlx:1:7: a slot from 0 to 7"},
        {"write 03 1", "s.vlx:1:7: a slot from 0 to 7"},
        {"write 0 0x1ffffffff", "s.vlx:1:9: a value of 32 bits"},
        {"write 0 -1", "s.vlx:1:9: a value of 32 bits"},
        {"wait 1.5ms", "s.vlx:1:6: a duration"},
        {"wait 10", "s.vlx:1:6: a duration"},
        {"wait 8d", "s.vlx:1:6: a duration"},
        {"arm 0 0", "s.vlx:1:7: a timeout in whole seconds"},
        {"arm 0 1 interrupt extra", "s.vlx:1:19: nothing more was expected here"},
        {"refresh 0 every 0ms for 1s", "s.vlx:1:1: a refresh every 0ms would never end"},
        {"refresh 0 every 1s", "s.vlx:1:19: expected \"for\" here"},
        {"fail all", "s.vlx:1:6: fail all needs an operation"},
        {"fail 0 Frob", "s.vlx:1:8: no operation is called \"Frob\""},
        {"fail 0 uart_Open", "s.vlx:1:1: uart_Open concerns no slot"},
        {"delay 0 WriteDO 2h", "s.vlx:1:17: a duration"},
        {"delay 0 WriteDO 61m", "s.vlx:1:20: a delay of an hour at most"},
        {"expect outputs 0 = 1", "s.vlx:1:18: expected \"==\" here"},
        {"expect status 0 == EN,FOO", "s.vlx:1:20: a status word, or bits"},
        {"expect state 0 dead", "s.vlx:1:16: off, running or expired"},
        {"clock real\nexpect line abc within 1s", "s.vlx:2:13: a regular expression goes in"},
        {"clock real\nexpect line \"(\" within 1s",
         "s.vlx:2:13: not a regular expression: \"(\": a ( without its )"},
        {"clock real\nexpect line \"a{99999999999999999999}\" within 1s",
         "s.vlx:2:13: not a regular expression: \"a{99999999999999999999}\": a repeat count of "
         "at most 1000"},
        {"clock real\nexpect line \"[z-a]\" within 1s",
         "s.vlx:2:13: not a regular expression: \"[z-a]\": a range from a higher character"},
        // What no linear-time match can do.
        {"clock real\nexpect line \"(a)\\1\" within 1s",
         "s.vlx:2:13: \"(a)\\\\1\": a back-reference, \\\\1, cannot be matched in linear "
         "time"},
        {"clock real\nexpect line \"a(?!b)\" within 1s",
         "s.vlx:2:13: \"a(?!b)\": look-ahead, (?= and (?!, cannot be matched in linear time"},
        {"clock real\nexpect line \"abc within 1s", "s.vlx:2:13: a text without its closing quote"},
        {"expect \"outputs\" 0 == 1", "s.vlx:1:8: nothing called \"outputs\" can be expected"},
        {"write 0 1\x01", "s.vlx:1:10: a control character"},
        {"wait 1s\nclock real", "s.vlx:2:1: settings come before the first action"},
        {"clock sideways", "s.vlx:1:7: the clock is virtual or real"},
        {"target tcp://x", "s.vlx:1:8: a target is modbus://"},
        {"clock real\nbackplane public", "s.vlx:2:11: the backplane is private or shared"},
    };
    for (const auto& c : cases) {
        const std::string error = ParseError(c.text);
        EXPECT_EQ(error.rfind(c.error, 0), 0u)
            << vlxsim::Printable(c.text) << "\n  gave: " << error << "\n  want: " << c.error;
    }
}

TEST(ScenarioParserTest, RefusesWhatTheSettingLacksBeforeAnythingRuns) {
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"clock virtual quantum 0us", "s.vlx:1:23: a quantum from 1ns to 1000ms"},
        {"clock virtual quantum 2s", "s.vlx:1:23: a quantum from 1ns to 1000ms"},
        {"clock virtual quantum 1001ms", "s.vlx:1:23: a quantum from 1ns to 1000ms"},
        {"clock virtual bound 0ms", "s.vlx:1:21: a bound of 0 would fail every scenario"},
        {"clock virtual bound", "s.vlx:1:20: expected a duration"},
        {"clock real quantum 1us", "s.vlx:1:12: nothing more was expected here"},
        {"clock virtual\ntarget modbus://h\nspawn ./controller",
         "s.vlx:2:1: a target keeps real time"},
        {"target modbus://127.0.0.1:1?profile=coupler\nwrite 0 1\n  fail 0",
         "s.vlx:3:3: fail needs the backplane behind the device"},
        {"target modbus://127.0.0.1?timeout=9&profile=coupler\ndelay all ReadDO 1s",
         "s.vlx:2:1: delay needs the backplane behind the device"},
        {"target modbus://h?profile=coupler\nexpect margin 0 >= 1s",
         "s.vlx:2:1: expect needs the backplane behind the device"},
        {"target modbus://h?profile=coupler\nexpect raised 0 within 1s",
         "s.vlx:2:1: expect needs the backplane behind the device"},
        {"target modbus://h?profile=coupler\nspawn ./controller\nexpect interrupt 0 within 1s",
         "s.vlx:3:1: expect needs the backplane behind the device to see the program's"},
        {"clock virtual\ntarget modbus://h", "s.vlx:2:1: a target keeps real time"},
        {"backplane shared\nwrite 0 1",
         "s.vlx:1:1: the virtual clock runs on a backplane of its "
         "own: backplane needs clock real"},
        {"target modbus://h\nbackplane private", "s.vlx:2:1: a target's backplane is the device's"},
    };
    for (const auto& c : cases) {
        const std::string error = ParseError(c.text);
        EXPECT_EQ(error.rfind(c.error, 0), 0u)
            << vlxsim::Printable(c.text) << "\n  gave: " << error << "\n  want: " << c.error;
    }
    // vlxsim serve's profile, named or by default, has the backplane behind it.
    EXPECT_EQ(ParseError("target modbus://h?profile=vlxsim\nfail 0\nexpect margin 0 >= 1s"), "");
    EXPECT_EQ(ParseError("target modbus://h:1502\nfail 0"), "");
}

// A real-clock scenario has a backplane of its own when it starts a program, unless told.
TEST(ScenarioParserTest, ARealClockScenarioThatSpawnsHasItsOwnBackplane) {
    const struct {
        const char* text;
        bool privateBackplane;
    } cases[] = {
        {"clock real\nspawn ./controller", true},
        {"clock real\nbackplane shared\nspawn ./controller", false},
        {"clock real\nwrite 0 1", false},
        {"clock real\nbackplane private\nwrite 0 1", true},
        {"write 0 1", false},  // the virtual clock's is its own already
        {"target modbus://h\nspawn ./controller", false},
        {"target modbus://h\nbackplane shared\nspawn ./controller", false},
    };
    for (const auto& c : cases) {
        Scenario scenario;
        std::string error;
        ASSERT_TRUE(ParseScenario(c.text, "s.vlx", &scenario, &error)) << c.text << error;
        EXPECT_EQ(scenario.privateBackplane, c.privateBackplane) << c.text;
    }
}

// A program under test runs on the virtual clock, the default, as it does on the real one; the
// clock's quantum and bound are its own words.
TEST(ScenarioParserTest, AVirtualClockScenarioRunsItsProgramOnThatClock) {
    const struct {
        const char* text;
        bool virtualProgram;
        std::int64_t quantumNs;
        std::int64_t boundMs;
    } cases[] = {
        {"spawn ./controller\nexpect line \"armed\" within 1s\nstop\nexpect exit 0 within 1s", true,
         0, 0},
        {"clock virtual quantum 250ns bound 30s\nspawn ./controller", true, 250, 30'000},
        {"clock virtual bound 1.5s quantum 2us\nspawn ./controller", true, 2'000, 1'500},
        {"clock virtual quantum 1ms\nwrite 0 1", false, 1'000'000, 0},
        {"clock real\nspawn ./controller", false, 0, 0},
        {"target modbus://h\nspawn ./controller", false, 0, 0},
        {"stop", false, 0, 0},  // no program started: the run says so
    };
    for (const auto& c : cases) {
        Scenario scenario;
        std::string error;
        ASSERT_TRUE(ParseScenario(c.text, "s.vlx", &scenario, &error)) << c.text << error;
        EXPECT_EQ(scenario.VirtualProgram(), c.virtualProgram) << c.text;
        EXPECT_EQ(scenario.quantumNs, c.quantumNs) << c.text;
        EXPECT_EQ(scenario.boundMs, c.boundMs) << c.text;
        if (c.virtualProgram) {
            EXPECT_FALSE(scenario.privateBackplane) << c.text;  // the clock's folder holds one
        }
    }
}

TEST(ScenarioParserTest, ReadsDurationsAndStatementsAsWritten) {
    const struct {
        const char* text;
        std::optional<std::int64_t> ms;
    } durations[] = {
        {"250ms", 250},
        {"0ms", 0},
        {"1.5s", 1500},
        {"2m", 120'000},
        {"0.001s", 1},
        {"1.25m", 75'000},
        {"10080m", 604'800'000},
        {"10081m", std::nullopt},
        {"1.0005s", std::nullopt},
        {"01s", std::nullopt},
        {".5s", std::nullopt},
        {"1.s", std::nullopt},
        {"1 s", std::nullopt},
        {"1h", std::nullopt},
        {"ms", std::nullopt},
        {"-1s", std::nullopt},
    };
    for (const auto& d : durations) {
        EXPECT_EQ(ParseDuration(d.text), d.ms) << d.text;
    }

    Scenario scenario;
    std::string error;
    ASSERT_TRUE(
        ParseScenario("# a comment\n"
                      "clock real   # trailing\r\n"
                      "modules \"\"\n"
                      "\n"
                      "delay all RefreshModuleWDT 1.5s\n"
                      "fail 3 vlx_readdo 2\n"
                      "spawn ./controller \"a b\" --x\n"
                      "expect line \"say \\\"hi\\\" # not a comment\" within 2m\n"
                      "expect status 1 == 0xf within 1s\n",
                      "s.vlx", &scenario, &error))
        << error;
    EXPECT_EQ(scenario.modules, "");
    EXPECT_TRUE(scenario.modulesGiven);
    ASSERT_EQ(scenario.statements.size(), 5u);
    const auto& delay = scenario.statements[0];
    EXPECT_EQ(delay.verb, Verb::kDelay);
    EXPECT_EQ(delay.line, 5);
    EXPECT_EQ(delay.slot, VLXSIM_ALL_SLOTS);
    EXPECT_EQ(delay.op, VLXSIM_OP_REFRESH_WDT);
    EXPECT_EQ(delay.ms, 1500);
    EXPECT_EQ(delay.count, VLXSIM_EVERY_CALL);
    EXPECT_EQ(scenario.statements[1].op, VLXSIM_OP_READ_DO);
    EXPECT_EQ(scenario.statements[1].count, 2);
    EXPECT_EQ(scenario.statements[2].command,
              (std::vector<std::string>{"./controller", "a b", "--x"}));
    EXPECT_EQ(scenario.statements[3].text, "say \"hi\" # not a comment");
    EXPECT_EQ(scenario.statements[3].withinMs, 120'000);
    EXPECT_EQ(scenario.statements[3].source,
              "expect line \"say \\\"hi\\\" # not a comment\" within 2m");
    EXPECT_EQ(scenario.statements[4].value, 0xf);
    EXPECT_EQ(scenario.Expectations(), 2);
}

// The patterns users wrote for std::regex's ECMAScript match the lines they matched before.
TEST(ScenarioPatternTest, OrdinaryPatternsMatchAsBefore) {
    const struct {
        const char* pattern;
        const char* line;
        bool found;
    } cases[] = {
        {"armed slot 0", "armed slot 0", true},
        {"armed slot 0", "disarmed slot 0 now", true},
        {"^armed", "disarmed slot 0", false},
        {"slot \\d$", "armed slot 7", true},
        {"slot \\d$", "armed slot 7\r", false},  // a line of a program writing CRLF
        {"slot \\d+ of \\d{1,2}", "slot 3 of 12", true},
        {"^watchdog interrupt on slot [0-7]$", "watchdog interrupt on slot 8", false},
        {"\\bhung\\b", "task hung after 500 ms", true},
        {"\\bhung\\b", "unhung", false},
        {"t=\\s*[0-9.]+ ms", "t=   12.5 ms", true},
        {"hung.", "hung\r", false},  // "." is no line end
        {"a.c", "a-c", true},
        {"(?:on|off)\\b", "interrupt off", true},
        {"[^a-z]", "abc", false},
        {"[^a-z]", "abc!", true},
        {"say \"hi\"", "they say \"hi\" twice", true},
        {"0x[[:xdigit:]]{8}", "outputs 0x000000FF", true},
        {"\\x41\\u0042", "AB", true},
        {"colou?r", "color", true},
        {"a+?b", "aaab", true},
        {"(ab){2}{2}", "abababab", true},  // a repeat of a repeat
        {"^(ab){2}{2}$", "ababab", false},
        {"\\.", "x", false},
        {"\\[ok\\]", "[ok] done", true},
        {"[]", "anything", false},  // the empty class
        {"[^]", "x", true},
        {"\\s", "\v", true},
        {"\\q\\z", "qz", true},  // escaped letters without a meaning are themselves
        {"caf\xc3\xa9", "un caf\xc3\xa9", true},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(vlxsim::cli::run::Pattern::Refusal(c.pattern), "") << c.pattern;
        EXPECT_EQ(vlxsim::cli::run::Pattern(c.pattern).FoundIn(c.line), c.found)
            << c.pattern << " in " << vlxsim::Printable(c.line);
    }
}

// Patterns made of every piece of ECMAScript's syntax, matched by std::regex, which vlxsim run
// used before, and by the Pattern: they agree on every line, "\r", "\v" and NUL among its bytes.
TEST(ScenarioPatternTest, PatternsOfEveryPieceMatchWhatStdRegexMatched) {
    const std::vector<std::string> atoms = {
        "a",       "b",       "c",     ".",           "\\d",
        "\\w",     "\\s",     "\\S",   "\\D",         "\\W",
        "[ab]",    "[^a]",    "[a-c]", "[]",          "[^]",
        "\\b",     "\\B",     "^",     "$",           "\\x41",
        "\\u0062", "\\0",     "\\t",   "\\r",         "\\v",
        "[\\s]",   "[\\S]",   "[\\b]", "[-a]",        "[a-]",
        "\\.",     "\\q",     "\\z",   "\\Q",         "\\C",
        "\\/",     "-",       "}",     "]",           " ",
        "[\\d-]",  "[.]",     "[\\]]", "[[:alpha:]]", "[[:digit:]x]",
        "[[.a.]]", "[[=b=]]",
    };
    const std::vector<std::string> repeats = {"",     "",      "",   "*",  "+",  "?",     "{2}",
                                              "{1,}", "{0,2}", "*?", "+?", "**", "{2}{2}"};
    const std::string bytes("abcA1 \t\r\v\x01\x08_-.]}\0zQCE/", 23);
    std::mt19937 random(1);
    const auto any = [&](const auto& choices) { return choices[random() % choices.size()]; };
    int compared = 0;
    for (int n = 0; n < 3000; ++n) {
        std::string text;
        for (int piece = 0, pieces = 1 + static_cast<int>(random() % 5); piece < pieces; ++piece) {
            std::string atom = any(atoms);
            switch (random() % 8) {
                case 0:
                    atom = "(" + atom + "|" + any(atoms) + ")";
                    break;
                case 1:
                    atom = "(?:" + atom + ")";
                    break;
                default:
                    break;
            }
            text += atom + any(repeats);
        }
        std::regex before;
        try {
            before = std::regex(text);
        } catch (const std::regex_error&) {
            continue;  // refused then too
        }
        ASSERT_EQ(vlxsim::cli::run::Pattern::Refusal(text), "") << text;
        const vlxsim::cli::run::Pattern pattern(text);
        for (int i = 0; i < 20; ++i) {
            std::string line;
            for (int length = static_cast<int>(random() % 6); length > 0; --length) {
                line += any(bytes);
            }
            EXPECT_EQ(pattern.FoundIn(line), std::regex_search(line, before))
                << text << " in " << vlxsim::Printable(line);
            ++compared;
        }
    }
    EXPECT_GT(compared, 40'000);
}

// What a test asks junitparser of a JUnit report, and the Python that prints the answer from
// `suites` (the report's, in order), `cases` (each suite's, in order) and `where(case)` (its
// file's name and line: "deadlines.vlx:6").
enum class JunitAsked { kSuites, kFailures, kTimes, kResults, kKindedResults, kProperties };
constexpr struct {
    JunitAsked asked;
    const char* python;
} kJunitQuestions[] = {
    // How many suites, cases and failed cases; the suites' names.
    {JunitAsked::kSuites,
     "print(len(suites), len(cases), sum(1 for case in cases if not case.is_passed))\n"
     "print(sorted(suite.name for suite in suites))"},
    // Each failure of each case, a line: where, and its message.
    {JunitAsked::kFailures,
     "for case in cases:\n"
     "    for result in case.result:\n"
     "        print(where(case), result.message)"},
    // Each case's time, a line.
    {JunitAsked::kTimes, "for case in cases:\n    print(case.time)"},
    // Each case, a line: where, and the list of its failures' messages.
    {JunitAsked::kResults,
     "for case in cases:\n    print(where(case), [result.message for result in case.result])"},
    // The same, each result with its kind: "Failure MESSAGE", "Error MESSAGE".
    {JunitAsked::kKindedResults,
     "for case in cases:\n"
     "    print(where(case), [type(result).__name__ + ' ' + result.message for result in "
     "case.result])"},
    // Each suite's properties, a line each: the suite, the property and its value.
    {JunitAsked::kProperties,
     "for suite in suites:\n"
     "    for p in suite.properties():\n"
     "        print(suite.name, p.name, p.value)"},
};

ProgramRun Junit(const fs::path& report, JunitAsked asked) {
    std::string program =
        "import sys, junitparser\n"
        "suites = list(junitparser.JUnitXml.fromfile(sys.argv[1]))\n"
        "cases = [case for suite in suites for case in suite]\n"
        "where = lambda case: case.name.split(\": \")[0].rsplit(\"/\", 1)[-1]\n";
    for (const auto& question : kJunitQuestions) {
        if (question.asked == asked) {
            program += question.python;
        }
    }
    return Execute({"/usr/bin/python3", "-c", program, report});
}

// The command on a backplane file of the test's own, from the example controller's folder, as
// its README runs it.
class ScenarioRunTest : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        s_scratch = std::make_unique<ScratchBackplane>("scenario-run");
        // Where the runs make their private backplanes, to be found empty after each.
        fs::create_directory(s_scratch->path() / "tmp");
        setenv("TMPDIR", (s_scratch->path() / "tmp").c_str(), 1);
    }
    static void TearDownTestSuite() { s_scratch.reset(); }

    const fs::path& Scratch() const { return s_scratch->path(); }
    // What the runs left in their $TMPDIR.
    std::vector<std::string> LeftInTmp() const {
        std::vector<std::string> left;
        for (const fs::directory_entry& entry : fs::directory_iterator(Scratch() / "tmp")) {
            left.push_back(entry.path().string());
        }
        return left;
    }

    static ProgramRun Run(const Words& arguments) {
        return ScratchBackplane::Vlxsim(
            Words{"run"} + arguments, RunOptions().In(fs::path(CONTROLLER_PROGRAM).parent_path()));
    }
    // The example scenarios, as the shell's *.vlx lists them.
    static Words Examples() {
        Words examples;
        for (const fs::directory_entry& entry : fs::directory_iterator(EXAMPLE_SCENARIOS)) {
            if (entry.path().extension() == ".vlx") {
                examples.push_back(entry.path());
            }
        }
        std::sort(examples.begin(), examples.end());
        return examples;
    }
    // A Python program, given the arguments, run where the command runs.
    static ProgramRun Python(const char* program, const Words& arguments) {
        return Execute(Words{"/usr/bin/python3", "-c", program} + arguments);
    }
    fs::path Write(const std::string& name, const std::string& text) {
        const fs::path path = Scratch() / name;
        std::ofstream(path) << text;
        return path;
    }

    // The file's name and line ("deadlines.vlx:6") of each TAP line that failed.
    static std::vector<std::string> FailedNames(const std::string& tap) {
        std::vector<std::string> names;
        // For "not ok 2 - /tmp/x/deadlines.vlx:6: expect", dash is at " - " and file at ".vlx:".
        // The last slash before file lies after dash, so the name starts behind it; the colon
        // after the 6 ends it, giving "deadlines.vlx:6". A line without " - " makes the second
        // search start past the end, which finds nothing and is harmless.
        for (const std::string& line : Lines(tap)) {
            const std::size_t dash = line.find(" - ");
            const std::size_t file = line.find(".vlx:", dash);
            if (line.rfind("not ok ", 0) != 0 || dash == std::string::npos ||
                file == std::string::npos) {
                continue;
            }
            // A slash is taken only if it lies between the dash and the file's extension. With no
            // folder in the name, or a slash only in front of the dash, the name begins three
            // characters on, just behind " - ".
            const std::size_t start = line.find_last_of('/', file);
            const std::size_t from =
                start == std::string::npos || start < dash ? dash + 3 : start + 1;
            // file + 5 steps over ".vlx:" so that the search finds the colon after the line number
            // and not the one before it. Should there be none, the length comes out huge and
            // substr stops at the end of the line.
            names.push_back(line.substr(from, line.find(':', file + 5) - from));
        }
        return names;
    }

    static std::unique_ptr<ScratchBackplane> s_scratch;
};

std::unique_ptr<ScratchBackplane> ScenarioRunTest::s_scratch;

TEST_F(ScenarioRunTest, TheExamplesHoldAndProveAndJunitparserReadTheReports) {
    const fs::path junit = Scratch() / "examples.xml";
    const ProgramRun run = Run(Examples() + Words{"--junit", junit});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const std::vector<std::string> lines = Lines(run.out);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "TAP version 13");
    const int planned = std::stoi(lines[1].substr(3));
    EXPECT_EQ(lines[1], "1.." + std::to_string(planned));
    EXPECT_GE(planned, 30);
    EXPECT_EQ(lines.back(), std::to_string(planned) + " passed, 0 failed");

    const fs::path tap = Write("examples.tap", run.out);
    const ProgramRun prove = Execute({"prove", "-e", "cat", tap});
    EXPECT_EQ(prove.status, 0) << prove.out << prove.err;
    EXPECT_NE(prove.out.find("Result: PASS"), std::string::npos) << prove.out;

    const ProgramRun xmllint = Execute({"xmllint", "--noout", junit});
    EXPECT_EQ(xmllint.status, 0) << xmllint.err;
    const ProgramRun parsed = Junit(junit, JunitAsked::kSuites);
    ASSERT_EQ(parsed.status, 0) << parsed.err;
    EXPECT_EQ(Lines(parsed.out),
              (std::vector<std::string>{
                  "5 " + std::to_string(planned) + " 0",
                  "['failing-module', 'hung-task', 'keeps-alive', 'slow-bus', 'ten-minutes']"}));
}

TEST_F(ScenarioRunTest, ScenariosThatMustFailExitOneNamingTheirLines) {
    const fs::path junit = Scratch() / "failing.xml";
    const ProgramRun run = Run(
        {TEST_SCENARIOS "/deadlines.vlx", TEST_SCENARIOS "/slow-bus-misses.vlx", "--junit", junit});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_EQ(FailedNames(run.out),
              (std::vector<std::string>{"deadlines.vlx:6", "deadlines.vlx:9", "deadlines.vlx:12",
                                        "deadlines.vlx:15", "slow-bus-misses.vlx:10"}))
        << run.out;
    EXPECT_EQ(Lines(run.out).back(), "9 passed, 5 failed");
    // Each failure's YAML block says what was expected, what was found and where.
    EXPECT_NE(run.out.find("  ---\n  expected: 'no expiry for 3000 ms'\n  found: 'it expired "
                           "after "),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("slow-bus-misses.vlx:10'\n  ...\n"), std::string::npos) << run.out;

    const fs::path tap = Write("failing.tap", run.out);
    const ProgramRun prove = Execute({"prove", "-e", "cat", tap});
    EXPECT_NE(prove.status, 0) << prove.out;
    EXPECT_NE(prove.out.find("Failed 5/14 subtests"), std::string::npos) << prove.out;

    const ProgramRun parsed = Junit(junit, JunitAsked::kFailures);
    ASSERT_EQ(parsed.status, 0) << parsed.err;
    const std::vector<std::string> failures = Lines(parsed.out);
    ASSERT_EQ(failures.size(), 5u) << parsed.out;
    EXPECT_EQ(failures[1],
              "deadlines.vlx:9 expected a least margin of 0 ms or more, found no "
              "refresh since arming");
    EXPECT_EQ(failures[4].rfind("slow-bus-misses.vlx:10 expected no expiry for 3000 ms, found it "
                                "expired after ",
                                0),
              0u)
        << failures[4];
}

TEST_F(ScenarioRunTest, ASyntaxErrorExitsTwoBeforeAnyScenarioRuns) {
    // The first file would make slot 5 fail every call, were it run.
    const fs::path good = Write("good.vlx", "clock real\nfail 5\nexpect state 5 off\n");
    const fs::path bad = Write("bad.vlx", "clock real\n\nheal  5 now\n");
    ASSERT_EQ(ScratchBackplane::Vlxsim({"heal", "all"}).status, 0);
    const ProgramRun run = Run({good, bad});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, bad.string() + ":3:9: nothing more was expected here\n");
    vlxsim_ModuleState module{};
    ASSERT_EQ(vlxsim_UseBackplaneFile(nullptr), 1);
    ASSERT_EQ(vlxsim_ReadModule(5, &module), 1);
    EXPECT_EQ(module.failing, 0);

    const ProgramRun refused = Run({Write("lacks.vlx", "backplane shared\nspawn ./controller\n")});
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.out, "");
    EXPECT_NE(refused.err.find("lacks.vlx:1:1: the virtual clock runs on a backplane of its own"),
              std::string::npos)
        << refused.err;
}

TEST_F(ScenarioRunTest, AProgramThatWillNotStartOrATargetRefusedExitsTwo) {
    const fs::path missing = Scratch() / "no-such-program";
    const struct {
        std::string setting;
        std::string stopsAt;
        std::string why;
        std::string expectationAt;
    } cases[] = {
        {"clock real\nspawn " + missing.string(), ":2: spawn ",
         "\"" + missing.string() + "\" cannot start: No such file or directory", "cannot.vlx:3"},
        {"target modbus://127.0.0.1:1?profile=" + (Scratch() / "no-such-profile").string(), "",
         "the target is refused: modbus://127.0.0.1:1?profile=", "cannot.vlx:2"},
    };
    for (const auto& c : cases) {
        const fs::path scenario =
            Write("cannot.vlx", c.setting + "\nexpect line \"x\" within 1s\n");
        const ProgramRun run = Run({scenario});
        EXPECT_EQ(run.status, 2) << run.out;
        EXPECT_NE(
            run.err.find("vlxsim: " + (c.stopsAt.empty() ? "" : scenario.string() + c.stopsAt)),
            std::string::npos)
            << run.err;
        EXPECT_NE(run.err.find(c.why), std::string::npos) << run.err;
        // Its expectation is reported, failed, so that the plan holds.
        EXPECT_EQ(FailedNames(run.out), std::vector<std::string>{c.expectationAt}) << run.out;
        EXPECT_EQ(Lines(run.out).back(), "0 passed, 1 failed");
    }
}

// A pattern that a backtracking matcher takes minutes over on its line fails when its `within`
// is up, as any other: each expectation's time in the JUnit file is its `within`, and a little.
TEST_F(ScenarioRunTest, AnExpectedLineFailsWithinItsTimeWhateverThePattern) {
    const fs::path scenario = Write("backtracking.vlx",
                                    "clock real\n"
                                    "spawn /bin/sh -c \"echo " +
                                        std::string(30, 'a') +
                                        "; exec sleep 30\"\n"
                                        "expect line \"^(a|a)*c$\" within 2s\n"
                                        "spawn /bin/sh -c \"echo " +
                                        std::string(41, 'b') +
                                        "; exec sleep 30\"\n"
                                        "expect line \"(.*){12}x\" within 1s\n"
                                        // 2,000 lines of 4,000 characters wait to be matched.
                                        "spawn /usr/bin/python3 -c \"import random, time; "
                                        "random.seed(1); [print(''.join(random.choices('ab', "
                                        "k=4000))) for i in range(2000)]; time.sleep(30)\"\n"
                                        "wait 3s\n"
                                        "expect line \"a.{255}c\" within 1s\n");
    const fs::path junit = Scratch() / "backtracking.xml";
    const ProgramRun run = Run({scenario, "--junit", junit});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_EQ(FailedNames(run.out),
              (std::vector<std::string>{"backtracking.vlx:3", "backtracking.vlx:5",
                                        "backtracking.vlx:8"}));
    const ProgramRun parsed = Junit(junit, JunitAsked::kTimes);
    ASSERT_EQ(parsed.status, 0) << parsed.err;
    const std::vector<std::string> times = Lines(parsed.out);
    ASSERT_EQ(times.size(), 3u) << parsed.out;
    const double within[] = {2.0, 1.0, 1.0};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_GT(std::stod(times[i]), within[i] - 0.01) << i;
        EXPECT_LT(std::stod(times[i]), within[i] + 1.0) << i;
    }
}

// A program under test that starts a child in its own group, and a daemon that leaves it with
// setsid and starts a child of its own; each process's id goes into the file, and the daemon
// says "ready" once all four are there.
std::string FamilySpawn(const fs::path& pids) {
    const std::string to = " >> " + pids.string();
    return "spawn /bin/sh -c \"echo $$" + to + "; sleep 60 & echo $!" + to +
           "; setsid /bin/sh -c 'echo $$" + to + "; sleep 60 & echo $!" + to +
           "; echo ready; exec sleep 60' & wait\"\n";
}

// The processes named in the file, each one a line.
std::vector<pid_t> PidsIn(const fs::path& file) {
    std::vector<pid_t> pids;
    for (const std::string& line : Lines(ReadWholeFile(file))) {
        pids.push_back(static_cast<pid_t>(std::stol(line)));
    }
    return pids;
}

// Whether the process has ended (gone, or a zombie not yet waited for), given two seconds.
bool Ends(pid_t pid) {
    for (int i = 0; i < 200; ++i) {
        if (kill(pid, 0) != 0 && errno == ESRCH) {
            return true;
        }
        const std::string stat = ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
        const std::size_t name = stat.rfind(')');
        if (name != std::string::npos && stat.compare(name, 3, ") Z") == 0) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Each process named has ended; one left running is killed, so that the test leaves nothing.
void ExpectAllEnded(const std::vector<pid_t>& pids) {
    for (const pid_t pid : pids) {
        if (!Ends(pid)) {
            ADD_FAILURE() << "process " << pid << " still runs";
            kill(pid, SIGKILL);
        }
    }
}

// At the end of a test, kills what the file names that still runs, had it stopped part way.
struct LeftOver {
    fs::path pids;
    ~LeftOver() {
        for (const pid_t pid : PidsIn(pids)) {
            if (!Ends(pid)) {
                kill(pid, SIGKILL);
            }
        }
    }
};

TEST_F(ScenarioRunTest, WhatAProgramStartsEndsWithTheScenario) {
    const fs::path pids = Scratch() / "family.pids";
    fs::remove(pids);
    const LeftOver leftOver{pids};
    const fs::path scenario = Write(
        "family.vlx", "clock real\n" + FamilySpawn(pids) + "expect line \"ready\" within 5s\n");
    const ProgramRun run = Run({scenario});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    const std::vector<pid_t> started = PidsIn(pids);
    EXPECT_EQ(started.size(), 4u);
    ExpectAllEnded(started);
}

// SIGTERM, SIGINT or SIGHUP part way through a run: the programs end, whatever they started too,
// the expectations met keep their lines, the one waiting and the rest fail as stopped, in the
// TAP and in the JUnit file, and the run exits 128 + the signal.
TEST_F(ScenarioRunTest, ASignalStopsTheRunWithItsProgramsEndedAndWhatRanReported) {
    for (const auto& [signal, name] :
         {std::pair{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}}) {
        SCOPED_TRACE(name);
        const fs::path pids = Scratch() / "stopped.pids";
        fs::remove(pids);
        const LeftOver leftOver{pids};
        const fs::path first = Write("stopped.vlx", "clock real\n" + FamilySpawn(pids) +
                                                        "expect line \"ready\" within 5s\n"
                                                        "expect line \"never\" within 60s\n"
                                                        "expect exit 0 within 1s\n");
        const fs::path second = Write("after.vlx", "arm 0 1\nexpect state 0 running\n");
        const fs::path junit = Scratch() / "stopped.xml";
        fs::remove(junit);
        // One at a time: the second has not started when the stop comes.
        ChildProcess run({VLXSIM_PROGRAM, "run", "--jobs", "1", first.string(), second.string(),
                          "--junit", junit.string()},
                         Scratch() / "stopped-errors");
        std::vector<std::string> tap;
        for (std::string line; (line = run.ReadLine()).rfind("ok 1 ", 0) != 0;) {
            ASSERT_FALSE(line.empty()) << "no \"ok 1\" came";
            tap.push_back(line);
        }
        tap.push_back("ok 1");
        const std::vector<pid_t> started = PidsIn(pids);
        EXPECT_EQ(started.size(), 4u);
        EXPECT_EQ(run.Stop(signal), 128 + signal);
        for (std::string line; !(line = run.ReadLine(2000)).empty();) {
            tap.push_back(line);
        }
        ExpectAllEnded(started);
        EXPECT_EQ(ReadWholeFile(Scratch() / "stopped-errors"),
                  "vlxsim: stopped by " + std::string(name) + "\n");

        std::string out;
        for (const std::string& line : tap) {
            out += line + "\n";
        }
        EXPECT_EQ(tap[1], "1..4") << out;
        EXPECT_EQ(FailedNames(out),
                  (std::vector<std::string>{"stopped.vlx:4", "stopped.vlx:5", "after.vlx:2"}))
            << out;
        EXPECT_EQ(
            std::count(tap.begin(), tap.end(), "  found: 'stopped by " + std::string(name) + "'"),
            3)
            << out;
        EXPECT_EQ(tap.back(), "1 passed, 3 failed") << out;
        const ProgramRun prove = Execute({"prove", "-e", "cat", Write("stopped.tap", out)});
        EXPECT_NE(prove.out.find("Failed 3/4 subtests"), std::string::npos) << prove.out;

        const ProgramRun parsed = Junit(junit, JunitAsked::kKindedResults);
        ASSERT_EQ(parsed.status, 0) << parsed.err;
        // Line 4 was waiting for its line, or was about to: either way it was never checked, an
        // error as those after it are, not a failure.
        const std::string stopped = " ['Error stopped by " + std::string(name) + "']";
        EXPECT_EQ(Lines(parsed.out), (std::vector<std::string>{
                                         "stopped.vlx:3 []",
                                         "stopped.vlx:4" + stopped,
                                         "stopped.vlx:5" + stopped,
                                         "after.vlx:2" + stopped,
                                     }));
    }
}

// Scenarios that would meet on the shared backplane, each arming slot 0 with a safe value of its
// own: side by side, under --jobs and under prove -j, each holds its own, reported in the
// files' order, with nothing left running or in $TMPDIR. The controller sets the safe value the
// expectation finds only if it found the scenario's backplane through the environment.
TEST_F(ScenarioRunTest, ScenariosThatWouldMeetRunSideBySideEachOnItsOwnBackplane) {
    const fs::path pids = Scratch() / "side.pids";
    fs::remove(pids);
    const LeftOver leftOver{pids};
    const std::vector<std::string> safeValues{"0x11", "0x22", "0x44", "0x88"};
    std::vector<fs::path> files;
    Words fileWords;
    std::string named;
    for (std::size_t i = 0; i < safeValues.size(); ++i) {
        files.push_back(Write("side" + std::to_string(i) + ".vlx",
                              "clock real\nmodules 0:32\nreset\n"
                              "spawn /bin/sh -c \"echo $$ >> " +
                                  pids.string() +
                                  "; exec ./controller --slot 0 --timeout 1 --period 100 "
                                  "--outputs 0xff --safe " +
                                  safeValues[i] +
                                  "\"\n"
                                  "expect line \"armed slot 0\" within 2s\n"
                                  "wait 300ms\n"
                                  "expire 0\n"
                                  "expect outputs 0 == " +
                                  safeValues[i] + " within 1s\n"));
        fileWords.push_back(files.back().string());
        named += " " + Quoted(files.back());
    }
    const std::string sharedBefore = ScratchBackplane::Vlxsim({"config"}).out;

    const fs::path junit = Scratch() / "side.xml";
    const fs::path recordings = Scratch() / "side-recordings";
    const ProgramRun run = Run(Words{"--jobs", "4"} + fileWords +
                               Words{"--junit", junit.string(), "--record", recordings.string()});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    std::vector<std::string> headers, numbers;
    for (const std::string& line : Lines(run.out)) {
        if (line.rfind("# ", 0) == 0) {
            headers.push_back(line.substr(2));
        } else if (line.rfind("ok ", 0) == 0 || line.rfind("not ok ", 0) == 0) {
            numbers.push_back(line.substr(0, line.find(" - ")));
        }
    }
    std::vector<std::string> wantHeaders, wantNumbers;
    for (std::size_t i = 0; i < files.size(); ++i) {
        wantHeaders.push_back(files[i].string());
        wantNumbers.push_back("ok " + std::to_string(2 * i + 1));
        wantNumbers.push_back("ok " + std::to_string(2 * i + 2));
    }
    EXPECT_EQ(headers, wantHeaders) << run.out;
    EXPECT_EQ(numbers, wantNumbers) << run.out;
    const ProgramRun suites = RunProgram(
        "/usr/bin/python3 -c 'import sys, junitparser\n"
        "import os\n"
        "for suite in junitparser.JUnitXml.fromfile(sys.argv[1]):\n"
        "    files = [p.value for p in suite.properties()]\n"
        "    print(suite.name, suite.tests, suite.failures,\n"
        "          [os.path.basename(f) for f in files if os.path.getsize(f) > 0])' " +
            Quoted(junit),
        Scratch());
    // Each with its own recording and timeline.
    std::vector<std::string> wantSuites;
    for (int i = 0; i < 4; ++i) {
        const std::string name = "side" + std::to_string(i);
        wantSuites.push_back(name + " 2 0 ['" + name + ".jsonl', '" + name + ".html']");
    }
    EXPECT_EQ(Lines(suites.out), wantSuites) << suites.out << suites.err;

    const fs::path controllerFolder = fs::path(CONTROLLER_PROGRAM).parent_path();
    const ProgramRun prove = RunProgram("cd " + Quoted(controllerFolder) + " && prove -j4 -e " +
                                            Quoted(std::string(VLXSIM_PROGRAM) + " run") + named,
                                        Scratch());
    EXPECT_EQ(prove.status, 0) << prove.out << prove.err;
    EXPECT_NE(prove.out.find("Result: PASS"), std::string::npos) << prove.out;

    EXPECT_EQ(PidsIn(pids).size(), 2 * files.size());
    ExpectAllEnded(PidsIn(pids));
    EXPECT_EQ(LeftInTmp(), std::vector<std::string>{});
    EXPECT_EQ(ScratchBackplane::Vlxsim({"config"}).out, sharedBefore);  // never touched
}

// A stop while scenarios run side by side ends them all with their programs: what ran is
// reported in the files' order, the one not yet started fails as stopped, nothing is left.
TEST_F(ScenarioRunTest, ASignalStopsTheScenariosSideBySide) {
    const fs::path pids = Scratch() / "both.pids";
    fs::remove(pids);
    const LeftOver leftOver{pids};
    std::vector<std::string> files;
    for (const char* name : {"first.vlx", "second.vlx"}) {
        files.push_back(Write(name, "clock real\n" + FamilySpawn(pids) +
                                        "expect line \"ready\" within 5s\n"
                                        "expect line \"never\" within 60s\n")
                            .string());
    }
    files.push_back(Write("third.vlx", "arm 0 1\nexpect state 0 running\n").string());
    const fs::path junit = Scratch() / "both.xml";
    fs::remove(junit);
    ChildProcess run({VLXSIM_PROGRAM, "run", "--jobs", "2", files[0], files[1], files[2], "--junit",
                      junit.string()},
                     Scratch() / "both-errors");
    std::string out;
    for (std::string line; (line = run.ReadLine()).rfind("ok 1 ", 0) != 0;) {
        ASSERT_FALSE(line.empty()) << "no \"ok 1\" came";
        out += line + "\n";
    }
    out += "ok 1 - " + files[0] + ":3\n";
    for (int i = 0; i < 500 && PidsIn(pids).size() < 8; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::vector<pid_t> started = PidsIn(pids);
    EXPECT_EQ(started.size(), 8u);
    EXPECT_EQ(run.Stop(SIGTERM), 128 + SIGTERM);
    for (std::string line; !(line = run.ReadLine(2000)).empty();) {
        out += line + "\n";
    }
    ExpectAllEnded(started);
    // The second's program may have started, and not yet said "ready", when the stop came.
    std::vector<std::string> failed = FailedNames(out);
    const bool secondReady = std::erase(failed, "second.vlx:3") == 0;
    EXPECT_EQ(failed, (std::vector<std::string>{"first.vlx:4", "second.vlx:4", "third.vlx:2"}))
        << out;
    EXPECT_EQ(Lines(out).back(), secondReady ? "2 passed, 3 failed" : "1 passed, 4 failed") << out;
    EXPECT_NE(out.find("ok 1 - " + files[0] + ":3"), std::string::npos) << out;
    EXPECT_NE(out.find("ok 3 - " + files[1] + ":3"), std::string::npos) << out;
    EXPECT_EQ(ReadWholeFile(Scratch() / "both-errors"), "vlxsim: stopped by SIGTERM\n");
    const ProgramRun suites = RunProgram(
        "/usr/bin/python3 -c 'import sys, junitparser\n"
        "for suite in junitparser.JUnitXml.fromfile(sys.argv[1]):\n"
        "    print(suite.name, suite.tests, suite.failures, suite.errors)' " +
            Quoted(junit),
        Scratch());
    // What a stop left unchecked is an error, not a failure.
    EXPECT_EQ(Lines(suites.out),
              (std::vector<std::string>{
                  "first 2 0 1", secondReady ? "second 2 0 1" : "second 2 0 2", "third 1 0 1"}))
        << suites.out << suites.err;
    EXPECT_EQ(LeftInTmp(), std::vector<std::string>{});
}

// A scenario on the shared backplane puts its modules back as they were when it ends; one on
// its own backplane never changed them. Its program sees the scenario's modules either way.
TEST_F(ScenarioRunTest, AScenarioLeavesTheSharedModulesAsItFoundThem) {
    ASSERT_EQ(ScratchBackplane::Vlxsim({"config", "0:32,2:8"}).status, 0);
    const std::string before = ScratchBackplane::Vlxsim({"config"}).out;
    for (const char* backplane : {"backplane shared\n", "backplane private\n", ""}) {
        SCOPED_TRACE(backplane);
        const fs::path scenario = Write("modules.vlx", std::string("clock real\n") + backplane +
                                                           "modules 1:16\nspawn \"" VLXSIM_PROGRAM
                                                           "\" config\n"
                                                           "expect line \"^1:16$\" within 2s\n"
                                                           "expect exit 0 within 2s\n");
        const ProgramRun run = Run({scenario.string()});
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_EQ(ScratchBackplane::Vlxsim({"config"}).out, before);
    }
    EXPECT_EQ(LeftInTmp(), std::vector<std::string>{});
}

// A stop that comes while the run waits in a library call a slow bus holds for a minute: the
// run cannot look until the call returns, yet its programs end, its private backplane goes, and
// it exits 128 + the signal. Alone, the report is cut short; beside another file, the run
// that waits for both reports the held one's rest stopped, and writes its JUnit file whole.
TEST_F(ScenarioRunTest, ASignalDuringACallASlowBusHoldsStillEndsThePrograms) {
    const fs::path other = Write("beside.vlx", "arm 0 1\nexpect state 0 running\n");
    for (const bool beside : {false, true}) {
        SCOPED_TRACE(beside ? "beside another" : "alone");
        const fs::path pids = Scratch() / "held.pids";
        fs::remove(pids);
        const LeftOver leftOver{pids};
        const fs::path scenario =
            Write("held.vlx", "clock real\nmodules 0:32\n" + FamilySpawn(pids) +
                                  "expect line \"ready\" within 5s\n"
                                  "delay all ReadDO 1m\n"
                                  "expect outputs 0 == 0\n");
        const fs::path junit = Scratch() / "held.xml";
        fs::remove(junit);
        std::vector<std::string> command{VLXSIM_PROGRAM, "run", scenario.string(), "--junit",
                                         junit.string()};
        if (beside) {
            command.insert(command.end(), {other.string(), "--jobs", "2"});
        }
        ChildProcess run(command, Scratch() / "held-errors");
        std::string out;
        for (std::string line; (line = run.ReadLine()).rfind("ok 1 ", 0) != 0;) {
            ASSERT_FALSE(line.empty()) << "no \"ok 1\" came";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // into its vlx_ReadDO
        const std::vector<pid_t> started = PidsIn(pids);
        EXPECT_EQ(started.size(), 4u);
        EXPECT_EQ(run.Stop(SIGTERM), 128 + SIGTERM);
        for (std::string line; !(line = run.ReadLine(2000)).empty();) {
            out += line + "\n";
        }
        ExpectAllEnded(started);
        EXPECT_NE(ReadWholeFile(Scratch() / "held-errors")
                      .find("vlxsim: stopped during a library call that has not returned"),
                  std::string::npos)
            << ReadWholeFile(Scratch() / "held-errors");
        EXPECT_EQ(LeftInTmp(), std::vector<std::string>{});
        EXPECT_EQ(ReadWholeFile(Scratch() / "held-errors").find("cut short") != std::string::npos,
                  !beside)
            << ReadWholeFile(Scratch() / "held-errors");
        if (!beside) {
            // The JUnit file it could not finish is not left half made under a temporary name.
            for (const fs::directory_entry& entry : fs::directory_iterator(Scratch())) {
                EXPECT_NE(entry.path().filename().string().rfind("held.xml", 0), 0u)
                    << entry.path();
            }
            continue;
        }
        EXPECT_EQ(FailedNames(out), std::vector<std::string>{"held.vlx:6"}) << out;
        EXPECT_EQ(Lines(out).back(), "2 passed, 1 failed") << out;
        EXPECT_NE(out.find("  found: 'stopped by SIGTERM'"), std::string::npos) << out;
        const ProgramRun suites = RunProgram(
            "/usr/bin/python3 -c 'import sys, junitparser\n"
            "for suite in junitparser.JUnitXml.fromfile(sys.argv[1]):\n"
            "    print(suite.name, suite.tests, suite.failures, suite.errors)' " +
                Quoted(junit),
            Scratch());
        EXPECT_EQ(Lines(suites.out), (std::vector<std::string>{"held 2 0 1", "beside 1 0 0"}))
            << suites.out << suites.err;
    }
    EXPECT_EQ(ScratchBackplane::Vlxsim({"heal", "all"}).status, 0);
}

// Each event of the recording but the calls, as "T EVENT FIELD=VALUE...", then the count of
// refreshing calls and of reading calls (with whether the end counted any left out); every line
// must be JSON.
constexpr char kRecordingSummary[] =
    "import sys, json\n"
    "refreshes = reads = 0\n"
    "for line in open(sys.argv[1]):\n"
    "    e = json.loads(line)\n"
    "    if e[\"event\"] == \"call\":\n"
    "        refreshes += e[\"op\"] == \"vlx_RefreshModuleWDT\" and e[\"result\"] == 1\n"
    "        reads += e[\"op\"] in (\"vlx_ReadDO\", \"vlx_ReadModuleSafeValueDO\", "
    "\"vlx_GetModuleWDTStatus\")\n"
    "        continue\n"
    "    left = e.pop(\"runner_reads_left_out\", None)\n"
    "    fields = [k + \"=\" + str(v) for k, v in e.items() if k not in (\"t\", \"pid\", "
    "\"backplane\", \"t0\")]\n"
    "    print(\"%.3f\" % e[\"t\"], \" \".join(fields))\n"
    "print(\"refreshing calls\", refreshes)\n"
    "print(\"reading calls %d%s\" % (reads, \", some left out\" if left else \"\"))";

TEST_F(ScenarioRunTest, RecordWritesWhatTheScenarioDidWithItsTimelineNamedInTheJunit) {
    const fs::path folder = Scratch() / "recordings";  // made by the command
    const fs::path junit = Scratch() / "recorded.xml";
    const fs::path scenario = Write("expiry.vlx",
                                    "modules 0:32\n"
                                    "arm 0 1 interrupt\n"
                                    "write 0 0xff\n"
                                    "safe 0 0x5\n"
                                    "refresh 0 every 200ms for 1s\n"
                                    "expect state 0 expired within 2s\n"
                                    "expect outputs 0 == 0x5\n"
                                    "expect interrupt 0 within 0ms\n");
    const ProgramRun run = Run({scenario, "--record", folder, "--junit", junit});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.err, "");  // the timeline drawn, nothing in the recording found damaged

    const fs::path recording = folder / "expiry.jsonl";
    const ProgramRun summary = Python(kRecordingSummary, {recording});
    ASSERT_EQ(summary.status, 0) << summary.err;
    // On the virtual clock each event comes exactly when its deadline gives: the last refresh
    // at 1 s, the expiry a timeout later with the outputs' fall and the interrupt.
    std::vector<std::string> expected = {
        "0.000 event=start version=1 scenario=" + scenario.string() +
            " runner_reads=left out clock=virtual",
        "0.000 event=arm slot=0 timeout_s=1 safe=0",
        "0.000 event=outputs slot=0 from=0 to=255 cause=write",
        "0.000 event=refresh slot=0 left_ms=1000.0",
    };
    for (const char* t : {"0.200", "0.400", "0.600", "0.800", "1.000"}) {
        expected.push_back(std::string(t) + " event=refresh slot=0 left_ms=800.0");
    }
    // Each expectation where it was decided, after the events it saw; the run's own reads of
    // the slot, to check them, left out.
    expected.insert(
        expected.end(),
        {
            "2.000 event=expire slot=0 late_ms=0.0",
            "2.000 event=outputs slot=0 from=255 to=5 cause=expiry",
            "2.000 event=interrupt slot=0 latency_ms=0.0",
            "2.000 event=expect slot=0 line=6 text=expect state 0 expired within 2s held=True "
            "found=expired",
            "2.000 event=expect slot=0 line=7 text=expect outputs 0 == 0x5 held=True "
            "found=outputs 0x00000005",
            "2.000 event=expect slot=0 line=8 text=expect interrupt 0 within 0ms held=True "
            "found=a callback ran",
            "2.000 event=end lost=0",
            "refreshing calls 6",
            "reading calls 0, some left out",
        });
    EXPECT_EQ(Lines(summary.out), expected) << summary.out;

    // The timeline beside it is the exporter's, and the exporter reads the recording whole.
    std::ifstream page(folder / "expiry.html");
    const std::string html{std::istreambuf_iterator<char>(page), {}};
    EXPECT_NE(html.find("<tr><td>0</td><td>6</td><td>200.0 ms</td>"), std::string::npos) << html;
    EXPECT_NE(html.find("at 2.000 s: safe outputs 0.0 ms after the deadline"), std::string::npos);
    // Titled by the scenario, its expectations drawn where they were checked and listed.
    EXPECT_NE(html.find("<title>" + scenario.string() + "</title>"), std::string::npos) << html;
    EXPECT_EQ(html.find("Recording of"), std::string::npos);
    EXPECT_NE(html.find("<g class=\"held\"><title>line 7, 2.000 s: expect outputs 0 == 0x5 held: "
                        "outputs 0x00000005</title>"),
              std::string::npos)
        << html;
    EXPECT_NE(html.find("<tr><td>2.000 s</td><td>8</td><td class=\"expiries\">expect interrupt 0 "
                        "within 0ms</td><td>held</td>"),
              std::string::npos);
    EXPECT_NE(html.find("The run's own reads of the slots, to check its expectations, are left "
                        "out"),
              std::string::npos);
    const ProgramRun exported =
        ScratchBackplane::Vlxsim({"export", recording, "-o", Scratch() / "expiry-again.html"});
    EXPECT_EQ(exported.status, 0) << exported.err;
    EXPECT_EQ(exported.err, "");

    // --record-all keeps the run's own reads, and says so.
    const fs::path all = Scratch() / "recordings-all";
    ASSERT_EQ(Run({scenario, "--record", all, "--record-all"}).status, 0);
    const ProgramRun kept = Python(kRecordingSummary, {all / "expiry.jsonl"});
    ASSERT_EQ(kept.status, 0) << kept.err;
    const std::vector<std::string> keptLines = Lines(kept.out);
    EXPECT_EQ(keptLines.front(), "0.000 event=start version=1 scenario=" + scenario.string() +
                                     " runner_reads=kept clock=virtual");
    EXPECT_EQ(keptLines.at(keptLines.size() - 3), "2.000 event=end lost=0");
    EXPECT_EQ(keptLines.back().rfind("reading calls ", 0), 0u);
    EXPECT_NE(keptLines.back(), "reading calls 0") << kept.out;
    EXPECT_EQ(ReadWholeFile(all / "expiry.html").find("are left out"), std::string::npos);

    const ProgramRun parsed = Junit(junit, JunitAsked::kProperties);
    ASSERT_EQ(parsed.status, 0) << parsed.err;
    EXPECT_EQ(Lines(parsed.out),
              (std::vector<std::string>{"expiry recording " + recording.string(),
                                        "expiry timeline " + (folder / "expiry.html").string()}));
}

TEST_F(ScenarioRunTest, RecordingTenVirtualMinutesLosesNothing) {
    const fs::path folder = Scratch() / "long-recording";
    fs::create_directories(folder);
    // 6,001 refreshes and their calls on one slot: many rings' worth.
    const fs::path scenario = Write("ten-minutes-fast.vlx",
                                    "arm 3 1\n"
                                    "refresh 3 every 100ms for 10m\n"
                                    "expect no expiry 3 for 10m\n"
                                    "expect state 3 expired within 1s\n");
    const ProgramRun run = Run({scenario, "--record", folder});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const ProgramRun summary = Python(kRecordingSummary, {folder / "ten-minutes-fast.jsonl"});
    ASSERT_EQ(summary.status, 0) << summary.err;
    const std::vector<std::string> lines = Lines(summary.out);
    ASSERT_GE(lines.size(), 3u);
    const auto count = [&](const std::string& part) {
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.find(part) != std::string::npos;
        });
    };
    EXPECT_EQ(count(" event=refresh slot=3 left_ms=900.0"), 6000);
    EXPECT_EQ(count(" event=lost"), 0);
    EXPECT_EQ(std::vector<std::string>(lines.end() - 5, lines.end()),
              (std::vector<std::string>{"601.000 event=expire slot=3 late_ms=0.0",
                                        "601.000 event=expect slot=3 line=4 text=expect state 3 "
                                        "expired within 1s held=True found=expired",
                                        "601.000 event=end lost=0", "refreshing calls 6001",
                                        "reading calls 0, some left out"}));
}

TEST_F(ScenarioRunTest, RecordingOnTheRealClockHasTheLinesVlxsimRecordWrites) {
    const fs::path folder = Scratch() / "real-recording";
    fs::create_directories(folder);
    const fs::path recorded = Scratch() / "recorder.jsonl";
    ChildProcess recorder({VLXSIM_PROGRAM, "record", "-o", recorded.string()},
                          Scratch() / "recorder-errors");
    // The recorder has started once its first line is out.
    for (int i = 0; i < 500 && (!fs::exists(recorded) || fs::file_size(recorded) == 0); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GT(fs::file_size(recorded), 0u);
    const fs::path scenario = Write("real.vlx",
                                    "clock real\n"
                                    "modules 0:32\n"
                                    "arm 0 2\n"
                                    "write 0 0x3\n"
                                    "refresh 0\n"
                                    "wait 30ms\n"
                                    "refresh 0\n"
                                    "fail 0 ReadDO 1\n"
                                    "heal 0\n"
                                    "disarm 0\n"
                                    "expect state 0 off\n");
    const ProgramRun run = Run({scenario, "--record", folder});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(recorder.Stop(SIGTERM), 0);

    // Without their times (counted from different starts), the run's lines of events are, in
    // order and to the character, lines that the recorder wrote of the same events, but for
    // the run's own reads of the slot (those of the process that armed it), which are left out
    // and counted; its expectations are its own lines.
    const ProgramRun compared = Python(
        "import sys, re, json\n"
        "def lines(path):\n"
        "    return [re.sub(r\"^[{]\\\"t\\\":[0-9.]+,\", \"{\", l) for l in open(path)]\n"
        "run, rec = lines(sys.argv[1]), lines(sys.argv[2])\n"
        "body = [l for l in run[1:-1] if json.loads(l)[\"event\"] != \"expect\"]\n"
        "runner = next(json.loads(l)[\"pid\"] for l in body if json.loads(l)[\"event\"] == "
        "\"arm\")\n"
        "def look(l):\n"
        "    e = json.loads(l)\n"
        "    return e[\"event\"] == \"call\" and e[\"pid\"] == runner and e[\"op\"] in "
        "(\"vlx_ReadDO\", \"vlx_GetModuleWDTStatus\")\n"
        "kept = [l for l in rec if not look(l)]\n"
        "at = [i for i in range(len(kept)) if kept[i:i + len(body)] == body]\n"
        "print(len(body), bool(at), run[0].split(\",\\\"t0\\\"\")[0] == "
        "rec[0].split(\",\\\"t0\\\"\")[0], run[-1].strip())\n"
        "print(len(rec) - len(kept), sum(look(l) for l in run))\n"
        "print(sorted(set(re.search(r\"\\\"event\\\":\\\"(\\w+)\", l).group(1) for l in "
        "run[1:-1])))\n"
        "print([json.loads(l)[\"text\"] for l in run if json.loads(l)[\"event\"] == "
        "\"expect\"])",
        {folder / "real.jsonl", recorded});
    ASSERT_EQ(compared.status, 0) << compared.err;
    const std::vector<std::string> lines = Lines(compared.out);
    ASSERT_EQ(lines.size(), 4u) << compared.out;
    EXPECT_NE(lines[0].find(" True True {\"event\":\"end\",\"lost\":0,"
                            "\"runner_reads_left_out\":1}"),
              std::string::npos)
        << lines[0];
    EXPECT_EQ(lines[1], "1 0");  // the status read of "expect state 0 off", and only there
    EXPECT_EQ(lines[2],
              "['arm', 'call', 'disarm', 'expect', 'fault', 'heal', 'outputs', 'refresh']");
    EXPECT_EQ(lines[3], "['expect state 0 off']");
}

TEST_F(ScenarioRunTest, RecordingARealClockExampleHasTheProgramsEvents) {
    const fs::path folder = Scratch() / "example-recording";
    fs::create_directories(folder);
    // The example as it runs on the real clock.
    std::string text = ReadWholeFile(EXAMPLE_SCENARIOS "/hung-task.vlx");
    text.replace(text.find("clock virtual\n"), 14, "clock real\n");
    const ProgramRun run = Run({Write("hung-task.vlx", text), "--record", folder});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.err, "");
    // From the controller's arming on, its events in order (refreshes as one), then whose they
    // were: the controller's own arming and callback, and the scenario's reset before them. The
    // expiry is the first process's to notice it, the controller's or the scenario's.
    const ProgramRun summary = Python(
        "import sys, json, itertools\n"
        "events = [json.loads(l) for l in open(sys.argv[1])]\n"
        "events = [e for e in events if e[\"event\"] not in (\"call\", \"expect\")]\n"
        "arm = next(i for i, e in enumerate(events) if e[\"event\"] == \"arm\")\n"
        "kinds = [e[\"event\"] for e in events[arm:]]\n"
        "print(\" \".join(k for k, _ in itertools.groupby(kinds)))\n"
        "refreshes = [e for e in events if e[\"event\"] == \"refresh\"]\n"
        "print(len(refreshes) >= 3, all(0 < e[\"left_ms\"] <= 1000 for e in refreshes))\n"
        "pid = lambda kind: next(e[\"pid\"] for e in events if e[\"event\"] == kind)\n"
        "print(pid(\"arm\") == pid(\"interrupt\"), pid(\"reset\") != pid(\"arm\"))\n"
        "print(next(e for e in events if e[\"event\"] == \"outputs\" and e[\"cause\"] == "
        "\"expiry\")[\"to\"])",
        {folder / "hung-task.jsonl"});
    ASSERT_EQ(summary.status, 0) << summary.err;
    EXPECT_EQ(Lines(summary.out), (std::vector<std::string>{
                                      "arm refresh expire outputs interrupt end",
                                      "True True",
                                      "True True",
                                      "0",
                                  }));
    EXPECT_TRUE(fs::exists(folder / "hung-task.html"));
}

TEST_F(ScenarioRunTest, RecordRefusesWhatItCannotWrite) {
    const fs::path a = Scratch() / "a";
    const fs::path b = Scratch() / "b";
    fs::create_directories(a);
    fs::create_directories(b);
    std::ofstream(a / "same.vlx") << "arm 0 1\n";
    std::ofstream(b / "same.vlx") << "arm 0 1\n";
    const ProgramRun twice = Run({a / "same.vlx", b / "same.vlx", "--record", Scratch()});
    EXPECT_EQ(twice.status, 2);
    EXPECT_EQ(twice.out, "");
    EXPECT_NE(twice.err.find("two scenarios would both be recorded as"), std::string::npos)
        << twice.err;
    EXPECT_FALSE(fs::exists(Scratch() / "same.jsonl"));

    const ProgramRun notFolder = Run({a / "same.vlx", "--record", a / "same.vlx"});
    EXPECT_EQ(notFolder.status, 2);
    EXPECT_NE(notFolder.err.find("not a folder"), std::string::npos) << notFolder.err;

    // The recording's own name taken by a folder: the scenario cannot run.
    fs::create_directories(b / "same.jsonl");
    const ProgramRun blocked =
        Run({Write("same.vlx", "arm 0 1\nexpect state 0 running\n"), "--record", b});
    EXPECT_EQ(blocked.status, 2) << blocked.out;
    EXPECT_NE(blocked.err.find("the recording cannot be made: " + (b / "same.jsonl").string() +
                               " cannot be written"),
              std::string::npos)
        << blocked.err;
    EXPECT_EQ(Lines(blocked.out).back(), "0 passed, 1 failed");
}

// A recording whose name leads to the backplane file itself (a link left there) is refused,
// and the backplane is left as it was: no process on it loses its state.
TEST_F(ScenarioRunTest, RecordNeverWritesOverTheBackplane) {
    const fs::path backplane = Scratch() / "backplane";
    const fs::path folder = Scratch() / "onto-backplane";
    fs::create_directories(folder);
    const fs::path scenario =
        Write("onto.vlx", "clock real\narm 0 1\nexpect state 0 running\ndisarm 0\n");
    ASSERT_EQ(Run({scenario}).status, 0);  // the backplane is there
    const auto size = fs::file_size(backplane);
    fs::create_symlink(backplane, folder / "onto.jsonl");
    const ProgramRun run = Run({scenario, "--record", folder});
    EXPECT_EQ(run.status, 2) << run.out;
    EXPECT_NE(run.err.find("cannot be written"), std::string::npos) << run.err;
    EXPECT_EQ(fs::file_size(backplane), size);
    EXPECT_EQ(Run({scenario}).status, 0) << "the backplane still serves";
}

TEST_F(ScenarioRunTest, ThroughVlxsimServeOnLoopback) {
    ServeProcess server(Scratch());
    ASSERT_NE(server.port, 0) << server.Errors();
    const fs::path scenario =
        Write("served.vlx", "target modbus://127.0.0.1:" + std::to_string(server.port) +
                                "?timeout=2000\n"
                                "modules 0:32,1:16\n"
                                "reset\n"
                                "safe 1 0x0f0f\n"
                                "write 1 0xffff\n"
                                "arm 1 1 interrupt\n"
                                "refresh 1 every 200ms for 1s\n"
                                "expect refreshed 1 every <= 400ms for 1s\n"
                                "expect outputs 1 == 0xffff\n"
                                "fail 1 RefreshModuleWDT 1\n"
                                "refresh 1\n"
                                "expect state 1 expired within 2s\n"
                                "expect outputs 1 == 0x0f0f\n"
                                "expect status 1 == EN,TO,INT,SAFE\n"
                                "expect interrupt 1 within 2s\n");
    const fs::path folder = Scratch() / "served-recording";
    const ProgramRun run = Run({scenario, "--record", folder});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(Lines(run.out).back(), "6 passed, 0 failed") << run.out;
    EXPECT_NE(run.out.find("# " + scenario.string() + ":11: refresh 1: the library refused it"),
              std::string::npos)
        << run.out;
    // Its recording is the served backplane's: the requests answered, the refused one with its
    // exception, and the expiry that followed.
    const ProgramRun summary = Python(
        "import sys, json\n"
        "events = [json.loads(l) for l in open(sys.argv[1])]\n"
        "served = [e for e in events if e[\"event\"] == \"modbus\"]\n"
        "print(len(served) > 10, all(e[\"peer\"].startswith(\"127.0.0.1:\") for e in served),\n"
        "      sum(e[\"exception\"] != 0 for e in served))\n"
        "print([(e[\"event\"], e.get(\"to\")) for e in events if e.get(\"slot\") == 1 and\n"
        "       e[\"event\"] in (\"expire\", \"outputs\") and e.get(\"cause\") != \"reset\"])",
        {folder / "served.jsonl"});
    ASSERT_EQ(summary.status, 0) << summary.err;
    EXPECT_EQ(Lines(summary.out),
              (std::vector<std::string>{
                  "True True 1", "[('outputs', 65535), ('expire', None), ('outputs', 3855)]"}));
}

// What each expectation saw, its line and what it found, or "ok" for one that held.
TEST_F(ScenarioRunTest, ExpectationsHoldOnlyOnWhatTheyRead) {
    const struct {
        std::string name;
        std::string text;
        std::vector<std::string> found;  // each expectation's, in order
    } cases[] = {
        // A read that fails is no value, and is made again within its time.
        {"failed-read",
         "modules 0:32\narm 0 5\nfail 0 GetModuleWDTStatus 1000\n"
         "expect state 0 off within 10ms\nexpect status 0 == 0\nheal 0\n"
         "fail 0 GetModuleWDTStatus 1\nexpect state 0 running within 10ms\n"
         "write 0 0x5\nfail 0 ReadDO 1\nexpect outputs 0 == 5 within 10ms\n"
         "fail 0\nexpect outputs 0 == 5 within 10ms\n",
         {"the read failed: a fail fault on vlx_GetModuleWDTStatus",
          "the read failed: a fail fault on vlx_GetModuleWDTStatus", "ok", "ok",
          "the read failed: slot 0 fails every call"}},
        // A line that failed uses up nothing: the next expectation finds what it read.
        {"lines",
         "clock real\nspawn /bin/sh -c \"echo a1; echo b; echo a2; exec sleep 30\"\n"
         "expect line \"b2\" within 300ms\nexpect line \"^b$\" within 1s\n"
         "expect line \"a1\" within 100ms\nexpect line \"a2\" within 1s\n",
         {"no such line; the last was \"a2\"", "ok", "no such line; the last was \"a2\"", "ok"}},
        // Counts since the scenario began, and an expiry held to the deadline of the refresh
        // before it, exactly on the virtual clock.
        {"counts",
         "modules 0:32\narm 0 1\nrefresh 0 every 200ms for 1s\n"
         "expect refreshes 0 == 6 within 2s\nexpect expiry 0 within 0ms of last refresh\n"
         "expect expiries 0 == 1\nexpect expiry 0 within 1s of last refresh\n"
         "expect expiries 0 == 2 within 1s\narm 0 2\nwait 1.5s\nrefresh 0\n"
         "expect refreshes 0 == 6\nexpect expiry 0 within 0ms of last refresh\n",
         {"ok", "ok", "ok", "no expiry", "1 expiry", "7 refreshes", "ok"}},
        // Its standard output a terminal by default, so that stdio writes each line as it
        // ends, and no \r; its standard error a pipe of its own; a pipe when asked, where a
        // line waits in stdio's buffer (unless the environment asks Python for none).
        {"terminal",
         "clock real\nspawn /usr/bin/env -u PYTHONUNBUFFERED /usr/bin/python3 -c \"import os, sys, "
         "time; print('out', "
         "os.isatty(1), os.isatty(2)); print('err', file=sys.stderr); time.sleep(1)\"\n"
         "expect line \"^out True False$\" within 900ms\nexpect line \"^err$\" within 1s\n"
         "expect exit 0 within 3s\n"
         "spawn --pipe /usr/bin/env -u PYTHONUNBUFFERED /usr/bin/python3 -c \"import time; "
         "print('piped'); time.sleep(30)\"\n"
         "expect line \"piped\" within 500ms\n",
         {"ok", "ok", "ok", "no such line"}},
        // The program under test gone, the backplane raises the interrupt it had asked for,
        // and no callback of it runs.
        {"gone",
         "clock real\nmodules 0:32\nreset\n"
         "spawn /bin/sh -c \"./controller --slot 0 --timeout 1 --period 100 & sleep 0.5; "
         "kill -9 $!; echo gone; exec sleep 30\"\n"
         "expect line \"gone\" within 3s\nexpect raised 0 within 3s\n"
         "expect interrupt 0 within 500ms\n",
         {"ok", "ok", "none, though the backplane raised 1 interrupt on the slot in the scenario"}},
        // The scenario's own callback is not the program's.
        {"own",
         "clock real\nmodules 0:32\nreset\nspawn /bin/sleep 30\narm 0 1 interrupt\n"
         "wait 1.5s\nexpect interrupt 0 within 500ms\nexpect raised 0 within 0ms\ndisarm 0\n",
         {"none, though the backplane raised 1 interrupt on the slot in the scenario", "ok"}},
        {"own-alone",
         "modules 0:32\narm 0 1 interrupt\nexpect interrupt 0 within 2s\n"
         "expect interrupt 0 within 2s\nexpect raised 0 within 0ms\n",
         {"ok", "none, though the backplane raised 1 interrupt on the slot in the scenario", "ok"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ProgramRun run = Run({Write(c.name + ".vlx", c.text).string()});
        std::vector<std::string> found;
        for (const std::string& line : Lines(run.out)) {
            if (line.rfind("ok ", 0) == 0) {
                found.push_back("ok");
            } else if (line.rfind("  found: '", 0) == 0) {
                found.push_back(line.substr(10, line.size() - 11));
            }
        }
        // The YAML block's single quotes: a quote inside is written twice.
        for (std::string& text : found) {
            for (std::size_t at = 0; (at = text.find("''", at)) != std::string::npos; ++at) {
                text.erase(at, 1);
            }
        }
        EXPECT_EQ(found, c.found) << run.out << run.err;
        EXPECT_EQ(run.status, 1) << run.out;
    }
}

// Through vlxsim serve, a slow bus delays the request that owes the delay: the program's
// refresh is held past its 500 ms, and for the two seconds after, while that request still
// waits, the run's own reads of the slot are answered within their 500 ms all the same.
TEST_F(ScenarioRunTest, ADelayedRequestHoldsUpNoOtherOnTheSlot) {
    ServeProcess server(Scratch());
    ASSERT_NE(server.port, 0) << server.Errors();
    std::string text = "target modbus://127.0.0.1:" + std::to_string(server.port) +
                       "?timeout=500\n"
                       "modules 0:32\n"
                       "reset\n"
                       "spawn ./controller --slot 0 --timeout 10 --period 50 --outputs 0xff\n"
                       "expect line \"armed slot 0\" within 3s\n"
                       "delay 0 RefreshModuleWDT 4s\n"
                       "expect line \"refresh failed on slot 0\" within 1s\n";
    for (int i = 0; i < 10; ++i) {
        text += "wait 200ms\nexpect outputs 0 == 0xff\nexpect state 0 running\n";
    }
    text += "heal 0\n";
    const fs::path junit = Scratch() / "held-request.xml";
    const ProgramRun run =
        Run({Write("held-request.vlx", text).string(), "--junit", junit.string()});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(Lines(run.out).back(), "22 passed, 0 failed") << run.out;

    // A status read that the slow bus keeps past its timeout is no state: none is "off".
    const std::string target = "modbus://127.0.0.1:" + std::to_string(server.port) + "?timeout=500";
    const ProgramRun slow =
        Run({Write("slow-status.vlx", "target " + target +
                                          "\nmodules 0:32\nreset\narm 0 10\n"
                                          "delay 0 GetModuleWDTStatus 1s\n"
                                          "expect state 0 off within 1s\nheal 0\n"
                                          "expect state 0 running within 3s\ndisarm 0\n")
                 .string()});
    EXPECT_EQ(slow.status, 1) << slow.out << slow.err;
    EXPECT_NE(slow.out.find("not ok 1 - " + (Scratch() / "slow-status.vlx").string() +
                            ":6: expect state 0 off within 1s\n  ---\n  expected: 'off'\n"
                            "  found: 'the read failed: no answer from " +
                            target + "'"),
              std::string::npos)
        << slow.out;
    EXPECT_EQ(Lines(slow.out).back(), "1 passed, 1 failed") << slow.out;
}

// A status read that fails on a slot whose watchdog is off reads as 0 from the operation, as
// the state "off" does: the run tells them apart, reports the failure with its reason and reads
// again within the window. Through vlxsim serve, a read the slow bus keeps past the client's
// timeout fails at the client, and a fault on the served backplane fails at the server, which
// answers an exception rather than the inputs of a watchdog that is off.
TEST_F(ScenarioRunTest, AStatusReadThatFailsOnASlotThatIsOffIsNoState) {
    ServeProcess server(Scratch());
    ASSERT_NE(server.port, 0) << server.Errors();
    const std::string target = "modbus://127.0.0.1:" + std::to_string(server.port) + "?timeout=300";
    const struct {
        const char* name;
        const char* fault;
        const char* why;
    } cases[] = {
        {"slow-off", "delay 0 GetModuleWDTStatus 1s\n", "no answer from "},
        {"failed-off", "fail 0 GetModuleWDTStatus 1000\n",
         "a fail fault on vlx_GetModuleWDTStatus"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path scenario =
            Write(std::string(c.name) + ".vlx",
                  "target " + target + "\nmodules 0:32\nreset\n" + c.fault +
                      "expect state 0 off within 200ms\nheal 0\nexpect state 0 off within 3s\n");
        const ProgramRun run = Run({scenario.string()});
        EXPECT_EQ(run.status, 1) << run.out << run.err;
        const std::string why =
            std::string("the read failed: ") + c.why + (c.why[0] == 'n' ? target : "");
        EXPECT_NE(run.out.find("not ok 1 - " + scenario.string() +
                               ":5: expect state 0 off within 200ms\n  ---\n  expected: 'off'\n"
                               "  found: '" +
                               why + "'"),
                  std::string::npos)
            << run.out;
        EXPECT_NE(run.out.find("ok 2 - " + scenario.string() + ":7: expect state 0 off within 3s"),
                  std::string::npos)
            << run.out;
        EXPECT_EQ(Lines(run.out).back(), "1 passed, 1 failed") << run.out;
    }
}

// Through vlxsim serve, the server makes the run's reads: a recording leaves out the reads
// answered on the run's own connections, their requests and the server's calls for them, and
// keeps the writes the scenario made; --record-all keeps them all.
TEST_F(ScenarioRunTest, RecordingThroughVlxsimServeLeavesOutTheRunsReads) {
    ServeProcess server(Scratch());
    ASSERT_NE(server.port, 0) << server.Errors();
    const fs::path scenario =
        Write("served-record.vlx", "target modbus://127.0.0.1:" + std::to_string(server.port) +
                                       "?timeout=500\nmodules 0:32\nreset\narm 0 5\n"
                                       "write 0 0x3\nexpect state 0 running within 1s\n"
                                       "expect outputs 0 == 0x3 within 1s\ndisarm 0\n");
    // The requests by kind (read or write), the server's reading calls, and the count left out.
    constexpr char kServed[] =
        "import sys, json\n"
        "events = [json.loads(l) for l in open(sys.argv[1])]\n"
        "requests = [e[\"function\"] for e in events if e[\"event\"] == \"modbus\"]\n"
        "reads = sum(f <= 4 for f in requests)\n"
        "calls = sum(e[\"event\"] == \"call\" and e[\"op\"] in (\"vlx_ReadDO\", "
        "\"vlx_GetModuleWDTStatus\") for e in events)\n"
        "out = events[-1].get(\"runner_reads_left_out\")\n"
        "print(reads > 0 and \"reads\" or \"no reads\", sum(f > 4 for f in requests), "
        "calls > 0 and \"calls\" or \"no calls\", out and \"some left out\" or out)";
    const fs::path left = Scratch() / "served-left";
    const fs::path all = Scratch() / "served-all";
    ASSERT_EQ(Run({scenario, "--record", left}).status, 0);
    ASSERT_EQ(Run({scenario, "--record", all, "--record-all"}).status, 0);
    const ProgramRun leftOut = Python(kServed, {left / "served-record.jsonl"});
    ASSERT_EQ(leftOut.status, 0) << leftOut.err;
    // The three writes (arming, outputs, turning off) in both.
    EXPECT_EQ(leftOut.out, "no reads 3 no calls some left out\n");
    const ProgramRun kept = Python(kServed, {all / "served-record.jsonl"});
    ASSERT_EQ(kept.status, 0) << kept.err;
    EXPECT_EQ(kept.out, "reads 3 calls None\n");
}

TEST_F(ScenarioRunTest, ThroughTheStandInCoupler) {
    ChildProcess coupler({"/usr/bin/python3", COUPLER_STANDIN}, Scratch() / "coupler-errors");
    const std::string listening = coupler.ReadLine();
    ASSERT_EQ(listening.rfind("coupler: listening on 127.0.0.1:", 0), 0u)
        << listening << ReadWholeFile(Scratch() / "coupler-errors");
    const std::string target =
        "modbus://127.0.0.1:" + listening.substr(listening.rfind(':') + 1) + "?profile=coupler";
    const fs::path scenario = Write("coupler.vlx", "target " + target +
                                                       "\n"
                                                       "write 0 0x81ff\n"
                                                       "arm 0 1\n"
                                                       "refresh 0 every 200ms for 1s\n"
                                                       "expect outputs 0 == 0x81ff\n"
                                                       "expect state 0 running\n"
                                                       "expect state 0 expired within 3s\n"
                                                       "expect outputs 0 == 0\n"
                                                       "disarm 0\n"
                                                       "expect state 0 off\n");
    const ProgramRun run = Run({scenario});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(Lines(run.out).back(), "5 passed, 0 failed") << run.out;
    EXPECT_EQ(coupler.ReadLine(2000), "outputs 0x81ff");
    EXPECT_EQ(coupler.ReadLine(2000), "started 1000");

    // The coupler has no backplane of this machine behind it: faults are refused.
    const ProgramRun refused = Run({Write("coupler-fault.vlx", "target " + target + "\nfail 0\n")});
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.out, "");
    coupler.Stop(SIGTERM);
}

}  // namespace
