// `vlxsim diff` run as a CI job runs it: on pairs of recordings written here, each a small
// change from one recording, and on recordings made by `vlxsim run --record`.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/RunProgram.h"
#include "support/ScratchBackplane.h"

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Recording = std::vector<std::string>;

namespace {

// Written as the recorder writes them; its start names no backplane, as on the virtual clock.
const Recording kRecording = {
    R"({"t":0.000000,"event":"start","version":1,"backplane":"","t0":"2027-01-04T10:00:00.000000Z"})",
    R"({"t":0.100000,"event":"arm","slot":0,"pid":100,"timeout_s":1,"safe":15})",
    R"({"t":0.200000,"event":"outputs","slot":0,"pid":100,"from":0,"to":1,"cause":"write"})",
    R"({"t":0.300000,"event":"outputs","slot":0,"pid":100,"from":1,"to":2,"cause":"write"})",
    R"({"t":0.400000,"event":"refresh","slot":0,"pid":100,"left_ms":700.000})",
    R"({"t":0.500000,"event":"outputs","slot":0,"pid":100,"from":2,"to":3,"cause":"write"})",
    R"({"t":0.600000,"event":"outputs","slot":0,"pid":100,"from":3,"to":4,"cause":"write"})",
    R"({"t":0.700000,"event":"refresh","slot":1,"pid":101,"left_ms":100.000})",
    R"({"t":0.800000,"event":"modbus","pid":900,"peer":"127.0.0.1:40000","unit":1,"function":3,"address":0,"count":2,"exception":0})",
    R"({"t":0.900000,"event":"outputs","slot":0,"pid":100,"from":4,"to":5,"cause":"write"})",
    R"({"t":0.950000,"event":"delay","slot":0,"pid":300,"op":"vlx_RefreshModuleWDT","ms":100,"calls":-1})",
    R"({"t":0.970000,"event":"expect","slot":0,"line":7,"text":"expect no expiry 0 for 1s","held":true,"found":""})",
    R"({"t":1.000000,"event":"end","lost":0})",
};

// The recording is taken by value, here and in the three helpers below, so kRecording itself stays
// as it is and calls can be nested. The index counts from 0: index 5 is the event at 0.5 s. A
// wrong index throws from at().
Recording Replaced(Recording lines, std::size_t at, const std::string& line) {
    lines.at(at) = line;
    return lines;
}

// The new line gets index `at` and the later ones move down. Messages of the program count lines
// from 1, so "noise" inserted at 3 is reported as b.jsonl:4. `at` may be at most the number of
// lines, which appends.
Recording Inserted(Recording lines, std::size_t at, const std::string& line) {
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), line);
    return lines;
}

// `at` must be the index of an existing line.
Recording Removed(Recording lines, std::size_t at) {
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(at));
    return lines;
}

// Every occurrence of `from` in every line as `to`.
Recording Substituted(Recording lines, const std::string& from, const std::string& to) {
    for (std::string& line : lines) {
        // Each search starts again at the beginning of the line, so `to` must not contain `from`,
        // or the loop would never end.
        for (std::size_t at; (at = line.find(from)) != std::string::npos;) {
            line.replace(at, from.size(), to);
        }
    }
    return lines;
}

// One case for DiffPairTest: a second recording, the options to compare it with, and what the
// program must answer. Status 0 means alike, 1 means different and 2 means that the comparison
// could not be made.
struct Pair {
    // Becomes part of the GoogleTest name, so it has to be unique in the table and made of
    // letters, digits and underscores.
    const char* name;
    Recording b;  // compared with kRecording
    Words options;
    int status;
    // A changed event counts once in each, as the old line removed and the new one added; a lone
    // insertion or removal counts in one only.
    int removed, added;     // what the JSON counts, where the status is not 2
    // Searched for inside the whole of standard error, so a row needs only the part of the message
    // that matters to it.
    const char* said = "";  // on standard error, where something is
};

// Most rows change one thing in kRecording. The limits are inclusive: an event moved from 0.500 s
// to 0.520 s passes at 20ms and fails at 19ms, and a left_ms gone from 700 to 710 passes at 10ms
// while 711 fails. Without --tolerance, one microsecond counts where the start names no backplane,
// yet 50 ms pass where it names one. An event without a slot, such as modbus, is compared
// whichever slots are chosen.
const Pair kPairs[] = {
    {"Equal", kRecording, {}, 0, 0, 0},
    {"TimeWithinTheTolerance",
     Replaced(
         kRecording, 5,
         R"({"t":0.520000,"event":"outputs","slot":0,"pid":100,"from":2,"to":3,"cause":"write"})"),
     {"--tolerance", "20ms"},
     0,
     0,
     0},
    {"TimeOutsideTheTolerance",
     Replaced(
         kRecording, 5,
         R"({"t":0.520000,"event":"outputs","slot":0,"pid":100,"from":2,"to":3,"cause":"write"})"),
     {"--tolerance", "19ms"},
     1,
     1,
     1},
    {"NoToleranceOnTheVirtualClock",
     Replaced(
         kRecording, 5,
         R"({"t":0.500001,"event":"outputs","slot":0,"pid":100,"from":2,"to":3,"cause":"write"})"),
     {},
     1,
     1,
     1},
    {"FiftyMillisecondsOnTheRealClock",
     Substituted(
         Replaced(
             kRecording, 5,
             R"({"t":0.550000,"event":"outputs","slot":0,"pid":100,"from":2,"to":3,"cause":"write"})"),
         R"("backplane":"")", R"("backplane":"/run/user/1000/vlxsim/backplane")"),
     {},
     0,
     0,
     0},
    {"TimeLeftWithinTheTolerance",
     Replaced(kRecording, 4,
              R"({"t":0.400000,"event":"refresh","slot":0,"pid":100,"left_ms":710.000})"),
     {"--tolerance", "10ms"},
     0,
     0,
     0},
    {"TimeLeftOutsideTheTolerance",
     Replaced(kRecording, 4,
              R"({"t":0.400000,"event":"refresh","slot":0,"pid":100,"left_ms":711.000})"),
     {"--tolerance", "10ms"},
     1,
     1,
     1},
    // Every event within reach of every other, the one added at the time of the next: only the
    // alignment tells it from a change.
    {"AnInsertedEvent",
     Inserted(
         kRecording, 4,
         R"({"t":0.400000,"event":"outputs","slot":0,"pid":100,"from":2,"to":9,"cause":"write"})"),
     {"--tolerance", "10s"},
     1,
     0,
     1},
    {"AMissingEvent", Removed(kRecording, 3), {"--tolerance", "10s"}, 1, 1, 0},
    {"AChangedEvent",
     Replaced(
         kRecording, 6,
         R"({"t":0.600000,"event":"outputs","slot":0,"pid":100,"from":3,"to":7,"cause":"write"})"),
     {},
     1,
     1,
     1},
    {"AChangedKind",
     Replaced(kRecording, 2, R"({"t":0.200000,"event":"disarm","slot":0,"pid":100})"),
     {},
     1,
     1,
     1},
    {"AnIgnoredKind",
     Replaced(
         kRecording, 6,
         R"({"t":0.600000,"event":"outputs","slot":0,"pid":100,"from":3,"to":7,"cause":"write"})"),
     {"--ignore", "call,outputs"},
     0,
     0,
     0},
    {"ASlotLeftOut",
     Replaced(kRecording, 7,
              R"({"t":0.700000,"event":"refresh","slot":1,"pid":101,"left_ms":500.000})"),
     {"--slots", "0,2"},
     0,
     0,
     0},
    {"ASlotKept",
     Replaced(kRecording, 7,
              R"({"t":0.700000,"event":"refresh","slot":1,"pid":101,"left_ms":500.000})"),
     {"--slots", "1"},
     1,
     1,
     1},
    {"TheBackplanesEvents",
     Replaced(
         kRecording, 8,
         R"({"t":0.800000,"event":"modbus","pid":900,"peer":"127.0.0.1:40000","unit":1,"function":4,"address":0,"count":2,"exception":0})"),
     {"--slots", "1"},
     1,
     1,
     1},
    {"PidsPeersStartAndEndDiffer",
     Replaced(
         Replaced(
             Substituted(Substituted(kRecording, R"("pid":100)", R"("pid":4711)"),
                         "127.0.0.1:40000", "127.0.0.1:51515"),
             0,
             R"({"t":0.000000,"event":"start","version":1,"backplane":"","t0":"2027-01-05T09:00:00.000000Z"})"),
         12, R"({"t":7.500000,"event":"end","lost":3})"),
     {},
     0,
     0,
     0},
    {"FieldsInAnotherOrderAndNumbersWrittenOtherwise",
     Replaced(
         kRecording, 2,
         R"({"cause":"write","to":1.0,"from":0,"pid":100,"slot":0,"event":"outputs","t":0.2})"),
     {},
     0,
     0,
     0},
    {"ADelayChanged",
     Replaced(
         kRecording, 10,
         R"({"t":0.950000,"event":"delay","slot":0,"pid":300,"op":"vlx_RefreshModuleWDT","ms":200,"calls":-1})"),
     {},
     1,
     1,
     1},
    {"AnExpectationFailed",
     Replaced(
         kRecording, 11,
         R"({"t":0.970000,"event":"expect","slot":0,"line":7,"text":"expect no expiry 0 for 1s","held":false,"found":"expired"})"),
     {},
     1,
     1,
     1},
    {"AnExpectationMovedDownTheScenario",
     Replaced(
         kRecording, 11,
         R"({"t":0.970000,"event":"expect","slot":0,"line":9,"text":"expect no expiry 0 for 1s","held":true,"found":"running"})"),
     {},
     0,
     0,
     0},
    {"ExpectationsIgnored",
     Replaced(
         kRecording, 11,
         R"({"t":0.970000,"event":"expect","slot":0,"line":7,"text":"expect no expiry 0 for 1s","held":false,"found":"expired"})"),
     {"--ignore", "expect"},
     0,
     0,
     0},
    {"DamagedLinesSkipped",
     Inserted(Inserted(kRecording, 3, "noise"), 6, R"({"t":0.45,"event":"arm","slot":0})"),
     {},
     0,
     0,
     0,
     "b.jsonl:4: not JSON; skipped"},
    {"GoingBackInTime",
     Inserted(
         kRecording, 4,
         R"({"t":0.250000,"event":"outputs","slot":0,"pid":100,"from":2,"to":2,"cause":"write"})"),
     {},
     2,
     0,
     0,
     "b.jsonl:5: its time 0.250000 s is before that of an event above it"},
    {"AnUnknownSlot",
     Inserted(kRecording, 4,
              R"({"t":0.300000,"event":"refresh","slot":9,"pid":100,"left_ms":800.000})"),
     {},
     2,
     0,
     0,
     "b.jsonl:5: a slot that is not 0 to 7"},
    {"NothingUsable",
     {"noise", "{\"event\":\"refresh\"}"},
     {},
     2,
     0,
     0,
     "b.jsonl: no sound line of a recording, nothing to compare (2 damaged lines)"},
};

// Common ground of the tests: each gets a scratch folder of its own, writes recordings into it and
// runs the real program on them.
class DiffTest : public testing::Test {
  protected:
    // Writes one event per line, replacing a file of the same name, and gives back its path. The
    // stream is closed on return, so the program started next reads the complete file.
    fs::path Write(const std::string& name, const Recording& lines) {
        std::ofstream file(m_scratch / name);
        for (const std::string& line : lines) {
            file << line << "\n";
        }
        return m_scratch / name;
    }
    // Puts the subcommand in front; the callers give only files and options.
    ProgramRun Diff(const Words& words) { return ScratchBackplane::Vlxsim(Words{"diff"} + words); }
    // Lets a test write *this / "name" for a path in its scratch folder.
    fs::path operator/(const std::string& name) const { return m_scratch / name; }

    ScratchBackplane m_scratch{"vlxsim-diff"};
};

// Adds the table row to DiffTest, so that Write and Diff can be used in the parameterised test as
// well.
class DiffPairTest : public DiffTest, public testing::WithParamInterface<Pair> {};

// Runs each pair twice, as text and as JSON, and holds both outputs against the same expected
// status and counts, so the two formats cannot drift apart.
TEST_P(DiffPairTest, ExitsAndCountsAsThePairDiffers) {
    const Pair& pair = GetParam();
    // kRecording is the first file in each pair, so "removed" means an event only it has, and
    // "added" one only the row's recording has.
    const fs::path a = Write("a.jsonl", kRecording), b = Write("b.jsonl", pair.b);
    const ProgramRun text = Diff(Words{a.string(), b.string()} + pair.options);
    // Printed with both outputs and fatal, as the counts below make no sense under another status.
    ASSERT_EQ(text.status, pair.status) << text.out << text.err;
    EXPECT_NE(text.err.find(pair.said), std::string::npos) << text.err;
    // With status 2 there was no comparison, so there are no counts to check and no report to
    // parse.
    if (pair.status == 2) {
        return;
    }
    int removed = 0, added = 0;
    for (const std::string& line : Lines(text.out)) {
        // The space is part of the prefix: it keeps the file headers, which begin with "--- " and
        // "+++ ", out of the count. rfind with position 0 tests only the start of the line.
        removed += line.rfind("- ", 0) == 0 ? 1 : 0;
        added += line.rfind("+ ", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(removed, pair.removed) << text.out;
    EXPECT_EQ(added, pair.added) << text.out;
    // Like diff, the program prints nothing when the recordings are alike, and must print
    // something when they are not.
    EXPECT_EQ(text.out.empty(), pair.status == 0) << text.out;

    const ProgramRun json = Diff(Words{a.string(), b.string(), "--json"} + pair.options);
    ASSERT_EQ(json.status, pair.status) << json.err;
    // Parsing without exceptions gives a value that is no object when the output is broken, so the
    // next line fails with the output shown instead of the test ending in a throw.
    const Json report = Json::parse(json.out, nullptr, false);
    ASSERT_TRUE(report.is_object()) << json.out;
    EXPECT_EQ(report["removed"], pair.removed);
    EXPECT_EQ(report["added"], pair.added);
    EXPECT_EQ(report["alike"], pair.status == 0);
    int changes = 0;
    for (const Json& hunk : report["hunks"]) {
        for (const Json& event : hunk["events"]) {
            // An op of one space marks an event shown only as context. The rest are the changes,
            // and listing them must give the same total as the two counts in the report.
            changes += event["op"] != " " ? 1 : 0;
        }
    }
    EXPECT_EQ(changes, pair.removed + pair.added) << json.out;
}

// Names each case after its row, so a failure shows which pair it was rather than an index.
INSTANTIATE_TEST_SUITE_P(Pairs, DiffPairTest, testing::ValuesIn(kPairs),
                         [](const testing::TestParamInfo<Pair>& pair) { return pair.param.name; });

// The hunk as diff -u shows it: its times in each, its slot, a line of context either side.
TEST_F(DiffTest, AHunkShowsItsTimesSlotContextAndChanges) {
    const fs::path a = Write("a.jsonl", kRecording);
    const fs::path b = Write(
        "b.jsonl",
        Replaced(
            kRecording, 6,
            R"({"t":0.600000,"event":"outputs","slot":0,"pid":100,"from":3,"to":7,"cause":"write"})"));
    // One line of context gives the events at 0.5 s and 0.9 s. Between the change and the latter
    // lie a refresh on slot 1 at 0.7 s and a modbus event at 0.8 s; they do not appear, because a
    // hunk covers one slot.
    const ProgramRun run = Diff({a.string(), b.string(), "--context", "1"});
    ASSERT_EQ(run.status, 1) << run.err;
    // The whole output is compared, to the byte. The time after each file name is the t0 of its
    // start event, the @@ line gives the first and last time shown from each file, and the process
    // id is left out of the event lines.
    EXPECT_EQ(run.out, "--- " + a.string() + "\t2027-01-04T10:00:00.000000Z\n" + "+++ " +
                           b.string() + "\t2027-01-04T10:00:00.000000Z\n" +
                           "@@ -0.500000..0.900000 +0.500000..0.900000 @@ slot 0\n"
                           "  0.500000 outputs from=2 to=3 cause=write\n"
                           "- 0.600000 outputs from=3 to=4 cause=write\n"
                           "+ 0.600000 outputs from=3 to=7 cause=write\n"
                           "  0.900000 outputs from=4 to=5 cause=write\n");
    // Colour is asked for here because the output does not go to a terminal. Removed lines are
    // looked for in red, 31, and added ones in green, 32.
    const ProgramRun coloured = Diff({a.string(), b.string(), "--color", "always"});
    EXPECT_NE(coloured.out.find("\033[31m- 0.600000 outputs"), std::string::npos) << coloured.out;
    EXPECT_NE(coloured.out.find("\033[32m+ 0.600000 outputs"), std::string::npos);
    // Into a pipe, as in CI: no colour unless asked.
    EXPECT_EQ(run.out.find('\033'), std::string::npos);
}

// Many events within reach of each other, more than are held at once: one added among
// thousands is still one line; and where the first 2,560 are all unlike, every one of them is
// listed, in hunks of at most 512 lines that each show a change (the last of them full).
TEST_F(DiffTest, LongRecordingsAlignBeyondWhatIsHeldAtOnce) {
    // All three recordings begin with the same start event, one with no backplane named.
    Recording a = {kRecording.front()}, b = a, other = a;
    // The events are 1 ms apart, about six seconds in all, so the tolerance of one minute used
    // below puts them all within reach of each other in time. Their from and to numbers differ
    // from event to event, so there is exactly one right partner for each.
    for (int i = 0; i < 6000; ++i) {
        char line[160];
        std::snprintf(
            line, sizeof line,
            R"({"t":%.6f,"event":"outputs","slot":2,"pid":7,"from":%d,"to":%d,"cause":"write"})",
            i * 0.001, i, i + 1);
        a.push_back(line);
        // Only b gets this extra event, deep enough into the recording that the comparison has to
        // carry its alignment over several thousand events before it meets it.
        if (i == 4322) {
            // Before the event of its time: taken in time order, that one would seem changed.
            b.push_back(R"({"t":4.322000,"event":"interrupt","slot":2,"pid":7,"latency_ms":0.2})");
        }
        b.push_back(line);
        // The third recording has the same times and outputs but another cause in its first 2,560
        // events; the remaining 3,440 are equal to those of a.
        std::snprintf(
            line, sizeof line,
            R"({"t":%.6f,"event":"outputs","slot":2,"pid":7,"from":%d,"to":%d,"cause":"%s"})",
            i * 0.001, i, i + 1, i < 2560 ? "expiry" : "write");
        other.push_back(line);
    }
    Write("a.jsonl", a);
    Write("b.jsonl", b);
    Write("other.jsonl", other);
    const ProgramRun one = Diff({(*this / "a.jsonl").string(), (*this / "b.jsonl").string(),
                                 "--tolerance", "1m", "--json"});
    ASSERT_EQ(one.status, 1) << one.err;
    const Json report = Json::parse(one.out);
    // An alignment that slipped at the extra event would report later ones as removed and added
    // again, so these two counts catch it.
    EXPECT_EQ(report["removed"], 0);
    EXPECT_EQ(report["added"], 1);
    const ProgramRun all = Diff({(*this / "a.jsonl").string(), (*this / "other.jsonl").string(),
                                 "--tolerance", "1m", "--json"});
    ASSERT_EQ(all.status, 1) << all.err;
    const Json unlike = Json::parse(all.out);
    EXPECT_EQ(unlike["removed"], 2560);
    EXPECT_EQ(unlike["added"], 2560);
    // The 2,560 removed and 2,560 added events make 5,120 changed lines, so a limit of 512 splits
    // them into at least ten hunks. Each must contain a change, which rules out hunks of context
    // alone.
    for (const Json& hunk : unlike["hunks"]) {
        EXPECT_LE(hunk["events"].size(), 512u);
        EXPECT_TRUE(std::any_of(hunk["events"].begin(), hunk["events"].end(),
                                [](const Json& event) { return event["op"] != " "; }))
            << hunk.dump();
    }
}

// Each case has one fault: a single file, a file that does not exist, then a bad value for each
// option in turn, such as a misspelt event kind or slot 8 where slots go from 0 to 7.
TEST_F(DiffTest, BadArgumentsAndUnreadableFilesExitTwo) {
    const fs::path a = Write("a.jsonl", kRecording);
    const std::vector<Words> cases = {
        {a.string()},
        {a.string(), (*this / "missing.jsonl").string()},
        {a.string(), a.string(), "--tolerance", "fast"},
        {a.string(), a.string(), "--ignore", "refrsh"},
        {a.string(), a.string(), "--slots", "8"},
        {a.string(), a.string(), "--context", "-1"},
        {a.string(), a.string(), "--color", "sometimes"},
    };
    for (const Words& words : cases) {
        const ProgramRun run = Diff(words);
        // The last word is the faulty one, or the only one, so it is enough to name the case in a
        // failure.
        EXPECT_EQ(run.status, 2) << words.back() << ": " << run.out;
        // One line of message and nothing on standard output, so a script reading the output never
        // takes part of an error for a difference.
        EXPECT_EQ(Lines(run.err).size(), 1u) << run.err;
        EXPECT_TRUE(run.out.empty()) << run.out;
    }
}

// What was printed did not reach its reader: trouble, not "they differ".
TEST_F(DiffTest, AWriteErrorOnStandardOutputIsStatusTwo) {
    // The recordings must differ: alike ones print nothing, so no write could fail.
    const fs::path a = Write("a.jsonl", kRecording), b = Write("b.jsonl", Removed(kRecording, 3));
    int ends[2];
    // Close-on-exec keeps the pipe's ends from being inherited by started programs by accident. A
    // stray copy of the reading end would keep the pipe alive, and the write would succeed.
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    close(ends[0]);  // the reader is gone before the program writes
    const ProgramRun run =
        ScratchBackplane::Vlxsim({"diff", a.string(), b.string()}, RunOptions().Output(ends[1]));
    // The test's own copy of the writing end, no longer needed once the program has finished.
    close(ends[1]);
    // Without the failed write this pair would give status 1. The exact message also shows that
    // the program got the error from its write and ended by itself, rather than being killed by
    // SIGPIPE.
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "vlxsim: write error on standard output: Broken pipe\n");
}

// Recordings made by the runner: the same scenario twice is alike, event for event, at no
// tolerance on the virtual clock; a scenario with one more write differs by its call and the
// change of the outputs it made, the next change's "from" with it.
TEST_F(DiffTest, RunRecordingsOfOneScenarioAreAlikeAndOfAnotherDiffer) {
    // Used as a format for snprintf: %s marks where the extra line goes, and the text must hold no
    // other percent sign. The refreshes every 100 ms keep the watchdog, armed for one second, from
    // expiring during the run.
    const std::string scenario =
        "arm 0 1\n"
        "write 0 0x3\n"
        "refresh 0 every 100ms for 2s\n"
        "wait 1s\n"
        "%s"
        "write 0 0x5\n"
        "expect no expiry 0 for 1s\n";
    // Writes the scenario into a folder of its own, runs it there and returns the path of its
    // recording. The recording is named after the scenario, s.vlx giving s.jsonl, so runs sharing
    // a folder would overwrite each other.
    const auto record = [&](const std::string& folder, const std::string& more) {
        fs::create_directories(*this / folder);
        // The scenario with its extra line has to fit here, since snprintf would cut off the rest.
        char text[512];
        std::snprintf(text, sizeof text, scenario.c_str(), more.c_str());
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before the program reads it.
        std::ofstream(*this / folder / "s.vlx") << text;
        const ProgramRun run = ScratchBackplane::Vlxsim(
            {"run", (*this / folder / "s.vlx").string(), "--record", (*this / folder).string()});
        // EXPECT and not ASSERT, because an ASSERT returns without a value and cannot be used in a
        // lambda that returns a string.
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        return (*this / folder / "s.jsonl").string();
    };
    const std::string first = record("first", ""), again = record("again", ""),
                      more = record("more", "write 0 0x7\n");
    // No tolerance is given, so this relies on the virtual clock producing the same times in both
    // runs.
    const ProgramRun alike = Diff({first, again});
    EXPECT_EQ(alike.status, 0) << alike.out << alike.err;
    EXPECT_TRUE(alike.out.empty());
    const ProgramRun differ = Diff({first, more, "--json"});
    ASSERT_EQ(differ.status, 1) << differ.err;
    const Json report = Json::parse(differ.out);
    std::vector<std::string> changes;
    for (const Json& hunk : report["hunks"]) {
        EXPECT_EQ(hunk["slot"], 0);
        for (const Json& event : hunk["events"]) {
            if (event["op"] != " ") {
                // Notes the sign, the kind and the fields of a change as one string. The JSON
                // library keeps the keys of an object sorted and dumps without spaces, which is
                // why the expected texts below list them alphabetically.
                changes.push_back(event["op"].get<std::string>() +
                                  event["event"].get<std::string>() + " " + event["fields"].dump());
            }
        }
    }
    // The outputs went from 3 to 5; with 0x7 written in between they go from 3 to 7 and then from
    // 7 to 5, so one event is removed and two are added. The extra write's own call is the third
    // addition. The call that writes 0x5 is the same in both and is not listed.
    EXPECT_EQ(changes, (std::vector<std::string>{
                           R"(-outputs {"cause":"write","from":3,"to":5})",
                           R"(+outputs {"cause":"write","from":3,"to":7})",
                           R"(+call {"args":[1,0,32,7],"op":"vlx_WriteDO","result":1})",
                           R"(+outputs {"cause":"write","from":7,"to":5})",
                       }))
        << differ.out;
}

// On the real clock, on the shared backplane: the times jitter within the tolerance and the
// process ids differ, and the two runs are still alike.
TEST_F(DiffTest, RealClockRunsAreAlikeWithinTheTolerance) {
    // Kept short, as it runs in real time: the watchdog is armed for 2 seconds and disarmed after
    // a wait of 30 ms, so it is far from expiring.
    const std::string scenario =
        "clock real\n"
        "modules 0:32\n"
        "arm 0 2\n"
        "write 0 0x3\n"
        "refresh 0\n"
        "wait 30ms\n"
        "refresh 0\n"
        "disarm 0\n";
    std::vector<std::string> recordings;
    // Both scenarios have the same file name and so the same recording name; the two folders keep
    // them apart.
    for (const std::string folder : {"one", "two"}) {
        fs::create_directories(*this / folder);
        std::ofstream(*this / folder / "real.vlx") << scenario;
        // Each from power-on: the outputs the first left would make the second's write no change.
        ASSERT_TRUE(ScratchBackplane::Reset());
        const ProgramRun run = ScratchBackplane::Vlxsim(
            {"run", (*this / folder / "real.vlx").string(), "--record", (*this / folder).string()});
        // Stops at the first failed run, as there would be no sound recording to compare.
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        recordings.push_back((*this / folder / "real.jsonl").string());
    }
    const std::string one = ReadWholeFile(recordings[0]), two = ReadWholeFile(recordings[1]);
    // Makes sure there is something for the tolerance to absorb: two identical files would be
    // alike without it.
    ASSERT_NE(one, two);  // their starts at least
    // A whole second, well above the 50 ms that pass by default on the real clock, so that a busy
    // machine does not fail the test.
    const ProgramRun run = Diff({recordings[0], recordings[1], "--tolerance", "1s"});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    // Held to the microsecond, the same runs differ.
    EXPECT_EQ(Diff({recordings[0], recordings[1], "--tolerance", "0"}).status, 1);
}

}  // namespace
