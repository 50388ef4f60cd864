#include "vlxsim/cli/run/Recording.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "vlxsim/Printable.h"
#include "vlxsim/cli/OutputFile.h"
#include "vlxsim/cli/RecordingLines.h"
#include "vlxsim/cli/export/Export.h"

namespace vlxsim::cli::run {
namespace {

// Events are written once they are this much older than the newest seen, so that one whose
// writer (another process, or the interrupt's thread) published it a little after a later one
// in another ring still comes in the order of their times. As `vlxsim record` waits.
constexpr std::int64_t kReorderNs = 20'000'000;
constexpr int kBatch = 1024;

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
    if (!vlxsim_EventsStart(&m_cursor, 0)) {
        m_output.Abandon();
        m_file = nullptr;
        *why = "the backplane's events cannot be read";
        return false;
    }
    timespec wall{};
    clock_gettime(CLOCK_REALTIME, &wall);
    m_startNs = startNs;
    m_latestNs = startNs;
    std::fputs(StartLine(vlxsim_BackplanePath(),
                         static_cast<std::int64_t>(wall.tv_sec) * 1'000'000'000 + wall.tv_nsec)
                   .c_str(),
               m_file);
    return true;
}

void ScenarioRecording::Read() {
    if (m_file == nullptr || m_ended) {
        return;
    }
    vlxsim_Event batch[kBatch];
    int count = kBatch;
    while (count == kBatch) {
        count = vlxsim_EventsRead(&m_cursor, batch, kBatch);
        for (int i = 0; i < count; ++i) {
            if (!CanBeTrue(batch[i])) {
                continue;  // as `vlxsim record` skips it: no line export would refuse
            }
            m_pending.push_back(batch[i]);
            m_latestNs = std::max(m_latestNs, batch[i].timeNs);
        }
    }
    Write(m_latestNs - kReorderNs);
}

void ScenarioRecording::Write(std::int64_t beforeNs) {
    if (m_cursor.lost > m_lostWritten) {
        std::fputs(LostLine(m_latestNs - m_startNs, m_cursor.lost - m_lostWritten).c_str(), m_file);
        m_lostWritten = m_cursor.lost;
    }
    std::sort(m_pending.begin(), m_pending.end(), [](const vlxsim_Event& a, const vlxsim_Event& b) {
        return a.timeNs != b.timeNs ? a.timeNs < b.timeNs
               : a.ring != b.ring   ? a.ring < b.ring
                                    : a.sequence < b.sequence;
    });
    std::size_t written = 0;
    for (; written < m_pending.size() && m_pending[written].timeNs < beforeNs; ++written) {
        std::fputs(EventLine(m_pending[written], m_startNs).c_str(), m_file);
    }
    m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<long>(written));
}

bool ScenarioRecording::End(std::int64_t endNs, std::string* why) {
    if (m_file == nullptr || m_ended) {
        return m_ended;
    }
    Read();
    m_latestNs = std::max(m_latestNs, endNs);
    Write(INT64_MAX);
    std::fputs(EndLine(m_latestNs - m_startNs, m_cursor.lost).c_str(), m_file);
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
