#pragma once
// Scenario files run side by side, each in a process of its own, and reported in the files'
// order as one run reports them.

#include <functional>
#include <string>
#include <vector>

#include "vlxsim/cli/run/Report.h"
#include "vlxsim/cli/run/Scenario.h"

namespace vlxsim::cli::run {

using Show = std::function<void(const Finding&)>;
using RunOne = std::function<ScenarioReport(const Scenario&, const Show&)>;

// What the run is told, in the files' order: a scenario begins, each of its findings, its end.
// The first scenario not yet ended has its findings told as they are made; each after it, all
// that it found once those before it have ended.
struct Reporting {
    std::function<void(const Scenario&)> begins;
    Show show;
    std::function<void(const ScenarioReport&)> ends;
};

// Runs the scenarios, up to `jobs` at once, each by `runOne` in a child process of its own; the
// scenarios on a shared backplane (or a target's) one at a time, as they would meet there. A
// stop (see CatchStopSignals) is passed on to the children, and the scenarios not yet started
// are reported stopped.
std::vector<ScenarioReport> RunSideBySide(const std::vector<Scenario>& scenarios, int jobs,
                                          const RunOne& runOne, const Reporting& reporting);

}  // namespace vlxsim::cli::run
