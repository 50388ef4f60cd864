#pragma once
// `vlxsim export RECORDING -o OUT`: a recording drawn in the format OUT's extension names.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vlxsim/cli/Verbs.h"

namespace vlxsim::cli {

namespace exporting {

enum class VcdProfile {
    kFull,   // a scope per slot, with the outputs as a vector and the time left as a real
    kLogic,  // 1-bit wires only, in one flat scope, for logic analysers' readers
};

// How a recording becomes a scenario (.vlx): what --program, --pid, --tolerance and --clock gave.
struct ScenarioOptions {
    std::vector<std::string> program;  // the program under test and its arguments; empty: none
    std::optional<std::int64_t> pid;   // its process in the recording
    std::optional<std::int64_t> toleranceMs;  // how far from the recording each event may come
    std::optional<bool> virtualClock;         // the scenario's clock; none: the recording's
};

}  // namespace exporting

Outcome Export(const Given& given);

// RECORDING drawn into OUT as the command does it, in the format its extension names (with the
// file beside it that the format has), what fails said as the command says it; a VCD profile
// only for a format that takes one, and scenario options only for a scenario.
Outcome ExportFile(const std::string& recording, const std::string& out,
                   std::optional<exporting::VcdProfile> vcdProfile = std::nullopt,
                   const exporting::ScenarioOptions* scenario = nullptr);

// Made from the formats' table: the help, and the line of `vlxsim help` that names them.
extern const char* const kExportHelp;
extern const char* const kExportSummary;

}  // namespace vlxsim::cli
