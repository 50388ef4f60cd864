#pragma once
// The commands that steer the backplane, `vlxsim fail`, `delay`, `heal`, `expire`, `reset` and
// `config`: their arguments read by the parser the scenarios use and carried out by its executor.

#include "vlxsim/cli/Verbs.h"
#include "vlxsim/cli/steer/Steering.h"

namespace vlxsim::cli {

// Reads the arguments as the verb's, makes the backplane once they are good, and carries it out.
Outcome SteerCommand(steer::Verb verb, const Arguments& args);

template <steer::Verb verb>
Outcome Steers(const Given& given) {
    return SteerCommand(verb, given.operands);
}
inline constexpr auto Config = Steers<steer::Verb::kConfig>;
inline constexpr auto Fail = Steers<steer::Verb::kFail>;
inline constexpr auto Delay = Steers<steer::Verb::kDelay>;
inline constexpr auto Heal = Steers<steer::Verb::kHeal>;
inline constexpr auto Expire = Steers<steer::Verb::kExpire>;
inline constexpr auto Reset = Steers<steer::Verb::kReset>;

extern const char kDelayHelp[];

}  // namespace vlxsim::cli
