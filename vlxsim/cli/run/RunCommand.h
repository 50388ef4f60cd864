#pragma once
// `vlxsim run FILE... [--junit FILE] [--record DIR]`.

#include "vlxsim/cli/Verbs.h"

namespace vlxsim::cli {

Outcome Run(const Given& given);

extern const char kRunHelp[];

}  // namespace vlxsim::cli
