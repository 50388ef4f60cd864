// libvlxsim-expect.so.1: the scenario language's expectations for a test framework, one at a
// time on this process's backplane, checked by the code `vlxsim run` checks a scenario's with;
// and the recording of a test as `vlxsim run --record` makes a scenario's.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "vlxsim/cli/run/Expectations.h"
#include "vlxsim/cli/run/Recording.h"
#include "vlxsim/cli/run/ScenarioParser.h"
#include "vlxsim/expect.h"
#include "vlxsim/vlxsim.h"

namespace {

using vlxsim::cli::run::Expectations;
using vlxsim::cli::run::Finding;
using vlxsim::cli::run::Scenario;
using vlxsim::cli::run::ScenarioRecording;
using vlxsim::cli::run::Statement;

// How often the system's clock looks at the backplane while it waits, as `vlxsim run` does.
constexpr std::int64_t kRealLookMs = 2;
// "expect " before the text, which the columns of a refusal leave out.
constexpr int kPrefixColumns = 7;

std::mutex g_mutex;  // one expectation at a time; it guards everything below
std::unique_ptr<ScenarioRecording> g_recording;
// The virtual clock's step, when this process is on one.
std::atomic<vlxsim_ExpectStep> g_step{nullptr};

// Time as a test's expectations see it: moved on by hand, or waited out.
class CallHost : public vlxsim::cli::run::ExpectationHost {
  public:
    CallHost() : m_expectations(*this, "", &m_handle) {}

    Expectations& Checks() { return m_expectations; }
    const Expectations& Checks() const { return m_expectations; }
    void SetHandle(std::int32_t handle) { m_handle = handle; }
    std::int32_t Handle() const { return m_handle; }
    void SetManual(bool manual) { m_manual = manual; }
    int NextNumber() { return ++m_checked; }
    bool Manual() const { return m_manual; }
    // Why the virtual clock could not move, for the failure's message; empty when it could.
    const std::string& ClockStuck() const { return m_stuck; }
    void ClearClockStuck() { m_stuck.clear(); }
    void SetClockStuck(std::string why) { m_stuck = std::move(why); }

    bool PassTime(std::int64_t untilMs, const std::function<bool()>& holds,
                  bool idleFails) override {
        for (;;) {
            Look();
            if (holds && holds()) {
                return true;
            }
            const std::int64_t now = m_expectations.NowMs();
            if (now >= untilMs) {
                return false;
            }
            std::optional<std::int64_t> next = NextEvent(untilMs);
            if (!next && m_expectations.ReadFailed()) {
                next = std::min(untilMs, now + kRealLookMs);  // a read that failed is made again
            }
            if (!next && idleFails) {
                return false;  // nothing can change before then
            }
            if (!GoTo(next.value_or(untilMs))) {
                return false;
            }
        }
    }
    bool StopHasCome() const override { return false; }
    // No program of a scenario: every other process's callbacks count, and this one's own.
    bool ProgramsStarted() const override { return false; }
    bool UnderTest(pid_t pid) const override { return pid != getpid(); }
    std::uint64_t OwnCallbacks(int slot) const override {
        return m_expectations.OwnCallbackEvents(slot);
    }

    void Look() {
        if (g_recording != nullptr) {
            g_recording->Read();
        }
        m_expectations.Sample();
    }

  private:
    // The next deadline on the manual clock, or the next look on the system's.
    std::optional<std::int64_t> NextEvent(std::int64_t limitMs) const {
        std::int64_t next = INT64_MAX;
        const std::int64_t now = m_expectations.NowMs();
        if (m_manual) {
            for (int slot = 0; slot < VLXSIM_SLOTS; ++slot) {
                vlxsim_ModuleState module{};
                if (vlxsim_ReadModule(slot, &module) && module.wdtState == VLXSIM_WDT_RUNNING) {
                    const std::int64_t deadlineMs =
                        (module.deadlineNs - m_expectations.StartNs() + 999'999) / 1'000'000;
                    next = std::min(next, std::max(deadlineMs, now));
                }
            }
        } else if (g_step.load() != nullptr) {
            next = limitMs;  // the step stops earlier where a thread or a watchdog is due
        } else {
            next = now + kRealLookMs;
        }
        if (next > limitMs) {
            return std::nullopt;
        }
        return next;
    }

    // False when the virtual clock cannot move.
    bool GoTo(std::int64_t ms) {
        const std::int64_t now = m_expectations.NowMs();
        if (const vlxsim_ExpectStep step = g_step.load(); step != nullptr && !m_manual) {
            // To the next moment a program's thread or a watchdog is due, the limit at most.
            std::int64_t deadlineNs = INT64_MAX;
            for (int slot = 0; slot < VLXSIM_SLOTS; ++slot) {
                vlxsim_ModuleState module{};
                if (vlxsim_ReadModule(slot, &module) && module.wdtState == VLXSIM_WDT_RUNNING &&
                    module.deadlineNs > vlxsim_ClockNs()) {
                    deadlineNs = std::min(deadlineNs, module.deadlineNs);
                }
            }
            char why[2048] = "";
            if (step(m_expectations.StartNs() + ms * 1'000'000, deadlineNs, why, sizeof why) == 0) {
                m_stuck = why;
                return false;
            }
            return true;
        }
        if (m_manual) {
            vlxsim_AdvanceClock(std::max<std::int64_t>(ms - now, 0));  // and the callbacks due
        } else if (ms > now) {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms - now, kRealLookMs)));
        }
        return true;
    }

    std::int32_t m_handle = 0;
    bool m_manual = false;
    int m_checked = 0;  // expectations checked since the start
    std::string m_stuck;
    Expectations m_expectations;
};

std::unique_ptr<CallHost> g_host;

// The text into the caller's buffer, cut to size with its zero.
void Give(const std::string& text, char* message, std::int32_t size) {
    if (message == nullptr || size <= 0) {
        return;
    }
    const std::size_t length = std::min(text.size(), static_cast<std::size_t>(size) - 1);
    std::memcpy(message, text.data(), length);
    message[length] = '\0';
}

// The parser's refusal, "expectation:2:COLUMN: what", with the column of the text given.
std::string Refusal(const std::string& error) {
    const std::string prefix = "expectation:2:";
    if (error.compare(0, prefix.size(), prefix) != 0) {
        return error;
    }
    const std::size_t colon = error.find(':', prefix.size());
    int column = 0;
    if (colon == std::string::npos ||
        std::sscanf(error.c_str() + prefix.size(), "%d", &column) != 1) {
        return error;
    }
    return "column " + std::to_string(std::max(column - kPrefixColumns, 1)) + error.substr(colon);
}

std::string When(const CallHost& host) {
    char text[96];
    std::snprintf(text, sizeof text, "at %" PRId64 " ms on the %s clock", host.Checks().NowMs(),
                  host.Manual()              ? "manual"
                  : g_step.load() != nullptr ? "virtual"
                                             : "system's");
    return text;
}

}  // namespace

extern "C" {

VLXSIM_EXPECT_API int vlxsim_Expect(const char* expectation, char* message, int32_t size) {
    if (expectation == nullptr) {
        Give("no expectation: a null text", message, size);
        return -1;
    }
    const std::string text = expectation;
    if (text.find_first_of("\r\n") != std::string::npos) {
        Give("one expectation, on one line", message, size);
        return -1;
    }
    Scenario scenario;
    std::string error;
    // On the real clock as the parser reads it, so that line and exit are read and then refused
    // as needing a program, rather than the clock.
    if (!vlxsim::cli::run::ParseScenario("clock real\nexpect " + text + "\n", "expectation",
                                         &scenario, &error)) {
        Give(Refusal(error), message, size);
        return -1;
    }
    if (scenario.statements.size() != 1 ||
        !Expectations::Checks(scenario.statements.front().verb)) {
        Give("expect line and expect exit need a scenario's program", message, size);
        return -1;
    }
    const Statement& statement = scenario.statements.front();
    const std::lock_guard lock(g_mutex);
    if (g_host == nullptr) {
        g_host = std::make_unique<CallHost>();
        g_host->SetManual(vlxsim_AdvanceClock(0) != 0);
        g_host->Checks().Start(vlxsim_ClockNs());
    }
    CallHost& host = *g_host;
    // A connection of its own for the reads, on whichever backplane the process uses now.
    host.SetManual(vlxsim_AdvanceClock(0) != 0);
    host.SetHandle(uart_Open(""));
    Finding finding;
    host.ClearClockStuck();
    if (const vlxsim_ExpectStep step = g_step.load(); step != nullptr && !host.Manual()) {
        // What the test's own calls woke happens at this moment, before the first look.
        char why[2048] = "";
        if (step(vlxsim_ClockNs(), INT64_MAX, why, sizeof why) == 0) {
            host.SetClockStuck(why);
        }
    }
    host.Look();
    const bool held = host.Checks().Check(statement, &finding);
    finding.passed = held;
    if (g_recording != nullptr) {
        // Among the events where it was decided; its "line" is its number among the test's.
        Statement numbered = statement;
        numbered.line = host.NextNumber();
        g_recording->Expectation(numbered, finding, vlxsim_ClockNs());
    }
    if (host.Handle() != 0) {
        uart_Close(host.Handle());
    }
    host.SetHandle(0);
    std::string said =
        "expected " + finding.expected + ", found " + finding.found + ", " + When(host);
    if (!held && !host.ClockStuck().empty()) {
        said += "; the clock could not move: " + host.ClockStuck();
    }
    Give(said, message, size);
    return held ? 1 : 0;
}

VLXSIM_EXPECT_API void vlxsim_ExpectFromNow(void) {
    const std::lock_guard lock(g_mutex);
    g_host = std::make_unique<CallHost>();
    g_host->SetManual(vlxsim_AdvanceClock(0) != 0);
    g_host->Checks().Start(vlxsim_ClockNs());
}

VLXSIM_EXPECT_API void vlxsim_ExpectStepWith(vlxsim_ExpectStep step) {
    const std::lock_guard lock(g_mutex);
    g_step.store(step);
}

VLXSIM_EXPECT_API int vlxsim_RecordStart(const char* path, char* message, int32_t size) {
    const std::lock_guard lock(g_mutex);
    if (path == nullptr || *path == '\0') {
        Give("no file named for the recording", message, size);
        return 0;
    }
    if (g_recording != nullptr) {
        Give("a recording is under way: end it first", message, size);
        return 0;
    }
    // Named as its file, which titles its timeline; this process's reads of the slots (the
    // expectations' looks) left out, as vlxsim run leaves out its own.
    std::string name = path;
    name = name.substr(name.find_last_of('/') + 1);
    if (name.size() > 6 && name.compare(name.size() - 6, 6, ".jsonl") == 0) {
        name.resize(name.size() - 6);
    }
    auto recording = std::make_unique<ScenarioRecording>(path, name);
    std::string why;
    if (!recording->Start(vlxsim_ClockNs(), &why)) {
        Give(why, message, size);
        return 0;
    }
    g_recording = std::move(recording);
    return 1;
}

VLXSIM_EXPECT_API void vlxsim_RecordRead(void) {
    const std::lock_guard lock(g_mutex);
    if (g_recording != nullptr) {
        g_recording->Read();
    }
}

VLXSIM_EXPECT_API int vlxsim_RecordEnd(char* message, int32_t size) {
    const std::lock_guard lock(g_mutex);
    if (g_recording == nullptr) {
        Give("no recording is under way", message, size);
        return 0;
    }
    std::string why;
    const bool ended = g_recording->End(vlxsim_ClockNs(), &why);
    g_recording.reset();
    Give(ended ? "" : why, message, size);
    return ended ? 1 : 0;
}

}  // extern "C"
