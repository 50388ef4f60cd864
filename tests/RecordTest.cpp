// `vlxsim record` as a user runs it, on a backplane of the test's own that real processes use:
// the JSON Lines it writes, how it ends, what it says when it falls behind, and --history.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/ChildProcess.h"
#include "support/ForgedRings.h"
#include "support/ModbusFrames.h"
#include "support/RunProgram.h"
#include "support/ScratchBackplane.h"
#include "support/ServeProcess.h"

namespace {

std::vector<QJsonObject> ReadRecording(const std::filesystem::path& path) {
    std::vector<QJsonObject> lines;
    for (const std::string& line : Lines(ReadWholeFile(path))) {
        QJsonParseError error{};
        const QJsonDocument document =
            QJsonDocument::fromJson(QByteArray::fromStdString(line), &error);
        EXPECT_EQ(error.error, QJsonParseError::NoError) << line;
        EXPECT_TRUE(document.isObject()) << line;
        lines.push_back(document.object());
    }
    return lines;
}

std::vector<QJsonObject> OfEvent(const std::vector<QJsonObject>& lines, const char* event) {
    std::vector<QJsonObject> kept;
    for (const QJsonObject& line : lines) {
        if (line["event"].toString() == event) {
            kept.push_back(line);
        }
    }
    return kept;
}

// What every recording holds: the start first, the end last, a time on every line, in order.
void ExpectWellFormed(const std::vector<QJsonObject>& lines, const std::string& backplane) {
    ASSERT_GE(lines.size(), 2u);
    const QJsonObject& start = lines.front();
    EXPECT_EQ(start["event"].toString(), "start");
    EXPECT_EQ(start["version"].toInt(), 1);
    EXPECT_EQ(start["backplane"].toString().toStdString(), backplane);
    EXPECT_TRUE(start["t0"].toString().contains(
        QRegularExpression("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{6}Z$")));
    EXPECT_EQ(lines.back()["event"].toString(), "end");
    EXPECT_TRUE(lines.back()["lost"].isDouble());
    double last = 0;
    for (const QJsonObject& line : lines) {
        ASSERT_TRUE(line["t"].isDouble()) << QJsonDocument(line).toJson().toStdString();
        EXPECT_GE(line["t"].toDouble(), last);
        last = line["t"].toDouble();
        const QString event = line["event"].toString();
        if (event != "start" && event != "end" && event != "lost" && event != "backplane") {
            EXPECT_TRUE(line["pid"].isDouble()) << event.toStdString();
        }
    }
}

// The CPU time a process has used so far, user and system, from /proc.
double CpuSeconds(pid_t pid) {
    const std::string stat = ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i >= 14) {
            ticks += std::stod(field);  // utime, stime
        }
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::int64_t MonotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

class RecordTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(Run({"reset"}).status, 0); }

    static ProgramRun Run(const Words& arguments, const RunOptions& options = {}) {
        return ScratchBackplane::Vlxsim(arguments, options);
    }
    static ProgramRun Probe(const Words& arguments) {
        return Execute(Words{VLX_PROBE} + arguments);
    }

    // A recorder following the backplane, once it has written its first line.
    std::unique_ptr<ChildProcess> StartRecorder(std::vector<std::string> options = {}) {
        std::vector<std::string> argv = {VLXSIM_PROGRAM, "record", "-o", m_recording.string()};
        argv.insert(argv.end(), options.begin(), options.end());
        auto recorder = std::make_unique<ChildProcess>(argv, m_scratch / "recorder.err");
        for (int i = 0; i < 1000 && ReadWholeFile(m_recording).find('\n') == std::string::npos;
             ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return recorder;
    }

    ScratchBackplane m_scratch{"vlxsim-record"};  // for every process it starts
    const std::string m_backplane = (m_scratch / "backplane").string();
    const std::filesystem::path m_recording = m_scratch / "recording.jsonl";
};

TEST_F(RecordTest, FollowsTheEventsFromItsStartUntilSigterm) {
    ASSERT_EQ(Run({"fail", "3"}).status, 0);  // before the start: not recorded
    auto recorder = StartRecorder();
    ASSERT_EQ(Probe({"arm", "0", "1", "5"}).status, 0);
    ASSERT_EQ(Run({"expire", "0"}).status, 0);
    EXPECT_EQ(recorder->Stop(SIGTERM), 0);

    const std::vector<QJsonObject> lines = ReadRecording(m_recording);
    ExpectWellFormed(lines, m_backplane);
    EXPECT_EQ(lines.back()["lost"].toInt(), 0);
    EXPECT_TRUE(OfEvent(lines, "fault").empty());
    const std::vector<QJsonObject> arms = OfEvent(lines, "arm");
    ASSERT_EQ(arms.size(), 1u);
    EXPECT_EQ(arms[0]["slot"].toInt(), 0);
    EXPECT_EQ(arms[0]["timeout_s"].toInt(), 1);
    EXPECT_EQ(arms[0]["safe"].toInt(), 5);
    bool armingCall = false;
    for (const QJsonObject& call : OfEvent(lines, "call")) {
        if (call["op"].toString() == "vlx_SetModuleWDTConfig") {
            const QJsonArray args = call["args"].toArray();
            ASSERT_EQ(args.size(), 5);
            EXPECT_EQ(args[1].toInt(), 0);
            EXPECT_EQ(args[2].toInt(), 1);
            EXPECT_EQ(args[3].toInt(), 1);
            EXPECT_EQ(call["result"].toInt(), 1);
            EXPECT_EQ(call["pid"].toInt(), arms[0]["pid"].toInt());
            armingCall = true;
        }
    }
    EXPECT_TRUE(armingCall);
    const std::vector<QJsonObject> expiries = OfEvent(lines, "expire");
    ASSERT_EQ(expiries.size(), 1u);
    EXPECT_EQ(expiries[0]["late_ms"].toDouble(), 0.0);  // made due at once
    const std::vector<QJsonObject> outputs = OfEvent(lines, "outputs");
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(outputs[0]["from"].toInt(), 0);
    EXPECT_EQ(outputs[0]["to"].toInt(), 5);
    EXPECT_EQ(outputs[0]["cause"].toString(), "expiry");
    EXPECT_GE(outputs[0]["t"].toDouble(), expiries[0]["t"].toDouble());
}

TEST_F(RecordTest, EndsAtCtrlCOrAfterItsTime) {
    auto recorder = StartRecorder();
    EXPECT_EQ(recorder->Stop(SIGINT), 0);
    ExpectWellFormed(ReadRecording(m_recording), m_backplane);

    // A dropped session's hang-up keeps the tail, as SIGTERM does.
    std::filesystem::remove(m_recording);  // so that the start waited for is the new recorder's
    recorder = StartRecorder();
    ASSERT_EQ(Run({"fail", "4"}).status, 0);
    EXPECT_EQ(recorder->Stop(SIGHUP), 0);
    const std::vector<QJsonObject> hungUp = ReadRecording(m_recording);
    ExpectWellFormed(hungUp, m_backplane);
    EXPECT_EQ(OfEvent(hungUp, "fault").size(), 1u);

    const ProgramRun timed = Run({"record", "--for", "1", "-o", m_recording});
    EXPECT_EQ(timed.status, 0) << timed.err;
    const std::vector<QJsonObject> lines = ReadRecording(m_recording);
    ExpectWellFormed(lines, m_backplane);
    EXPECT_GE(lines.back()["t"].toDouble(), 1.0);
}

TEST_F(RecordTest, KeepsOnlyTheSlotsItIsGiven) {
    auto recorder = StartRecorder({"--slots", "1,2"});
    ASSERT_EQ(Probe({"arm", "0", "5", "1"}).status, 0);
    ASSERT_EQ(Probe({"arm", "2", "5", "1"}).status, 0);
    ASSERT_EQ(Run({"reset"}).status, 0);
    EXPECT_EQ(recorder->Stop(SIGTERM), 0);
    const std::vector<QJsonObject> lines = ReadRecording(m_recording);
    ExpectWellFormed(lines, m_backplane);
    const std::vector<QJsonObject> arms = OfEvent(lines, "arm");
    ASSERT_EQ(arms.size(), 1u);
    EXPECT_EQ(arms[0]["slot"].toInt(), 2);
    EXPECT_EQ(OfEvent(lines, "reset").size(), 1u);  // of the whole backplane: kept
    for (const QJsonObject& line : lines) {
        EXPECT_NE(line["slot"].toInt(-1), 0);
    }
}

TEST_F(RecordTest, ARecorderThatFallsBehindSaysWhatItLost) {
    ChildProcess probe({VLX_PROBE, "calls", "2"}, m_scratch / "probe.err");
    ASSERT_TRUE(probe.WriteLine("1 0"));  // opens its port: two calls before the recording
    ASSERT_EQ(probe.ReadLine(), "ok=1");
    auto recorder = StartRecorder({"--slots", "2"});
    kill(recorder->Pid(), SIGSTOP);
    constexpr int kPairs = 400;  // 800 calls on one slot: more than its ring holds
    ASSERT_TRUE(probe.WriteLine(std::to_string(kPairs) + " 1"));
    ASSERT_EQ(probe.ReadLine(), "ok=" + std::to_string(kPairs));
    kill(recorder->Pid(), SIGCONT);
    EXPECT_EQ(recorder->Stop(SIGTERM), 0);

    const std::vector<QJsonObject> lines = ReadRecording(m_recording);
    ExpectWellFormed(lines, m_backplane);
    std::int64_t lost = 0;
    for (const QJsonObject& line : OfEvent(lines, "lost")) {
        EXPECT_GT(line["count"].toInt(), 0);
        lost += line["count"].toInt();
    }
    EXPECT_GT(lost, 0);
    EXPECT_EQ(lines.back()["lost"].toInt(), lost);
    // Every event is either kept or counted as lost: the calls and the one change of outputs.
    const std::int64_t kept =
        static_cast<std::int64_t>(OfEvent(lines, "call").size() + OfEvent(lines, "outputs").size());
    EXPECT_EQ(kept + lost, 2 * kPairs + 1);
    EXPECT_NE(ReadWholeFile(m_scratch / "recorder.err").find("events lost"), std::string::npos);
}

// Whether a process touched the module after its deadline (and so noticed the expiry) before
// the history was taken; if none did, the recorder itself must.
class HistoryTest : public RecordTest, public testing::WithParamInterface<bool> {};

TEST_P(HistoryTest, HoldsWhatLedUpToAnExpiryNobodyRecorded) {
    ASSERT_EQ(Probe({"arm", "4", "1", "9"}).status, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    if (GetParam()) {
        ASSERT_EQ(Run({"status"}).status, 0);  // the first to touch it after its deadline notices
    }
    const ProgramRun history = Run({"record", "--history", "-o", m_recording});
    ASSERT_EQ(history.status, 0) << history.err;

    const std::vector<QJsonObject> lines = ReadRecording(m_recording);
    ExpectWellFormed(lines, m_backplane);
    EXPECT_EQ(lines[1]["t"].toDouble(), 0.0);  // from the oldest event held
    const std::vector<QJsonObject> arms = OfEvent(lines, "arm");
    const std::vector<QJsonObject> expiries = OfEvent(lines, "expire");
    ASSERT_EQ(arms.size(), 1u);
    ASSERT_EQ(expiries.size(), 1u);
    EXPECT_EQ(expiries[0]["slot"].toInt(), 4);
    EXPECT_GT(expiries[0]["late_ms"].toDouble(), 0.0);
    // Noticed late past a deadline one second after the arming.
    EXPECT_NEAR(expiries[0]["t"].toDouble() - expiries[0]["late_ms"].toDouble() / 1000,
                arms[0]["t"].toDouble() + 1.0, 0.000003);
    const std::vector<QJsonObject> outputs = OfEvent(lines, "outputs");
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(outputs[0]["to"].toInt(), 9);
    EXPECT_EQ(outputs[0]["cause"].toString(), "expiry");
}

INSTANTIATE_TEST_SUITE_P(Touched, HistoryTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& test) {
                             return test.param ? "AfterAStatus" : "ByNobody";
                         });

// A slow bus set is an event as a fault is: on the slot's line or the backplane's, with the
// operation, its milliseconds and its calls, and an instant where the trace draws faults.
TEST_F(RecordTest, ADelayIsRecordedAndDrawnAsTheFaultsAre) {
    auto recorder = StartRecorder();
    ASSERT_EQ(Run({"delay", "2", "ReadDO", "300", "5"}).status, 0);
    ASSERT_EQ(Run({"delay", "all", "RefreshModuleWDT", "40"}).status, 0);
    ASSERT_EQ(Run({"heal", "all"}).status, 0);
    EXPECT_EQ(recorder->Stop(SIGTERM), 0);

    const std::vector<QJsonObject> lines = ReadRecording(m_recording);
    ExpectWellFormed(lines, m_backplane);
    const std::vector<QJsonObject> delays = OfEvent(lines, "delay");
    ASSERT_EQ(delays.size(), 2u);
    EXPECT_EQ(delays[0]["slot"].toInt(), 2);
    EXPECT_EQ(delays[0]["op"].toString(), "vlx_ReadDO");
    EXPECT_EQ(delays[0]["ms"].toInt(), 300);
    EXPECT_EQ(delays[0]["calls"].toInt(), 5);
    EXPECT_FALSE(delays[1].contains("slot"));
    EXPECT_EQ(delays[1]["op"].toString(), "vlx_RefreshModuleWDT");
    EXPECT_EQ(delays[1]["ms"].toInt(), 40);
    EXPECT_EQ(delays[1]["calls"].toInt(), -1);  // every call until healed
    EXPECT_EQ(OfEvent(lines, "heal").size(), 1u);

    const std::filesystem::path trace = m_scratch / "delays.json";
    const std::filesystem::path csv = m_scratch / "delays.csv";
    ASSERT_EQ(Run({"export", m_recording, "-o", trace}).status, 0);
    ASSERT_EQ(Run({"export", m_recording, "-o", csv}).status, 0);
    const QJsonArray events =
        QJsonDocument::fromJson(QByteArray::fromStdString(ReadWholeFile(trace)))
            .object()["traceEvents"]
            .toArray();
    std::vector<std::string> instants;
    for (const QJsonValue& event : events) {
        if (event["ph"].toString() == "i") {
            instants.push_back(event["name"].toString().toStdString() + " " +
                               std::to_string(event["args"]["ms"].toInt()));
        }
    }
    EXPECT_EQ(instants, (std::vector<std::string>{"delay slot2 300", "delay 40", "heal 0"}));
    const std::string rows = ReadWholeFile(csv);
    EXPECT_NE(rows.find(",2,delay,"), std::string::npos) << rows;
    EXPECT_NE(rows.find("op=vlx_ReadDO ms=300 calls=5"), std::string::npos) << rows;
}

TEST_F(RecordTest, HistoryStartsWhereEveryRingHoldsAllItHad) {
    ASSERT_EQ(Run({"fail", "3"}).status, 0);  // in quiet rings, before slot 0's ring goes round
    ASSERT_EQ(Run({"heal", "3"}).status, 0);
    {
        ChildProcess probe({VLX_PROBE, "calls", "0"}, m_scratch / "probe.err");
        ASSERT_TRUE(probe.WriteLine("600 7"));  // 1,200 calls and more: round slot 0's ring
        ASSERT_EQ(probe.ReadLine(), "ok=600");
    }
    const ProgramRun history = Run({"record", "--history", "-o", m_recording});
    ASSERT_EQ(history.status, 0) << history.err;
    // The reset of SetUp, the fault and the heal.
    EXPECT_NE(history.err.find("3 older events of quieter rings left out"), std::string::npos)
        << history.err;

    const std::vector<QJsonObject> lines = ReadRecording(m_recording);
    ExpectWellFormed(lines, m_backplane);
    EXPECT_TRUE(OfEvent(lines, "fault").empty());
    EXPECT_TRUE(OfEvent(lines, "heal").empty());
    // A ring's whole: every entry of slot 0's, from the start.
    EXPECT_EQ(lines[1]["t"].toDouble(), 0.0);
    EXPECT_EQ(lines[1]["slot"].toInt(), 0);
    std::size_t slot0 = 0;
    for (const QJsonObject& line : lines) {
        slot0 += line.contains("slot") && line["slot"].toInt() == 0;
    }
    EXPECT_EQ(slot0, 512u);
}

// A command that puts the module of slot 0 at power-on.
class PowerOnTest : public RecordTest, public testing::WithParamInterface<const char*> {};

TEST_P(PowerOnTest, TurnsOffARunningWatchdogAsADisarming) {
    auto recorder = StartRecorder();
    ASSERT_EQ(Probe({"arm", "0", "5", "3"}).status, 0);
    ASSERT_EQ(Run(WordsOf(GetParam())).status, 0);
    EXPECT_EQ(recorder->Stop(SIGTERM), 0);

    const std::vector<QJsonObject> lines = ReadRecording(m_recording);
    ExpectWellFormed(lines, m_backplane);
    const std::vector<QJsonObject> disarms = OfEvent(lines, "disarm");
    ASSERT_EQ(disarms.size(), 1u);
    EXPECT_EQ(disarms[0]["slot"].toInt(), 0);
    EXPECT_GE(disarms[0]["t"].toDouble(), OfEvent(lines, "arm").at(0)["t"].toDouble());
}

INSTANTIATE_TEST_SUITE_P(Commands, PowerOnTest, testing::Values("reset", "config 0:16"),
                         [](const testing::TestParamInfo<const char*>& test) {
                             const std::string command = test.param;
                             return command.substr(0, command.find(' '));  // its first word
                         });

TEST_F(RecordTest, TheInterruptsLatencyIsStampedByTheProcessWhoseCallbackRuns) {
    auto recorder = StartRecorder();
    ChildProcess waiter({VLX_PROBE, "wait-interrupt", "6", "10000"}, m_scratch / "waiter.err");
    ASSERT_EQ(waiter.ReadLine(), "ready");
    ASSERT_EQ(Probe({"arm", "6", "1", "3"}).status, 0);
    EXPECT_EQ(waiter.ReadLine(), "callback");
    EXPECT_EQ(waiter.Stop(0), 0);  // no signal: it ends by itself after its one callback
    EXPECT_EQ(recorder->Stop(SIGTERM), 0);

    const std::vector<QJsonObject> lines = ReadRecording(m_recording);
    ExpectWellFormed(lines, m_backplane);
    const std::vector<QJsonObject> interrupts = OfEvent(lines, "interrupt");
    const std::vector<QJsonObject> expiries = OfEvent(lines, "expire");
    ASSERT_EQ(interrupts.size(), 1u);
    ASSERT_EQ(expiries.size(), 1u);
    EXPECT_EQ(interrupts[0]["pid"].toInt(), waiter.Pid());
    EXPECT_EQ(interrupts[0]["slot"].toInt(), 6);
    const double latency = interrupts[0]["latency_ms"].toDouble();
    EXPECT_GE(latency, 0.0);
    // From the deadline (the expiry's time less how late it was noticed) to the stamp.
    const double deadline = expiries[0]["t"].toDouble() - expiries[0]["late_ms"].toDouble() / 1000;
    EXPECT_NEAR(interrupts[0]["t"].toDouble() - deadline, latency / 1000,
                0.000003);  // each rounded to the microsecond
}

TEST_F(RecordTest, EveryRequestServedOnModbusIsAnEventWithItsPeerAndItsAnswer) {
    auto recorder = StartRecorder();
    {
        ServeProcess server(m_scratch.path());
        ASSERT_NE(server.port, 0) << server.Errors();
        RawModbusClient client(server.port);
        ASSERT_TRUE(client.Connected());
        // Coils 0 to 7 of unit 1 (slot 0), then a unit that holds no module.
        ASSERT_TRUE(client.Send(Frame(1, {0x01, 0x00, 0x00, 0x00, 0x08})));
        EXPECT_EQ(client.ReplyPdu().at(0), 0x01);
        ASSERT_TRUE(client.Send(Frame(9, {0x06, 0x00, 0x02, 0x00, 0x01})));
        EXPECT_EQ(client.ReplyPdu().at(0), 0x86);
    }
    EXPECT_EQ(recorder->Stop(SIGTERM), 0);

    const std::vector<QJsonObject> lines = ReadRecording(m_recording);
    ExpectWellFormed(lines, m_backplane);
    const std::vector<QJsonObject> requests = OfEvent(lines, "modbus");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(requests[0]["peer"].toString().startsWith("127.0.0.1:"));
    EXPECT_EQ(requests[0]["unit"].toInt(), 1);
    EXPECT_EQ(requests[0]["slot"].toInt(-1), 0);
    EXPECT_EQ(requests[0]["function"].toInt(), 1);
    EXPECT_EQ(requests[0]["address"].toInt(), 0);
    EXPECT_EQ(requests[0]["count"].toInt(), 8);
    EXPECT_EQ(requests[0]["exception"].toInt(), 0);
    EXPECT_EQ(requests[1]["unit"].toInt(), 9);
    EXPECT_FALSE(requests[1].contains("slot"));
    EXPECT_EQ(requests[1]["function"].toInt(), 6);
    EXPECT_EQ(requests[1]["address"].toInt(), 2);
    EXPECT_EQ(requests[1]["count"].toInt(), 1);
    EXPECT_NE(requests[1]["exception"].toInt(), 0);
    EXPECT_EQ(requests[1]["peer"].toString(), requests[0]["peer"].toString());
}

// What -o must not be: each is refused in one line, before anything is cut or written.
TEST_F(RecordTest, RefusesAnOutputThatIsNotARecordingsOwnFile) {
    ASSERT_EQ(Run({"fail", "2"}).status, 0);
    const std::filesystem::path link = m_scratch / "link", fifo = m_scratch / "fifo",
                                folder = m_scratch / "folder";
    std::filesystem::create_symlink(m_backplane, link);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_directory(folder);
    const struct {
        std::string output;
        const char* said;
    } kRefused[] = {
        {m_backplane, "the backplane file"},   {link.string(), "the backplane file"},
        {m_backplane + ".slot3", "lock file"}, {fifo.string(), "a FIFO"},
        {folder.string(), "a folder"},
    };
    const std::uintmax_t size = std::filesystem::file_size(m_backplane);
    for (const auto& refused : kRefused) {
        // Bounded: a recorder that opened the FIFO to write would wait for a reader for ever.
        const ProgramRun recorded = Run({"record", "--history", "-o", refused.output},
                                        RunOptions().Within(std::chrono::seconds(10)));
        EXPECT_EQ(recorded.status, 1) << refused.output;
        ASSERT_EQ(Lines(recorded.err).size(), 1u) << refused.output << ": " << recorded.err;
        EXPECT_NE(recorded.err.find(refused.said), std::string::npos) << recorded.err;
        EXPECT_EQ(std::filesystem::file_size(m_backplane), size) << refused.output;
        const ProgramRun status = Run({"status"});
        EXPECT_EQ(status.status, 0) << refused.output << ": " << status.err;
        EXPECT_NE(status.out.find("FAIL"), std::string::npos) << refused.output;
    }
    EXPECT_EQ(std::filesystem::file_size(m_backplane + ".slot3"), 0u);
    EXPECT_TRUE(std::filesystem::is_fifo(fifo));

    // An old recording longer than the new one is written over whole.
    {
        std::ofstream old(m_recording);
        old << std::string(200'000, 'x') << "\n";
    }
    const ProgramRun over = Run({"record", "--history", "-o", m_recording});
    EXPECT_EQ(over.status, 0) << over.err;
    const std::vector<QJsonObject> lines = ReadRecording(m_recording);
    ExpectWellFormed(lines, m_backplane);
    EXPECT_EQ(OfEvent(lines, "fault").size(), 1u);
}

// A file that fills up (here: the shell's limit on a file's size) is an error said in one line,
// not a recording that ends without its end line and a status of 0.
TEST_F(RecordTest, AnOutputThatCannotBeWrittenIsAnError) {
    for (int i = 0; i < 40; ++i) {
        ASSERT_EQ(Run({"fail", "1"}).status, 0);  // some 3 KiB of history
    }
    const std::filesystem::path big = m_scratch / "big.jsonl";
    const ProgramRun run = Execute(AfterShellSetup(
        "trap '' XFSZ; ulimit -f 1", {VLXSIM_PROGRAM, "record", "--history", "-o", big}));
    EXPECT_EQ(run.status, 1);
    ASSERT_EQ(Lines(run.err).size(), 1u) << run.err;
    EXPECT_NE(run.err.find("big.jsonl"), std::string::npos) << run.err;
}

// Standard output whose reader went away: the failure is said once, and the recorder stops
// with status 1 rather than follow on into nowhere.
TEST_F(RecordTest, AWriteFailureOnStandardOutputIsSaidOnceAndEndsTheRecording) {
    ChildProcess recorder({VLXSIM_PROGRAM, "record", "-o", "-"}, m_scratch / "recorder.err");
    ASSERT_NE(recorder.ReadLine().find("\"event\":\"start\""), std::string::npos);
    recorder.CloseOutput();
    ASSERT_EQ(Run({"fail", "2"}).status, 0);  // its line is the first write to fail
    // Ends by itself: signal 0 only waits, and one that has not ended in time is killed (-1).
    EXPECT_EQ(recorder.Stop(0, 5000), 1);
    const std::string err = ReadWholeFile(m_scratch / "recorder.err");
    ASSERT_EQ(Lines(err).size(), 1u) << err;
    EXPECT_NE(err.find(std::strerror(EPIPE)), std::string::npos) << err;
}

// A ring whose next entry says it is published while its count says nothing was claimed: the
// wait for events returns at once for ever. The recorder looks now and then instead of spinning.
TEST_F(RecordTest, ARingsDamagedCountCostsTheRecorderNoSpinning) {
    {
        ForgedRings forged(m_backplane);
        vlxsim::EventRings& rings = forged.Rings();
        const std::uint64_t claimed = rings.heads[5].claimed;
        rings.entries[5][claimed % vlxsim::kRingEntries].published =
            claimed + 1 + vlxsim::kRingEntries;
    }
    auto recorder = StartRecorder();
    const double before = CpuSeconds(recorder->Pid());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double used = CpuSeconds(recorder->Pid()) - before;
    EXPECT_LT(used, 0.25) << "seconds of CPU in a second";
    // Still recording the other rings.
    ASSERT_EQ(Run({"fail", "2"}).status, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(recorder->Stop(SIGTERM), 0);
    EXPECT_EQ(OfEvent(ReadRecording(m_recording), "fault").size(), 1u);
}

// Entries that check but say what cannot be true, and counts pushed about, are skipped and
// counted: every line written is one the exporter reads.
TEST_F(RecordTest, WhatCannotBeTrueIsSkippedAndCountedAndTheRestExports) {
    auto recorder = StartRecorder();
    const std::int64_t now = MonotonicNs();
    {
        ForgedRings forged(m_backplane);
        const int refresh = VLXSIM_EVENT_REFRESH;
        forged.Append(3, now, refresh, 3, 4242, {5'000'000, 0, 0, 0});  // sound: 5 ms left
        forged.Append(3, now, refresh, 3, -5, {5'000'000, 0, 0, 0});
        forged.Append(3, INT64_MIN, refresh, 3, 4242, {5'000'000, 0, 0, 0});
        forged.Append(3, -1'000, refresh, 3, 4242, {5'000'000, 0, 0, 0});
        forged.Append(3, now, refresh, 3, 4242, {-1, 0, 0, 0});  // "left_ms":-0.000
        forged.Append(3, now, VLXSIM_EVENT_ARM, 3, 4242, {0, 5, 0, 0});
        forged.Append(3, now, VLXSIM_EVENT_OUTPUTS, 3, 4242, {0, -1, VLXSIM_CAUSE_WRITE, 0});
        for (int i = 0; i < 300; ++i) {  // far in the future: never old enough to be written
            forged.Append(4, now + 3'600'000'000'000 + i, refresh, 4, 4242, {5'000'000, 0, 0, 0});
        }
        // A count pushed on by nearly 2^64: not that many lost.
        forged.Rings().heads[6].claimed += UINT64_MAX - 1026;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(Run({"fail", "2"}).status, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(recorder->Stop(SIGTERM), 0);

    const std::vector<QJsonObject> lines = ReadRecording(m_recording);
    ExpectWellFormed(lines, m_backplane);
    const std::vector<QJsonObject> refreshes = OfEvent(lines, "refresh");
    ASSERT_EQ(refreshes.size(), 1u);  // the sound one, which shows the forged entries checked
    EXPECT_EQ(refreshes[0]["pid"].toInt(), 4242);
    EXPECT_DOUBLE_EQ(refreshes[0]["left_ms"].toDouble(), 5.0);
    EXPECT_TRUE(OfEvent(lines, "arm").empty());
    EXPECT_TRUE(OfEvent(lines, "outputs").empty());
    EXPECT_TRUE(OfEvent(lines, "lost").empty());
    EXPECT_EQ(lines.back()["lost"].toDouble(), 0);
    EXPECT_EQ(OfEvent(lines, "fault").size(), 1u);
    const std::string err = ReadWholeFile(m_scratch / "recorder.err");
    EXPECT_NE(err.find("cannot be true"), std::string::npos) << err;

    const ProgramRun exported = Run({"export", m_recording, "-o", m_scratch / "recording.csv"});
    EXPECT_EQ(exported.status, 0) << exported.err;
    EXPECT_EQ(exported.err, "");
}

// The backplane file replaced under a running recorder: every process moves to the new one, and
// so does the recorder, with a line that says so, and the events go on from the new file.
class ReplacedTest : public RecordTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(ReplacedTest, FollowsTheBackplaneToItsNewFile) {
    const std::string way = GetParam();
    const bool removed = way == "removed";
    const bool cut = way.rfind("cut to ", 0) == 0;
    const std::string other = m_backplane + ".other";
    if (way == "renamed over") {
        // A file used before the recording began: its old events are not the recording's.
        const ProgramRun made = Run({"fail", "5"}, RunOptions().Set("VLXSIM_BACKPLANE", other));
        ASSERT_EQ(made.status, 0) << made.err;
    }
    auto recorder = StartRecorder();
    ASSERT_EQ(Run({"fail", "2"}).status, 0);
    if (removed) {
        ASSERT_TRUE(std::filesystem::remove(m_backplane));
    } else if (cut) {
        // Cut in place, the file's ring goes with it: its event is written first.
        for (int i = 0;
             i < 500 && ReadWholeFile(m_recording).find("\"fault\"") == std::string::npos; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_EQ(truncate(m_backplane.c_str(), std::stoll(way.substr(7))), 0);
        // A process opening a file cut to nothing refuses it; one that had it open, the
        // recorder here, replaces it.
        for (int i = 0;
             i < 500 && ReadWholeFile(m_recording).find("\"replaced\"") == std::string::npos; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    } else {
        std::filesystem::rename(other, m_backplane);
    }
    ASSERT_EQ(Run({"fail", "3"}).status, 0);  // in the new file
    for (int i = 0; i < 500 && ReadWholeFile(m_recording).find("\"backplane\",\"replaced\"") ==
                                   std::string::npos;
         ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(Run({"fail", "4"}).status, 0);
    EXPECT_EQ(recorder->Stop(SIGTERM), 0);

    const std::vector<QJsonObject> lines = ReadRecording(m_recording);
    ExpectWellFormed(lines, m_backplane);
    std::vector<std::string> seen;
    for (const QJsonObject& line : lines) {
        const QString event = line["event"].toString();
        if (event == "fault") {
            seen.push_back("fault " + std::to_string(line["slot"].toInt()));
        } else if (event == "backplane") {
            EXPECT_TRUE(line["replaced"].toBool());
            EXPECT_EQ(line["backplane"].toString().toStdString(), m_backplane);
            seen.push_back("replaced");
        }
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"fault 2", "replaced", "fault 3", "fault 4"}));
    EXPECT_NE(ReadWholeFile(m_scratch / "recorder.err").find("recording the new backplane"),
              std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(RemovedRenamedOverOrCut, ReplacedTest,
                         ::testing::Values("removed", "renamed over", "cut to 0", "cut to 4096",
                                           "cut to 100000", "cut to 297700"),
                         [](const ::testing::TestParamInfo<const char*>& way) {
                             std::string name;
                             for (const char c : std::string(way.param)) {
                                 if (std::isalnum(static_cast<unsigned char>(c))) {
                                     name += c;
                                 }
                             }
                             return name;
                         });

// A unit's requests are its slot's events, in its slot's ring: a client polling one unit pushes
// out neither another slot's events nor the whole backplane's.
TEST_F(RecordTest, ModbusRequestsAreTheirSlotsEvents) {
    {
        ServeProcess server(m_scratch.path());
        ASSERT_NE(server.port, 0) << server.Errors();
        RawModbusClient client(server.port);
        ASSERT_TRUE(client.Connected());
        ASSERT_TRUE(client.Send(Frame(2, {0x01, 0x00, 0x00, 0x00, 0x08})));
        ASSERT_EQ(client.ReplyPdu().at(0), 0x01);
        for (int i = 0; i < 600; ++i) {  // more than a ring holds
            ASSERT_TRUE(client.Send(Frame(1, {0x01, 0x00, 0x00, 0x00, 0x08})));
            ASSERT_EQ(client.ReplyPdu().at(0), 0x01);
        }
    }
    const ProgramRun run = Run({"record", "--history", "--slots", "1", "-o", m_recording});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<QJsonObject> lines = ReadRecording(m_recording);
    ExpectWellFormed(lines, m_backplane);
    EXPECT_EQ(OfEvent(lines, "reset").size(), 1u);  // the fixture's, before the requests
    const std::vector<QJsonObject> requests = OfEvent(lines, "modbus");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["unit"].toInt(), 2);
    EXPECT_EQ(requests[0]["slot"].toInt(-1), 1);
}

TEST_F(RecordTest, RefusesArgumentsItCannotRead) {
    const char* const kBad[] = {
        "record",
        "record --for 1",
        "record -o x --for 0",
        "record -o x --for 1.5",
        "record -o x --for 01",
        "record -o x --slots 8",
        "record -o x --slots 1,,2",
        "record -o x --history --for 1",
        "record -o x --follow",
    };
    for (const char* arguments : kBad) {
        const ProgramRun run = Run(WordsOf(arguments));
        EXPECT_EQ(run.status, 2) << arguments;
        EXPECT_EQ(Lines(run.err).size(), 1u) << arguments;
    }
}

}  // namespace
