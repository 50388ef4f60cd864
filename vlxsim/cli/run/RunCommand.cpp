/*
 * Carries out the `run` verb: checks everything that can be refused, runs the scenarios, and turns
 * their reports into TAP, JUnit XML and an exit status. Run reads and parses all the files first,
 * then readies the recording folder and the JUnit file, so that a refusal comes before any
 * scenario has touched a backplane. RunAll then takes each scenario through RunOne, in this
 * process or in children, and streams findings to standard output through one TapWriter. The
 * reports come back in a vector, from which the JUnit XML and the verdict are made.
 */
#include "vlxsim/cli/run/RunCommand.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>

#include "vlxsim/Decimal.h"
#include "vlxsim/Printable.h"
#include "vlxsim/cli/OutputFile.h"
#include "vlxsim/cli/run/JunitWriter.h"
#include "vlxsim/cli/run/Program.h"
#include "vlxsim/cli/run/Recording.h"
#include "vlxsim/cli/run/Runner.h"
#include "vlxsim/cli/run/ScenarioParser.h"
#include "vlxsim/cli/run/SideBySide.h"
#include "vlxsim/cli/run/TapWriter.h"
#include "vlxsim/cli/run/VirtualProgramClock.h"
#include "vlxsim/vlxsim.h"

namespace vlxsim::cli {

// Has external linkage only through the `extern` declaration in RunCommand.h, as a const array
// would otherwise be private to this file. The exit statuses it promises are those Verdict and the
// refusals in Run give: a change there needs one here.
const char kRunHelp[] =
    "usage: vlxsim run FILE... [--junit FILE] [--record DIR [--record-all]] [--jobs N]\n"
    "Runs scenario files and writes TAP version 13 on standard output: the plan, a\n"
    "line for each expectation named FILE:LINE (for a file without any, one named\n"
    "FILE, that it ran), a YAML block for each failure, and last\n"
    "\"N passed, N failed\". Exit status 0 when every expectation held, 1 when\n"
    "one failed, 2 when a scenario cannot run (a syntax error, reported as\n"
    "FILE:LINE:COLUMN, a statement its setting cannot carry out, a program that\n"
    "will not start, a target refused). Every file is read before any runs. A\n"
    "scenario ends every process its programs started. SIGTERM, SIGINT or SIGHUP\n"
    "stops the run: its programs end, what did not run is reported \"stopped\",\n"
    "and it exits 128 + the signal.\n"
    "  --junit FILE  also writes JUnit XML: a test suite for each file, an <error>\n"
    "                for each expectation a scenario could not check, and what its\n"
    "                programs wrote, in <system-out> and <system-err>\n"
    "  --record DIR  each scenario's recording as DIR/NAME.jsonl, as vlxsim record\n"
    "                writes it with the scenario's expectations where they were\n"
    "                checked, and its timeline as DIR/NAME.html; the JUnit XML\n"
    "                names both. DIR is made if it is missing. The run's own reads\n"
    "                of the slots, to check them, are left out, as its start line\n"
    "                says; the program's are kept\n"
    "  --record-all  keeps the run's own reads in the recording too\n"
    "  --jobs N      runs up to N files at once (default: one for each processor),\n"
    "                each in a process of its own; the TAP and the JUnit XML keep\n"
    "                the files' order. The scenarios on the shared backplane run one\n"
    "                at a time\n"
    "The language is in vlxsim(1). A virtual-clock scenario (the default) runs on a\n"
    "private backplane and costs no waiting; the programs it spawns run on its\n"
    "clock, which moves only when every thread waits (a program the clock cannot\n"
    "reach, such as a static one, is refused: clock real runs it). A real-clock\n"
    "scenario that spawns a program runs on a backplane file of its own, which\n"
    "VLXSIM_BACKPLANE names to the program, unless it says \"backplane shared\".\n";

namespace {

// The upper bound of --jobs, quoted in its refusal too; being small, it lets Run narrow the parsed
// count to int without loss.
constexpr std::int64_t kMostJobs = 1024;

// On failure `why` holds the bare reason, without the path, which the caller puts before it, and
// `text` is left as it was.
bool ReadScenarioFile(const std::string& path, std::string* text, std::string* why) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        *why = std::strerror(errno);
        return false;
    }
    // Asked before the file is opened: opening a FIFO that has no writer would block the run.
    if (!S_ISREG(info.st_mode)) {
        *why = "not a regular file";
        return false;
    }
    // Checked before reading, so that an oversized file is never brought into memory; one of
    // exactly the limit is accepted.
    if (static_cast<std::size_t>(info.st_size) > run::kLargestScenarioBytes) {
        *why = "larger than a mebibyte";
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    std::ostringstream contents;
    contents << in.rdbuf();
    // Tests the input stream, not `contents`: a failed open or read shows here, while an empty
    // file sets the fail bit on `contents` alone and so passes as empty text for the parser to
    // judge.
    if (!in) {
        *why = "cannot be read";
        return false;
    }
    *text = contents.str();
    return true;
}

// Every file read and parsed before any runs: their test points counted, or a refusal.
std::optional<Outcome> ReadScenarios(const Arguments& files, std::vector<run::Scenario>* scenarios,
                                     int* expectations) {
    // Sized at once, so that scenario i is parsed in place and keeps the index of file i; the
    // reports follow that order.
    scenarios->resize(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        std::string text;
        std::string why;
        if (!ReadScenarioFile(files[i], &text, &why)) {
            return Error(2, files[i] + ": " + why);
        }
        // The parser's reason already names its place as FILE:LINE:COLUMN, so it is printed as it
        // stands, with no path put before it.
        if (!run::ParseScenario(text, files[i], &(*scenarios)[i], &why)) {
            std::fprintf(stderr, "%s\n", why.c_str());
            return Outcome{2};
        }
        // A program the virtual clock cannot reach is found now, with status 2, rather than after
        // earlier scenarios have run.
        if (const std::optional<std::string> refused = run::UnreachableProgram((*scenarios)[i])) {
            std::fprintf(stderr, "%s\n", refused->c_str());
            return Outcome{2};
        }
        *expectations += run::TapWriter::Points((*scenarios)[i]);
    }
    return std::nullopt;
}

// The folder --record writes into, made if it is missing, where no two scenarios would share
// a recording; or a refusal.
std::optional<Outcome> RecordFolderReady(const std::string& record, const Arguments& files) {
    struct stat info {};
    // Makes the last folder of the path only: a missing parent is an error. EEXIST goes on to the
    // next check, since what exists may be no folder.
    if (mkdir(record.c_str(), 0777) != 0 && errno != EEXIST) {
        return Error(2, "run: --record " + Printable(record) + ": " + std::strerror(errno));
    }
    if (stat(record.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        return Error(2, "run: --record " + Printable(record) + ": not a folder");
    }
    std::set<std::string> paths;
    for (const std::string& file : files) {
        // Recordings are named by the file's name alone, so a/x.vlx and b/x.vlx would both be
        // DIR/x.jsonl: the second insert fails and the run is refused. The same file given twice
        // is refused likewise.
        if (!paths.insert(run::RecordingPath(record, file)).second) {
            return Error(2, "run: --record: two scenarios would both be recorded as " +
                                Printable(run::RecordingPath(record, file)));
        }
    }
    return std::nullopt;
}

// One scenario, and with a folder to record into its recording and timeline there.
run::ScenarioReport RunOne(const run::Scenario& scenario, const std::string& record, bool recordAll,
                           const std::function<void(const run::Finding&)>& show) {
    if (record.empty()) {
        return run::RunScenario(scenario, nullptr, show);
    }
    run::ScenarioRecording recording(
        run::RecordingPath(record, scenario.file), scenario.file, recordAll,
        !scenario.target.empty(), scenario.clock == run::ClockKind::kVirtual ? "virtual" : "real");
    run::ScenarioReport report = run::RunScenario(scenario, &recording, show);
    // A scenario whose setup failed before the recording started has none to name, and both fields
    // stay empty. One stopped part way still ends its recording, and gets its timeline.
    if (recording.Ended()) {
        report.recording = recording.Path();
        std::string why;
        report.timeline = run::WriteTimeline(recording.Path(), &why);
        // A timeline that cannot be drawn makes the scenario one that could not run, hence status
        // 2, but a reason the report already has is kept. The findings shown so far stand.
        if (!report.timeline && report.ran) {
            report.ran = false;
            report.whyNot = why;
        }
    }
    return report;
}

// A program's virtual clock holds the process that follows it for good: each scenario on one
// runs in a child of its own, one job or many.
bool SideBySide(int jobs, const std::vector<run::Scenario>& scenarios) {
    // With four jobs and a single file on the manual clock this is false, and no child is needed;
    // one scenario with a program on the virtual clock makes it true even with one job.
    return (jobs > 1 && scenarios.size() > 1) ||
           std::any_of(scenarios.begin(), scenarios.end(),
                       [](const run::Scenario& scenario) { return scenario.VirtualProgram(); });
}

// Each scenario in turn, reported in TAP as it runs; or, with more than one job, side by side
// and reported in the files' order as each is done with those before it.
std::vector<run::ScenarioReport> RunAll(const std::vector<run::Scenario>& scenarios,
                                        int expectations, const std::string& record, bool recordAll,
                                        int jobs) {
    run::TapWriter tap;
    std::fputs(run::TapWriter::Start(expectations).c_str(), stdout);
    // Flushed before any child is forked: a child inherits the unwritten buffer and could write
    // the plan a second time.
    std::fflush(stdout);
    // Each line is flushed as it is decided, since a run stuck in a library call is ended with
    // _exit, which drops what stdio still holds.
    const auto show = [&tap](const run::Finding& finding) {
        std::fputs(tap.Line(finding).c_str(), stdout);
        std::fflush(stdout);
    };
    bool stopped = false;
    const auto footer = [&stopped, &tap](const run::ScenarioReport& report) {
        std::fputs(tap.Footer(report).c_str(), stdout);
        std::fflush(stdout);
        // `stopped` is read before this report updates it, so a signal is told once: if it comes
        // during the second of three files, the second prints "stopped by SIGINT" and the third
        // prints nothing.
        if (!report.ran && !stopped) {
            std::fprintf(stderr, "vlxsim: %s\n", report.whyNot.c_str());
        }
        stopped = stopped || report.stopped;
    };
    std::vector<run::ScenarioReport> reports;
    if (SideBySide(jobs, scenarios)) {
        const run::Reporting reporting{[](const run::Scenario& scenario) {
                                           std::fputs(run::TapWriter::Header(scenario.file).c_str(),
                                                      stdout);
                                       },
                                       show, footer};
        reports = run::RunSideBySide(
            scenarios, jobs,
            [&record, recordAll](const run::Scenario& scenario, const run::Show& childShow) {
                // Runs in the scenario's child, so it shows findings through `childShow`; `show`
                // and its TapWriter belong to the parent, which reports in the files' order.
                return RunOne(scenario, record, recordAll, childShow);
            },
            reporting);
    } else {
        // The loop goes on after a stop: each scenario left returns at once with its expectations
        // marked as not checked, so the TAP still has the points its plan announced.
        for (const run::Scenario& scenario : scenarios) {
            std::fputs(run::TapWriter::Header(scenario.file).c_str(), stdout);
            run::ScenarioReport report = RunOne(scenario, record, recordAll, show);
            // Before the move below, which leaves `report` without its contents.
            footer(report);
            reports.push_back(std::move(report));
        }
    }
    std::fputs(tap.End().c_str(), stdout);
    std::fflush(stdout);
    return reports;
}

// 128 + the signal when one stopped the run, 2 when a scenario could not run, 1 when an
// expectation failed.
Outcome Verdict(const std::vector<run::ScenarioReport>& reports) {
    bool allRan = true, failed = false;
    for (const run::ScenarioReport& report : reports) {
        // Comes ahead of the other statuses because a stopped scenario also has `ran` false.
        // SIGINT (2) gives 130, SIGTERM (15) gives 143.
        if (report.stopped) {
            return {128 + run::StopSignal()};
        }
        allRan = allRan && report.ran;
        failed = failed || report.Failed() > 0;
    }
    // One scenario that could not run outweighs failures in the others: a failed expectation and a
    // refused target together give 2.
    return {!allRan ? 2 : failed ? 1 : 0};
}

}  // namespace

Outcome Run(const Given& given) {
    const Arguments& files = given.operands;
    const std::string junit = given.Value("junit");
    const std::string record = given.Value("record");
    const bool recordAll = given.Has("record-all");
    if (recordAll && record.empty()) {
        return Error(2, "run: --record-all keeps what --record DIR records: give --record too");
    }
    // sysconf gives -1 when it cannot tell the number of processors; the run then has one job.
    int jobs = static_cast<int>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
    if (const std::string count = given.Value("jobs"); !count.empty()) {
        const std::optional<std::int64_t> parsed = ParseDecimal(count, 1, kMostJobs);
        if (!parsed) {
            return Error(2, "run: --jobs is a count from 1 to " + std::to_string(kMostJobs) +
                                ", not " + Printable(count));
        }
        jobs = static_cast<int>(*parsed);
    }
    std::vector<run::Scenario> scenarios;
    int expectations = 0;
    // Before the folder is made, so that a syntax error leaves no new folder behind.
    if (const std::optional<Outcome> refused = ReadScenarios(files, &scenarios, &expectations)) {
        return *refused;
    }
    if (!record.empty()) {
        if (const std::optional<Outcome> refused = RecordFolderReady(record, files)) {
            return *refused;
        }
    }
    // Refused before any scenario runs: never the backplane's own files, and written whole.
    OutputFile junitFile;
    // After the record folder is ready, so that the JUnit file may be put inside a folder this run
    // has just made.
    if (std::string why; !junit.empty() && !junitFile.Open(junit, SharedBackplanePath(), &why)) {
        return Error(2, "run: --junit " + Printable(junit) + ": " + why);
    }
    // What the programs start stays below this process, to be ended with their scenario; a
    // signal stops the run with its report written.
    // Side by side, this process only waits for its children, which have threads of their own
    // to end what a stuck call holds: none here, so that it forks with no other thread.
    run::AdoptOrphans();
    // Asks the same question as RunAll, with the same arguments, so the two agree on whether
    // children will be forked. Without the watching thread the handler's write has no pipe to go
    // to, and only the signal's number is kept for Stopping to find.
    run::CatchStopSignals(!SideBySide(jobs, scenarios));
    const std::vector<run::ScenarioReport> reports =
        RunAll(scenarios, expectations, record, recordAll, jobs);
    if (!junit.empty()) {
        std::fputs(run::JunitXml(reports).c_str(), junitFile.Stream());
        // A report that cannot be put in place gives 2 whatever the scenarios found, even where
        // Verdict would have given 1 or 128 + the signal.
        if (std::string why; !junitFile.Commit(&why)) {
            return Error(2, "run: --junit " + Printable(junit) + ": cannot be written: " + why);
        }
    }
    return Verdict(reports);
}

}  // namespace vlxsim::cli
