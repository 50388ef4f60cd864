#pragma once
// One writer for each format `vlxsim export` makes; each writes the whole file to `out` and
// gives false only when the stream failed.

#include <ostream>
#include <string>

#include "vlxsim/cli/XmlText.h"
#include "vlxsim/cli/export/Recording.h"
#include "vlxsim/cli/export/Timeline.h"
#include "vlxsim/cli/steer/Vocabulary.h"

namespace vlxsim::cli::exporting {

enum class VcdProfile {
    kFull,   // a scope per slot, with the outputs as a vector and the time left as a real
    kLogic,  // 1-bit wires only, in one flat scope, for logic analysers' readers
};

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

// Shared by the writers: a number with `decimals` places and '.' whatever the locale.
std::string Fixed(double value, int decimals);
using steer::Hex;

}  // namespace vlxsim::cli::exporting
