// vlxsim run's reports as CI reads them: TAP by prove, by TAP::Parser and by a strict YAML
// reader, JUnit by junitparser and xmllint. A pattern reads as the scenario has it, the
// program's streams are in the JUnit file, and a scenario that cannot run says why in both.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/RunProgram.h"
#include "support/ScratchFolder.h"
#include "vlxsim/vlxsim.h"

namespace fs = std::filesystem;

namespace {

// Each test point as "ok|not ok DESCRIPTION" and each YAML key as "  KEY: VALUE", as
// TAP::Parser reads them.
constexpr char kTapParser[] =
    "perl -MTAP::Parser -e 'open my $f, \"<\", $ARGV[0] or die; local $/; my $t = <$f>;\n"
    "my $p = TAP::Parser->new({tap => $t});\n"
    "while (my $r = $p->next) {\n"
    "  if ($r->is_test) { print +($r->is_ok ? \"ok \" : \"not ok \"), $r->description, \"\\n\" }\n"
    "  elsif ($r->is_yaml) { my $d = $r->data; print \"  $_: $d->{$_}\\n\" for sort keys %$d }\n"
    "}\n"
    "print \"parse errors: \", scalar($p->parse_errors), \"\\n\"' ";

// Each YAML block's keys as a strict YAML reader reads them, "  KEY: VALUE" in the same order.
constexpr char kYamlReader[] =
    "/usr/bin/python3 -c 'import sys, yaml\n"
    "block = None\n"
    "for line in open(sys.argv[1], encoding=\"utf-8\"):\n"
    "    if line == \"  ---\\n\": block = []\n"
    "    elif line == \"  ...\\n\":\n"
    "        data = yaml.safe_load(\"\".join(block))\n"
    "        for key in sorted(data): print(\"  %s: %s\" % (key, data[key]))\n"
    "        block = None\n"
    "    elif block is not None: block.append(line[2:])' ";

// Each test case as "NAME|KIND|MESSAGE" (KIND: passed, Failure or Error), then each suite's
// counts and its streams, as junitparser reads them.
constexpr char kJunitReader[] =
    "/usr/bin/python3 -c 'import sys, junitparser\n"
    "for suite in junitparser.JUnitXml.fromfile(sys.argv[1]):\n"
    "    for case in suite:\n"
    "        kinds = [type(r).__name__ + \"|\" + r.message for r in case.result]\n"
    "        print(case.name + \"|\" + (kinds[0] if kinds else \"passed\"))\n"
    "    print(\"suite\", suite.name, suite.tests, suite.failures, suite.errors)\n"
    "    out = suite._elem.find(\"system-out\")\n"
    "    err = suite._elem.find(\"system-err\")\n"
    "    open(sys.argv[1] + \".\" + suite.name + \".out\", \"w\").write(\"\" if out is None else "
    "out.text)\n"
    "    open(sys.argv[1] + \".\" + suite.name + \".err\", \"w\").write(\"\" if err is None else "
    "err.text)' ";

class RunReportsTest : public testing::Test {
  protected:
    void SetUp() override {
        // A backplane folder of the test's own, closed to others as the library wants it.
        fs::create_directory(m_scratch.path() / "private");
        fs::permissions(m_scratch.path() / "private", fs::perms::owner_all);
    }
    ProgramRun Run(const std::string& arguments, const fs::path& backplane) {
        return RunProgram("VLXSIM_BACKPLANE=" + Quoted(backplane) +
                              " VLXSDK_TARGET= " + Quoted(VLXSIM_PROGRAM) + " run " + arguments,
                          m_scratch.path());
    }
    ProgramRun Read(const char* reader, const fs::path& file) {
        return RunProgram(reader + Quoted(file), m_scratch.path());
    }
    fs::path Write(const std::string& name, const std::string& text) {
        const fs::path path = m_scratch.path() / name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    fs::path operator/(const std::string& name) const { return m_scratch.path() / name; }

    ScratchFolder m_scratch{"vlxsim-run-reports"};
};

// A pattern's backslashes, a "#" and a quote in the description and the YAML block, and the
// program's two streams with what XML cannot carry, more on standard output than is kept.
TEST_F(RunReportsTest, APatternReadsAsTheScenarioHasItAndTheStreamsAreKept) {
    const std::string pattern = R"(f\(x\) # it's \\#)";
    const fs::path scenario = Write(
        "quoted.vlx",
        "clock real\n"
        "spawn /usr/bin/python3 -c \"import sys; sys.stdout.write('x' * 99 + '\\n' * 1000 + 'f(x) "
        "<&> said\\n'); sys.stdout.flush(); sys.stderr.buffer.write(b'bad \\x01 \\xff "
        "\\xef\\xbf\\xbe "
        "caf\\xc3\\xa9\\n'); sys.stderr.flush(); import time; time.sleep(30)\"\n"
        "expect line \"said$\" within 5s\n"
        "expect line \"" +
            pattern + "\" within 1s\n");
    const fs::path junit = *this / "quoted.xml";
    const ProgramRun run =
        Run(Quoted(scenario) + " --junit " + Quoted(junit), *this / "private/bp");
    ASSERT_EQ(run.status, 1) << run.out << run.err;

    const std::string name = scenario.string() + ":4: expect line \"" + pattern + "\" within 1s";
    const fs::path tap = Write("quoted.tap", run.out);
    const ProgramRun parsed = Read(kTapParser, tap);
    ASSERT_EQ(parsed.status, 0) << parsed.err;
    const std::vector<std::string> lines = Lines(parsed.out);
    ASSERT_EQ(lines.size(), 6u) << parsed.out;
    // TAP::Parser gives the description as written: one backslash for each of the file's, but
    // the "#" escaped and the backslashes just before it doubled.
    EXPECT_EQ(lines[1], R"(not ok - )" + scenario.string() +
                            R"(:4: expect line "f\(x\) \# it's \\\\\#" within 1s)");
    const std::vector<std::string> block = {
        "  at: " + scenario.string() + ":4",
        "  expected: a line matching \"" + pattern + "\"",
        // Standard error came last; what is no UTF-8 is written out, as YAML must be text.
        "  found: no such line; the last was \"bad \\x01 \\xff \\xef\\xbf\\xbe caf\xc3\xa9\"",
    };
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.begin() + 5), block) << parsed.out;
    EXPECT_EQ(lines[5], "parse errors: 0");
    const ProgramRun yaml = Read(kYamlReader, tap);
    ASSERT_EQ(yaml.status, 0) << yaml.err;
    EXPECT_EQ(Lines(yaml.out), block);
    const ProgramRun prove = RunProgram("prove -v -e cat " + Quoted(tap), m_scratch.path());
    EXPECT_NE(prove.out.find("Failed 1/2 subtests"), std::string::npos) << prove.out << prove.err;

    EXPECT_EQ(RunProgram("xmllint --noout " + Quoted(junit), m_scratch.path()).status, 0);
    const ProgramRun read = Read(kJunitReader, junit);
    ASSERT_EQ(read.status, 0) << read.err;
    EXPECT_EQ(Lines(read.out),
              (std::vector<std::string>{
                  scenario.string() + ":3: expect line \"said$\" within 5s|passed",
                  name + "|Failure|expected a line matching \"" + pattern +
                      "\", found no such line; the last was \"bad \\x01 \\xff \\xef\\xbf\\xbe "
                      "caf\xc3\xa9\"",
                  "suite quoted 2 1 0",
              }));
    // Standard output: its last 64 KiB, after a note of what came before them.
    const std::string written = std::string(99, 'x') + std::string(1000, '\n') + "f(x) <&> said\n";
    const std::string out = ReadWholeFile(junit.string() + ".quoted.out");
    EXPECT_EQ(out, written);
    // Standard error apart, with what XML 1.0 cannot carry written out as bytes.
    EXPECT_EQ(ReadWholeFile(junit.string() + ".quoted.err"),
              "bad \\x01 \\xff \\xef\\xbf\\xbe caf\xc3\xa9\n");
}

// Side by side, each scenario runs in a process of its own: what its program wrote, and an
// expectation a stop left unchecked, reach the report as they do from a run of one file.
TEST_F(RunReportsTest, TheStreamsOfScenariosSideBySideAreKept) {
    std::string files;
    for (const char* name : {"left", "right"}) {
        files += Quoted(Write(std::string(name) + ".vlx",
                              std::string("clock real\nspawn /bin/echo said-") + name +
                                  "\nexpect line \"said\" within 5s\n")) +
                 " ";
    }
    const fs::path junit = *this / "both.xml";
    const ProgramRun run =
        Run("--jobs 2 " + files + "--junit " + Quoted(junit), *this / "private/bp");
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    ASSERT_EQ(Read(kJunitReader, junit).status, 0);
    EXPECT_EQ(ReadWholeFile(junit.string() + ".left.out"), "said-left\n");
    EXPECT_EQ(ReadWholeFile(junit.string() + ".right.out"), "said-right\n");
}

TEST_F(RunReportsTest, WhatAProgramWritesBeyondTheBoundIsCutWithANote) {
    const fs::path scenario =
        Write("loud.vlx",
              "clock real\n"
              "spawn /usr/bin/python3 -c \"import sys; [print('line %06d' % i) for i in "
              "range(20000)]; print('last'); sys.stdout.flush(); import time; time.sleep(30)\"\n"
              "expect line \"^last$\" within 10s\n");
    const fs::path junit = *this / "loud.xml";
    const ProgramRun run =
        Run(Quoted(scenario) + " --junit " + Quoted(junit), *this / "private/bp");
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    ASSERT_EQ(Read(kJunitReader, junit).status, 0);
    const std::string out = ReadWholeFile(junit.string() + ".loud.out");
    const std::size_t total = 20000 * 12 + 5;
    const std::string note = "[vlxsim: the first " + std::to_string(total - 64 * 1024) +
                             " bytes of " + std::to_string(total) + " are left out]\n";
    ASSERT_EQ(out.rfind(note, 0), 0u) << out.substr(0, 200);
    EXPECT_EQ(out.size(), note.size() + 64 * 1024);
    EXPECT_EQ(out.substr(out.size() - 17), "line 019999\nlast\n");
}

// The library's refusal as a caller's report takes it: the line it wrote, cut to the room given,
// and nothing once a file can be used.
TEST_F(RunReportsTest, TheLibraryGivesWhyTheBackplaneCannotBeUsed) {
    setenv("VLXSIM_BACKPLANE", (*this / "private/bp").c_str(), 1);
    const fs::path open = *this / "open";
    fs::create_directory(open);
    fs::permissions(open, fs::perms::all);
    ASSERT_EQ(vlxsim_UseBackplaneFile((open / "backplane").c_str()), 0);
    char reason[256] = {};
    const int length = vlxsim_BackplaneRefusal(reason, sizeof reason);
    const std::string why = reason;
    EXPECT_EQ(static_cast<std::size_t>(length), why.size());
    EXPECT_EQ(why.rfind((open / "backplane").string() + ": its folder " + open.string() +
                            " is open to others (mode 0777",
                        0),
              0u)
        << why;
    char cut[6] = {'x', 'x', 'x', 'x', 'x', 'x'};
    EXPECT_EQ(vlxsim_BackplaneRefusal(cut, sizeof cut), length);
    EXPECT_EQ(std::string(cut), why.substr(0, 5));
    EXPECT_EQ(vlxsim_BackplaneRefusal(nullptr, 0), length);

    ASSERT_EQ(vlxsim_UseBackplaneFile((*this / "private/bp").c_str()), 1);
    EXPECT_EQ(vlxsim_BackplaneRefusal(reason, sizeof reason), 0);
    EXPECT_EQ(std::string(reason), "");
}

// A scenario that cannot run: each expectation left is an error with the reason, in TAP's YAML
// block and as JUnit's <error>, and a scenario without expectations is a failed point of its
// own in TAP, within the plan, and an error case of its own in JUnit.
TEST_F(RunReportsTest, AScenarioThatCannotRunSaysWhyInBothReports) {
    // A backplane folder the library refuses: open to everyone.
    const fs::path open = *this / "open";
    fs::create_directory(open);
    fs::permissions(open, fs::perms::all);
    const fs::path refused = open / "backplane";
    const fs::path missing = *this / "no-such-program";
    const struct {
        std::string name;
        std::string text;
        fs::path backplane;
        std::vector<std::string> cases;  // each case's name after the file's, "|" and its kind
        std::string why;                 // after the file's name; "" for the library's own line
    } cases[] = {
        {"refused",
         "clock real\nexpect state 0 off\nexpect state 1 off\n",
         refused,
         {":2: expect state 0 off|Error", ":3: expect state 1 off|Error"},
         ""},
        {"quiet", "clock real\nwrite 0 1\n", refused, {"|Error"}, ""},
        {"missing",
         "clock real\nexpect state 0 off\nspawn " + missing.string() +
             "\nexpect exit 0 within 1s\n",
         *this / "private/bp",
         {":2: expect state 0 off|passed", ":4: expect exit 0 within 1s|Error"},
         ":3: spawn " + missing.string() + ": \"" + missing.string() +
             "\" cannot start: No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path scenario = Write(c.name + ".vlx", c.text);
        const fs::path junit = *this / (c.name + ".xml");
        const ProgramRun run = Run(Quoted(scenario) + " --junit " + Quoted(junit), c.backplane);
        EXPECT_EQ(run.status, 2) << run.out << run.err;
        std::string why = scenario.string() + c.why;
        if (c.why.empty()) {
            // The library's one line on standard error, "vlxsim: PATH: WHY; every call fails".
            const std::string said = Lines(run.err).at(0);
            ASSERT_EQ(said.rfind("vlxsim: " + refused.string() + ": ", 0), 0u) << run.err;
            ASSERT_NE(said.find("open to others"), std::string::npos) << said;
            why = "the backplane cannot be used: " + said.substr(8, said.rfind(';') - 8);
        }
        const ProgramRun parsed = Read(kTapParser, Write(c.name + ".tap", run.out));
        ASSERT_EQ(parsed.status, 0) << parsed.err;
        EXPECT_NE(parsed.out.find("parse errors: 0"), std::string::npos) << parsed.out;
        const auto passed = std::count_if(c.cases.begin(), c.cases.end(), [](const std::string& k) {
            return k.ends_with("|passed");
        });
        EXPECT_EQ(Lines(run.out).back(), std::to_string(passed) + " passed, " +
                                             std::to_string(c.cases.size() - passed) + " failed");
        const ProgramRun read = Read(kJunitReader, junit);
        ASSERT_EQ(read.status, 0) << read.err;
        std::vector<std::string> expected;
        int errors = 0;
        for (const std::string& kind : c.cases) {
            const bool error = kind.ends_with("|Error");
            errors += error ? 1 : 0;
            expected.push_back(scenario.string() + kind + (error ? "|" + why : ""));
            if (error) {
                // A scenario without expectations fails as a point of its own, named by its file.
                const std::string line = kind.substr(0, kind.find('|'));
                const std::string at = line.substr(0, line.find(": "));
                EXPECT_NE(
                    parsed.out.find("not ok - " + scenario.string() + line +
                                    "\n  at: " + scenario.string() + at +
                                    "\n  expected: the scenario to run\n  found: " + why + "\n"),
                    std::string::npos)
                    << parsed.out;
            }
        }
        expected.push_back("suite " + c.name + " " + std::to_string(c.cases.size()) + " 0 " +
                           std::to_string(errors));
        EXPECT_EQ(Lines(read.out), expected);
    }
    // Where it can run, the point says it ran.
    const fs::path quiet = Write("ran.vlx", "clock real\nwrite 0 1\n");
    const ProgramRun ran = Run(Quoted(quiet), *this / "private/bp");
    EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
    EXPECT_EQ(Lines(ran.out),
              (std::vector<std::string>{"TAP version 13", "1..1", "# " + quiet.string(),
                                        "ok 1 - " + quiet.string(), "1 passed, 0 failed"}));
}

}  // namespace
