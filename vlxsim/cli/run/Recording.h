#pragma once
// Where `vlxsim run --record DIR` leaves a scenario's recording.

#include <optional>
#include <string>

#include "vlxsim/cli/run/Report.h"

namespace vlxsim::cli::run {

// Writes what the backplane recorded while the scenario ran as DIR/NAME.jsonl (NAME: the file's
// name without ".vlx"), beside its HTML timeline, and gives the path written; none when
// nothing was written. This build has no recorder to write with, so it writes nothing.
std::optional<std::string> WriteRecording(const std::string& folder, const ScenarioReport& report);

}  // namespace vlxsim::cli::run
