#pragma once
// `vlxsim run FILE... [--junit FILE] [--record DIR]`.

#include "vlxsim/cli/Commands.h"

namespace vlxsim::cli {

Outcome Run(const Arguments& args);

extern const char kRunHelp[];

}  // namespace vlxsim::cli
