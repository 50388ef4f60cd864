#pragma once
// The commands of the vlxsim program that show the backplane's modules, `status` and `watch`.

#include "vlxsim/cli/Outcome.h"
#include "vlxsim/cli/Verbs.h"

namespace vlxsim::cli {

Outcome Status(const Given& given);
Outcome Watch(const Given& given);

}  // namespace vlxsim::cli
