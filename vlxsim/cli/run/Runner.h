#pragma once
// Runs one scenario on the clock and backplane its settings name, and reports each expectation.

#include "vlxsim/cli/run/Report.h"
#include "vlxsim/cli/run/Scenario.h"

namespace vlxsim::cli::run {

// Every program it started has ended when it returns.
ScenarioReport RunScenario(const Scenario& scenario);

}  // namespace vlxsim::cli::run
