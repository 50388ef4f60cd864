#pragma once
// What `vlxsim run --record DIR` leaves of a scenario: DIR/NAME.jsonl (NAME: the file's name
// without ".vlx"), in the format `vlxsim record` writes, with the scenario's name and its
// expectations where they were decided, and beside it DIR/NAME.html, its timeline as
// `vlxsim export` draws it.

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "vlxsim/cli/OutputFile.h"
#include "vlxsim/cli/recording/Follower.h"
#include "vlxsim/cli/run/Report.h"
#include "vlxsim/cli/run/Scenario.h"
#include "vlxsim/vlxsim.h"

namespace vlxsim::cli::run {

// DIR/NAME.jsonl for the scenario file.
std::string RecordingPath(const std::string& folder, const std::string& scenarioFile);

// Follows the events of the backplane in use while a scenario runs. The scenario reads at each
// look it takes at the backplane, so that no ring laps however long it runs: on the virtual
// clock ten minutes of refreshes, many rings' worth, pass in a fraction of a second.
class ScenarioRecording {
  public:
    // The scenario named as the report names it. The runner's own reads of the slots, which
    // it makes to check what the scenario expects, are left out unless `runnerReadsKept`; the
    // start line says which, and the end line how many were left out. `throughTarget`: the
    // runner reads through a Modbus target, whose server may make the reads on this backplane.
    ScenarioRecording(std::string path, std::string scenario = "", bool runnerReadsKept = false,
                      bool throughTarget = false, std::string clock = "")
        : m_path(std::move(path)),
          m_scenario(std::move(scenario)),
          m_runnerReadsKept(runnerReadsKept),
          m_throughTarget(throughTarget),
          m_clock(std::move(clock)),
          m_follower(recording::Clock::kLatestEvent,
                     [this](const std::string& line) { std::fputs(line.c_str(), m_file); }) {}
    ScenarioRecording(const ScenarioRecording&) = delete;
    ScenarioRecording& operator=(const ScenarioRecording&) = delete;

    // From now on; "t" counts from startNs on the clock the deadlines are on (the manual one on
    // the virtual clock), the clock the events are stamped with.
    bool Start(std::int64_t startNs, std::string* why);
    // Takes what the rings hold and writes what is old enough to be in the order of its times.
    void Read();
    // The expectation as it was decided at nowNs, on the clock of Start, among the events.
    void Expectation(const Statement& statement, const Finding& finding, std::int64_t nowNs);
    // Writes the rest and the end line, at endNs, and closes the file.
    bool End(std::int64_t endNs, std::string* why);
    bool Started() const { return m_file != nullptr; }
    bool Ended() const { return m_ended; }
    const std::string& Path() const { return m_path; }

  private:
    void NoteOwnConnections();

    std::string m_path;
    std::string m_scenario;
    bool m_runnerReadsKept;
    bool m_throughTarget;
    std::string m_clock;          // "virtual" or "real", said on the start line; "" unsaid
    OutputFile m_output;          // removed unless the recording ends whole
    std::FILE* m_file = nullptr;  // its stream, until the end
    bool m_ended = false;
    recording::Follower m_follower;  // the virtual clock's events are stamped on it
};

// Draws the recording's HTML timeline beside it with the exporter; the page's path, or none
// (and why) when it could not.
std::optional<std::string> WriteTimeline(const std::string& recording, std::string* why);

}  // namespace vlxsim::cli::run
