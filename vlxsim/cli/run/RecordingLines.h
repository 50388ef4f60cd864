#pragma once
// The lines of a recording, as `vlxsim record` writes them: JSON Lines, one event a line, "t" in
// seconds from the recording's start on the clock the events were stamped with.

#include <cstdint>
#include <string>

#include "vlxsim/vlxsim.h"

namespace vlxsim::cli::run {

// {"t":0.000000,"event":"start","version":1,"backplane":PATH,"t0":ISO-8601}
std::string StartLine(const std::string& backplane, std::int64_t wallNs);
std::string EventLine(const vlxsim_Event& event, std::int64_t startNs);
std::string LostLine(std::int64_t tNs, std::uint64_t count);
std::string EndLine(std::int64_t tNs, std::uint64_t lost);

}  // namespace vlxsim::cli::run
