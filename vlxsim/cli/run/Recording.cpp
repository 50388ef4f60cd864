#include "vlxsim/cli/run/Recording.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include <unistd.h>

#include "vlxsim/Printable.h"
#include "vlxsim/cli/OutputFile.h"
#include "vlxsim/cli/export/Export.h"
#include "vlxsim/cli/recording/Lines.h"
#include "vlxsim/cli/run/OwnConnections.h"

namespace vlxsim::cli::run {

using namespace recording;
namespace {

std::string WithoutExtension(const std::string& path, const std::string& extension) {
    if (path.size() > extension.size() &&
        path.compare(path.size() - extension.size(), extension.size(), extension) == 0) {
        return path.substr(0, path.size() - extension.size());
    }
    return path;
}

}  // namespace

std::string RecordingPath(const std::string& folder, const std::string& scenarioFile) {
    const std::string name =
        WithoutExtension(scenarioFile.substr(scenarioFile.find_last_of('/') + 1), ".vlx");
    // The folder must not be empty, as back() needs a character; "out" and "out/" both give
    // "out/boot.jsonl".
    return folder + (folder.back() == '/' ? "" : "/") + name + ".jsonl";
}

bool ScenarioRecording::Start(std::int64_t startNs, std::string* why) {
    // Never the shared backplane's own files, even while the scenario runs on a private one;
    // put in place whole once the scenario ends.
    std::string refusal;
    if (!m_output.Open(m_path, SharedBackplanePath(), &refusal)) {
        *why = Printable(m_path) + " cannot be written: " + refusal;
        return false;
    }
    m_file = m_output.Stream();
    if (!m_follower.Start(false)) {
        m_output.Abandon();
        m_file = nullptr;
        *why = "the backplane's events cannot be read";
        return false;
    }
    timespec wall{};
    clock_gettime(CLOCK_REALTIME, &wall);
    m_follower.SetStartNs(startNs);
    m_follower.NoteTime(startNs);
    if (!m_runnerReadsKept) {
        m_follower.LeaveOutReadsOf(getpid());  // the process that runs the scenario
    }
    const RunStart run{m_scenario, m_runnerReadsKept, m_clock};
    std::fputs(
        StartLine(vlxsim_BackplanePath(),
                  static_cast<std::int64_t>(wall.tv_sec) * 1'000'000'000 + wall.tv_nsec, &run)
            .c_str(),
        m_file);
    return true;
}

void ScenarioRecording::Expectation(const Statement& statement, const Finding& finding,
                                    std::int64_t nowNs) {
    if (m_file == nullptr || m_ended) {
        return;
    }
    // The output and the exit of a program concern no slot.
    const bool ofSlot = statement.verb != Verb::kExpectLine && statement.verb != Verb::kExpectExit;
    m_follower.ReadAll();  // what came before it, to be written before it
    const std::int64_t at = std::max(nowNs, m_follower.StartNs());
    m_follower.Insert(
        at, ExpectLine(at - m_follower.StartNs(), ofSlot ? statement.slot : -1, statement.line,
                       statement.source, finding.passed, finding.found));
}

// Behind a target that `vlxsim serve` serves, the server makes the run's reads: they are known
// by the connection they came on, one of this process's.
void ScenarioRecording::NoteOwnConnections() {
    if (!m_runnerReadsKept && m_throughTarget) {
        for (const auto& [address, port] : OwnTcpEnds()) {
            m_follower.LeaveOutReadsFrom(address, port);
        }
    }
}

void ScenarioRecording::Read() {
    if (m_file == nullptr || m_ended) {
        return;
    }
    NoteOwnConnections();
    m_follower.ReadAll();
    m_follower.WriteSettled();
}

bool ScenarioRecording::End(std::int64_t endNs, std::string* why) {
    if (m_file == nullptr || m_ended) {
        return m_ended;
    }
    NoteOwnConnections();
    m_follower.ReadAll();
    m_follower.NoteTime(endNs);
    m_follower.End();
    m_file = nullptr;
    std::string failure;
    m_ended = m_output.Commit(&failure);
    if (!m_ended) {
        *why = Printable(m_path) + " cannot be written: " + failure;
    }
    return m_ended;
}

std::optional<std::string> WriteTimeline(const std::string& recording, std::string* why) {
    const std::string page = WithoutExtension(recording, ".jsonl") + ".html";
    if (ExportFile(recording, page).exitStatus != 0) {
        *why = "the timeline " + Printable(page) + " cannot be drawn";
        return std::nullopt;
    }
    return page;
}

}  // namespace vlxsim::cli::run
