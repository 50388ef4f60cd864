#include "vlxsim/cli/run/SideBySide.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "vlxsim/cli/OutputFile.h"
#include "vlxsim/cli/run/Program.h"
#include "vlxsim/cli/run/Runner.h"

namespace vlxsim::cli::run {
namespace {

// How long the run waits for its children between looks at a stop.
constexpr int kLookMs = 20;

void Put(std::string& text, const std::string& field) {
    text += std::to_string(field.size()) + ":" + field;
}

void Put(std::string& text, bool field) {
    Put(text, std::string(field ? "1" : "0"));
}

void Put(std::string& text, double field) {
    char number[32];
    std::snprintf(number, sizeof number, "%.17g", field);
    Put(text, std::string(number));
}

void Put(std::string& text, const std::optional<std::string>& field) {
    Put(text, field.has_value());
    Put(text, field.value_or(""));
}

// Reads the fields back in the order they were put; every read fails once one has, as one
// does that runs past the end of what has come.
class Fields {
  public:
    Fields(const std::string& text, std::size_t at) : m_text(text), m_at(at) {}
    bool Good() const { return m_good; }
    std::size_t At() const { return m_at; }

    std::string Text() {
        const std::size_t colon = m_text.find(':', m_at);
        if (!m_good || colon == std::string::npos || colon == m_at || colon - m_at > 12) {
            m_good = false;
            return "";
        }
        const std::size_t size = std::strtoull(m_text.c_str() + m_at, nullptr, 10);
        if (size > m_text.size() - colon - 1) {
            m_good = false;
            return "";
        }
        m_at = colon + 1 + size;
        return m_text.substr(colon + 1, size);
    }
    bool Flag() {
        const std::string flag = Text();
        m_good = m_good && (flag == "0" || flag == "1");
        return flag == "1";
    }
    double Number() { return std::strtod(Text().c_str(), nullptr); }
    std::optional<std::string> Maybe() {
        const bool given = Flag();
        std::string text = Text();
        return given ? std::optional(std::move(text)) : std::nullopt;
    }

  private:
    const std::string& m_text;
    std::size_t m_at;
    bool m_good = true;
};

// What the child sends: "F" and a finding as it is made, then "R" and the report's own fields.
std::string FindingMessage(const Finding& finding) {
    std::string text;
    Put(text, std::string("F"));
    Put(text, finding.isNote);
    Put(text, finding.passed);
    Put(text, finding.error);
    Put(text, finding.name);
    Put(text, finding.at);
    Put(text, finding.expected);
    Put(text, finding.found);
    Put(text, finding.seconds);
    return text;
}

std::string ReportMessage(const ScenarioReport& report) {
    std::string text;
    Put(text, std::string("R"));
    Put(text, report.ran);
    Put(text, report.stopped);
    Put(text, report.seconds);
    Put(text, report.whyNot);
    Put(text, report.recording);
    Put(text, report.timeline);
    Put(text, report.output);
    Put(text, report.errors);
    return text;
}

// A scenario's child: its pipe, what came on it and what of that was read, whether it has ended.
struct Child {
    pid_t pid = -1;
    int pipe = -1;
    std::string received;
    std::size_t read = 0;
    std::vector<Finding> findings;
    std::optional<ScenarioReport> report;  // its end, with no findings
    bool exited = false;
    bool Over() const { return exited && pipe < 0; }
};

// Takes each whole message that has come; false when one is none the child sends.
bool ReadMessages(Child& child) {
    while (child.read < child.received.size()) {
        Fields fields(child.received, child.read);
        const std::string kind = fields.Text();
        if (kind == "F") {
            Finding finding;
            finding.isNote = fields.Flag();
            finding.passed = fields.Flag();
            finding.error = fields.Flag();
            finding.name = fields.Text();
            finding.at = fields.Text();
            finding.expected = fields.Text();
            finding.found = fields.Text();
            finding.seconds = fields.Number();
            if (fields.Good()) {
                child.findings.push_back(std::move(finding));
            }
        } else if (kind == "R" && !child.report) {
            ScenarioReport report;
            report.ran = fields.Flag();
            report.stopped = fields.Flag();
            report.seconds = fields.Number();
            report.whyNot = fields.Text();
            report.recording = fields.Maybe();
            report.timeline = fields.Maybe();
            report.output = fields.Text();
            report.errors = fields.Text();
            if (fields.Good()) {
                child.report = std::move(report);
            }
        } else if (fields.Good()) {
            return false;
        }
        if (!fields.Good()) {
            return true;  // the rest is on its way
        }
        child.read = fields.At();
    }
    return true;
}

// The scenario's report from what its child sent; a child that ended without its end was cut
// short, and its expectations not yet reported fail with the reason.
ScenarioReport ReportOf(const Scenario& scenario, Child& child) {
    if (ReadMessages(child) && child.report && child.read == child.received.size()) {
        ScenarioReport report = std::move(*child.report);
        report.file = scenario.file;
        report.findings = std::move(child.findings);
        return report;
    }
    ScenarioReport report =
        UnrunScenario(scenario, StopComing() ? "" : "its process ended without its report");
    const auto expectations = static_cast<std::size_t>(
        std::count_if(child.findings.begin(), child.findings.end(),
                      [](const Finding& finding) { return !finding.isNote; }));
    std::vector<Finding> findings = std::move(child.findings);
    for (std::size_t i = expectations; i < report.findings.size(); ++i) {
        findings.push_back(report.findings[i]);
    }
    report.findings = std::move(findings);
    return report;
}

// Whether the scenario shares a backplane that others running beside it would meet.
bool Shared(const Scenario& scenario) {
    return scenario.clock == ClockKind::kReal && !scenario.privateBackplane;
}

const int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

sigset_t StopSignalSet() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : kStopSignals) {
        sigaddset(&set, signal);
    }
    return set;
}

void WriteAll(int pipe, const std::string& text) {
    for (std::size_t sent = 0; sent < text.size();) {
        const ssize_t wrote = write(pipe, text.data() + sent, text.size() - sent);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            _exit(1);
        }
        sent += static_cast<std::size_t>(wrote);
    }
}

// The child runs the scenario with a stop of its own, as a run of one file does, and sends
// what it finds on the pipe; the signals are held until its handlers are in place.
[[noreturn]] void BeAChild(const Scenario& scenario, int pipe, const RunOne& runOne) {
    ForgetTemporaryFiles();  // the JUnit file is the parent's to write or remove
    AdoptOrphans();
    CatchStopSignals(true, false);
    const sigset_t stops = StopSignalSet();
    sigprocmask(SIG_UNBLOCK, &stops, nullptr);
    const ScenarioReport report = runOne(
        scenario, [pipe](const Finding& finding) { WriteAll(pipe, FindingMessage(finding)); });
    WriteAll(pipe, ReportMessage(report));
    _exit(0);
}

std::optional<Child> StartChild(const Scenario& scenario, const RunOne& runOne) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        return std::nullopt;
    }
    std::fflush(nullptr);  // nothing buffered is written twice
    const sigset_t stops = StopSignalSet();
    sigset_t before;
    sigprocmask(SIG_BLOCK, &stops, &before);
    const pid_t pid = fork();
    if (pid == 0) {
        close(ends[0]);
        BeAChild(scenario, ends[1], runOne);
    }
    sigprocmask(SIG_SETMASK, &before, nullptr);
    close(ends[1]);
    if (pid < 0) {
        close(ends[0]);
        return std::nullopt;
    }
    fcntl(ends[0], F_SETFL, O_NONBLOCK);
    Child child;
    child.pid = pid;
    child.pipe = ends[0];
    return child;
}

void Drain(Child& child) {
    char buffer[65536];
    while (child.pipe >= 0) {
        const ssize_t got = read(child.pipe, buffer, sizeof buffer);
        if (got > 0) {
            child.received.append(buffer, static_cast<std::size_t>(got));
            continue;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got == 0 || errno != EAGAIN) {
            close(child.pipe);
            child.pipe = -1;
        }
        return;
    }
}

// Takes what the children have sent and waits for those that have ended, and for the orphans
// handed to this process; for at most kLookMs.
void Look(std::vector<std::optional<Child>>& children) {
    std::vector<pollfd> polled;
    for (const std::optional<Child>& child : children) {
        if (child && child->pipe >= 0) {
            polled.push_back({child->pipe, POLLIN, 0});
        }
    }
    if (poll(polled.data(), polled.size(), kLookMs) > 0) {
        for (std::optional<Child>& child : children) {
            if (child) {
                Drain(*child);
            }
        }
    }
    for (pid_t pid; (pid = waitpid(-1, nullptr, WNOHANG)) > 0;) {
        for (std::optional<Child>& child : children) {
            if (child && child->pid == pid) {
                child->exited = true;
            }
        }
    }
}

// The run of the scenarios: which have started, which have ended, and how far each is told.
class SideBySide {
  public:
    SideBySide(const std::vector<Scenario>& scenarios, int jobs, const RunOne& runOne,
               const Reporting& reporting)
        : m_scenarios(scenarios),
          m_jobs(jobs),
          m_runOne(runOne),
          m_reporting(reporting),
          m_children(scenarios.size()),
          m_reports(scenarios.size()) {}

    std::vector<ScenarioReport> Go() {
        while (m_told < m_scenarios.size()) {
            const bool stopping = StopComing();
            if (stopping && !m_passedOn) {
                for (const std::optional<Child>& child : m_children) {
                    if (child && !child->exited) {
                        kill(child->pid, StopSignal());
                    }
                }
                m_passedOn = true;
            }
            StartWhatMay(stopping);
            Look(m_children);
            for (std::size_t i = 0; i < m_scenarios.size(); ++i) {
                if (m_children[i] && !m_reports[i]) {
                    ReadMessages(*m_children[i]);
                    if (m_children[i]->Over()) {
                        m_reports[i] = ReportOf(m_scenarios[i], *m_children[i]);
                    }
                }
            }
            Tell();
        }
        // Whatever a child left behind ends with the run.
        EndDescendants();
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        std::vector<ScenarioReport> all;
        for (std::optional<ScenarioReport>& report : m_reports) {
            all.push_back(std::move(*report));
        }
        return all;
    }

  private:
    // In the files' order, each while fewer than `jobs` run, a shared one only when no other
    // shared one runs; after a stop, each reported stopped instead.
    void StartWhatMay(bool stopping) {
        int running = 0;
        bool sharedRuns = false;
        for (std::size_t i = 0; i < m_next; ++i) {
            if (m_children[i] && !m_reports[i]) {
                ++running;
                sharedRuns = sharedRuns || Shared(m_scenarios[i]);
            }
        }
        while (m_next < m_scenarios.size()) {
            const Scenario& scenario = m_scenarios[m_next];
            if (stopping) {
                m_reports[m_next] = UnrunScenario(scenario, "");
            } else if (running >= m_jobs || (Shared(scenario) && sharedRuns)) {
                return;
            } else if (std::optional<Child> child = StartChild(scenario, m_runOne)) {
                m_children[m_next] = std::move(child);
                ++running;
                sharedRuns = sharedRuns || Shared(scenario);
            } else {
                m_reports[m_next] = UnrunScenario(
                    scenario, std::string("no process to run it in: ") + std::strerror(errno));
            }
            ++m_next;
        }
    }

    // The first scenario not yet ended is told what it has found; those ended after it, whole.
    void Tell() {
        while (m_told < m_scenarios.size()) {
            const std::size_t i = m_told;
            const std::optional<Child>& child = m_children[i];
            if (!child && !m_reports[i]) {
                return;  // not started
            }
            if (!m_begun) {
                m_reporting.begins(m_scenarios[i]);
                m_begun = true;
            }
            const std::vector<Finding>& findings =
                m_reports[i] ? m_reports[i]->findings : child->findings;
            for (; m_findingsTold < findings.size(); ++m_findingsTold) {
                m_reporting.show(findings[m_findingsTold]);
            }
            if (!m_reports[i]) {
                return;
            }
            m_reporting.ends(*m_reports[i]);
            ++m_told;
            m_begun = false;
            m_findingsTold = 0;
        }
    }

    const std::vector<Scenario>& m_scenarios;
    const int m_jobs;
    const RunOne& m_runOne;
    const Reporting& m_reporting;
    std::vector<std::optional<Child>> m_children;
    std::vector<std::optional<ScenarioReport>> m_reports;
    std::size_t m_next = 0;  // the first not yet started
    std::size_t m_told = 0;  // the first not yet ended in the telling
    bool m_begun = false;    // that one's beginning is told
    std::size_t m_findingsTold = 0;
    bool m_passedOn = false;  // the stop, to the children
};

}  // namespace

std::vector<ScenarioReport> RunSideBySide(const std::vector<Scenario>& scenarios, int jobs,
                                          const RunOne& runOne, const Reporting& reporting) {
    return SideBySide(scenarios, jobs, runOne, reporting).Go();
}

}  // namespace vlxsim::cli::run
