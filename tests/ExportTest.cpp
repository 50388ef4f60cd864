// `vlxsim export` run as a user runs it, on a recording written by hand with every kind of
// event, and its files read back by the programs they are made for: the waveform viewer and a
// logic analyser's reader for the dump, Python for the CSV and the trace, a browser for the
// page.

#include <gtest/gtest.h>

#include <algorithm>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/BashCompletion.h"
#include "support/ExportReaders.h"
#include "support/RunProgram.h"
#include "support/ScratchBackplane.h"

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// Runs `vlxsim export` on recordings of one JSON object a line and checks what comes out: exit
// status, error lines and the written files. The tests take the shared recording or write a small
// one into the scratch folder, export it through the ExportTest fixture, and read the result back
// with an outside reader or by searching its text. Expected values are worked out from the
// recording's own lines or from numbers chosen to be easy to follow. The parameterised fixtures
// derived from ExportTest run one body over many damaged lines, bad command lines or files with
// nothing to draw.
const fs::path kExportFolder = EXPORT_TEST_FOLDER;
const fs::path kRecording = kExportFolder / "recording.jsonl";

// Keeps the file's order, so back() is the last line and gives the end of the recorded time. A
// line that is not JSON makes parse throw, so the shared recording has to be sound throughout.
std::vector<Json> RecordingLines() {
    std::vector<Json> lines;
    std::ifstream file(kRecording);
    for (std::string line; std::getline(file, line);) {
        lines.push_back(Json::parse(line));
    }
    return lines;
}

// Rounds instead of cutting off: a time such as 1.1005 s may have no exact double, and a product
// just under 1100500 would otherwise lose a microsecond and miss the exact comparisons below.
std::int64_t Us(double seconds) {
    return std::llround(seconds * 1e6);
}

class ExportTest : public testing::Test {
  protected:
    ProgramRun Export(const fs::path& recording, const std::string& out,
                      const Words& options = {}) {
        return ExportRecording(recording, m_scratch / out, options);
    }
    // The dump opened in GTKWave on a virtual display, which prints its changes (changes.tcl).
    ProgramRun OpenInViewer(const std::string& dump) {
        return ReadExport(ExportReader::kWaveViewer, m_scratch / dump);
    }
    // Lets a test write *this / "name" for a path in its scratch folder, the same folder Export
    // puts its output in.
    fs::path operator/(const std::string& name) const { return m_scratch / name; }

    // Googletest builds a new fixture object for each test, so files of one test are not found by
    // another, and a test may demand that the folder is still empty.
    ScratchBackplane m_scratch{"vlxsim-export"};
};

// A signal's value changes as the viewer read them: time and value, in time order.
using Changes = std::map<std::string, std::vector<std::pair<std::int64_t, std::string>>>;

// Takes lines of the form "change name time value" and skips whatever else the viewer prints.
// Times stay in microseconds, as Us gives them, so the two can be compared directly.
Changes ViewerChanges(const std::string& printed, std::int64_t end) {
    Changes changes;
    for (const std::string& line : Lines(printed)) {
        std::istringstream words(line);
        std::string mark, name, time, value;
        if (!(words >> mark >> name >> time >> value) || mark != "change") {
            continue;
        }
        const std::int64_t us = std::stoll(time);
        // Changes outside the recorded time, before 0 or after `end`, are not the recording's and
        // are left out.
        if (us >= 0 && us <= end) {
            changes[name].push_back({us, value});
        }
    }
    return changes;
}

// Wants the exact microsecond and the exact text of the value. A signal the viewer did not print
// gives false, so the caller's check fails with its own message.
bool HasChange(const Changes& changes, const std::string& name, std::int64_t us,
               const std::string& value) {
    const auto signal = changes.find(name);
    if (signal == changes.end()) {
        return false;
    }
    for (const auto& [time, read] : signal->second) {
        if (time == us && read == value) {
            return true;
        }
    }
    return false;
}

// The viewer writes a real with a "0b" before it and as few digits as it needs.
std::string ViewerReal(double value) {
    // A stream's default format has six significant digits and no trailing zeros: 900.0 becomes
    // "0b900" and 0 becomes "0b0".
    std::ostringstream text;
    text << "0b" << value;
    return text.str();
}

// Eight upper-case digits with leading zeros, so 255 is compared as 0x000000FF.
std::string ViewerHex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

TEST_F(ExportTest, TheViewerReadsBackEveryChangeOfTheRecording) {
    const ProgramRun exported = Export(kRecording, "out.vcd");
    ASSERT_EQ(exported.status, 0) << exported.err;
    const std::string saveFile = ReadWholeFile(*this / "out.gtkw");
    // The save file has to name the dump by its full path.
    EXPECT_NE(saveFile.find("[dumpfile] \"" + (*this / "out.vcd").string() + "\""),
              std::string::npos)
        << saveFile;
    EXPECT_NE(saveFile.find("slot0.time_left_ms"), std::string::npos);
    EXPECT_EQ(saveFile.find("slot2."), std::string::npos) << "an unknown event drew a slot";

    const ProgramRun viewer = OpenInViewer("out.vcd");
    ASSERT_EQ(viewer.status, 0) << viewer.err;
    const std::vector<Json> lines = RecordingLines();
    const Changes changes = ViewerChanges(viewer.out, Us(lines.back()["t"].get<double>()));
    ASSERT_FALSE(changes.empty()) << viewer.out << viewer.err;

    // The timeout of the latest arm for each slot, in milliseconds; a refresh line does not carry
    // it, yet the time left has to jump back to it.
    std::map<int, double> timeoutMs;
    int checked = 0;
    for (const Json& line : lines) {
        const std::string event = line["event"];
        // Lines without a slot and calls have no signal of their own to look for.
        if (!line.contains("slot") || event == "call") {
            continue;
        }
        const std::string scope = "slot" + std::to_string(line["slot"].get<int>()) + ".";
        const std::int64_t us = Us(line["t"].get<double>());
        if (event == "arm") {
            timeoutMs[line["slot"]] = line["timeout_s"].get<double>() * 1000;
            EXPECT_TRUE(
                HasChange(changes, scope + "time_left_ms", us, ViewerReal(timeoutMs[line["slot"]])))
                << line;
        } else if (event == "refresh") {
            // Just before it the time left it found; at it the whole timeout again.
            EXPECT_TRUE(HasChange(changes, scope + "refresh", us, "1")) << line;
            // The sawtooth's foot is drawn one microsecond before the refresh and its top at the
            // refresh itself, as one signal cannot hold two values at one time.
            EXPECT_TRUE(HasChange(changes, scope + "time_left_ms", us - 1,
                                  ViewerReal(line["left_ms"].get<double>())))
                << line;
            EXPECT_TRUE(
                HasChange(changes, scope + "time_left_ms", us, ViewerReal(timeoutMs[line["slot"]])))
                << line;
        } else if (event == "expire") {
            EXPECT_TRUE(HasChange(changes, scope + "expired", us, "1")) << line;
            EXPECT_TRUE(HasChange(changes, scope + "safe_outputs", us, "1")) << line;
            // An expiry is recorded when it was noticed, late_ms after it was due. The time left
            // has to reach 0 at the deadline itself: noticed at 1.1005 s and 0.5 ms late means 1.1
            // s.
            const std::int64_t deadline =
                Us(line["t"].get<double>() - line["late_ms"].get<double>() / 1000);
            EXPECT_TRUE(HasChange(changes, scope + "time_left_ms", deadline, "0b0")) << line;
        } else if (event == "outputs") {
            EXPECT_TRUE(HasChange(changes, scope + "outputs", us, ViewerHex(line["to"]))) << line;
        } else if (event == "interrupt") {
            EXPECT_TRUE(HasChange(changes, scope + "interrupt", us, "1")) << line;
        } else {
            // Kinds without a check here do not count, so the total below stands for checks really
            // made.
            continue;
        }
        ++checked;
    }
    // Guards against a loop that skipped nearly everything and so passed without testing much.
    EXPECT_GT(checked, 20);
    // Nothing but what the recording says: each refresh signal fires once a refresh.
    for (const std::string slot : {"slot0", "slot1"}) {
        // The loop above shows that no recorded change is missing; this one shows that no refresh
        // was added.
        std::size_t refreshes = 0;
        for (const Json& line : lines) {
            refreshes += line["event"] == "refresh" &&
                         "slot" + std::to_string(line["slot"].get<int>()) == slot;
        }
        std::size_t fired = 0;
        for (const auto& [time, value] : changes.at(slot + ".refresh")) {
            // A pulse also falls back, so the changes to 1 are counted and not all the changes.
            fired += value == "1";
        }
        EXPECT_EQ(fired, refreshes) << slot;
    }
}

TEST_F(ExportTest, AWatchdogArmedBeforeTheRecordingTakesItsTimeoutFromTwoRefreshes) {
    const fs::path recording = *this / "midway.jsonl";
    // The stream is a temporary that ends with this statement, so the file is written out and
    // closed before the export reads it. The recording has no arm line: the timeout has to be
    // inferred.
    std::ofstream(recording) << R"({"t":1.0,"event":"refresh","slot":4,"left_ms":400}
{"t":1.3,"event":"refresh","slot":4,"left_ms":700}
{"t":2.0,"event":"end","lost":0}
)";
    ASSERT_EQ(Export(recording, "midway.vcd").status, 0);
    const ProgramRun viewer = OpenInViewer("midway.vcd");
    ASSERT_EQ(viewer.status, 0) << viewer.err;
    const Changes changes = ViewerChanges(viewer.out, Us(2.0));
    // The second refresh found 700 ms left 300 ms after the first: a timeout of 1000 ms, so
    // the first, with 400 ms left, came 600 ms after the watchdog last had it all.
    for (const auto& [us, value] :
         std::vector<std::pair<std::int64_t, std::string>>{{400000, "0b1000"},
                                                           {999999, "0b400"},
                                                           {1000000, "0b1000"},
                                                           {1299999, "0b700"},
                                                           {1300000, "0b1000"},
                                                           {2000000, "0b300"}}) {
        // The last refresh, at 1.3 s, gave back the full 1000 ms; at the end of the recording, 700
        // ms later, 300 are left.
        EXPECT_TRUE(HasChange(changes, "slot4.time_left_ms", us, value)) << us << " " << value;
    }
}

// The export streams the recording rather than hold it: in time order it is drawn as it is
// read, out of order from an index of its lines, and from a pipe from a copy of its own. Each
// way draws the same, a refresh waiting for the next to give its timeout across a reset and
// other slots' events included.
TEST_F(ExportTest, ARecordingOutOfOrderOrFromAPipeIsDrawnAsInTimeOrder) {
    const std::string ordered = R"({"t":0.0,"event":"start","version":1,"backplane":"/b"}
{"t":1.0,"event":"refresh","slot":4,"pid":7,"left_ms":400}
{"t":1.0,"event":"arm","slot":1,"pid":7,"timeout_s":1,"safe":5}
{"t":1.05,"event":"outputs","slot":4,"pid":7,"from":0,"to":3,"cause":"write"}
{"t":1.1,"event":"reset","pid":7}
{"t":1.2,"event":"refresh","slot":1,"pid":7,"left_ms":900}
noise
{"t":1.3,"event":"refresh","slot":4,"pid":7,"left_ms":700}
{"t":1.3,"event":"refresh","slot":4,"pid":7,"left_ms":690}
{"t":1.6,"event":"refresh","slot":4,"pid":7,"left_ms":400}
{"t":1.7,"event":"expire","slot":4,"pid":7,"late_ms":0.5}
{"t":2.0,"event":"end","lost":0}
)";
    std::vector<std::string> lines = Lines(ordered);
    // The second half first: no two lines of one time are parted, so time order is one order.
    std::rotate(lines.begin(), lines.begin() + 6, lines.end());
    std::ofstream(*this / "ordered.jsonl") << ordered;
    {
        // The block closes the shuffled file before the exports start; an open stream could still
        // hold lines back.
        std::ofstream shuffled(*this / "shuffled.jsonl");
        for (const std::string& line : lines) {
            shuffled << line << "\n";
        }
    }
    for (const std::string format : {"vcd", "csv", "json", "svg", "html"}) {
        SCOPED_TRACE(format);
        ASSERT_EQ(Export(*this / "ordered.jsonl", "ordered." + format).status, 0);
        ASSERT_EQ(Export(*this / "shuffled.jsonl", "shuffled." + format).status, 0);
        // A pipe cannot be read a second time or sought in, so this run shows that the export does
        // without either.
        const ProgramRun piped =
            ScratchBackplane::Vlxsim({"export", "/dev/stdin", "-o", *this / ("piped." + format)},
                                     RunOptions().Piped(ReadWholeFile(*this / "ordered.jsonl")));
        ASSERT_EQ(piped.status, 0) << piped.err;
        EXPECT_NE(piped.err.find(":7: not JSON"), std::string::npos) << piped.err;
        // The input's name is in the dump's comment and nowhere else.
        const auto drawn = [&](const std::string& name, const std::string& input) {
            std::string text = ReadWholeFile(*this / (name + "." + format));
            // The search starts again from the beginning after each replacement and ends because
            // "INPUT" does not contain the path it stands for.
            for (std::size_t at; (at = text.find(input)) != std::string::npos;) {
                text.replace(at, input.size(), "INPUT");
            }
            return text;
        };
        const std::string expected = drawn("ordered", (*this / "ordered.jsonl").string());
        // Three outputs that were all empty would compare equal too, so the text has to have some
        // size first.
        EXPECT_GT(expected.size(), 200u);
        EXPECT_EQ(drawn("shuffled", (*this / "shuffled.jsonl").string()), expected);
        EXPECT_EQ(drawn("piped", "/dev/stdin"), expected);
    }
}

TEST_F(ExportTest, TurningOffAnExpiredWatchdogFreesTheOutputsAndKeepsTheLatchedBit) {
    const fs::path recording = *this / "off.jsonl";
    // The expiry at 1.1005 s puts the safe value 6 on the outputs, and the watchdog is turned off
    // at 1.6 s, half a second later.
    std::ofstream(recording) << R"({"t":0.1,"event":"arm","slot":3,"timeout_s":1,"safe":6}
{"t":1.1005,"event":"expire","slot":3,"late_ms":0.5}
{"t":1.1005,"event":"outputs","slot":3,"from":255,"to":6,"cause":"expiry"}
{"t":1.6,"event":"disarm","slot":3}
{"t":2.0,"event":"end","lost":0}
)";
    ASSERT_EQ(Export(recording, "off.vcd").status, 0);
    const ProgramRun viewer = OpenInViewer("off.vcd");
    ASSERT_EQ(viewer.status, 0) << viewer.err;
    const Changes changes = ViewerChanges(viewer.out, Us(2.0));
    EXPECT_TRUE(HasChange(changes, "slot3.safe_outputs", Us(1.1005), "1"));
    EXPECT_TRUE(HasChange(changes, "slot3.safe_outputs", Us(1.6), "0"));
    // Stops here if the signal is missing, since at() below would throw.
    ASSERT_TRUE(changes.count("slot3.expired"));
    // The last change of `expired` is still its rise, so turning the watchdog off did not lower
    // it, while `safe_outputs` fell at 1.6 s.
    EXPECT_EQ(changes.at("slot3.expired").back(),
              (std::pair<std::int64_t, std::string>(Us(1.1005), "1")));
}

TEST_F(ExportTest, TheLongestTimeoutTheLibraryTakesIsNoDamage) {
    const fs::path recording = *this / "longest.jsonl";
    // The timeout is the largest signed 32-bit number of seconds, 2147483647000 ms. The refresh
    // 0.1 s later still has all but 100.351 ms of it, a value far past 32 bits that is sound all
    // the same.
    std::ofstream(recording) << R"({"t":0.4,"event":"arm","slot":0,"timeout_s":2147483647,"safe":0}
{"t":0.5,"event":"refresh","slot":0,"left_ms":2147483646899.649}
{"t":0.7,"event":"end","lost":0}
)";
    for (const std::string out : {"out.vcd", "out.csv", "out.json", "out.svg", "out.html"}) {
        const ProgramRun exported = Export(recording, out);
        EXPECT_EQ(exported.status, 0) << out;
        EXPECT_EQ(exported.err, "") << out;
    }
    // The number has 16 significant digits, so any shorter way of printing it would lose the
    // milliseconds' fraction.
    EXPECT_NE(ReadWholeFile(*this / "out.csv").find(",refresh,,,,2147483646899.649,"),
              std::string::npos)
        << ReadWholeFile(*this / "out.csv");
}

// In this profile each output channel is a signal of its own, named with an underscore, and no
// viewer's save file goes with the dump.
TEST_F(ExportTest, ALogicAnalysersReaderTakesTheLogicProfile) {
    ASSERT_EQ(Export(kRecording, "logic.vcd", {"--vcd-profile", "logic"}).status, 0);
    EXPECT_FALSE(fs::exists(*this / "logic.gtkw"));
    // Read it in and write it back out as a dump: what it read, change by change.
    const ProgramRun read = ReadExport(ExportReader::kLogicAnalyser, *this / "logic.vcd");
    ASSERT_EQ(read.status, 0) << read.err;
    std::map<std::string, std::string> ids;  // by name
    std::map<std::int64_t, std::string> atTime;
    for (const std::string& line : Lines(read.out)) {
        std::istringstream words(line);
        std::string first;
        words >> first;
        // A declaration has the form "$var type width id name", and the value changes further down
        // give the id alone, so the names have to be looked up.
        if (first == "$var") {
            std::string type, width, id, name;
            words >> type >> width >> id >> name;
            ids[name] = id;
        } else if (!first.empty() && first[0] == '#') {
            // The reader puts a time and its changes on one line. The space added at the end lets
            // the last change be found in the same way as the others, as a whole word between
            // spaces.
            atTime[std::stoll(first.substr(1))] = line + " ";
        }
    }
    for (const std::string name : {"slot0_refresh", "slot0_expired", "slot0_safe_outputs",
                                   "slot0_interrupt", "slot0_do0", "slot0_do7", "slot1_do14"}) {
        // A missing name would leave an empty id in the searches below, so each name has to have
        // been declared exactly once.
        EXPECT_EQ(ids.count(name), 1u) << name << " not read:\n" << read.out;
    }
    EXPECT_EQ(ids.count("slot0_do8"), 0u) << "a channel never lit is left out";
    int refreshes = 0;
    for (const Json& line : RecordingLines()) {
        if (line["event"] == "refresh" && line["slot"] == 0) {
            const std::int64_t us = Us(line["t"].get<double>());
            // The spaces on both sides keep an id from matching the beginning of a longer one. A
            // time the reader did not print gives an empty string here, and the check fails.
            EXPECT_NE(atTime[us].find(" 1" + ids["slot0_refresh"] + " "), std::string::npos)
                << "no refresh pulse read at " << us << ": " << atTime[us];
            ++refreshes;
        }
        if (line["event"] == "expire" && line["slot"] == 0) {
            const std::int64_t us = Us(line["t"].get<double>());
            EXPECT_NE(atTime[us].find(" 1" + ids["slot0_expired"] + " "), std::string::npos)
                << atTime[us];
        }
    }
    // Fails if the recording's slot 0 no longer has the four refreshes, so that the loop cannot
    // pass by finding nothing to check.
    EXPECT_EQ(refreshes, 4);
}

TEST_F(ExportTest, PulsesCloseTogetherStayApartAndTimeOnlyGoesOn) {
    const fs::path recording = *this / "fast.jsonl";
    // The refreshes come at 1000, 1200 and 1300 microseconds. A pulse too wide for the gap of 100
    // would run into the next, and two refreshes would look like one.
    std::ofstream(recording) << R"({"t":0.001,"event":"refresh","slot":0,"left_ms":5}
{"t":0.0012,"event":"refresh","slot":0,"left_ms":5}
{"t":0.0013,"event":"refresh","slot":0,"left_ms":5}
)";
    ASSERT_EQ(Export(recording, "fast.vcd", {"--vcd-profile", "logic"}).status, 0);
    const ProgramRun read = ReadExport(ExportReader::kLogicAnalyser, *this / "fast.vcd");
    ASSERT_EQ(read.status, 0) << read.err;
    int rises = 0;
    for (const std::string& line : Lines(read.out)) {
        // Counts the times at which the signal with the id "!" goes to 1.
        rises += line.rfind('#', 0) == 0 && line.find(" 1!") != std::string::npos;
    }
    EXPECT_EQ(rises, 3) << read.out;
    // Starting from -1 lets time 0 through; after that each time stamp has to be greater than the
    // one before, so a repeated one fails as well.
    std::int64_t last = -1;
    for (const std::string& line : Lines(ReadWholeFile(*this / "fast.vcd"))) {
        if (line.rfind('#', 0) == 0) {
            EXPECT_GT(std::stoll(line.substr(1)), last) << line;
            last = std::stoll(line.substr(1));
        }
    }
}

TEST_F(ExportTest, TheTraceAndTheCsvHoldUpAgainstTheRecording) {
    ASSERT_EQ(Export(kRecording, "trace.json").status, 0);
    ASSERT_EQ(Export(kRecording, "events.csv").status, 0);
    // The checker gets the recording too and holds the export up against it; its exit status is
    // the verdict.
    const ProgramRun trace =
        ReadExport(ExportReader::kTraceChecker, *this / "trace.json", kRecording);
    EXPECT_EQ(trace.status, 0) << trace.out << trace.err;
    EXPECT_EQ(ReadWholeFile(*this / "trace.json").find("calibrate"), std::string::npos)
        << "an event of a kind unknown is left out of the trace";
    const ProgramRun csv = ReadExport(ExportReader::kCsvChecker, *this / "events.csv", kRecording);
    EXPECT_EQ(csv.status, 0) << csv.out << csv.err;
    // The table leaves out no event, whereas the trace holds just the kinds it knows how to show.
    EXPECT_NE(ReadWholeFile(*this / "events.csv").find(",calibrate,4400,"), std::string::npos)
        << "an event of a kind unknown keeps its row";
}

// The pixels of each colour in a picture, from ImageMagick's histogram.
std::map<std::string, long> ColourCounts(const std::string& histogram) {
    std::map<std::string, long> counts;
    for (const std::string& line : Lines(histogram)) {
        const std::size_t colon = line.find(':'), hash = line.find('#');
        if (colon != std::string::npos && hash != std::string::npos) {
            counts[line.substr(hash, 7)] = std::stol(line.substr(0, colon));
        }
    }
    return counts;
}

TEST_F(ExportTest, ThePageStandsAloneAndABrowserDrawsTheSawtooth) {
    ASSERT_EQ(Export(kRecording, "timeline.html").status, 0);
    const std::string page = ReadWholeFile(*this / "timeline.html");
    // Each of these would make the page load or point to something outside itself, so none may
    // occur anywhere in its text.
    for (const std::string reference : {"http:", "https:", "src=", "href=", "@import", "url("}) {
        EXPECT_EQ(page.find(reference), std::string::npos) << reference;
    }
    // The summary of slot 0, worked out here from the recording: its refreshes, its least
    // margin and when, its near misses, and how long the outputs and the callback took
    // after the deadline.
    int refreshes = 0, nearMisses = 0;
    // The starting value of leastMs is larger than any time left in the recording, so the first
    // refresh replaces it.
    double leastMs = 1e9, leastAt = 0, deadline = 0, safeAt = 0, callbackMs = 0;
    std::int64_t callbackPid = 0;
    for (const Json& line : RecordingLines()) {
        // Lines without a slot read as -1 and are passed over with those of the other slots.
        if (line.value("slot", -1) != 0) {
            continue;
        }
        if (line["event"] == "refresh") {
            ++refreshes;
            // A near miss is a refresh with less than a quarter of the timeout left, which for the
            // 1000 ms assumed here is under 250 ms.
            nearMisses += line["left_ms"].get<double>() < 1000.0 / 4;
            if (line["left_ms"].get<double>() < leastMs) {
                leastMs = line["left_ms"];
                leastAt = line["t"];
            }
        } else if (line["event"] == "expire") {
            // The page counts from when the watchdog was due, not from when the expiry was
            // noticed, so the lateness is taken off first.
            deadline = line["t"].get<double>() - line["late_ms"].get<double>() / 1000;
        } else if (line["event"] == "outputs" && line["cause"] == "expiry") {
            safeAt = line["t"];
        } else if (line["event"] == "interrupt") {
            callbackMs = line["latency_ms"];
            callbackPid = line["pid"];
        }
    }
    // Without a near miss in the recording the cell marked "near" would not be put to the test.
    ASSERT_GT(nearMisses, 0);
    const auto fixed = [](double value, int decimals) {
        char text[32];
        std::snprintf(text, sizeof text, "%.*f", decimals, value);
        return std::string(text);
    };
    for (const std::string& cell :
         {"<tr><td>0</td><td>" + std::to_string(refreshes) + "</td>",
          "<td>" + fixed(leastMs, 1) + " ms</td><td>" + fixed(leastAt, 3) + " s</td>",
          "<td class=\"near\">" + std::to_string(nearMisses) + "</td>",
          "safe outputs " + fixed((safeAt - deadline) * 1000, 1) + " ms after the deadline",
          "callback " + fixed(callbackMs, 1) + " ms (process " + std::to_string(callbackPid) +
              ")"}) {
        EXPECT_NE(page.find(cell), std::string::npos) << cell;
    }
    // The browser gets a profile folder of its own in the scratch folder, so it neither reads nor
    // changes the user's. Whether it worked is judged by the picture and not by its exit status.
    const ProgramRun browser =
        Execute({"chromium", "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
                 "--user-data-dir=" + (*this / "profile").string(),
                 "--screenshot=" + (*this / "shot.png").string(), "--window-size=1240,900",
                 "file://" + (*this / "timeline.html").string()},
                RunOptions().Within(std::chrono::minutes(2)));
    ASSERT_TRUE(fs::exists(*this / "shot.png")) << browser.err;
    const ProgramRun histogram =
        Execute({"convert", *this / "shot.png", "-format", "%c", "histogram:info:-"});
    ASSERT_EQ(histogram.status, 0) << histogram.err;
    const std::map<std::string, long> colours = ColourCounts(histogram.out);
    EXPECT_GT(colours.size(), 20u) << "a blank page";
    // Text alone would give the page some colours; this many pixels of the line's own blue mean
    // that the sawtooth itself was drawn. The count() test avoids the exception at() throws for a
    // colour that is absent.
    EXPECT_GT(colours.count("#1F77B4") ? colours.at("#1F77B4") : 0, 2000) << "no sawtooth";
    EXPECT_GT(colours.count("#D62728") ? colours.at("#D62728") : 0, 200) << "no expiry";
}

TEST_F(ExportTest, ThePageTimesTheSafeOutputsFromTheDeadlineWhateverTheCauseIsCalled) {
    for (const std::string cause : {"expiry", "expire", "expired"}) {
        const fs::path recording = *this / "late.jsonl";
        // The deadline is 0.304 s less the 4 ms of lateness, so 0.300 s, which is also 0.1 s plus
        // the timeout of 0.2 s. The outputs at 0.3065 s are therefore 6.5 ms after it, with any of
        // the three causes.
        std::ofstream(recording) << R"({"t":0.1,"event":"arm","slot":6,"timeout_s":0.2,"safe":1}
{"t":0.304,"event":"expire","slot":6,"late_ms":4}
{"t":0.3065,"event":"outputs","slot":6,"from":0,"to":1,"cause":")"
                                 << cause << R"("}
{"t":0.309,"event":"interrupt","slot":6,"latency_ms":9}
)";
        ASSERT_EQ(Export(recording, "late.html").status, 0);
        const std::string page = ReadWholeFile(*this / "late.html");
        // The interrupt line names no process, so the text has to end straight after the time,
        // without the "(process ...)" seen for the shared recording.
        EXPECT_NE(page.find("safe outputs 6.5 ms after the deadline, callback 9.0 ms</div>"),
                  std::string::npos)
            << cause << ": " << page;
    }
}

// Texts of an untrusted recording (its backplane's path, a cause) with markup and control
// characters, which XML cannot carry as they are, still make a well-formed drawing.
TEST_F(ExportTest, TheSvgOfHostileTextsIsStillWellFormed) {
    const fs::path recording = *this / "hostile.jsonl";
    std::ofstream(recording)
        << R"({"event":"start","version":1,"backplane":"/x/<b>\u0001&\u001b[31m\n","t0":"x","t":0})"
        << "\n"
        << R"({"t":0.1,"event":"arm","slot":1,"timeout_s":1,"safe":1}
{"t":0.2,"event":"refresh","slot":1,"left_ms":900}
{"t":1.2,"event":"expire","slot":1,"late_ms":0}
{"t":1.2,"event":"outputs","slot":1,"from":0,"to":1,"cause":"expiry\u0002<\"'>"}
)";
    ASSERT_EQ(Export(recording, "hostile.svg").status, 0);
    const ProgramRun lint = ReadExport(ExportReader::kXmlLint, *this / "hostile.svg");
    EXPECT_EQ(lint.status, 0) << lint.err;
    // XML 1.0 has no way to hold the character U+0001, not even as a numeric reference, so the
    // drawing has to spell it out as visible text.
    EXPECT_NE(ReadWholeFile(*this / "hostile.svg").find("\\x01"), std::string::npos);
}

TEST_F(ExportTest, TheSvgIsWellFormedWithALineForEachSlotRefreshed) {
    ASSERT_EQ(Export(kRecording, "timeline.svg").status, 0);
    const ProgramRun lint = ReadExport(ExportReader::kXmlLint, *this / "timeline.svg");
    EXPECT_EQ(lint.status, 0) << lint.err;
    const std::string svg = ReadWholeFile(*this / "timeline.svg");
    std::size_t lines = 0;
    // Moves on by one character after each hit, so the same place is not found again.
    for (std::size_t at = 0; (at = svg.find("class=\"time-left\"", at)) != std::string::npos;
         ++at) {
        ++lines;
    }
    // One line for each of the two slots that were refreshed in the recording.
    EXPECT_EQ(lines, 2u);
    EXPECT_EQ(svg.find("id=\"slot2\""), std::string::npos) << "an unknown event drew a slot";
}

// One unsound line, put in the place of a sound one. `text` is a std::string because some cases
// are built at run time or hold bytes that are not text; `why` is a part of the report, so the
// rest of its wording may change.
struct DamagedLine {
    const char* name;
    std::string text;
    const char* why;  // words of the report
};

class DamagedLineTest : public ExportTest, public testing::WithParamInterface<DamagedLine> {};

TEST_P(DamagedLineTest, IsReportedWithItsNumberAndSkippedByEveryFormat) {
    const std::vector<Json> lines = RecordingLines();
    const fs::path recording = *this / "damaged.jsonl";
    {
        std::ofstream file(recording);
        for (std::size_t i = 0; i < lines.size(); ++i) {
            // Index 5 is the sixth line of the file, hence ":6:" in the report looked for below.
            file << (i == 5 ? GetParam().text : lines[i].dump()) << '\n';
        }
    }
    for (const std::string out : {"out.vcd", "out.csv", "out.json", "out.svg", "out.html"}) {
        const ProgramRun exported = Export(recording, out);
        EXPECT_EQ(exported.status, 0) << out << ": " << exported.err;
        EXPECT_NE(exported.err.find("damaged.jsonl:6: "), std::string::npos)
            << out << ": " << exported.err;
        EXPECT_NE(exported.err.find(GetParam().why), std::string::npos) << exported.err;
        // One damaged line has to give one line of report, even if an export goes through the
        // recording more than once.
        EXPECT_EQ(Lines(exported.err).size(), 1u) << exported.err;
    }
    // The rest is all there.
    EXPECT_EQ(Lines(ReadWholeFile(*this / "out.csv")).size(), lines.size());
}

// Builds an otherwise sound event whose "args" are `depth` arrays one inside the other, so that
// the depth is all there is to object to.
std::string Nested(int depth) {
    return "{\"t\":1,\"event\":\"call\",\"args\":" + std::string(depth, '[') +
           std::string(depth, ']') + "}";
}

TEST_F(ExportTest, AFileOfDamageIsReportedInAScreenful) {
    const fs::path recording = *this / "noise.jsonl";
    {
        // A hundred damaged lines are followed by one sound line, which still has to be reached
        // and drawn.
        std::ofstream file(recording);
        for (int line = 0; line < 100; ++line) {
            file << "noise " << line << "\n";
        }
        file << R"({"t":0.5,"event":"arm","slot":3,"timeout_s":1,"safe":0})" << '\n';
    }
    const ProgramRun exported = Export(recording, "out.svg");
    EXPECT_EQ(exported.status, 0);
    const std::vector<std::string> report = Lines(exported.err);
    // Twenty damaged lines are reported one by one, and the 21st line of the report sums up the
    // other 80.
    ASSERT_EQ(report.size(), 21u) << exported.err;
    EXPECT_NE(report[0].find("noise.jsonl:1: not JSON"), std::string::npos) << report[0];
    EXPECT_NE(report[20].find("80 more damaged lines skipped"), std::string::npos) << report[20];
    EXPECT_NE(ReadWholeFile(*this / "out.svg").find("id=\"slot3\""), std::string::npos);
}

// The function at the end makes each case's name part of its test's name, so the names have to be
// distinct and made of letters and digits. The cases go from text that does not parse, through
// missing fields and wrong types, to values out of range: 4294967296, for one, is one more than 32
// bits can hold.
INSTANTIATE_TEST_SUITE_P(
    Lines, DamagedLineTest,
    testing::Values(
        DamagedLine{"CutShort", R"({"t":0.5,"event":"refr)", "not JSON"},
        DamagedLine{"NotAnObject", R"([0.5,"refresh"])", "not a JSON object"},
        DamagedLine{"NoEvent", R"({"t":0.5,"slot":0})", "no \"event\""},
        DamagedLine{"NoTime", R"({"event":"refresh","slot":0,"left_ms":3})", "no time"},
        DamagedLine{"TimeAsText", R"({"t":"0.5","event":"disarm","slot":0})", "a time"},
        DamagedLine{"NegativeTime", R"({"t":-1,"event":"disarm","slot":0})", "a time"},
        DamagedLine{"SlotOutOfRange", R"({"t":0.5,"event":"disarm","slot":8})", "slot"},
        DamagedLine{"SlotAsFraction", R"({"t":0.5,"event":"disarm","slot":0.5})", "slot"},
        DamagedLine{"RefreshWithoutLeft", R"({"t":0.5,"event":"refresh","slot":0})", "\"left_ms\""},
        DamagedLine{"NegativeLeft", R"({"t":0.5,"event":"refresh","slot":0,"left_ms":-3})",
                    "\"left_ms\""},
        DamagedLine{"FieldTwice", R"({"t":0.5,"event":"disarm","slot":0,"slot":1})",
                    "the field \"slot\" twice"},
        DamagedLine{"LeftAsText", R"({"t":0.5,"event":"refresh","slot":0,"left_ms":"3"})",
                    "\"left_ms\""},
        DamagedLine{
            "OutputsBeyond32Bits",
            R"({"t":0.5,"event":"outputs","slot":0,"from":0,"to":4294967296,"cause":"write"})",
            "\"to\""},
        DamagedLine{"ArmWithoutTimeout",
                    R"({"t":0.5,"event":"arm","slot":0,"timeout_s":0,"safe":0})", "\"timeout_s\""},
        DamagedLine{"HugeNumber", R"({"t":0.5,"event":"expire","slot":0,"late_ms":1e300})",
                    "\"late_ms\""},
        DamagedLine{"TooLong",
                    R"({"t":0.5,"event":"call","op":")" + std::string(70000, 'x') + "\"}",
                    "longer than"},
        DamagedLine{"TooDeep", Nested(40), "nested deeper"},
        DamagedLine{"NotText", std::string("\x01\xff\xfe{\"t\":", 8), "not JSON"}),
    [](const testing::TestParamInfo<DamagedLine>& test) { return std::string(test.param.name); });

TEST_F(ExportTest, UnknownFieldsAndEventsChangeNothingDrawn) {
    // The recording with a field added to every line and an event of a kind unknown between:
    // the dump is the same but for the comment naming the file.
    const fs::path extended = *this / "extended.jsonl";
    {
        std::ofstream file(extended);
        // The loop takes a copy of each line, so a field can be added to it.
        for (Json line : RecordingLines()) {
            line["future_field"] = {{"nested", {1, 2}}};
            // The added event names slot 3; if the drawing took it in, that slot would show up and
            // the comparison would fail.
            file << line.dump() << "\n{\"t\":1,\"event\":\"novelty\",\"slot\":3,\"x\":1}\n";
        }
    }
    ASSERT_EQ(Export(kRecording, "plain.vcd").status, 0);
    const ProgramRun exported = Export(extended, "extended.vcd");
    ASSERT_EQ(exported.status, 0);
    EXPECT_EQ(exported.err, "");
    // The comment that names the input comes before "$timescale", so the comparison starts there.
    // The drawings compared further down do not contain the name and are compared whole.
    const auto body = [](const std::string& dump) { return dump.substr(dump.find("$timescale")); };
    EXPECT_EQ(body(ReadWholeFile(*this / "plain.vcd")),
              body(ReadWholeFile(*this / "extended.vcd")));
    ASSERT_EQ(Export(kRecording, "plain.svg").status, 0);
    ASSERT_EQ(Export(extended, "extended.svg").status, 0);
    EXPECT_EQ(ReadWholeFile(*this / "plain.svg"), ReadWholeFile(*this / "extended.svg"));
}

// One refused command line with its exit status: 2 where the arguments themselves are wrong, 1
// where they are in order but a file or folder is missing.
struct BadCall {
    const char* name;
    std::string arguments;  // after "vlxsim export"
    int status;
};

class ExportArgumentsTest : public ExportTest, public testing::WithParamInterface<BadCall> {};

TEST_P(ExportArgumentsTest, IsRefusedInOneLineAndWritesNothing) {
    // The first word that begins with REC begins with the recording's path in its place.
    Words arguments = WordsOf(GetParam().arguments);
    // Every case has to have such a word, because the result is used without a check for the end.
    const auto first =
        std::find_if(arguments.begin(), arguments.end(),
                     [](const std::string& word) { return word.rfind("REC", 0) == 0; });
    // Just the three letters are replaced, so "REC_" becomes the recording's path with an
    // underscore after it, a file that does not exist. A second "REC" stays as it is.
    first->replace(0, 3, kRecording.string());
    // Runs inside the scratch folder, where a relative output such as x.csv would land, so the
    // test for an empty folder below would see it.
    const ProgramRun run =
        ScratchBackplane::Vlxsim(Words{"export"} + arguments, RunOptions().In(m_scratch.path()));
    EXPECT_EQ(run.status, GetParam().status) << run.err;
    EXPECT_EQ(Lines(run.err).size(), 1u) << run.err;
    EXPECT_EQ(run.err.rfind("vlxsim: ", 0), 0u) << run.err;
    EXPECT_TRUE(fs::is_empty(m_scratch.path()));
}

INSTANTIATE_TEST_SUITE_P(
    Calls, ExportArgumentsTest,
    testing::Values(BadCall{"NoOutput", "REC", 2}, BadCall{"NoRecording", "-o x.csv REC_", 1},
                    BadCall{"UnknownExtension", "REC -o x.txt", 2},
                    BadCall{"NoExtension", "REC -o x", 2},
                    BadCall{"ProfileForCsv", "REC -o x.csv --vcd-profile logic", 2},
                    BadCall{"UnknownProfile", "REC -o x.vcd --vcd-profile analog", 2},
                    BadCall{"UnknownOption", "REC -o x.vcd --fast", 2},
                    BadCall{"TwoRecordings", "REC REC -o x.vcd", 2},
                    BadCall{"OutputInMissingFolder", "REC -o missing/x.csv", 1}),
    [](const testing::TestParamInfo<BadCall>& test) { return std::string(test.param.name); });

// A recording of one slot refreshed every 100 ms for `refreshes` refreshes, each with 900 ms
// of its 1 s left but for one near miss halfway, then an expiry.
struct LongRecording {
    std::size_t refreshes;
    std::size_t nearMiss;  // the refresh with 100 ms left
    double expiry;         // when it was noticed
};

LongRecording WriteLongRecording(const fs::path& path, std::size_t refreshes) {
    // The last refresh is at refreshes * 0.1 s and the 1 s timeout is ten such steps, so the
    // deadline is ten steps later and the expiry is noticed 2 ms after it. With 30000 refreshes
    // that is 3000 s, 3001 s and 3001.002 s, and the near miss is refresh 15000, at 1500 s.
    const LongRecording made{refreshes, refreshes / 2, (refreshes + 10) * 0.1 + 0.002};
    std::ofstream file(path);
    file << R"({"t":0,"event":"start","version":1,"backplane":"/b","t0":"2026-01-01T00:00:00Z"})"
         << "\n"
         << R"({"t":0,"event":"arm","slot":0,"pid":7,"timeout_s":1,"safe":0})"
         << "\n"
         << R"({"t":0,"event":"outputs","slot":0,"pid":7,"from":0,"to":255,"cause":"write"})"
         << "\n";
    char line[160];
    for (std::size_t i = 1; i <= refreshes; ++i) {
        // The time is worked out from the index each time and not added up, so rounding errors do
        // not grow over thousands of steps.
        std::snprintf(line, sizeof line,
                      R"({"t":%.6f,"event":"refresh","slot":0,"pid":7,"left_ms":%.3f})", i * 0.1,
                      i == made.nearMiss ? 100.0 : 900.0);
        file << line << "\n";
    }
    std::snprintf(line, sizeof line, R"({"t":%.6f,"event":"expire","slot":0,"late_ms":2})",
                  made.expiry);
    file << line << "\n";
    std::snprintf(line, sizeof line,
                  R"({"t":%.6f,"event":"outputs","slot":0,"from":255,"to":0,"cause":"expiry"})",
                  made.expiry);
    file << line << "\n";
    return made;
}

// Counts each place where `what` begins, by searching on from one character after the last hit.
std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

TEST_F(ExportTest, TheTraceOfALongRecordingStaysAFewTimesItsSizeAndKeepsTheSlope) {
    const fs::path recording = *this / "long.jsonl";
    const LongRecording made = WriteLongRecording(recording, 30000);
    ASSERT_EQ(Export(recording, "long.json").status, 0);
    // A bound relative to the recording's size: the added points of the slope may not make the
    // trace grow out of proportion.
    EXPECT_LT(fs::file_size(*this / "long.json"), 4 * fs::file_size(recording));
    const Json trace = Json::parse(ReadWholeFile(*this / "long.json"));
    std::size_t between = 0, nearMisses = 0;
    for (const Json& event : trace["traceEvents"]) {
        if (event["ph"] == "C") {
            // Counter events, marked "C", carry the time left in milliseconds. The sawtooth's tops
            // are 1000 and its feet are 900, or 100 at the near miss.
            const double ms = event["args"]["ms"];
            // Leaves out tops and feet, so what remains are points along the slope. There have to
            // be at least as many as refreshes; without them a viewer that holds a value until the
            // next would draw steps.
            between += ms > 100 && ms < 1000 && ms != 900;
            nearMisses += ms == 100;
        }
    }
    EXPECT_GE(between, made.refreshes) << "a refresh period without its slope";
    EXPECT_EQ(nearMisses, 1u);
}

TEST_F(ExportTest, TheDrawingsOfALongRecordingThinWhatCannotBeSeenButNoNearMissOrExpiry) {
    const fs::path recording = *this / "long.jsonl";
    const LongRecording made = WriteLongRecording(recording, 30000);
    for (const std::string out : {"long.svg", "long.html"}) {
        ASSERT_EQ(Export(recording, out).status, 0) << out;
        const std::string drawing = ReadWholeFile(*this / out);
        // A drawing 1200 pixels wide needs no more than a few marks for each pixel.
        EXPECT_LT(drawing.size(), 400u * 1000) << out;
        char nearMiss[64];
        // Refresh 15000 comes at 1500.00 s, and its text has to be there exactly once, even though
        // most of its neighbours are thinned out.
        std::snprintf(nearMiss, sizeof nearMiss, "refresh at %.2f s, 100.000 ms left",
                      made.nearMiss * 0.1);
        EXPECT_EQ(Count(drawing, nearMiss), 1u) << out;
        // The near miss is the one refresh that gets a circle; the ordinary ones have none.
        EXPECT_EQ(Count(drawing, "<circle"), 1u) << out;
        EXPECT_EQ(Count(drawing, "class=\"expiry\""), 1u) << out;
        // The sawtooth still reaches the full timeout, a near miss and the expiry's zero.
        const std::size_t points = drawing.find("points=\"");
        ASSERT_NE(points, std::string::npos) << out;
        // The opening `points="` is eight characters long, so the closing quote is searched for
        // from there on, and the same eight are cut off below.
        const std::string line = drawing.substr(points, drawing.find('"', points + 8) - points);
        std::set<std::string> heights;
        for (std::istringstream corners(line.substr(8)); corners;) {
            std::string corner;
            corners >> corner;
            // After the last corner the stream allows one more round, in which nothing is read and
            // the string stays empty.
            if (!corner.empty()) {
                // A corner is written "x,y"; the part after the comma is its height. The set keeps
                // each height once.
                heights.insert(corner.substr(corner.find(',') + 1));
            }
        }
        // Four levels have to survive the thinning: the full timeout, the usual 900 ms, the near
        // miss at 100 ms and the expiry's zero.
        EXPECT_GE(heights.size(), 4u) << out;
    }
}

TEST_F(ExportTest, AnExpiryAtTheEndKeepsItsLabelsInsideTheDrawing) {
    const fs::path recording = *this / "end.jsonl";
    {
        std::ofstream file(recording);
        file << R"({"t":0,"event":"start","version":1,"backplane":"/b"})"
             << "\n"
             << R"({"t":0,"event":"arm","slot":0,"timeout_s":1,"safe":0})"
             << "\n"
             << R"({"t":5,"event":"expire","slot":0,"late_ms":1})"
             << "\n"
             << R"({"t":5,"event":"outputs","slot":0,"from":3,"to":0,"cause":"expiry"})"
             << "\n";
    }
    ASSERT_EQ(Export(recording, "end.svg").status, 0);
    const std::string drawing = ReadWholeFile(*this / "end.svg");
    std::size_t labels = 0;
    for (std::size_t at = drawing.find("<text x=\""); at != std::string::npos;
         at = drawing.find("<text x=\"", at + 1)) {
        const std::string tag = drawing.substr(at, drawing.find('>', at) - at);
        // A text with an anchor set may end at its x or be centred on it, so its x does not tell
        // where it begins; such texts are passed over.
        if (tag.find("text-anchor") == std::string::npos) {
            ++labels;
            // A label starting there has some 60 pixels of text after it.
            EXPECT_LT(std::stod(tag.substr(9)) + 60, 1200) << tag;
        }
    }
    // The loop checks nothing if no label matches, so some have to have been found.
    EXPECT_GT(labels, 2u);
    EXPECT_NE(drawing.find(">expired</text>"), std::string::npos);
    EXPECT_NE(drawing.find(">0x00000000</text>"), std::string::npos);
}

TEST_F(ExportTest, APageWithoutAStartTimeSaysOnlyHowLongItRecorded) {
    const fs::path recording = *this / "no-t0.jsonl";
    {
        std::ofstream file(recording);
        // This start line gives neither "t0", the clock time a page could show, nor a time of its
        // own. The length recorded then comes from the event at 9 s.
        file << R"({"event":"start","version":1,"backplane":"/b"})"
             << "\n"
             << R"({"t":9,"event":"arm","slot":0,"timeout_s":1,"safe":0})"
             << "\n";
    }
    ASSERT_EQ(Export(recording, "no-t0.html").status, 0);
    const std::string page = ReadWholeFile(*this / "no-t0.html");
    EXPECT_EQ(page.find("Started"), std::string::npos);
    EXPECT_NE(page.find("<p class=\"note\">9.000 s recorded."), std::string::npos) << page;
}

TEST_F(ExportTest, ThePageFitsAWindowOf1200Pixels) {
    ASSERT_EQ(Export(kRecording, "fit.html").status, 0);
    // The page's own width as the browser lays it out, put where --dump-dom shows it.
    {
        // The script is put after the end of the page, so it measures when the rest has been read
        // in. It leaves its result in the title as "scroll W of V", with V the window's width.
        std::ofstream page(*this / "fit.html", std::ios::app);
        page << "<script>document.title='scroll '+document.documentElement.scrollWidth+' of "
                "'+window.innerWidth</script>\n";
    }
    const ProgramRun browser =
        Execute({"chromium", "--headless", "--no-sandbox", "--disable-gpu",
                 "--user-data-dir=" + (*this / "profile").string(), "--window-size=1200,900",
                 "--dump-dom", "file://" + (*this / "fit.html").string()},
                RunOptions().Within(std::chrono::minutes(2)));
    // The script's own source is in the printed page as well, but without the opening tag, so just
    // the title matches. The tag and the word take up the 14 characters skipped below.
    const std::size_t title = browser.out.find("<title>scroll ");
    ASSERT_NE(title, std::string::npos) << browser.out << browser.err;
    std::istringstream widths(browser.out.substr(title + 14));
    int scrollWidth = 0, windowWidth = 0;
    std::string of;
    widths >> scrollWidth >> of >> windowWidth;
    // Makes sure that the browser took up the asked width; in a narrow window the comparison would
    // say nothing about 1200 pixels.
    ASSERT_GT(windowWidth, 1000) << browser.out.substr(title, 60);
    EXPECT_LE(scrollWidth, windowWidth) << "the page runs past the window";
}

TEST_F(ExportTest, TextThatASpreadsheetWouldRunIsMadeInertButNumbersAreNot) {
    const fs::path recording = *this / "formulas.jsonl";
    // The beginnings that can make a spreadsheet take a cell for a formula, among them a tab and a
    // carriage return before the equals sign.
    const std::vector<std::string> kinds = {"=1+1", "+1", "-1", "@SUM(A1)", "\t=1", "\r=1"};
    {
        std::ofstream file(recording);
        for (const std::string& kind : kinds) {
            // Built through the JSON library, so that the tab and the carriage return are escaped
            // and the event stays on one line.
            file << Json{{"t", 1}, {"event", kind}}.dump() << "\n";
        }
        file << R"({"t":2,"event":"expire","slot":0,"late_ms":-1.5,"=x":"-y"})"
             << "\n";
    }
    ASSERT_EQ(Export(recording, "formulas.csv").status, 0);
    // A real CSV reader undoes the quoting. newline="" stops Python from translating line ends,
    // which would change the carriage return inside a cell.
    const ProgramRun rows =
        Execute({"python3", "-c",
                 "import csv,json,sys; print(json.dumps(list(csv.reader(open(sys.argv[1], "
                 "newline=\"\")))))",
                 *this / "formulas.csv"});
    ASSERT_EQ(rows.status, 0) << rows.err;
    const Json table = Json::parse(rows.out);
    // The heading, one row for each kind and the expiry.
    ASSERT_EQ(table.size(), kinds.size() + 2);
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        // The event is the third column; the apostrophe in front makes a spreadsheet take the cell
        // as text.
        EXPECT_EQ(table[i + 1][2], "'" + kinds[i]) << i;
    }
    // This cell begins with a minus sign as well, but it comes from a number, so it gets no
    // apostrophe and can still be calculated with.
    EXPECT_EQ(table.back()[7], "-1.500") << "a number was changed";
    // A field without a column of its own lands in the last cell as name=value. The cell as a
    // whole gets one apostrophe; the "-y" inside needs none.
    EXPECT_EQ(table.back()[8], "'=x=-y");
}

// A file with no sound line is refused: an empty drawing would pass for a quiet backplane.
struct Unsound {
    const char* name;
    std::string text;
};

class NothingToDrawTest : public ExportTest, public testing::WithParamInterface<Unsound> {};

TEST_P(NothingToDrawTest, IsRefusedInOneLineAndWritesNothing) {
    const fs::path recording = *this / "unsound.jsonl";
    // Binary mode keeps the library from translating line ends, so the file holds exactly the
    // bytes of the case.
    std::ofstream(recording, std::ios::binary) << GetParam().text;
    for (const std::string out : {"out.vcd", "out.csv", "out.json", "out.svg", "out.html"}) {
        const ProgramRun exported = Export(recording, out);
        EXPECT_EQ(exported.status, 1) << out;
        EXPECT_EQ(Lines(exported.err).size(), 1u) << exported.err;
        EXPECT_NE(exported.err.find("nothing to draw"), std::string::npos) << exported.err;
        EXPECT_FALSE(fs::exists(*this / out)) << out;
    }
}

// A linear congruential generator with a fixed start, so each run tests the same bytes and a
// failure can be repeated. The unsigned arithmetic wraps at 32 bits by definition, and the top
// byte is taken because the low bits of such a generator repeat after short periods.
std::string RandomBytes(std::size_t count) {
    std::string bytes;
    std::uint32_t state = 12345;
    for (std::size_t i = 0; i < count; ++i) {
        state = state * 1103515245 + 12345;
        bytes += static_cast<char>(state >> 24);
    }
    return bytes;
}

INSTANTIATE_TEST_SUITE_P(
    Files, NothingToDrawTest,
    testing::Values(Unsound{"Empty", ""}, Unsound{"RandomBytes", RandomBytes(5000)},
                    Unsound{"BlankLines", "\n \n\t\n"},
                    Unsound{"OnlyDamage", "{\"t\":-1,\"event\":\"arm\"}\nnoise\n[1]\n"}),
    [](const testing::TestParamInfo<Unsound>& test) { return std::string(test.param.name); });

TEST_F(ExportTest, ASaveFileThatCannotBeWrittenLeavesNoDumpBehind) {
    fs::create_directory(*this / "pair.gtkw");  // a folder where the save file would go
    const ProgramRun exported = Export(kRecording, "pair.vcd");
    EXPECT_EQ(exported.status, 1);
    EXPECT_NE(exported.err.find("pair.gtkw"), std::string::npos) << exported.err;
    // The dump and its save file are made as a pair: if one cannot be written, neither the other
    // nor a ".part" file may be left.
    EXPECT_FALSE(fs::exists(*this / "pair.vcd"));
    for (const auto& entry : fs::directory_iterator(m_scratch.path())) {
        EXPECT_NE(entry.path().extension(), ".part") << entry.path();
    }
}

TEST_F(ExportTest, AnOutputThatCannotBeMadeSaysWhy) {
    const ProgramRun exported = Export(kRecording, "missing/x.csv");
    EXPECT_EQ(exported.status, 1);
    // The expected reason comes from strerror and not from fixed words, since the text for an
    // error number differs between systems.
    EXPECT_NE(exported.err.find("missing/x.csv: " + std::string(std::strerror(ENOENT))),
              std::string::npos)
        << exported.err;
}

TEST_F(ExportTest, TheExtensionCountsInAnyCase) {
    const struct {
        const char* out;
        const char* begins;
    } cases[] = {{"OUT.CSV", "t_s,slot"},
                 {"OUT.HTML", "<!DOCTYPE html>"},
                 {"OUT.Json", "{\"displayTimeUnit\""},
                 {"OUT.Svg", "<?xml"}};
    for (const auto& c : cases) {
        const ProgramRun exported = Export(kRecording, c.out);
        ASSERT_EQ(exported.status, 0) << c.out << ": " << exported.err;
        // Each format is known by how its file begins, so an output that was merely accepted, but
        // written in another format, would fail.
        EXPECT_EQ(ReadWholeFile(*this / c.out).rfind(c.begins, 0), 0u) << c.out;
    }
}

TEST_F(ExportTest, TheRecordingIsNeverItsOwnOutput) {
    // Three ways to reach the same file: by its name, through a symbolic link and through a hard
    // link. The hard link has a path of its own that leads to no other, so comparing paths, even
    // resolved ones, would not find it out.
    fs::copy_file(kRecording, *this / "same.csv");
    fs::create_symlink("same.csv", *this / "link.csv");
    fs::create_hard_link(*this / "same.csv", *this / "hard.csv");
    const std::string before = ReadWholeFile(*this / "same.csv");
    for (const std::string out : {"same.csv", "link.csv", "hard.csv"}) {
        const ProgramRun exported = Export(*this / "same.csv", out);
        EXPECT_NE(exported.status, 0) << out;
        EXPECT_NE(exported.err.find("the recording itself"), std::string::npos) << exported.err;
        // A refusal that came after the output had been opened for writing would already have
        // emptied the recording, so its content is compared as well.
        EXPECT_EQ(ReadWholeFile(*this / "same.csv"), before) << out;
    }
}

TEST_F(ExportTest, AnOutputIsWrittenThroughALinkAndKeepsItsPermissions) {
    fs::create_directory(*this / "kept");
    std::ofstream(*this / "kept/target.csv") << "old\n";
    // Read and write for the owner alone differs from what a new file usually gets, so a file put
    // in the old one's place would show.
    fs::permissions(*this / "kept/target.csv", fs::perms::owner_read | fs::perms::owner_write);
    // The relative target is looked up from the folder the link is in, not from the working
    // directory.
    fs::create_symlink("kept/target.csv", *this / "link.csv");
    const ProgramRun exported = Export(kRecording, "link.csv");
    ASSERT_EQ(exported.status, 0) << exported.err;
    // Moving a finished file over the link's own name would leave a plain file here and the target
    // with its old content.
    EXPECT_TRUE(fs::is_symlink(*this / "link.csv"));
    EXPECT_EQ(ReadWholeFile(*this / "kept/target.csv").rfind("t_s,slot", 0), 0u);
    EXPECT_EQ(fs::status(*this / "kept/target.csv").permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(ExportTest, TheShellCompletesFilesAfterOutputAndNamesThemAsFiles) {
    const fs::path typedIn = *this / "typed-in";
    fs::create_directories(typedIn / "folder");
    std::ofstream(typedIn / "r.jsonl") << "\n";
    const std::set<std::string> files = {"folder", "r.jsonl"};
    const fs::path completion = kExportFolder / "../../packaging/vlxsim.bash-completion";
    // Completes what was typed as if in the folder with one subfolder and one recording, with the
    // program's own folder passed along.
    const auto offered = [&](const std::string& typed) {
        return Completions(completion, typed, typedIn, fs::path(VLXSIM_PROGRAM).parent_path());
    };
    EXPECT_EQ(offered("vlxsim export "), files);
    EXPECT_EQ(offered("vlxsim export r.jsonl -o "), files);
    EXPECT_EQ(offered("vlxsim export --vcd-profile "), (std::set<std::string>{"full", "logic"}));
    // The word after the script becomes $0 and the completion file $1. With "-o filenames" bash
    // treats the words offered as file names, so it adds a slash to folders and quotes special
    // characters.
    const ProgramRun registered =
        Execute({"bash", "--norc", "--noprofile", "-c", "source \"$1\"; complete -p vlxsim", "bash",
                 completion});
    EXPECT_NE(registered.out.find("-o filenames"), std::string::npos) << registered.out;
}

}  // namespace
