#pragma once
// One writer for each format `vlxsim export` makes; each writes the whole file to `out` and
// gives false only when the stream failed. kFormats names each format's extension, writer and
// the file written beside it: a new format is its writer and its row.

#include <filesystem>
#include <ostream>
#include <string>

#include "vlxsim/cli/XmlText.h"
#include "vlxsim/cli/export/Export.h"
#include "vlxsim/cli/export/ScenarioWriter.h"
#include "vlxsim/cli/export/Timeline.h"
#include "vlxsim/cli/recording/Reader.h"
#include "vlxsim/cli/steer/Vocabulary.h"

namespace vlxsim::cli::exporting {

bool WriteVcd(const Recording& recording, const Timeline& timeline, VcdProfile profile,
              std::ostream& out);
// The viewer's save file, named `saveName`, that opens the dump `vcdName` beside it on the full
// profile's signals.
bool WriteGtkw(const Timeline& timeline, const std::string& vcdName, const std::string& saveName,
               std::ostream& out);
bool WriteCsv(const Recording& recording, std::ostream& out);
bool WriteTrace(const Recording& recording, const Timeline& timeline, std::ostream& out);
bool WriteSvg(const Recording& recording, const Timeline& timeline, std::ostream& out);
bool WriteHtml(const Recording& recording, const Timeline& timeline, std::ostream& out);

// The timeline the SVG file and the page show; `standalone` gives it the namespace a file of
// its own needs (inside a page it needs none, and the page refers to nothing outside).
std::string DrawTimeline(const Recording& recording, const Timeline& timeline, bool standalone);

// What a drawing is titled by: the scenario a recording of `vlxsim run` ran, or else the
// backplane recorded (the recording's own path, without one).
std::string TitleOf(const Recording& recording);

// Shared by the writers: a number with `decimals` places and '.' whatever the locale.
std::string Fixed(double value, int decimals);
using steer::Hex;

// What a format's writer draws from.
struct Drawing {
    const Recording& recording;
    const Timeline& timeline;  // empty for a format that draws none
    VcdProfile profile;
    std::string path;  // the format's file: a companion names it by its name, beside it
    const ScenarioStudy* study = nullptr;  // a scenario's, made as the recording was read
};
using Writer = bool (*)(const Drawing& drawing, std::ostream& out);

struct Format {
    const char* extension;  // in lower case; one in any case names it (.CSV)
    const char* alias;      // another extension of the same format, or nullptr
    Writer write;
    bool drawsTimeline;  // works out the timeline, as the recording is first read
    bool takesProfile;   // --vcd-profile
    // The file written beside it on the full profile, named as OUT with this extension for
    // the format's; nullptr for none.
    const char* companionExtension;
    Writer writeCompanion;
    const char* help;  // its paragraph of `vlxsim export --help`
    // Looks at each event as the recording is first read (a scenario's study), and takes the
    // scenario's options; refuses a recording whose lines go back in time or name no slot 0 to 7.
    bool studiesEvents = false;
};

// In the order `vlxsim export --help` gives them.
inline constexpr Format kFormats[] = {
    {".vcd", nullptr,
     [](const Drawing& d, std::ostream& out) {
         return WriteVcd(d.recording, d.timeline, d.profile, out);
     },
     true, true, ".gtkw",
     [](const Drawing& d, std::ostream& out) {
         // Named as they lie beside each other, so that the pair opens wherever it is moved to.
         const std::filesystem::path dump(d.path);
         return WriteGtkw(d.timeline, dump.filename(),
                          std::filesystem::path(dump).replace_extension(".gtkw").filename(), out);
     },
     "  .vcd   a value change dump, a scope per slot (slot0 to slot7): outputs (32\n"
     "         bits), safe_outputs, expired, interrupt, time_left_ms (a real) and\n"
     "         refresh (an event); timescale 1 us, time 0 the recording's start.\n"
     "         Beside it a save file that opens GTKWave on them, named as OUT with\n"
     "         .gtkw for .vcd (pair.vcd, pair.gtkw). With --vcd-profile logic, 1-bit\n"
     "         wires only in one flat scope (for sigrok)\n"},
    {".csv", nullptr,
     [](const Drawing& d, std::ostream& out) { return WriteCsv(d.recording, out); }, false, false,
     nullptr, nullptr,
     "  .csv   one row for each line: t_s,slot,event,pid,outputs,safe,left_ms,\n"
     "         late_ms,detail; text that a spreadsheet would run gets a ' before it\n"},
    {".json", nullptr,
     [](const Drawing& d, std::ostream& out) { return WriteTrace(d.recording, d.timeline, out); },
     true, false, nullptr, nullptr,
     "  .json  trace events for a browser's trace viewer: a track per process with\n"
     "         its calls, a counter of the time left for each slot, instants\n"},
    {".svg", nullptr,
     [](const Drawing& d, std::ostream& out) { return WriteSvg(d.recording, d.timeline, out); },
     true, false, nullptr, nullptr,
     "  .svg   the timeline of each slot: the time left against the timeout,\n"
     "         refreshes, expiries, callbacks, changes of the outputs\n"},
    {".html", ".htm",
     [](const Drawing& d, std::ostream& out) { return WriteHtml(d.recording, d.timeline, out); },
     true, false, nullptr, nullptr,
     "  .html  the same timeline in a page that stands alone, with a summary per slot\n"},
    {".vlx", nullptr,
     [](const Drawing& d, std::ostream& out) { return WriteScenario(d.recording, d.study, out); },
     false, false, nullptr, nullptr,
     "  .vlx   a scenario for vlxsim run: the modules, the outside events (reset,\n"
     "         fail, delay, heal, expire, and the writes, armings and disarmings of\n"
     "         other processes) replayed at their times, and what the program did\n"
     "         expected of it, within --tolerance D (0 on a virtual-clock recording,\n"
     "         50ms on a real one); each line's comment names its time and line.\n"
     "         --program \"COMMAND ARGS\" spawns the program under test where its\n"
     "         process (the first to arm a slot, or --pid PID) began; without it the\n"
     "         program's own calls are replayed too. --clock virtual|real: the\n"
     "         scenario's clock (default: the recording's; a program needs real)\n",
     true},
};

}  // namespace vlxsim::cli::exporting
