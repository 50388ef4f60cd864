#pragma once
// Runs one scenario on the clock and backplane its settings name, and reports each expectation.

#include "vlxsim/cli/run/Recording.h"
#include "vlxsim/cli/run/Report.h"
#include "vlxsim/cli/run/Scenario.h"

namespace vlxsim::cli::run {

// Every program it started has ended when it returns. With a recording, the backplane's events
// from the scenario's start to its end are written to it.
ScenarioReport RunScenario(const Scenario& scenario, ScenarioRecording* recording = nullptr);

}  // namespace vlxsim::cli::run
