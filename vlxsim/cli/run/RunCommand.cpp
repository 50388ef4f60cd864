#include "vlxsim/cli/run/RunCommand.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "vlxsim/Decimal.h"
#include "vlxsim/Printable.h"
#include "vlxsim/cli/OutputFile.h"
#include "vlxsim/cli/run/JunitWriter.h"
#include "vlxsim/cli/run/OpNames.h"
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
    "will not start, a target refused). Every file is read before any runs.\n"
    "  --junit FILE  also writes JUnit XML: a test suite for each file\n"
    "  --record DIR  each scenario's recording as DIR/NAME.jsonl, as vlxsim record\n"
    "                writes it, and its timeline as DIR/NAME.html; the JUnit XML\n"
    "                names both. DIR is made if it is missing\n"
    "The language is in vlxsim(1); a virtual-clock scenario (the default) runs on a\n"
    "private backplane and costs no waiting.\n";

const char kDelayHelp[] =
    "usage: vlxsim delay SLOT|all OP MS [COUNT]\n"
    "A slow bus: the next COUNT calls of the operation on the slot (all: on any slot)\n"
    "take MS milliseconds longer (every call without COUNT) until vlxsim heal. The\n"
    "calls wait with the slot free for others. MS is at most 3600000; 0 ends the\n"
    "delay. OP is named as for vlxsim fail.\n";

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
    run::TapWriter tap;
    std::fputs(run::TapWriter::Start(expectations).c_str(), stdout);
    std::fflush(stdout);
    std::vector<run::ScenarioReport> reports;
    bool allRan = true;
    for (const run::Scenario& scenario : scenarios) {
        run::ScenarioReport report;
        if (record.empty()) {
            report = run::RunScenario(scenario);
        } else {
            run::ScenarioRecording recording(run::RecordingPath(record, scenario.file));
            report = run::RunScenario(scenario, &recording);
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
        std::fputs(tap.Scenario(report).c_str(), stdout);
        std::fflush(stdout);
        if (!report.ran) {
            std::fprintf(stderr, "vlxsim: %s\n", report.whyNot.c_str());
        }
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

Outcome Delay(const Arguments& args) {
    const bool anySlot = !args.empty() && args[0] == "all";
    std::optional<std::int64_t> slot;
    if (!anySlot && !args.empty()) {
        slot = ParseDecimal(args[0], 0, VLXSIM_SLOTS - 1);
    }
    if (args.size() < 3 || args.size() > 4 || (!anySlot && !slot)) {
        return Error(2,
                     "delay needs a slot from 0 to 7 (or all), an operation and milliseconds, "
                     "then optionally a count");
    }
    const int op = run::ParseOpName(args[1]);
    if (op < 0) {
        return Error(2, "no operation is called \"" + args[1] + "\" (see vlxsim fail --help)");
    }
    if (run::ConcernsNoSlot(op) && !anySlot) {
        return Error(2, std::string(vlxsim_OpName(op)) + " concerns no slot: vlxsim delay all " +
                            vlxsim_OpName(op) + " MS [COUNT]");
    }
    const std::optional<std::int64_t> ms = ParseDecimal(args[2], 0, 3'600'000);
    if (!ms) {
        return Error(2, "the delay must be whole milliseconds from 0 to 3600000");
    }
    std::optional<std::int64_t> count = VLXSIM_EVERY_CALL;
    if (args.size() == 4 && !(count = ParseDecimal(args[3], 1, 1'000'000'000))) {
        return Error(2, "the count must be a whole number from 1 to 1000000000");
    }
    if (!BackplaneReady()) {
        return {1};
    }
    if (!vlxsim_DelayNext(anySlot ? VLXSIM_ALL_SLOTS : static_cast<std::int32_t>(*slot), op,
                          static_cast<std::int32_t>(*ms), static_cast<std::int32_t>(*count))) {
        return Error(1, "the backplane refused the delay");
    }
    return {0};
}

}  // namespace vlxsim::cli
