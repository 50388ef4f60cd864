#include "vlxsim/cli/run/RunCommand.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "vlxsim/Printable.h"
#include "vlxsim/cli/OutputFile.h"
#include "vlxsim/cli/run/JunitWriter.h"
#include "vlxsim/cli/run/Program.h"
#include "vlxsim/cli/run/Recording.h"
#include "vlxsim/cli/run/Runner.h"
#include "vlxsim/cli/run/ScenarioParser.h"
#include "vlxsim/cli/run/TapWriter.h"
#include "vlxsim/vlxsim.h"

namespace vlxsim::cli {

const char kRunHelp[] =
    "usage: vlxsim run FILE... [--junit FILE] [--record DIR]\n"
    "Runs scenario files and writes TAP version 13 on standard output: the plan, a\n"
    "line for each expectation named FILE:LINE, a YAML block for each failure, and\n"
    "last \"N passed, N failed\". Exit status 0 when every expectation held, 1 when\n"
    "one failed, 2 when a scenario cannot run (a syntax error, reported as\n"
    "FILE:LINE:COLUMN, a statement its setting cannot carry out, a program that\n"
    "will not start, a target refused). Every file is read before any runs. A\n"
    "scenario ends every process its programs started. SIGTERM, SIGINT or SIGHUP\n"
    "stops the run: its programs end, what did not run is reported \"stopped\",\n"
    "and it exits 128 + the signal.\n"
    "  --junit FILE  also writes JUnit XML: a test suite for each file\n"
    "  --record DIR  each scenario's recording as DIR/NAME.jsonl, as vlxsim record\n"
    "                writes it, and its timeline as DIR/NAME.html; the JUnit XML\n"
    "                names both. DIR is made if it is missing\n"
    "The language is in vlxsim(1); a virtual-clock scenario (the default) runs on a\n"
    "private backplane and costs no waiting.\n";

namespace {

constexpr std::size_t kLargestScenario = 1 << 20;

bool ReadScenarioFile(const std::string& path, std::string* text, std::string* why) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        *why = std::strerror(errno);
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        *why = "not a regular file";
        return false;
    }
    if (static_cast<std::size_t>(info.st_size) > kLargestScenario) {
        *why = "larger than a mebibyte";
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    std::ostringstream contents;
    contents << in.rdbuf();
    if (!in) {
        *why = "cannot be read";
        return false;
    }
    *text = contents.str();
    return true;
}

}  // namespace

Outcome Run(const Arguments& args) {
    std::vector<std::string> files;
    std::string junit;
    std::string record;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--junit" || arg == "--record") {
            std::string& value = arg == "--junit" ? junit : record;
            if (i + 1 >= args.size() || !value.empty() || args[i + 1].empty()) {
                return Error(2, "run: " + arg + " takes one " +
                                    (arg == "--junit" ? "file" : "folder") + ", once");
            }
            value = args[++i];
        } else if (arg.size() > 1 && arg[0] == '-') {
            return Error(2, "run: no option \"" + arg + "\" (vlxsim run --help)");
        } else {
            files.push_back(arg);
        }
    }
    if (files.empty()) {
        return Error(2, "run needs at least one scenario file");
    }
    std::vector<run::Scenario> scenarios(files.size());
    int expectations = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        std::string text;
        std::string why;
        if (!ReadScenarioFile(files[i], &text, &why)) {
            return Error(2, files[i] + ": " + why);
        }
        if (!run::ParseScenario(text, files[i], &scenarios[i], &why)) {
            std::fprintf(stderr, "%s\n", why.c_str());
            return {2};
        }
        expectations += scenarios[i].Expectations();
    }
    if (!record.empty()) {
        struct stat info {};
        if (mkdir(record.c_str(), 0777) != 0 && errno != EEXIST) {
            return Error(2, "run: --record " + Printable(record) + ": " + std::strerror(errno));
        }
        if (stat(record.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
            return Error(2, "run: --record " + Printable(record) + ": not a folder");
        }
        std::set<std::string> paths;
        for (const std::string& file : files) {
            if (!paths.insert(run::RecordingPath(record, file)).second) {
                return Error(2, "run: --record: two scenarios would both be recorded as " +
                                    Printable(run::RecordingPath(record, file)));
            }
        }
    }

    // Refused before any scenario runs: never the backplane's own files, and written whole.
    OutputFile junitFile;
    if (std::string why; !junit.empty() && !junitFile.Open(junit, SharedBackplanePath(), &why)) {
        return Error(2, "run: --junit " + Printable(junit) + ": " + why);
    }

    // What the programs start stays below this process, to be ended with their scenario; a
    // signal stops the run with its report written.
    run::AdoptOrphans();
    run::CatchStopSignals();
    run::TapWriter tap;
    std::fputs(run::TapWriter::Start(expectations).c_str(), stdout);
    std::fflush(stdout);
    const auto show = [&tap](const run::Finding& finding) {
        std::fputs(tap.Line(finding).c_str(), stdout);
        std::fflush(stdout);
    };
    std::vector<run::ScenarioReport> reports;
    bool allRan = true;
    bool stopped = false;
    for (const run::Scenario& scenario : scenarios) {
        std::fputs(run::TapWriter::Header(scenario.file).c_str(), stdout);
        run::ScenarioReport report;
        if (record.empty()) {
            report = run::RunScenario(scenario, nullptr, show);
        } else {
            run::ScenarioRecording recording(run::RecordingPath(record, scenario.file));
            report = run::RunScenario(scenario, &recording, show);
            if (recording.Ended()) {
                report.recording = recording.Path();
                std::string why;
                report.timeline = run::WriteTimeline(recording.Path(), &why);
                if (!report.timeline && report.ran) {
                    report.ran = false;
                    report.whyNot = why;
                }
            }
        }
        allRan = allRan && report.ran;
        std::fputs(run::TapWriter::Footer(report).c_str(), stdout);
        std::fflush(stdout);
        if (!report.ran && !stopped) {
            std::fprintf(stderr, "vlxsim: %s\n", report.whyNot.c_str());
        }
        stopped = stopped || report.stopped;
        reports.push_back(std::move(report));
    }
    std::fputs(tap.End().c_str(), stdout);
    std::fflush(stdout);
    if (!junit.empty()) {
        std::fputs(run::JunitXml(reports).c_str(), junitFile.Stream());
        if (std::string why; !junitFile.Commit(&why)) {
            return Error(2, "run: --junit " + Printable(junit) + ": cannot be written: " + why);
        }
    }
    if (stopped) {
        return {128 + run::StopSignal()};
    }
    if (!allRan) {
        return {2};
    }
    for (const run::ScenarioReport& report : reports) {
        if (report.Failed() > 0) {
            return {1};
        }
    }
    return {0};
}

}  // namespace vlxsim::cli
