#pragma once
// The commands that steer the backplane, `vlxsim fail`, `delay`, `heal`, `expire`, `reset` and
// `config`: their arguments read by the parser the scenarios use and carried out by its executor.

#include "vlxsim/cli/Commands.h"

namespace vlxsim::cli {

Outcome Config(const Arguments& args);
Outcome Fail(const Arguments& args);
Outcome Delay(const Arguments& args);
Outcome Heal(const Arguments& args);
Outcome Expire(const Arguments& args);
Outcome Reset(const Arguments& args);

extern const char kDelayHelp[];

}  // namespace vlxsim::cli
