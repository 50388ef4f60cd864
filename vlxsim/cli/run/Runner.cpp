#include "vlxsim/cli/run/Runner.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "vlxsim/Printable.h"
#include "vlxsim/cli/OutputFile.h"
#include "vlxsim/cli/run/Expectations.h"
#include "vlxsim/cli/run/Pattern.h"
#include "vlxsim/cli/run/Program.h"
#include "vlxsim/cli/run/ScenarioParser.h"
#include "vlxsim/cli/run/VirtualProgramClock.h"
#include "vlxsim/cli/steer/Vocabulary.h"
#include "vlxsim/vclock/Timekeeper.h"
#include "vlxsim/vlxsim.h"

namespace vlxsim::cli::run {
namespace {

// How often the real clock looks at the backplane and the program's output while it waits.
constexpr std::int64_t kRealLookMs = 2;

// How long, in real time, the programs on a virtual clock have to end on it when their scenario
// does, as the real clock's ending gives them before SIGKILL.
constexpr std::int64_t kEndOnTheClockNs = 1'500'000'000;

// How long the run may take to notice a stop (it looks between library calls) before the
// programs are ended without it: a call of its own that a `delay` slows can last an hour.
constexpr auto kNoticeBound = std::chrono::seconds(2);

// Lock-free atomics, for the handler and the threads alike.
std::atomic<int> g_stopSignal{0};
std::atomic<bool> g_stopNoticed{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);
int g_stopWake = -1;  // the write end of the stop thread's pipe

extern "C" void OnRunStopSignal(int signal) {
    int none = 0;
    g_stopSignal.compare_exchange_strong(none, signal);
    const int saved = errno;
    [[maybe_unused]] const ssize_t written = write(g_stopWake, "", 1);
    errno = saved;
}

// Whether a stop has come; the run notices it, so that the stop thread leaves the ending to it.
bool Stopping() {
    if (g_stopSignal == 0) {
        return false;
    }
    g_stopNoticed = true;
    return true;
}

// The folder of the private backplane the scenario running has, for the stop thread to remove
// too when the run cannot end it itself.
std::mutex g_privateFolderMutex;
std::string g_privateFolder;

// A 0700 folder of its own under $TMPDIR (or /tmp), for a backplane file no other run shares;
// "" when none can be made.
std::string MakePrivateFolder(std::string* why) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = (tmp != nullptr && *tmp == '/' ? std::string(tmp) : "/tmp");
    pattern += "/vlxsim-run-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        *why = "no folder for its private backplane: " + pattern + ": " + std::strerror(errno);
        return "";
    }
    const std::lock_guard lock(g_privateFolderMutex);
    g_privateFolder = pattern;
    return pattern;
}

void RemovePrivateFolder() {
    const std::lock_guard lock(g_privateFolderMutex);
    if (!g_privateFolder.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(g_privateFolder, ignored);
        g_privateFolder.clear();
    }
}

// Which slots hold a module, as vlxsim_Configure takes it, to put back after the scenario.
std::string ModulesNow() {
    std::string modules;
    for (int slot = 0; slot < VLXSIM_SLOTS; ++slot) {
        vlxsim_ModuleState module{};
        if (vlxsim_ReadModule(slot, &module) && module.present) {
            modules += (modules.empty() ? "" : ",") + std::to_string(slot) + ":" +
                       std::to_string(module.channels);
        }
    }
    return modules;
}

// Waits for a stop, then for the run to notice it. A run stuck in a library call has its
// programs ended all the same, and exits with what it has written.
bool g_reportHere = true;  // this process writes the report, not the run that forked it

void WatchForStop(int wake) {
    // Its bound is real time, whether or not the scenario's clock moves.
    vclock::Timekeeper::ExcludeThisThread();
    char byte = 0;
    while (read(wake, &byte, 1) < 0 && errno == EINTR) {
    }
    const auto bound = std::chrono::steady_clock::now() + kNoticeBound;
    while (!g_stopNoticed && std::chrono::steady_clock::now() < bound) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!g_stopNoticed) {
        // Side by side, the run that waits for this process reports the rest stopped.
        const std::string_view message =
            g_reportHere ? "vlxsim: stopped during a library call that has not returned: the "
                           "programs are ended and the report is cut short\n"
                         : "vlxsim: stopped during a library call that has not returned: its "
                           "programs are ended\n";
        [[maybe_unused]] const ssize_t written =
            write(STDERR_FILENO, message.data(), message.size());
        EndDescendants();
        RemoveTemporaryFiles();
        RemovePrivateFolder();
        _exit(128 + g_stopSignal);
    }
}

std::string StoppedWhy() {
    const int signal = g_stopSignal;
    return std::string("stopped by ") + (signal == SIGINT    ? "SIGINT"
                                         : signal == SIGHUP  ? "SIGHUP"
                                         : signal == SIGTERM ? "SIGTERM"
                                                             : "a signal");
}

// The scenario's own interrupt callbacks: one function for each slot, as the callback is told
// nothing of its slot.
std::array<std::atomic<std::uint64_t>, VLXSIM_SLOTS> g_callbacksRun{};

// One instance for each slot, so the slot is part of the function itself. The counter is atomic
// because the library may call it on another thread than the one that reads it.
template <int kSlot>
std::int32_t CountCallback() {
    g_callbacksRun[kSlot].fetch_add(1);
    return 1;
}

// Expands the indexes 0, 1, 2 and so on into one function address each, so that entry 3 is
// CountCallback<3> and the table follows VLXSIM_SLOTS by itself.
template <std::size_t... kSlots>
constexpr std::array<VLX_WDT_CALLBACK, sizeof...(kSlots)> MakeCallbacks(
    std::index_sequence<kSlots...>) {
    return {&CountCallback<static_cast<int>(kSlots)>...};
}

constexpr std::array<VLX_WDT_CALLBACK, VLXSIM_SLOTS> kCallbacks =
    MakeCallbacks(std::make_index_sequence<VLXSIM_SLOTS>());

// The library's own one line on why the backplane file cannot be used.
std::string BackplaneRefusal() {
    std::string why(static_cast<std::size_t>(vlxsim_BackplaneRefusal(nullptr, 0)) + 1, '\0');
    vlxsim_BackplaneRefusal(why.data(), static_cast<std::int32_t>(why.size()));
    why.resize(std::strlen(why.c_str()));  // as it was cut, were it longer now
    return why.empty() ? "the library gives no reason" : why;
}

// A periodic refresh under way. Times are milliseconds since the scenario's start, and periodMs
// must be above zero or RunRefreshers() would never get past the present.
struct Refresher {
    int slot;
    std::int64_t periodMs;
    std::int64_t untilMs;
    std::int64_t nextMs;
};

class ScenarioRun : public ExpectationHost {
  public:
    ScenarioRun(const Scenario& scenario, ScenarioRecording* recording,
                const std::function<void(const Finding&)>& show)
        : m_scenario(scenario), m_recording(recording), m_show(show) {
        m_report.file = scenario.file;
    }

    ScenarioReport Unrun(const std::string& why) {
        if (why.empty()) {
            Stopped(0);
        } else {
            NotRun(0, why);
        }
        return m_report;
    }

    ScenarioReport Go() {
        const auto started = std::chrono::steady_clock::now();
        std::string why;
        if (Stopping()) {
            Stopped(0);
        } else if (!SetUp(&why)) {
            NotRun(0, why);
        } else {
            for (std::size_t i = 0; i < m_scenario.statements.size(); ++i) {
                const Statement& statement = m_scenario.statements[i];
                if (Stopping()) {
                    Stopped(i);
                    break;
                }
                if (!m_stalled.empty()) {
                    NotRun(i, m_stalled);
                    break;
                }
                if (!Carry(statement, &why)) {
                    NotRun(i, Name(statement) + ": " + why);
                    break;
                }
            }
        }
        EndRecording();
        TearDown();
        m_report.seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        return m_report;
    }

  private:
    bool Virtual() const { return m_scenario.clock == ClockKind::kVirtual; }
    // The virtual clock of a program under test, which moves when every thread waits; without
    // one, the manual clock of a backplane of this process alone.
    bool ProgramClock() const { return m_scenario.VirtualProgram(); }
    bool Manual() const { return Virtual() && !ProgramClock(); }
    // A Modbus target other than vlxsim serve: no backplane of this machine behind it.
    bool Foreign() const { return !m_scenario.target.empty() && !ServedTarget(m_scenario.target); }

    std::string At(const Statement& statement) const {
        return Printable(m_scenario.file) + ":" + std::to_string(statement.line);
    }
    // The statement as the file has it, which holds no control character.
    std::string Name(const Statement& statement) const {
        return At(statement) + ": " + statement.source;
    }

    // On the real clock: the backplane file, private or shared, its modules and the target; on
    // a program's virtual clock, a private file beside the clock, which this process follows
    // from before the file is opened.
    bool UseBackplane(std::string* why) {
        if (m_scenario.privateBackplane || ProgramClock()) {
            const std::string folder = MakePrivateFolder(why);
            if (folder.empty()) {
                return false;
            }
            m_privateBackplane = folder + "/backplane";  // the folder goes with the scenario
            if (ProgramClock() &&
                !m_clock.Start(folder, {m_scenario.quantumNs, m_scenario.boundMs}, why)) {
                *why = "the virtual clock cannot be made: " + *why;
                return false;
            }
        }
        if (!vlxsim_UseBackplaneFile(m_privateBackplane.empty() ? nullptr
                                                                : m_privateBackplane.c_str())) {
            *why = "the backplane cannot be used: " + BackplaneRefusal();
            return false;
        }
        const steer::Steering config{steer::Verb::kConfig, 0, -1, 1, 0, true, m_scenario.modules};
        if (m_scenario.modulesGiven && !Foreign()) {
            // A shared backplane gets back the modules it had when the scenario ends.
            if (m_privateBackplane.empty()) {
                m_modulesBefore = ModulesNow();
            }
            if (!steer::Steer(config)) {
                m_modulesBefore.reset();
                *why = "the modules cannot be read: \"" + m_scenario.modules + "\"";
                return false;
            }
        }
        if (!m_scenario.target.empty() && !vlxsim_UseTarget(m_scenario.target.c_str())) {
            *why = "the target is refused: " + m_scenario.target;
            return false;
        }
        return true;
    }

    bool SetUp(std::string* why) {
        for (auto& count : g_callbacksRun) {
            count = 0;
        }
        if (Manual()) {
            if (!vlxsim_UsePrivateBackplane(m_scenario.modulesGiven ? m_scenario.modules.c_str()
                                                                    : nullptr)) {
                *why = "the modules cannot be read: \"" + m_scenario.modules + "\"";
                return false;
            }
            vlxsim_UseManualClock(1);
        } else if (!UseBackplane(why)) {
            return false;
        }
        m_handle = uart_Open("");
        if (m_handle == 0) {
            *why = m_scenario.target.empty() ? "the backplane refuses a connection"
                                             : "no connection to " + m_scenario.target;
            return false;
        }
        m_startNs = vlxsim_ClockNs();
        m_expectations.Start(m_startNs);  // what was there before the scenario is no event of it
        if (m_recording != nullptr && !m_recording->Start(m_startNs, why)) {
            *why = "the recording cannot be made: " + *why;
            return false;
        }
        return true;
    }

    // Before the tear-down, while the manual clock it ends still gives the end's time. A
    // scenario that stopped part way keeps the recording of what it did.
    void EndRecording() {
        std::string why;
        // End() stands before the test of m_report.ran, so the file is completed and closed even
        // when the scenario has already failed to run; only the reason given first is kept.
        if (m_recording != nullptr && m_recording->Started() &&
            !m_recording->End(vlxsim_ClockNs(), &why) && m_report.ran) {
            NotRun(m_scenario.statements.size(), "the recording cannot be made: " + why);
        }
    }

    void TearDown() {
        m_refreshers.clear();
        EndOnTheClock();
        m_clock.End();  // what is left is ended on real time
        EndEverything(m_programs);
        KeepWhatTheyWrote();
        m_programs.clear();
        for (int slot = 0; slot < VLXSIM_SLOTS; ++slot) {
            if (m_registered[slot]) {
                vlx_UnregisterSlotInterrupt(static_cast<std::uint8_t>(slot));
            }
        }
        if (m_handle != 0) {
            uart_Close(m_handle);
        }
        if (Manual()) {
            vlxsim_UseManualClock(0);  // a backplane file opened next keeps the system's clock
        }
        if (m_modulesBefore) {
            vlxsim_Configure(m_modulesBefore->c_str());
        }
        if (!m_privateBackplane.empty()) {
            vlxsim_UsePrivateBackplane(nullptr);  // lets go of the file before it goes
            RemovePrivateFolder();
        }
    }

    // On a program's clock, each program still running is told to end and given the clock's
    // time to do so (a wait the scenario slowed with delay ends first), up to the real time the
    // real clock's ending gives it.
    void EndOnTheClock() {
        if (!ProgramClock() || !m_clock.Started() || !m_stalled.empty()) {
            return;
        }
        for (const auto& program : m_programs) {
            program->Terminate();
        }
        m_clock.Acted();
        m_clock.RunUntil(
            [&] {
                return std::all_of(m_programs.begin(), m_programs.end(), [](const auto& program) {
                    program->Look();
                    return program->Exit().has_value();
                });
            },
            kEndOnTheClockNs);
    }

    // Each program's streams for the report, under a line naming it when there are several.
    void KeepWhatTheyWrote() {
        for (std::size_t i = 0; i < m_programs.size(); ++i) {
            Program& program = *m_programs[i];
            program.Look();
            const std::string heading =
                m_programs.size() > 1 ? "[vlxsim: program " + std::to_string(i + 1) + "]\n" : "";
            m_report.output += heading + program.Written().Text();
            m_report.errors += heading + program.WrittenOnErrors().Text();
        }
    }

    // The rest of the scenario's expectations fail, with the reason it stopped.
    void NotRun(std::size_t from, const std::string& why) {
        m_report.ran = false;
        m_report.whyNot = why;
        for (std::size_t i = from; i < m_scenario.statements.size(); ++i) {
            const Statement& statement = m_scenario.statements[i];
            if (statement.IsExpectation()) {
                Finding finding;
                finding.name = Name(statement);
                finding.at = At(statement);
                finding.expected = "the scenario to run";
                finding.found = why;
                finding.error = true;
                Add(finding);
            }
        }
    }

    void Stopped(std::size_t from) {
        NotRun(from, StoppedWhy());
        m_report.stopped = true;
    }

    void Add(const Finding& finding) {
        m_report.findings.push_back(finding);
        if (m_show) {
            m_show(finding);
        }
    }

    void Note(const Statement& statement, const std::string& what) {
        Finding note;
        note.isNote = true;
        note.name = Name(statement);
        note.at = At(statement);
        note.found = what;
        Add(note);
    }

    // Rounded down: 1,999,999 ns after the start is still 1 ms.
    std::int64_t NowMs() const { return (vlxsim_ClockNs() - m_startNs) / 1'000'000; }

    // Moves the clock on to the moment given (virtual) or sleeps until it (real).
    void GoTo(std::int64_t ms) {
        if (ProgramClock()) {
            StepTo(ms);
            return;
        }
        const std::int64_t now = NowMs();
        if (ms <= now) {
            if (Virtual()) {
                vlxsim_AdvanceClock(0);  // the callbacks due have returned
            }
            return;
        }
        if (Virtual()) {
            vlxsim_AdvanceClock(ms - now);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms - now, kRealLookMs)));
        }
    }

    // On a program's clock: on to the moment given or the first before it that a thread of the
    // scenario or a watchdog's deadline gives, once every thread waits; the next look waits for
    // what that woke. A scenario that makes no progress stops there.
    void StepTo(std::int64_t ms) {
        if (!m_stalled.empty()) {
            return;
        }
        if (std::string why;
            !m_clock.Step(m_startNs + ms * 1'000'000, m_expectations.RunningDeadlinesNs(), &why)) {
            m_stalled = why;
        }
    }

    // The refreshes due by now, each at its moment.
    void RunRefreshers() {
        for (Refresher& refresher : m_refreshers) {
            while (refresher.nextMs <= NowMs() && refresher.nextMs <= refresher.untilMs) {
                vlx_RefreshModuleWDT(m_handle, refresher.slot);
                m_clock.Acted();
                refresher.nextMs += refresher.periodMs;
                Sample();
            }
        }
        std::erase_if(m_refreshers, [](const Refresher& r) { return r.nextMs > r.untilMs; });
    }

    // Records what changed on the backplane and in the programs' output since the last look:
    // on a program's clock, once what the scenario's threads do at this moment is done.
    void Sample() {
        if (ProgramClock() && m_clock.Started() && m_stalled.empty()) {
            m_clock.Settle(&m_stalled);  // what the programs wrote is kept all the same
        }
        if (m_recording != nullptr) {
            m_recording->Read();
        }
        for (auto& program : m_programs) {
            if (ProgramClock()) {
                program->LookWhole();
            } else {
                program->Look();
            }
        }
        if (!m_programs.empty()) {
            ReapOrphans(m_programs);
        }
        m_expectations.Sample();
    }

    // Whether a callback run in the process counts for the program under test: in a scenario
    // that spawned programs, theirs and those of every process they started; in one that
    // spawned none, any other process's (the scenario's own are counted as they run).
    bool StopHasCome() const override { return Stopping(); }
    bool ProgramsStarted() const override { return !m_programs.empty(); }
    std::uint64_t OwnCallbacks(int slot) const override { return g_callbacksRun[slot].load(); }
    bool UnderTest(pid_t pid) const override {
        if (pid == getpid()) {
            return false;
        }
        if (m_programs.empty()) {
            return true;
        }
        for (const auto& program : m_programs) {
            if (program->Pid() == pid) {
                return true;
            }
        }
        return IsDescendant(pid);
    }

    // The next moment, up to the limit, that something may change by itself: a refresh due, a
    // deadline, or, on the real clock, the next look. None when nothing can change by then.
    std::optional<std::int64_t> NextEvent(std::int64_t limitMs) const {
        std::int64_t next = INT64_MAX;
        for (const Refresher& refresher : m_refreshers) {
            next = std::min(next, refresher.nextMs);
        }
        if (ProgramClock()) {
            next = std::min(next, limitMs);  // the program may change anything at any moment
        } else if (Virtual()) {
            for (int slot = 0; slot < VLXSIM_SLOTS; ++slot) {
                vlxsim_ModuleState module{};
                if (vlxsim_ReadModule(slot, &module) && module.wdtState == VLXSIM_WDT_RUNNING) {
                    const std::int64_t deadlineMs =
                        (module.deadlineNs - m_startNs + 999'999) / 1'000'000;
                    next = std::min(next, std::max(deadlineMs, NowMs()));
                }
            }
        } else {
            next = std::min(next, NowMs() + kRealLookMs);
        }
        if (next > limitMs) {
            return std::nullopt;
        }
        return next;
    }

    // Lets time pass until the moment given, or until `holds` does (looked at after every
    // change). With `idleFails`, the virtual clock does not move when nothing can change before
    // then: the condition cannot come to hold. True when it holds.
    bool PassTime(std::int64_t untilMs, const std::function<bool()>& holds,
                  bool idleFails) override {
        for (;;) {
            RunRefreshers();
            Sample();
            if (holds && holds()) {
                return true;
            }
            if (Stopping() || !m_stalled.empty()) {
                return false;
            }
            const std::int64_t now = NowMs();
            if (now >= untilMs) {
                return false;
            }
            std::optional<std::int64_t> next = NextEvent(untilMs);
            if (!next && m_expectations.ReadFailed()) {
                next = std::min(untilMs, now + kRealLookMs);  // a read that failed is made again
            }
            if (!next && idleFails) {
                return false;  // nothing can change before then
            }
            GoTo(next.value_or(untilMs));
        }
    }

    // Carries out one statement; false when the scenario cannot go on.
    bool Carry(const Statement& statement, std::string* why) {
        RunRefreshers();
        Sample();
        if (statement.IsExpectation()) {
            const auto started = std::chrono::steady_clock::now();
            Finding finding;
            finding.name = Name(statement);
            finding.at = At(statement);
            finding.passed = Check(statement, &finding);
            if (!m_stalled.empty() && !finding.passed) {
                finding.passed = false;
                finding.error = true;
                finding.found = m_stalled;
                m_report.ran = false;
                m_report.whyNot = m_stalled;
            } else if (Stopping()) {
                // Stopped part way: a window not seen to its end proves nothing.
                finding.passed = false;
                finding.error = true;
                finding.found = StoppedWhy();
                m_report.ran = false;
                m_report.stopped = true;
                m_report.whyNot = StoppedWhy();
            }
            finding.seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            if (m_recording != nullptr) {
                m_recording->Expectation(statement, finding, vlxsim_ClockNs());
            }
            Add(finding);
            return true;
        }
        const bool carried = Act(statement, why);
        if (!m_stalled.empty()) {  // the next statement is not carried out
            m_report.ran = false;
            m_report.whyNot = m_stalled;
        }
        return carried;
    }

    bool Act(const Statement& statement, std::string* why) {
        const int slot = statement.slot;
        bool done = true;
        if (const std::optional<steer::Steering> steering = statement.AsSteering()) {
            done = steer::Steer(*steering);  // as the command carries it out
        }
        switch (statement.verb) {
            case Verb::kWrite:
            case Verb::kSafe: {
                const std::optional<std::int32_t> channels = m_expectations.Channels(slot);
                const auto value = static_cast<std::uint32_t>(statement.value);
                done = channels &&
                       (statement.verb == Verb::kWrite
                            ? vlx_WriteDO(m_handle, slot, *channels, value)
                            : vlx_WriteModuleSafeValueDO(m_handle, slot, *channels, value));
                break;
            }
            case Verb::kArm:
                done = vlx_SetModuleWDTConfig(m_handle, slot, 1,
                                              static_cast<std::int32_t>(statement.value), 0);
                if (done && statement.flag) {
                    done = Interrupt(slot, true);
                }
                break;
            case Verb::kRefresh:
                done = vlx_RefreshModuleWDT(m_handle, slot);
                break;
            case Verb::kRefreshEvery: {
                const std::int64_t now = NowMs();
                m_refreshers.push_back({slot, statement.ms, now + statement.forMs, now});
                RunRefreshers();
                break;
            }
            case Verb::kDisarm:
                done = vlx_SetModuleWDTConfig(m_handle, slot, 0, 0, 0);
                break;
            case Verb::kInterrupt:
                done = Interrupt(slot, statement.flag);
                break;
            case Verb::kWait:
                PassTime(NowMs() + statement.ms, nullptr, false);
                break;
            case Verb::kSpawn:
            case Verb::kStop:
                return Control(statement, why);
            default:
                break;
        }
        m_clock.Acted();  // what it changed may wake the program's threads
        if (!done) {
            Note(statement, "the library refused it");
            m_expectations.ReconnectAfterFailure();
        }
        return true;
    }

    // spawn and stop: false when the scenario cannot go on.
    bool Control(const Statement& statement, std::string* why) {
        m_clock.Acted();  // the program started or told to stop runs before the next look
        if (statement.verb == Verb::kStop) {
            if (m_programs.empty()) {
                *why = "no program was started";
                return false;
            }
            m_programs.back()->Terminate();
            return true;
        }
        auto program = std::make_unique<Program>();
        std::vector<std::string> environment;
        if (!m_scenario.target.empty()) {
            environment.push_back("VLXSDK_TARGET=" + m_scenario.target);
        }
        if (!m_privateBackplane.empty()) {
            environment.push_back("VLXSIM_BACKPLANE=" + m_privateBackplane);
        }
        if (ProgramClock()) {
            const std::vector<std::string> clock = m_clock.Environment();
            environment.insert(environment.end(), clock.begin(), clock.end());
        }
        if (!program->Start(statement.command, environment, statement.flag, why, ProgramClock())) {
            *why = "\"" + statement.command[0] + "\" " + *why;
            return false;
        }
        m_programs.push_back(std::move(program));
        return true;
    }

    bool Interrupt(int slot, bool on) {
        if (on && !m_registered[slot]) {
            if (!vlx_InitModuleWDTInterrupt(slot, kCallbacks[slot])) {
                return false;
            }
            m_registered[slot] = true;
            m_expectations.OwnCallbackRegistered(slot, g_callbacksRun[slot].load());
        }
        return vlx_SetModuleWDTInterruptStatus(slot, on ? 1 : 0) != 0;
    }

    bool CheckLine(const Statement& statement, Finding* finding) {
        finding->expected = "a line matching \"" + statement.text + "\"";
        if (m_programs.empty()) {
            finding->found = "no program was started";
            return false;
        }
        const Pattern pattern(statement.text);
        Program& program = *m_programs.back();
        finding->found = "no such line";
        // Each line's match is linear in its length, yet thousands of lines waiting
        // take their time: the search among them ends with the time given. Only an
        // expectation that holds uses up lines, those up to its own: after one that
        // failed, the next reads from where the last that held stopped.
        const std::int64_t untilMs = NowMs() + statement.withinMs;
        std::uint64_t next = program.Dropped();  // counted from the program's start
        return m_expectations.Within(statement, [&] {
            auto& lines = program.Lines();
            const std::uint64_t dropped = program.Dropped();
            next = std::max(next, dropped);
            for (bool first = true; next - dropped < lines.size() && (first || NowMs() <= untilMs);
                 first = false, ++next) {
                const auto looked = static_cast<std::ptrdiff_t>(next - dropped);
                if (pattern.FoundIn(lines[looked])) {
                    finding->found = "\"" + Printable(lines[looked]) + "\"";
                    lines.erase(lines.begin(), lines.begin() + looked + 1);
                    return true;
                }
            }
            if (!program.LastLine().empty()) {
                finding->found =
                    "no such line; the last was \"" + Printable(program.LastLine()) + "\"";
            }
            return false;
        });
    }

    bool CheckExit(const Statement& statement, Finding* finding) {
        finding->expected = "exit " + std::to_string(statement.value);
        if (m_programs.empty()) {
            finding->found = "no program was started";
            return false;
        }
        Program& program = *m_programs.back();
        return m_expectations.Within(statement, [&] {
            finding->found =
                program.Exit() ? "exit " + std::to_string(*program.Exit()) : "still running";
            return program.Exit() == statement.value;
        });
    }

    bool Check(const Statement& statement, Finding* finding) {
        switch (statement.verb) {
            case Verb::kExpectLine:
                return CheckLine(statement, finding);
            case Verb::kExpectExit:
                return CheckExit(statement, finding);
            default:
                return m_expectations.Check(statement, finding);
        }
    }

    const Scenario& m_scenario;
    ScenarioRecording* m_recording;
    const std::function<void(const Finding&)>& m_show;
    ScenarioReport m_report;
    std::int32_t m_handle = 0;
    std::string m_privateBackplane;  // its file, when the scenario has one
    VirtualProgramClock m_clock;     // a program's virtual clock
    std::string m_stalled;           // why the scenario stopped where nothing made progress
    std::optional<std::string> m_modulesBefore;  // what its modules setting changed
    std::int64_t m_startNs = 0;
    std::vector<Refresher> m_refreshers;
    std::vector<std::unique_ptr<Program>> m_programs;
    std::array<bool, VLXSIM_SLOTS> m_registered{};
    Expectations m_expectations{*this, m_scenario.target, &m_handle};
};

}  // namespace

ScenarioReport RunScenario(const Scenario& scenario, ScenarioRecording* recording,
                           const std::function<void(const Finding&)>& show) {
    return ScenarioRun(scenario, recording, show).Go();
}

ScenarioReport UnrunScenario(const Scenario& scenario, const std::string& why) {
    return ScenarioRun(scenario, nullptr, nullptr).Unrun(why);
}

bool StopComing() {
    return Stopping();
}

void CatchStopSignals(bool watch, bool reportHere) {
    g_reportHere = reportHere;
    int wake[2];
    if (watch && pipe2(wake, O_CLOEXEC | O_NONBLOCK) == 0) {
        fcntl(wake[0], F_SETFL, 0);  // the thread's end waits
        g_stopWake = wake[1];
        std::thread(WatchForStop, wake[0]).detach();
    }
    struct sigaction action {};
    action.sa_handler = OnRunStopSignal;
    action.sa_flags = SA_RESTART;  // the report's writes go on
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        sigaction(signal, &action, nullptr);
    }
}

int StopSignal() {
    return g_stopSignal;
}

}  // namespace vlxsim::cli::run
