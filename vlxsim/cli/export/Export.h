#pragma once
// `vlxsim export RECORDING -o OUT`: a recording drawn in the format OUT's extension names.

#include "vlxsim/cli/Commands.h"

namespace vlxsim::cli {

Outcome Export(const Arguments& args);

extern const char kExportHelp[];

}  // namespace vlxsim::cli
