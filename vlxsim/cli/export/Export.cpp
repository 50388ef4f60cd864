#include "vlxsim/cli/export/Export.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "vlxsim/Printable.h"
#include "vlxsim/cli/OutputFile.h"
#include "vlxsim/cli/export/Recording.h"
#include "vlxsim/cli/export/Timeline.h"
#include "vlxsim/cli/export/Writers.h"

namespace vlxsim::cli {

const char kExportHelp[] =
    "usage: vlxsim export RECORDING -o OUT [--vcd-profile full|logic]\n"
    "Draws a recording (the JSON Lines of vlxsim record) in the format OUT's\n"
    "extension names:\n"
    "  .vcd   a value change dump, a scope per slot (slot0 to slot7): outputs (32\n"
    "         bits), safe_outputs, expired, interrupt, time_left_ms (a real) and\n"
    "         refresh (an event); timescale 1 us, time 0 the recording's start.\n"
    "         Beside it a save file that opens GTKWave on them, named as OUT with\n"
    "         .gtkw for .vcd (pair.vcd, pair.gtkw). With --vcd-profile logic, 1-bit\n"
    "         wires only in one flat scope (for sigrok)\n"
    "  .csv   one row for each line: t_s,slot,event,pid,outputs,safe,left_ms,\n"
    "         late_ms,detail; text that a spreadsheet would run gets a ' before it\n"
    "  .json  trace events for a browser's trace viewer: a track per process with\n"
    "         its calls, a counter of the time left for each slot, instants\n"
    "  .svg   the timeline of each slot: the time left against the timeout,\n"
    "         refreshes, expiries, callbacks, changes of the outputs\n"
    "  .html  the same timeline in a page that stands alone, with a summary per slot\n"
    "The extension counts in any case (.CSV). OUT is written whole or not at all,\n"
    "through a symbolic link, keeping an existing file's permissions; it may not\n"
    "be the recording, nor the backplane file or one of its lock files. A damaged\n"
    "line of the recording is reported with its number and skipped; a recording\n"
    "without one sound line is refused.\n";

namespace {

using namespace exporting;

constexpr std::size_t kMostProblemsReported = 20;

enum class Format { kVcd, kCsv, kTrace, kSvg, kHtml };

bool FormatOf(const std::filesystem::path& out, Format* format) {
    // An extension names its format in any case: a file made on another system may be .CSV.
    std::string extension = out.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (extension == ".vcd") {
        *format = Format::kVcd;
    } else if (extension == ".csv") {
        *format = Format::kCsv;
    } else if (extension == ".json") {
        *format = Format::kTrace;
    } else if (extension == ".svg") {
        *format = Format::kSvg;
    } else if (extension == ".html" || extension == ".htm") {
        *format = Format::kHtml;
    } else {
        return false;
    }
    return true;
}

// The viewer's save file beside a dump: its name with .gtkw for .vcd (pair.vcd, pair.gtkw).
std::filesystem::path SaveFileOf(const std::filesystem::path& dump) {
    return std::filesystem::path(dump).replace_extension(".gtkw");
}

// One file of the export, written whole under a temporary name beside the file it will
// become, and put in place only when every file of the export is written: a failed export
// leaves no half a file and no file without its partner.
class PendingFile {
  public:
    // `recording` is the input's identity, which no output may be.
    template <typename Writer>
    bool Write(const std::filesystem::path& path, const struct stat& recording, Writer write,
               std::string* why) {
        m_path = path.string();
        if (!m_file.Open(m_path, SharedBackplanePath(), why, &recording)) {
            *why = (*why == "is the recording itself" ? "" : "cannot write ") + Printable(m_path) +
                   ": " + *why;
            return false;
        }
        errno = 0;
        std::ofstream out(m_file.TemporaryPath(), std::ios::binary | std::ios::trunc);
        if (!out || !write(out) || !out.flush()) {
            *why = "cannot write " + Printable(m_path) + ": " + Reason();
            m_file.Abandon();
            return false;
        }
        return true;
    }

    // Puts the file in place; nothing to do for one never written.
    bool Commit(std::string* why) {
        if (m_path.empty()) {
            return true;
        }
        if (!m_file.Commit(why)) {
            *why = "cannot write " + Printable(m_path) + ": " + *why;
            return false;
        }
        return true;
    }

  private:
    static std::string Reason() { return errno != 0 ? std::strerror(errno) : "a write failed"; }

    std::string m_path;  // "" when none was written
    OutputFile m_file;
};

// A file of nothing but damage says so in a screenful, not in a line for each.
void ReportProblems(const std::string& input, const Recording& recording) {
    const std::size_t reported = std::min(recording.problems.size(), kMostProblemsReported);
    for (std::size_t i = 0; i < reported; ++i) {
        std::fprintf(stderr, "vlxsim: %s:%d: %s; skipped\n", Printable(input).c_str(),
                     recording.problems[i].line, recording.problems[i].why.c_str());
    }
    if (recording.problemCount > reported) {
        std::fprintf(stderr, "vlxsim: %s: %zu more damaged lines skipped\n",
                     Printable(input).c_str(), recording.problemCount - reported);
    }
}

bool Draw(Format format, const Recording& recording, const Timeline& timeline, VcdProfile profile,
          std::ostream& out) {
    switch (format) {
        case Format::kVcd:
            return WriteVcd(recording, timeline, profile, out);
        case Format::kCsv:
            return WriteCsv(recording, out);
        case Format::kTrace:
            return WriteTrace(recording, timeline, out);
        case Format::kSvg:
            return WriteSvg(recording, timeline, out);
        case Format::kHtml:
            break;
    }
    return WriteHtml(recording, timeline, out);
}

// The drawing in its format, and for a full VCD the viewer's save file beside it; each written
// aside, for the caller to put in place.
bool WriteAs(Format format, const Recording& recording, const Timeline& timeline,
             VcdProfile profile, const std::string& output, const struct stat& identity,
             PendingFile& file, PendingFile& saveFile, std::string* why) {
    const bool written = file.Write(
        output, identity,
        [&](std::ostream& out) { return Draw(format, recording, timeline, profile, out); }, why);
    if (!written || format != Format::kVcd || profile != VcdProfile::kFull) {
        return written;
    }
    // Named as they lie beside each other, so that the pair opens wherever it is moved to.
    const std::string vcd = std::filesystem::path(output).filename();
    const std::string save = SaveFileOf(output).filename();
    return saveFile.Write(
        SaveFileOf(output), identity,
        [&](std::ostream& out) { return WriteGtkw(timeline, vcd, save, out); }, why);
}

}  // namespace

Outcome Export(const Given& given) {
    if (!given.Has("output")) {
        return Error(2, "usage: vlxsim export RECORDING -o OUT (vlxsim export --help)");
    }
    std::optional<VcdProfile> profile;
    if (given.Has("vcd-profile")) {
        const std::string name = given.Value("vcd-profile");
        if (name != "full" && name != "logic") {
            return Error(2, "export: --vcd-profile is full or logic");
        }
        profile = name == "logic" ? VcdProfile::kLogic : VcdProfile::kFull;
    }
    return ExportFile(given.operands[0], given.Value("output"), profile);
}

Outcome ExportFile(const std::string& input, const std::string& output,
                   std::optional<VcdProfile> vcdProfile) {
    Format format = Format::kVcd;
    if (!FormatOf(output, &format)) {
        return Error(2, "export: " + Printable(output) +
                            ": the extension names no format (.vcd, .csv, .json, .svg, .html)");
    }
    if (vcdProfile && format != Format::kVcd) {
        return Error(2, "export: --vcd-profile is for a .vcd file");
    }
    const VcdProfile profile = vcdProfile.value_or(VcdProfile::kFull);

    // Read as it streams by: the timeline is worked out as the file is first read, while its
    // lines are in time order, and again in time order when they are not; the CSV and the
    // trace read the events again as they are written.
    std::string why;
    const bool needTimeline = format != Format::kCsv;
    std::optional<TimelineBuilder> builder;
    builder.emplace();
    bool inOrder = true;
    const std::optional<Recording> recording = ReadRecording(
        input, &why,
        needTimeline
            ? std::function<void(const Event&)>([&](const Event& event) { builder->Add(event); })
            : nullptr,
        &inOrder);
    if (!recording) {
        return Error(1, Printable(input) + ": " + why);
    }
    struct stat identity {};
    if (::stat(input.c_str(), &identity) != 0) {
        return Error(1, Printable(input) + ": " + std::strerror(errno));
    }
    if (recording->events == 0) {
        // An empty drawing would pass for a quiet backplane.
        return Error(
            1, Printable(input) + ": no sound line of a recording, nothing to draw" +
                   (recording->problemCount == 0
                        ? std::string()
                        : " (" + std::to_string(recording->problemCount) + " damaged lines)"));
    }
    ReportProblems(input, *recording);
    if (needTimeline && !inOrder) {
        builder.emplace();
        if (!recording->ForEachEvent([&](const Event& event) { builder->Add(event); }, &why)) {
            return Error(1, Printable(input) + ": " + why);
        }
    }
    const Timeline timeline = needTimeline ? builder->Finish(recording->end) : Timeline{};
    PendingFile file, saveFile;
    const bool written =
        WriteAs(format, *recording, timeline, profile, output, identity, file, saveFile, &why);
    // The save file last: a dump without one is of more use than a save file without its dump.
    if (!written || !file.Commit(&why) || !saveFile.Commit(&why)) {
        return Error(1, "export: " + why);
    }
    return {0};
}

}  // namespace vlxsim::cli
