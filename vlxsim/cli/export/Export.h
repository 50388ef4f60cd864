#pragma once
// `vlxsim export RECORDING -o OUT`: a recording drawn in the format OUT's extension names.

#include <optional>
#include <string>

#include "vlxsim/cli/Verbs.h"

namespace vlxsim::cli {

namespace exporting {
enum class VcdProfile;  // as Writers.h has it
}

Outcome Export(const Given& given);

// RECORDING drawn into OUT in the format its extension names, as the command does it; a VCD
// profile only for a .vcd.
Outcome ExportFile(const std::string& recording, const std::string& out,
                   std::optional<exporting::VcdProfile> vcdProfile = std::nullopt);

extern const char kExportHelp[];

}  // namespace vlxsim::cli
