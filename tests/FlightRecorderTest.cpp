// The flight recorder end to end: this process arms a watchdog with an interrupt, refreshes it
// (once nearly too late) and stops so that it expires; `vlxsim fail` and `vlxsim heal` steer
// another slot and `vlxsim serve` answers a Modbus request, all recorded by `vlxsim record` in
// a process of its own. The recording is held against what was done, then exported to every
// format, each read back by the program it is made for and held against the recording.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/ChildProcess.h"
#include "support/ExportReaders.h"
#include "support/ModbusFrames.h"
#include "support/RunProgram.h"
#include "support/ScratchBackplane.h"
#include "support/ServeProcess.h"
#include "vlxsim/vlxsim.h"

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// The two values differ, so the switch from 0xff to 0x3c at the expiry shows up as an output
// change of its own in the recording.
constexpr std::uint32_t kWritten = 0xff, kSafe = 0x3c;
// The pauses between the arming and each refresh: the third leaves under a quarter of the
// one-second timeout, a near miss.
constexpr int kPausesMs[] = {200, 300, 800, 200};

// Atomic because the interrupt's callback may run on another thread while Record polls the count.
std::atomic<int> g_callbacks{0};

std::int32_t CountCallback() {
    ++g_callbacks;
    return 0;
}

// Rounds instead of truncating: 1.234567 * 1e6 can land just below 1234567 as a double, and a cut
// would then miss the tick the exporter wrote.
std::int64_t Us(double seconds) {
    return std::llround(seconds * 1e6);
}

std::string Fixed(double value, int decimals) {
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// One recording for every test here: made once, as it takes seconds of real time.
class FlightRecorderTest : public testing::Test {
  protected:
    // The scratch directory has to exist before Record uses it. A failure is kept as text for
    // SetUp to report in each test, and a line that does not parse becomes a discarded value
    // instead of an exception, which the first test catches with is_object().
    static void SetUpTestSuite() {
        s_scratch = std::make_unique<ScratchBackplane>("flight-recorder");
        s_failure = Record();
        if (s_failure.empty()) {
            for (const std::string& line : Lines(ReadWholeFile(*s_scratch / "recording.jsonl"))) {
                s_lines.push_back(Json::parse(line, nullptr, false));
            }
        }
    }
    static void TearDownTestSuite() {
        s_lines.clear();
        s_scratch.reset();
    }
    void SetUp() override { ASSERT_EQ(s_failure, "") << "the recording was not made"; }

    // What was done, recorded; "" when all went as planned, or what did not.
    static std::string Record() {
        const std::string backplane = s_scratch->Backplane().string();  // for every process
        if (vlxsim_UseBackplaneFile(backplane.c_str()) != 1) {
            return "no backplane";
        }
        vlxsim_Reset();
        const fs::path recording = *s_scratch / "recording.jsonl";
        ChildProcess recorder({VLXSIM_PROGRAM, "record", "-o", recording.string()},
                              *s_scratch / "recorder.err");
        // Waits up to 10 s (1000 times 10 ms) for the first whole line, which shows that the
        // recorder is running. Arming sooner could leave the first events out of the recording.
        for (int i = 0; i < 1000 && ReadWholeFile(recording).find('\n') == std::string::npos; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // The order matters: outputs and safe value are written and the callback is registered and
        // enabled before the watchdog is armed, since the second starts to run with the arming.
        // The chain stops at the first call that fails.
        const std::int32_t port = uart_Open("");
        if (port == 0 || !vlx_WriteDO(port, 0, 32, kWritten) ||
            !vlx_WriteModuleSafeValueDO(port, 0, 32, kSafe) ||
            !vlx_InitModuleWDTInterrupt(0, CountCallback) ||
            !vlx_SetModuleWDTInterruptStatus(0, 1) || !vlx_SetModuleWDTConfig(port, 0, 1, 1, 0)) {
            return "the watchdog would not arm";
        }
        // With a one-second timeout the pauses leave about 800, 700, 200 and 800 ms. Oversleeping
        // by 200 ms in the third would let the watchdog expire too early.
        for (const int pause : kPausesMs) {
            std::this_thread::sleep_for(std::chrono::milliseconds(pause));
            if (!vlx_RefreshModuleWDT(port, 0)) {
                return "a refresh failed";
            }
        }
        // Nothing refreshes the watchdog any more, so it runs out about a second after the last
        // refresh. The wait ends at the first callback or after 5 s.
        for (int i = 0; i < 500 && g_callbacks == 0; ++i) {  // the expiry, a second on
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Leaves time for a second, unwanted callback to arrive, so that the check for exactly one
        // means something.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Turning off, unregistering and closing come before the result is judged, so they happen
        // even when the callback count is wrong. The turning off is also the one "disarm" event
        // expected later.
        const bool turnedOff = vlx_SetModuleWDTConfig(port, 0, 0, 1, 0) != 0;
        vlx_UnregisterSlotInterrupt(0);
        uart_Close(port);
        if (g_callbacks != 1 || !turnedOff) {
            return "the expiry's callback did not come once";
        }
        // Slot 2 keeps these events apart from the watchdog's on slot 0. If `fail` does not
        // succeed, `heal` is not run.
        if (ScratchBackplane::Vlxsim({"fail", "2"}).status != 0 ||
            ScratchBackplane::Vlxsim({"heal", "2"}).status != 0) {
            return "fail and heal";
        }
        {
            // The inner scope ends the client and then the server before the recorder is stopped,
            // so the recorder outlives what it records.
            ServeProcess server(s_scratch->path());
            // The request is function 1 with start address 0 and count 8. A good reply repeats the
            // function code 0x01, while a Modbus exception would answer 0x81.
            RawModbusClient client(server.port);
            // Coils 0 to 7 of unit 1 (slot 0).
            if (server.port == 0 || !client.Connected() ||
                !client.Send(Frame(1, {0x01, 0x00, 0x00, 0x00, 0x08})) ||
                client.ReplyPdu().at(0) != 0x01) {
                return "no Modbus answer: " + server.Errors();
            }
        }
        // Stopped last and by SIGTERM, so that it can finish the file: the tests expect an "end"
        // line as the last one.
        if (recorder.Stop(SIGTERM) != 0) {
            return "the recorder: " + ReadWholeFile(*s_scratch / "recorder.err");
        }
        return "";
    }

    // Copies the matching lines in recording order, so index 0 is the earliest. The result is
    // empty when the event never occurred.
    static std::vector<Json> Of(const std::string& event) {
        std::vector<Json> kept;
        for (const Json& line : s_lines) {
            if (line["event"] == event) {
                kept.push_back(line);
            }
        }
        return kept;
    }

    // Exports the recording to `out`; the exporter finds nothing damaged in it.
    void Export(const std::string& out, const Words& options = {}) {
        // The checks here do not end the calling test, which goes on to read whatever was
        // exported.
        const ProgramRun exported =
            ExportRecording(*s_scratch / "recording.jsonl", *s_scratch / out, options);
        EXPECT_EQ(exported.status, 0) << exported.err;
        EXPECT_EQ(exported.err, "") << out;
    }
    static fs::path Path(const std::string& name) { return *s_scratch / name; }

    // Static because GoogleTest builds a new fixture object for each test, while the recording is
    // shared by them all.
    static std::unique_ptr<ScratchBackplane> s_scratch;
    static std::string s_failure;
    static std::vector<Json> s_lines;
};

std::unique_ptr<ScratchBackplane> FlightRecorderTest::s_scratch;
std::string FlightRecorderTest::s_failure;
std::vector<Json> FlightRecorderTest::s_lines;

TEST_F(FlightRecorderTest, TheRecordingHoldsWhatWasDone) {
    // Guards front() and back() below, and makes sure that "start" and "end" are two separate
    // lines.
    ASSERT_GE(s_lines.size(), 2u);
    for (const Json& line : s_lines) {
        ASSERT_TRUE(line.is_object()) << "a line that is not JSON";
        ASSERT_TRUE(line["t"].is_number()) << line;
    }
    EXPECT_EQ(s_lines.front()["event"], "start");
    EXPECT_EQ(s_lines.back()["event"], "end");
    // With no event lost, the exact counts below can be relied on.
    EXPECT_EQ(s_lines.back()["lost"], 0);

    const std::vector<Json> arms = Of("arm"), refreshes = Of("refresh"), expiries = Of("expire");
    ASSERT_EQ(arms.size(), 1u);
    EXPECT_EQ(arms[0]["timeout_s"], 1);
    EXPECT_EQ(arms[0]["safe"], kSafe);
    ASSERT_EQ(refreshes.size(), std::size(kPausesMs));
    // Each refresh found what the deadline the one before set gave: a second less the pause.
    double last = arms[0]["t"];
    // Armed at 10.000000 and refreshed at 10.200150, the watchdog should have 1000 - 200.150 =
    // 799.850 ms left. `last` then moves to this refresh, as it set the next deadline. The
    // tolerance is 2 microseconds.
    for (const Json& refresh : refreshes) {
        EXPECT_NEAR(refresh["left_ms"].get<double>(),
                    1000 - (refresh["t"].get<double>() - last) * 1000, 0.002)
            << refresh;
        last = refresh["t"];
    }
    ASSERT_EQ(expiries.size(), 1u);
    // `last` now holds the time of the final refresh, from which the one-second timeout ran out.
    const double deadline = last + 1;
    // Taking the lateness off the event's time must give the deadline: an expiry at 12.5004 that
    // is 0.4 ms late points to 12.5. The tolerance is 3 microseconds.
    EXPECT_NEAR(expiries[0]["t"].get<double>() - expiries[0]["late_ms"].get<double>() / 1000,
                deadline, 0.000003);
    // One match is enough, since the list also holds other changes such as the first write of
    // kWritten. The time must equal the expiry's exactly.
    bool toSafe = false;
    for (const Json& change : Of("outputs")) {
        toSafe |=
            change["to"] == kSafe && change["cause"] == "expiry" && change["t"] == expiries[0]["t"];
    }
    EXPECT_TRUE(toSafe);
    const std::vector<Json> interrupts = Of("interrupt");
    ASSERT_EQ(interrupts.size(), 1u);
    EXPECT_EQ(interrupts[0]["pid"], getpid());
    // The latency counts from the deadline and not from the recorded expiry, so it includes the
    // expiry's own lateness.
    EXPECT_NEAR(interrupts[0]["t"].get<double>() - interrupts[0]["latency_ms"].get<double>() / 1000,
                deadline, 0.000003);
    EXPECT_EQ(Of("disarm").size(), 1u);
    ASSERT_EQ(Of("fault").size(), 1u);
    EXPECT_EQ(Of("fault")[0]["slot"], 2);
    EXPECT_EQ(Of("heal").size(), 1u);
    ASSERT_EQ(Of("modbus").size(), 1u);
    EXPECT_EQ(Of("modbus")[0]["function"], 1);
    EXPECT_EQ(Of("modbus")[0]["count"], 8);
}

// A signal's value changes as the viewer read them, "TIME VALUE" each, in time order.
std::map<std::string, std::vector<std::string>> ViewerChanges(const std::string& printed) {
    std::map<std::string, std::vector<std::string>> changes;
    for (const std::string& line : Lines(printed)) {
        std::istringstream words(line);
        std::string mark, name, time, value;
        if (words >> mark >> name >> time >> value && mark == "change" && time[0] != '-' &&
            time.size() < 15) {  // not the viewer's marks before and after the dump
            changes[name].push_back(time + " " + value);
        }
    }
    return changes;
}

// Compares whole texts, so both the microsecond and the spelling of the value must match exactly.
bool Has(const std::vector<std::string>& changes, std::int64_t us, const std::string& value) {
    return std::find(changes.begin(), changes.end(), std::to_string(us) + " " + value) !=
           changes.end();
}

bool Has(const std::vector<std::string>& changes, const Json& t, const std::string& value) {
    return Has(changes, Us(t.get<double>()), value);
}

// A real, which the viewer writes after a "0b" with as many digits as it takes.
bool HasReal(const std::vector<std::string>& changes, std::int64_t us, double value) {
    for (const std::string& change : changes) {
        std::istringstream words(change);
        std::int64_t time = 0;
        std::string read;
        if (words >> time >> read && time == us && read.rfind("0b", 0) == 0 &&
            std::fabs(std::stod(read.substr(2)) - value) < 1e-6) {
            return true;
        }
    }
    return false;
}

TEST_F(FlightRecorderTest, TheViewerDrawsTheSawtoothTheExpiryAndTheSafeOutputs) {
    Export("flight.vcd");
    const ProgramRun viewer = ReadExport(ExportReader::kWaveViewer, Path("flight.vcd"));
    ASSERT_EQ(viewer.status, 0) << viewer.err;
    auto changes = ViewerChanges(viewer.out);
    // This reference stays valid although later lookups may add names, because inserting into a
    // std::map does not move its elements.
    const auto& left = changes["slot0.time_left_ms"];
    int fired = 0;
    for (const std::string& change : changes["slot0.refresh"]) {
        // Counts the rises alone, as a pulse also has a change back to 0.
        fired += change.back() == '1';
    }
    EXPECT_EQ(fired, static_cast<int>(std::size(kPausesMs)));
    // Just before each refresh the time left it found; at it the whole timeout again.
    for (const Json& refresh : Of("refresh")) {
        // For a refresh at 1200150 with 799.85 ms left, the signal must read 799.85 at 1200149 and
        // 1000 at 1200150, which draws the vertical edge of the sawtooth.
        const std::int64_t at = Us(refresh["t"]);
        EXPECT_TRUE(HasReal(left, at - 1, refresh["left_ms"])) << refresh;
        EXPECT_TRUE(HasReal(left, at, 1000)) << refresh;
    }
    const Json expiry = Of("expire").at(0);
    // Lateness in microseconds. The sawtooth must reach zero at the deadline itself, which lies
    // this far before the recorded expiry.
    const std::int64_t lateUs = std::llround(expiry["late_ms"].get<double>() * 1000);
    EXPECT_TRUE(HasReal(left, Us(expiry["t"]) - lateUs, 0));
    EXPECT_TRUE(Has(changes["slot0.expired"], expiry["t"], "1"));
    EXPECT_TRUE(Has(changes["slot0.safe_outputs"], expiry["t"], "1"));
    EXPECT_TRUE(Has(changes["slot0.safe_outputs"], Of("disarm").at(0)["t"], "0"));
    // Eight upper-case digits as the viewer prints them: 0x3c becomes "0x0000003C".
    const auto hex = [](std::uint32_t value) {
        char text[16];
        std::snprintf(text, sizeof text, "0x%08X", value);
        return std::string(text);
    };
    EXPECT_TRUE(Has(changes["slot0.outputs"], Of("outputs").at(0)["t"], hex(kWritten)));
    EXPECT_TRUE(Has(changes["slot0.outputs"], expiry["t"], hex(kSafe)));
    EXPECT_TRUE(Has(changes["slot0.interrupt"], Of("interrupt").at(0)["t"], "1"));
}

TEST_F(FlightRecorderTest, ALogicAnalysersReaderTakesEveryRefreshPulse) {
    Export("logic.vcd", {"--vcd-profile", "logic"});
    const ProgramRun read = ReadExport(ExportReader::kLogicAnalyser, Path("logic.vcd"));
    ASSERT_EQ(read.status, 0) << read.err;
    // A VCD file declares a signal once with a short identifier and uses that in its value
    // changes, so the identifier has to be found first.
    std::string refreshId;
    for (const std::string& line : Lines(read.out)) {
        std::istringstream words(line);
        std::string first, type, width, id, name;
        if (words >> first >> type >> width >> id >> name && first == "$var" &&
            name == "slot0_refresh") {
            refreshId = id;
        }
    }
    ASSERT_NE(refreshId, "") << read.out;
    for (const Json& refresh : Of("refresh")) {
        // The space after the time keeps "#120" from matching "#1200". With identifier "!" the
        // search is for " 1! ", and the space added to the line lets it match at the end too.
        const std::string at = "#" + std::to_string(Us(refresh["t"]));
        bool pulse = false;
        for (const std::string& line : Lines(read.out)) {
            pulse |= line.rfind(at + " ", 0) == 0 &&
                     (line + " ").find(" 1" + refreshId + " ") != std::string::npos;
        }
        EXPECT_TRUE(pulse) << at;
    }
}

TEST_F(FlightRecorderTest, TheCsvAndTheTraceHoldUpAgainstTheRecording) {
    Export("flight.csv");
    Export("flight.json");
    // The checker gets the recording as well, so that it can compare the export with its source.
    const ProgramRun csv =
        ReadExport(ExportReader::kCsvChecker, Path("flight.csv"), Path("recording.jsonl"));
    EXPECT_EQ(csv.status, 0) << csv.out << csv.err;
    const ProgramRun trace =
        ReadExport(ExportReader::kTraceChecker, Path("flight.json"), Path("recording.jsonl"));
    EXPECT_EQ(trace.status, 0) << trace.out << trace.err;
    // A row for each line, with its event in the third column (no column before it quotes).
    std::map<std::string, std::size_t> rows;
    const std::vector<std::string> lines = Lines(ReadWholeFile(Path("flight.csv")));
    // Starts at 1 to skip the header, which is also the extra line in the size check below.
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::istringstream columns(lines[i]);
        std::string t, slot, event;
        std::getline(columns, t, ',');
        std::getline(columns, slot, ',');
        std::getline(columns, event, ',');
        ++rows[event];
    }
    EXPECT_EQ(lines.size(), s_lines.size() + 1);
    for (const std::string event : {"refresh", "expire", "interrupt", "fault", "modbus"}) {
        EXPECT_EQ(rows[event], Of(event).size()) << event;
    }
}

TEST_F(FlightRecorderTest, ThePagesSummaryIsWhatWasDone) {
    Export("flight.html");
    Export("flight.svg");
    EXPECT_EQ(ReadExport(ExportReader::kXmlLint, Path("flight.svg")).status, 0);
    const std::string page = ReadWholeFile(Path("flight.html"));
    const std::vector<Json> refreshes = Of("refresh");
    // Index 2 belongs to the 800 ms pause. The loop below confirms that no refresh had less time
    // left, so this is the closest call the page should report.
    const Json nearMiss = refreshes.at(2);  // after the long pause
    for (const Json& refresh : refreshes) {
        ASSERT_GE(refresh["left_ms"].get<double>(), nearMiss["left_ms"].get<double>());
    }
    const Json expiry = Of("expire").at(0), interrupt = Of("interrupt").at(0);
    // The deadline is worked out from the expiry, so the "after the deadline" figure below comes
    // back to late_ms.
    const double deadline = expiry["t"].get<double>() - expiry["late_ms"].get<double>() / 1000;
    // The texts must match the page to the character, decimals included: one place for
    // milliseconds and three for seconds. They cover slot 0's refresh count, the smallest margin
    // and its time, the single near miss, the expiry and the callback's latency with this
    // process's id.
    for (const std::string& cell :
         {"<tr><td>0</td><td>" + std::to_string(refreshes.size()) + "</td>",
          "<td>" + Fixed(nearMiss["left_ms"], 1) + " ms</td><td>" + Fixed(nearMiss["t"], 3) +
              " s</td>",
          std::string("<td class=\"near\">1</td>"),
          "at " + Fixed(expiry["t"], 3) + " s: safe outputs " +
              Fixed((expiry["t"].get<double>() - deadline) * 1000, 1) + " ms after the deadline",
          "callback " + Fixed(interrupt["latency_ms"], 1) + " ms (process " +
              std::to_string(getpid()) + ")"}) {
        EXPECT_NE(page.find(cell), std::string::npos) << cell;
    }
}

}  // namespace
