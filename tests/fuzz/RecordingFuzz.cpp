// Any bytes as a recording, read as `vlxsim export` reads it: the first read, the timeline worked
// out as it goes, the events gone through again (from an index when out of time order), and every
// format of the export's table written. The timeline made while the file is first read is the one
// made from the events gone through again, and the events come in time order, as many as the first
// read counted.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>

#include "vlxsim/cli/export/Timeline.h"
#include "vlxsim/cli/export/Writers.h"
#include "vlxsim/cli/recording/Reader.h"

using namespace vlxsim::cli::exporting;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const int fd = memfd_create("recording", MFD_CLOEXEC);
    if (fd < 0 || write(fd, data, size) != static_cast<ssize_t>(size)) {
        __builtin_trap();
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    TimelineBuilder first;
    bool inOrder = true;
    std::string why;
    const std::optional<Recording> recording = ReadRecording(
        path, &why, [&](const Event& event) { first.Add(event); }, &inOrder);
    if (!recording) {
        __builtin_trap();  // a file of its own, readable
    }
    TimelineBuilder again;
    std::size_t count = 0;
    double latest = 0;
    const bool read = recording->ForEachEvent(
        [&](const Event& event) {
            if (count++ > 0 && event.t < latest) {
                __builtin_trap();
            }
            latest = event.t;
            again.Add(event);
        },
        &why);
    if (!read || count != recording->events || (count > 0 && latest != recording->end)) {
        __builtin_trap();
    }
    const Timeline timeline = again.Finish(recording->end);
    std::ostringstream vcd;
    WriteVcd(*recording, timeline, VcdProfile::kFull, vcd);
    if (inOrder) {
        std::ostringstream firstVcd;
        WriteVcd(*recording, first.Finish(recording->end), VcdProfile::kFull, firstVcd);
        if (firstVcd.str() != vcd.str()) {
            __builtin_trap();
        }
    }
    if (count > 0) {
        // Every format of the export's table, on each profile, with its companion.
        std::ostringstream out;
        for (const Format& format : kFormats) {
            for (const VcdProfile profile : {VcdProfile::kFull, VcdProfile::kLogic}) {
                const Drawing drawing{*recording, timeline, profile,
                                      "/fuzzed" + std::string(format.extension)};
                format.write(drawing, out);
                if (format.writeCompanion != nullptr) {
                    format.writeCompanion(drawing, out);
                }
                if (!format.takesProfile) {
                    break;
                }
            }
        }
    }
    close(fd);
    return 0;
}
