#pragma once
// The lines of a recording, as `vlxsim record` and `vlxsim run --record` write them: JSON Lines,
// one event a line, "t" in seconds from the recording's start on the clock the events were stamped
// with. Each kind's name and fields are those of EventKinds.h.

#include <cstdint>
#include <string>

#include "vlxsim/cli/recording/EventKinds.h"
#include "vlxsim/vlxsim.h"

namespace vlxsim::cli::recording {

// Whether what an event of the ring says can be true: a process id, a timeout, masks and a time
// left within what the library writes. Its time is the reader's to judge, against its clock.
bool CanBeTrue(const vlxsim_Event& event);

// {"t":0.000000,"event":"start","version":1,"backplane":PATH,"t0":ISO-8601}
std::string StartLine(const std::string& backplane, std::int64_t wallNs);
std::string EventLine(const vlxsim_Event& event, std::int64_t startNs);
std::string LostLine(std::int64_t tNs, std::uint64_t count);
// The backplane file was replaced: what follows is the new one's.
std::string ReplacedLine(std::int64_t tNs, const std::string& backplane);
std::string EndLine(std::int64_t tNs, std::uint64_t lost);
// Nanoseconds as seconds, to the microsecond, as "t" is written.
std::string SecondsText(std::int64_t ns);

}  // namespace vlxsim::cli::recording
