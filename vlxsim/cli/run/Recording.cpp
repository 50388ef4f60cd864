#include "vlxsim/cli/run/Recording.h"

namespace vlxsim::cli::run {

std::optional<std::string> WriteRecording(const std::string&, const ScenarioReport&) {
    return std::nullopt;
}

}  // namespace vlxsim::cli::run
