#include "vlxsim/cli/export/Export.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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
#include "vlxsim/cli/export/Timeline.h"
#include "vlxsim/cli/export/Writers.h"
#include "vlxsim/cli/recording/Reader.h"
#include "vlxsim/cli/run/ScenarioParser.h"

namespace vlxsim::cli {

namespace {

using namespace exporting;

constexpr char kHelpHead[] =
    "usage: vlxsim export RECORDING -o OUT [--vcd-profile full|logic]\n"
    "       vlxsim export RECORDING -o NAME.vlx [--program \"COMMAND ARGS\"] [--pid PID]\n"
    "                     [--tolerance D] [--clock virtual|real]\n"
    "Draws a recording (the JSON Lines of vlxsim record) in the format OUT's\n"
    "extension names:\n";
constexpr char kHelpTail[] =
    "The extension counts in any case (.CSV). OUT is written whole or not at all,\n"
    "through a symbolic link, keeping an existing file's permissions; it may not\n"
    "be the recording, nor the backplane file or one of its lock files. A damaged\n"
    "line of the recording is reported with its number and skipped; a recording\n"
    "without one sound line is refused, and so is, as a scenario, one whose lines\n"
    "go back in time or name a slot that is not 0 to 7.\n";

constexpr std::size_t Length(const char* text) {
    std::size_t length = 0;
    while (text[length] != '\0') {
        ++length;
    }
    return length;
}

// Text made as the program is built from the formats' table: `pieces` gives its parts to the
// function it is called with, in order; once to count them, once to copy them.
template <typename Pieces>
constexpr std::size_t ComposedLength(Pieces pieces) {
    std::size_t length = 0;
    pieces([&](const char* text) { length += Length(text); });
    return length;
}

template <std::size_t kLength, typename Pieces>
constexpr std::array<char, kLength + 1> Compose(Pieces pieces) {
    std::array<char, kLength + 1> text{};
    std::size_t at = 0;
    pieces([&](const char* piece) {
        for (std::size_t i = 0; piece[i] != '\0'; ++i) {
            text[at++] = piece[i];
        }
    });
    return text;
}

// The formats' paragraphs between the help's head and tail.
constexpr auto kHelpPieces = [](auto add) {
    add(kHelpHead);
    for (const Format& format : kFormats) {
        add(format.help);
    }
    add(kHelpTail);
};
// "written as .vcd, .csv, .json, .svg, .html or .vlx"
constexpr auto kSummaryPieces = [](auto add) {
    add("written as ");
    for (std::size_t i = 0; i < std::size(kFormats); ++i) {
        add(i == 0 ? "" : i + 1 == std::size(kFormats) ? " or " : ", ");
        add(kFormats[i].extension);
    }
};

constexpr auto kHelp = Compose<ComposedLength(kHelpPieces)>(kHelpPieces);
constexpr auto kSummary = Compose<ComposedLength(kSummaryPieces)>(kSummaryPieces);

}  // namespace

const char* const kExportHelp = kHelp.data();
const char* const kExportSummary = kSummary.data();

namespace {

constexpr std::size_t kMostProblemsReported = 20;

// The format an extension names, in any case: a file made on another system may be .CSV.
const Format* FormatOf(const std::filesystem::path& out) {
    std::string extension = out.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const Format& format : kFormats) {
        if (extension == format.extension ||
            (format.alias != nullptr && extension == format.alias)) {
            return &format;
        }
    }
    return nullptr;
}

// "(.vcd, .csv, .json, .svg, .html)"
std::string FormatList() {
    std::string list;
    for (const Format& format : kFormats) {
        list += (list.empty() ? "(" : ", ") + std::string(format.extension);
    }
    return list + ")";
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

// Says what the recording's damaged lines were; a file of nothing but damage says so in a
// screenful, not in a line for each.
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

// A recording read to be drawn, with its timeline when the format draws one, and its study when
// it becomes a scenario.
struct Read {
    std::optional<Recording> recording;
    Timeline timeline;
    std::optional<ScenarioStudy> study;
    struct stat identity {};
};

// What a scenario cannot be made of, said with the line; 0 when it can.
int RefuseAsScenario(const std::string& input, const Recording& recording, bool inOrder,
                     const ScenarioStudy& study) {
    const std::string name = Printable(input);
    if (recording.firstLineOfNoSlot != 0) {
        return Error(1, name + ":" + std::to_string(recording.firstLineOfNoSlot) +
                            ": a slot that is not 0 to 7, which no scenario has")
            .exitStatus;
    }
    if (!inOrder) {
        return Error(1, name + ":" + std::to_string(recording.firstLineBackInTime) +
                            ": before the time of a line above it: a scenario replays its "
                            "events in time order")
            .exitStatus;
    }
    if (study.Spawns() && study.VirtualClock(recording)) {
        return Error(2,
                     "export: --program: the virtual clock runs no program under test; give "
                     "--clock real")
            .exitStatus;
    }
    if (const std::string why = study.Refusal(); !why.empty()) {
        // "FILE:LINE: WHY", or "FILE: WHY" of the whole recording.
        const bool ofLine = std::isdigit(static_cast<unsigned char>(why[0])) != 0;
        return Error(1, name + (ofLine ? ":" : ": ") + why).exitStatus;
    }
    return 0;
}

// Read as it streams by: the timeline is worked out as the file is first read, while its lines
// are in time order, and again in time order when they are not; the CSV and the trace read the
// events again as they are written. 0 when it can be drawn, or the command's exit status.
int ReadToDraw(const std::string& input, const Format& format, Read* read) {
    std::string why;
    std::optional<TimelineBuilder> builder;
    builder.emplace();
    bool inOrder = true;
    std::function<void(const Event&)> first;
    if (format.drawsTimeline) {
        first = [&](const Event& event) { builder->Add(event); };
    } else if (format.studiesEvents) {
        first = [&](const Event& event) { read->study->Add(event); };
    }
    read->recording = ReadRecording(input, &why, first, &inOrder);
    if (!read->recording) {
        return Error(1, Printable(input) + ": " + why).exitStatus;
    }
    const Recording& recording = *read->recording;
    if (::stat(input.c_str(), &read->identity) != 0) {
        return Error(1, Printable(input) + ": " + std::strerror(errno)).exitStatus;
    }
    if (recording.events == 0) {
        // An empty drawing would pass for a quiet backplane.
        return Error(1,
                     Printable(input) + ": no sound line of a recording, nothing to draw" +
                         (recording.problemCount == 0
                              ? std::string()
                              : " (" + std::to_string(recording.problemCount) + " damaged lines)"))
            .exitStatus;
    }
    ReportProblems(input, recording);
    if (format.studiesEvents) {
        return RefuseAsScenario(input, recording, inOrder, *read->study);
    }
    if (format.drawsTimeline && !inOrder) {
        builder.emplace();
        if (!recording.ForEachEvent([&](const Event& event) { builder->Add(event); }, &why)) {
            return Error(1, Printable(input) + ": " + why).exitStatus;
        }
    }
    if (format.drawsTimeline) {
        read->timeline = builder->Finish(recording.end);
    }
    return 0;
}

// Writes the format's file and its companion, and puts them in place together; the companion
// last: a dump without its save file is of more use than a save file without its dump.
Outcome WriteFormat(const std::string& output, const Format& format, VcdProfile profile,
                    const Read& read) {
    std::string why;
    PendingFile file, companion;
    const ScenarioStudy* study = read.study ? &*read.study : nullptr;
    const Drawing drawing{*read.recording, read.timeline, profile, "", study};
    bool written = file.Write(
        output, read.identity, [&](std::ostream& out) { return format.write(drawing, out); }, &why);
    if (written && format.companionExtension != nullptr && profile == VcdProfile::kFull) {
        const Drawing beside{*read.recording, read.timeline, profile, output, study};
        written = companion.Write(
            std::filesystem::path(output).replace_extension(format.companionExtension),
            read.identity, [&](std::ostream& out) { return format.writeCompanion(beside, out); },
            &why);
    }
    if (!written || !file.Commit(&why) || !companion.Commit(&why)) {
        return Error(1, "export: " + why);
    }
    struct stat made {};
    if (format.studiesEvents && ::stat(output.c_str(), &made) == 0 &&
        static_cast<std::size_t>(made.st_size) > run::kLargestScenarioBytes) {
        // Written all the same: it says what the recording holds, and a part of it can be run.
        std::fprintf(stderr,
                     "vlxsim: export: %s: %lld bytes, more than vlxsim run reads (a mebibyte): "
                     "export a shorter recording to replay it\n",
                     Printable(output).c_str(), static_cast<long long>(made.st_size));
    }
    return {0};
}

// The words of --program as a shell splits them: blanks between words, quotes around one that
// holds them. A backslash or a control character is refused: the scenario's words cannot
// carry one back as given.
bool SplitProgram(const std::string& text, std::vector<std::string>* words, std::string* why) {
    std::string word;
    bool inWord = false;
    char quote = 0;
    for (const char c : text) {
        if (c == '\\' || (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) {
            *why = "--program: a backslash or control character cannot be written in a scenario";
            return false;
        }
        if (quote != 0) {
            if (c == quote) {
                quote = 0;
            } else {
                word += c;
            }
        } else if (c == '"' || c == '\'') {
            quote = c;
            inWord = true;
        } else if (c == ' ' || c == '\t') {
            if (inWord) {
                words->push_back(word);
            }
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (quote != 0) {
        *why = "--program: a quote left open";
        return false;
    }
    if (inWord) {
        words->push_back(word);
    }
    if (words->empty()) {
        *why = "--program names no program";
        return false;
    }
    return true;
}

bool ReadScenarioOptions(const Given& given, ScenarioOptions* options, std::string* why) {
    if (given.Has("program") && !SplitProgram(given.Value("program"), &options->program, why)) {
        return false;
    }
    if (given.Has("pid")) {
        const std::string pid = given.Value("pid");
        const bool digits = !pid.empty() && pid.size() <= 10 &&
                            pid.find_first_not_of("0123456789") == std::string::npos;
        if (!digits || std::stoll(pid) > 2147483647LL) {
            *why = "--pid is a process id, not \"" + Printable(pid) + "\"";
            return false;
        }
        options->pid = std::stoll(pid);
    }
    if (given.Has("tolerance")) {
        const std::string text = given.Value("tolerance");
        const std::optional<std::int64_t> ms =
            text == "0" ? std::optional<std::int64_t>(0) : run::ParseDuration(text);
        if (!ms) {
            *why =
                "--tolerance is a duration such as 50ms or 0.2s, not \"" + Printable(text) + "\"";
            return false;
        }
        options->toleranceMs = *ms;
    }
    if (given.Has("clock")) {
        const std::string clock = given.Value("clock");
        if (clock != "virtual" && clock != "real") {
            *why = "--clock is virtual or real";
            return false;
        }
        options->virtualClock = clock == "virtual";
    }
    if (options->virtualClock.value_or(false) && !options->program.empty()) {
        *why = "--program: the virtual clock runs no program under test; give --clock real";
        return false;
    }
    return true;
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
    ScenarioOptions scenario;
    std::string why;
    if (!ReadScenarioOptions(given, &scenario, &why)) {
        return Error(2, "export: " + why);
    }
    const bool scenarioGiven =
        given.Has("program") || given.Has("pid") || given.Has("tolerance") || given.Has("clock");
    return ExportFile(given.operands[0], given.Value("output"), profile,
                      scenarioGiven ? &scenario : nullptr);
}

Outcome ExportFile(const std::string& input, const std::string& output,
                   std::optional<VcdProfile> profile, const ScenarioOptions* scenario) {
    const Format* format = FormatOf(output);
    if (format == nullptr) {
        return Error(
            2, "export: " + Printable(output) + ": the extension names no format " + FormatList());
    }
    if (profile && !format->takesProfile) {
        return Error(2, "export: --vcd-profile is for a .vcd file");
    }
    if (scenario != nullptr && !format->studiesEvents) {
        return Error(2, "export: --program, --pid, --tolerance and --clock are for a .vlx file");
    }
    Read read;
    if (format->studiesEvents) {
        read.study.emplace(scenario != nullptr ? *scenario : ScenarioOptions{});
    }
    if (const int status = ReadToDraw(input, *format, &read); status != 0) {
        return {status};
    }
    return WriteFormat(output, *format, profile.value_or(VcdProfile::kFull), read);
}

}  // namespace vlxsim::cli
