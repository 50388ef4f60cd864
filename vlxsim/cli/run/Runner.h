#pragma once
// Runs one scenario on the clock and backplane its settings name, and reports each expectation.

#include <functional>

#include "vlxsim/cli/run/Recording.h"
#include "vlxsim/cli/run/Report.h"
#include "vlxsim/cli/run/Scenario.h"

namespace vlxsim::cli::run {

// Every program it started has ended when it returns, and whatever those started. With a
// recording, the backplane's events from the scenario's start to its end are written to it. Each
// finding is shown as it is made, as well as kept in the report.
ScenarioReport RunScenario(const Scenario& scenario, ScenarioRecording* recording = nullptr,
                           const std::function<void(const Finding&)>& show = nullptr);

// The report of a scenario that did not run, for the reason given: each expectation fails with
// it. With no reason, it was stopped by the signal that stopped the run.
ScenarioReport UnrunScenario(const Scenario& scenario, const std::string& why);

// From now on SIGTERM, SIGINT and SIGHUP stop the run: the scenario running stops at its next
// look, ends its programs, and its expectations not yet met, and those of the scenarios after
// it, fail as stopped. A run that does not look within 2 s (stuck in a library call a `delay`
// holds) has the programs ended by a thread of its own, and exits 128 + the signal; without
// `watch`, no such thread, for a run that makes no library call and forks. Without
// `reportHere`, the process runs one scenario for a run that reports it.
void CatchStopSignals(bool watch = true, bool reportHere = true);
// The signal that stopped the run, or 0.
int StopSignal();
// Whether a stop has come, noticed by the caller: the stop thread then leaves the ending to it.
bool StopComing();

}  // namespace vlxsim::cli::run
