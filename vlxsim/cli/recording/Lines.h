#pragma once
// The lines of a recording, as `vlxsim record` and `vlxsim run --record` write them: JSON Lines,
// one event a line, "t" in seconds from the recording's start on the clock the events were stamped
// with. Each kind's name and fields are those of EventKinds.h.

#include <cstdint>
#include <optional>
#include <string>

#include "vlxsim/cli/recording/EventKinds.h"
#include "vlxsim/vlxsim.h"

namespace vlxsim::cli::recording {

// Whether what an event of the ring says can be true: a process id, a timeout, masks and a time
// left within what the library writes. Its time is the reader's to judge, against its clock.
bool CanBeTrue(const vlxsim_Event& event);

// What a recording made by `vlxsim run --record` says of itself on its start line: the scenario,
// named as the run's report names it, whether the runner's own reads of the slots (its
// looks at them to check what the scenario expects) are in it, and the clock it ran on (the
// virtual one names a backplane file too when a program ran on it, so the path cannot tell).
struct RunStart {
    std::string scenario;
    bool runnerReadsKept = false;
    std::string clock;  // "virtual" or "real"; "" unsaid
};

// {"t":0.000000,"event":"start","version":1,"backplane":PATH,"t0":ISO-8601}, and after it, for
// a scenario's run, "scenario":NAME,"runner_reads":"left out"|"kept","clock":"virtual"|"real" (when
// said).
std::string StartLine(const std::string& backplane, std::int64_t wallNs,
                      const RunStart* run = nullptr);
std::string EventLine(const vlxsim_Event& event, std::int64_t startNs);
std::string LostLine(std::int64_t tNs, std::uint64_t count);
// The backplane file was replaced: what follows is the new one's.
std::string ReplacedLine(std::int64_t tNs, const std::string& backplane);
// An expectation of a scenario, as it was decided: its line in the file, its text, whether it
// held and what was found; its slot, or -1 for one of no slot.
std::string ExpectLine(std::int64_t tNs, int slot, int line, const std::string& text, bool held,
                       const std::string& found);
// With `leftOut`, the count of the runner's own reads left out ("runner_reads_left_out").
std::string EndLine(std::int64_t tNs, std::uint64_t lost,
                    std::optional<std::uint64_t> leftOut = std::nullopt);
// Nanoseconds as seconds, to the microsecond, as "t" is written.
std::string SecondsText(std::int64_t ns);

}  // namespace vlxsim::cli::recording
