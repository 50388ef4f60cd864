#pragma once
// `vlxsim diff A B`: two recordings compared as events, slot by slot, as diff compares lines.

#include "vlxsim/cli/Verbs.h"

namespace vlxsim::cli {

Outcome Diff(const Given& given);

extern const char kDiffHelp[];

}  // namespace vlxsim::cli
