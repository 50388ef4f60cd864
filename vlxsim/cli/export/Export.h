#pragma once
// `vlxsim export RECORDING -o OUT`: a recording drawn in the format OUT's extension names.

#include <optional>
#include <string>

#include "vlxsim/cli/Commands.h"

namespace vlxsim::cli {

namespace exporting {

enum class VcdProfile {
    kFull,   // a scope per slot, with the outputs as a vector and the time left as a real
    kLogic,  // 1-bit wires only, in one flat scope, for logic analysers' readers
};

}  // namespace exporting

Outcome Export(const Arguments& args);

// The recording at `input` drawn into `output` as `vlxsim export` draws it, in the format the
// extension names (with the file beside it that the format has), what fails said as the command
// says it. A profile is for a format that takes one.
Outcome ExportRecording(const std::string& input, const std::string& output,
                        std::optional<exporting::VcdProfile> profile = std::nullopt);

// Made from the formats' table.
extern const char* const kExportHelp;

}  // namespace vlxsim::cli
