#pragma once
// `vlxsim record`: the backplane's events, followed from the ring in the backplane file (or what
// it holds now, with --history), written as JSON Lines.

#include "vlxsim/cli/Verbs.h"

namespace vlxsim::cli {

extern const char kRecordHelp[];

Outcome Record(const Given& given);

}  // namespace vlxsim::cli
