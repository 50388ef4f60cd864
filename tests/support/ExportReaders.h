#pragma once
// What `vlxsim export` writes, read back by the programs its users read it with: one row a
// reader, each bounded as a viewer on a virtual display needs. The export itself runs from its
// argument vector on the test's scratch backplane.

#include <chrono>
#include <filesystem>

#include "support/ScratchBackplane.h"

enum class ExportReader {
    kWaveViewer,     // GTKWave on a virtual display, printing each signal's changes
    kLogicAnalyser,  // sigrok-cli, writing again as a dump what it read of a VCD
    kTraceChecker,   // the trace held against the recording (check_trace.py)
    kCsvChecker,     // the CSV held against the recording (check_csv.py)
    kXmlLint,        // the SVG read as XML
};

namespace export_readers_detail {

using Path = std::filesystem::path;
inline const Path kFolder = EXPORT_TEST_FOLDER;

constexpr struct {
    ExportReader reader;
    Words (*argv)(const Path& file, const Path& recording);
} kReaders[] = {
    {ExportReader::kWaveViewer,
     [](const Path& file, const Path&) {
         return Words{"xvfb-run", "-a", "gtkwave", "-S", kFolder / "changes.tcl", file};
     }},
    {ExportReader::kLogicAnalyser,
     [](const Path& file, const Path&) {
         return Words{"sigrok-cli", "-I", "vcd", "-i", file, "-O", "vcd"};
     }},
    {ExportReader::kTraceChecker,
     [](const Path& file, const Path& recording) {
         return Words{"python3", kFolder / "check_trace.py", file, recording};
     }},
    {ExportReader::kCsvChecker,
     [](const Path& file, const Path& recording) {
         return Words{"python3", kFolder / "check_csv.py", file, recording};
     }},
    {ExportReader::kXmlLint,
     [](const Path& file, const Path&) {
         return Words{"xmllint", "--noout", file};
     }},
};

}  // namespace export_readers_detail

// The exported file read by the reader; recording: what the checkers hold it against.
inline ProgramRun ReadExport(ExportReader reader, const std::filesystem::path& file,
                             const std::filesystem::path& recording = {}) {
    for (const auto& row : export_readers_detail::kReaders) {
        if (row.reader == reader) {
            return Execute(row.argv(file, recording), RunOptions().Within(std::chrono::minutes(2)));
        }
    }
    return {-1, "", "no such reader"};
}

// `vlxsim export RECORDING -o OUT OPTIONS...`.
inline ProgramRun ExportRecording(const std::filesystem::path& recording,
                                  const std::filesystem::path& out, const Words& options = {}) {
    return ScratchBackplane::Vlxsim(Words{"export", recording, "-o", out} + options);
}
