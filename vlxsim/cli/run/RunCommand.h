#pragma once
// `vlxsim run FILE... [--junit FILE] [--record DIR]` and `vlxsim delay SLOT|all OP MS [COUNT]`.

#include "vlxsim/cli/Commands.h"

namespace vlxsim::cli {

Outcome Run(const Arguments& args);
Outcome Delay(const Arguments& args);

extern const char kRunHelp[];
extern const char kDelayHelp[];

}  // namespace vlxsim::cli
