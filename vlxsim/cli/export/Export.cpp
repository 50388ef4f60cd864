#include "vlxsim/cli/export/Export.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "vlxsim/Printable.h"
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
    "         Beside it OUT.gtkw, a save file that opens GTKWave on them. With\n"
    "         --vcd-profile logic, 1-bit wires only in one flat scope (for sigrok)\n"
    "  .csv   one row for each line: t_s,slot,event,pid,outputs,safe,left_ms,\n"
    "         late_ms,detail\n"
    "  .json  trace events for a browser's trace viewer: a track per process with\n"
    "         its calls, a counter of the time left for each slot, instants\n"
    "  .svg   the timeline of each slot: the time left against the timeout,\n"
    "         refreshes, expiries, callbacks, changes of the outputs\n"
    "  .html  the same timeline in a page that stands alone, with a summary per slot\n"
    "A damaged line of the recording is reported with its number and skipped.\n";

namespace {

using namespace exporting;

constexpr std::size_t kMostProblemsReported = 20;

enum class Format { kVcd, kCsv, kTrace, kSvg, kHtml };

bool FormatOf(const std::filesystem::path& out, Format* format) {
    const std::string extension = out.extension().string();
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

// Writes `path` through `write`, under a temporary name first so that a failed export leaves
// no half a file at OUT.
template <typename Write>
bool WriteFile(const std::filesystem::path& path, Write write, std::string* why) {
    const std::filesystem::path temporary = path.string() + ".part";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out || !write(out) || !out.flush()) {
            *why = "cannot write " + Printable(path.string());
            std::error_code ignored;
            std::filesystem::remove(temporary, ignored);
            return false;
        }
    }
    std::error_code error;
    std::filesystem::rename(temporary, path, error);
    if (error) {
        *why = Printable(path.string()) + ": " + error.message();
        std::filesystem::remove(temporary, error);
        return false;
    }
    return true;
}

}  // namespace

Outcome Export(const Arguments& args) {
    std::string input, output;
    VcdProfile profile = VcdProfile::kFull;
    bool profileGiven = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "-o" || arg == "--output") {
            if (++i == args.size() || !output.empty()) {
                return Error(2, "export: -o takes one file (vlxsim export --help)");
            }
            output = args[i];
        } else if (arg == "--vcd-profile") {
            if (++i == args.size() || (args[i] != "full" && args[i] != "logic")) {
                return Error(2, "export: --vcd-profile is full or logic");
            }
            profile = args[i] == "logic" ? VcdProfile::kLogic : VcdProfile::kFull;
            profileGiven = true;
        } else if (!arg.empty() && arg[0] == '-') {
            return Error(2, "export: no option \"" + Printable(arg) + "\" (vlxsim export --help)");
        } else if (input.empty()) {
            input = arg;
        } else {
            return Error(2, "export: one recording at a time (vlxsim export --help)");
        }
    }
    if (input.empty() || output.empty()) {
        return Error(2, "usage: vlxsim export RECORDING -o OUT (vlxsim export --help)");
    }
    Format format;
    if (!FormatOf(output, &format)) {
        return Error(2, "export: " + Printable(output) +
                            ": the extension names no format (.vcd, .csv, .json, .svg, .html)");
    }
    if (profileGiven && format != Format::kVcd) {
        return Error(2, "export: --vcd-profile is for a .vcd file");
    }

    std::string why;
    const std::optional<Recording> recording = ReadRecording(input, &why);
    if (!recording) {
        return Error(1, Printable(input) + ": " + why);
    }
    // A file of nothing but damage says so in a screenful, not in a line for each.
    const std::size_t reported = std::min(recording->problems.size(), kMostProblemsReported);
    for (std::size_t i = 0; i < reported; ++i) {
        std::fprintf(stderr, "vlxsim: %s:%d: %s; skipped\n", Printable(input).c_str(),
                     recording->problems[i].line, recording->problems[i].why.c_str());
    }
    if (recording->problems.size() > reported) {
        std::fprintf(stderr, "vlxsim: %s: %zu more damaged lines skipped\n",
                     Printable(input).c_str(), recording->problems.size() - reported);
    }
    const Timeline timeline = BuildTimeline(*recording);
    bool written = false;
    switch (format) {
        case Format::kVcd: {
            written = WriteFile(
                output,
                [&](std::ostream& out) { return WriteVcd(*recording, timeline, profile, out); },
                &why);
            if (written && profile == VcdProfile::kFull) {
                const std::filesystem::path saveFile =
                    std::filesystem::path(output).replace_extension(".gtkw");
                const std::string vcd = std::filesystem::absolute(output).lexically_normal();
                written = WriteFile(
                    saveFile, [&](std::ostream& out) { return WriteGtkw(timeline, vcd, out); },
                    &why);
            }
            break;
        }
        case Format::kCsv:
            written = WriteFile(
                output, [&](std::ostream& out) { return WriteCsv(*recording, out); }, &why);
            break;
        case Format::kTrace:
            written = WriteFile(
                output, [&](std::ostream& out) { return WriteTrace(*recording, timeline, out); },
                &why);
            break;
        case Format::kSvg:
            written = WriteFile(
                output, [&](std::ostream& out) { return WriteSvg(*recording, timeline, out); },
                &why);
            break;
        case Format::kHtml:
            written = WriteFile(
                output, [&](std::ostream& out) { return WriteHtml(*recording, timeline, out); },
                &why);
            break;
    }
    if (!written) {
        return Error(1, "export: " + why);
    }
    return {0};
}

}  // namespace vlxsim::cli
