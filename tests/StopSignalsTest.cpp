// The commands that run until they are stopped end alike on SIGINT, SIGTERM, SIGHUP and
// SIGQUIT: with their usual status 0, after what each owes (watch its last frame whole, record
// its end line, serve every connection closed). Each command, with each signal.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/ChildProcess.h"
#include "support/MetricsServeProcess.h"
#include "support/ModbusFrames.h"
#include "support/RunProgram.h"
#include "support/ScratchBackplane.h"
#include "support/ServeProcess.h"

namespace {

struct StopSignal {
    int number;
    const char* name;
};

const StopSignal kStopSignals[] = {
    {SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}, {SIGQUIT, "SIGQUIT"}};

void PrintTo(const StopSignal& signal, std::ostream* out) {
    *out << signal.name;
}

// The lines of the last frame a watch into a pipe wrote, from its title on; none when no
// frame was begun.
std::vector<std::string> LastFrame(const std::string& output) {
    const std::vector<std::string> lines = Lines(output);
    for (std::size_t i = lines.size(); i-- > 0;) {
        if (lines[i].find("  vlxsim watch: ") != std::string::npos) {
            return {lines.begin() + static_cast<long>(i), lines.end()};
        }
    }
    return {};
}

class StopSignalsTest : public testing::TestWithParam<StopSignal> {
  protected:
    void SetUp() override { ASSERT_EQ(ScratchBackplane::Vlxsim({"reset"}).status, 0); }

    int Signal() const { return GetParam().number; }

    ScratchBackplane m_scratch{"vlxsim-stop"};  // for every process it starts
    const std::string m_backplane = (m_scratch / "backplane").string();
};

TEST_P(StopSignalsTest, WatchIntoAPipeEndsWithItsLastFrameWhole) {
    ChildProcess watch({VLXSIM_PROGRAM, "watch", "--interval", "0.05"}, m_scratch / "errors");
    const std::string title = watch.ReadLine();
    ASSERT_NE(title.find("  vlxsim watch: "), std::string::npos) << title;
    std::this_thread::sleep_for(std::chrono::milliseconds(120));  // a few frames more
    EXPECT_EQ(watch.Stop(Signal()), 0) << ReadWholeFile(m_scratch / "errors");
    const std::string output = title + "\n" + watch.ReadRest();
    EXPECT_EQ(output.substr(output.size() - 2), "\n\n");  // the blank line that ends a frame
    // Its title, a blank line, the headings, the eight slots and the blank line after them.
    const std::vector<std::string> frame = LastFrame(output);
    ASSERT_EQ(frame.size(), 12u) << output;
    EXPECT_EQ(frame[2].rfind("SLOT ", 0), 0u) << frame[2];
    for (int slot = 0; slot < 8; ++slot) {
        EXPECT_EQ(frame[3 + slot].rfind(std::to_string(slot) + " ", 0), 0u) << frame[3 + slot];
    }
    EXPECT_EQ(frame[11], "");
    EXPECT_EQ(ReadWholeFile(m_scratch / "errors"), "");
}

TEST_P(StopSignalsTest, RecordEndsWithItsEndLine) {
    const std::filesystem::path recording = m_scratch / "recording.jsonl";
    ChildProcess record({VLXSIM_PROGRAM, "record", "-o", recording.string()}, m_scratch / "errors");
    for (int i = 0; i < 1000 && ReadWholeFile(recording).find('\n') == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(ScratchBackplane::Vlxsim({"fail", "2"}).status, 0);
    EXPECT_EQ(record.Stop(Signal()), 0) << ReadWholeFile(m_scratch / "errors");
    const std::vector<std::string> lines = Lines(ReadWholeFile(recording));
    ASSERT_GE(lines.size(), 3u);
    EXPECT_NE(lines.front().find("\"event\":\"start\""), std::string::npos) << lines.front();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("\"event\":\"fault\"") != std::string::npos;
    }));  // what came before the signal, all written
    EXPECT_NE(lines.back().find("\"event\":\"end\",\"lost\":0"), std::string::npos) << lines.back();
    EXPECT_EQ(ReadWholeFile(m_scratch / "errors"), "");
}

TEST_P(StopSignalsTest, ServeClosesEveryConnection) {
    ServeProcess server(m_scratch.path());
    ASSERT_NE(server.port, 0) << server.Errors();
    RawModbusClient client(server.port);
    ASSERT_TRUE(client.Send(Frame(1, {0x03, 0, 11, 0, 1})));
    ASSERT_EQ(client.ReplyPdu(), (Bytes{0x03, 2, 0, 32}));  // taken in before the signal
    EXPECT_EQ(server.Stop(Signal()), 0) << server.Errors();
    EXPECT_TRUE(client.ClosedByServer());
}

TEST_P(StopSignalsTest, MetricsEnds) {
    MetricsServeProcess metrics({VLXSIM_PROGRAM, "metrics", "--listen", "127.0.0.1:0"},
                                m_scratch / "errors");
    ASSERT_NE(metrics.metricsPort, 0) << metrics.Errors();
    EXPECT_EQ(metrics.Stop(Signal()), 0) << metrics.Errors();
    EXPECT_EQ(metrics.Errors(), "");
}

INSTANTIATE_TEST_SUITE_P(EachStopSignal, StopSignalsTest, testing::ValuesIn(kStopSignals),
                         [](const testing::TestParamInfo<StopSignal>& signal) {
                             return std::string(signal.param.name);
                         });

}  // namespace
