/*
 * Keeps a scenario's programs and this process on one clock by driving a vclock::Timekeeper held
 * in State. Start makes and attaches the timekeeper, and End detaches this process from it. Step
 * is the one place that moves the clock: Settle and RunUntil both go through it. The settled flag
 * that Step leaves behind lets Settle return at once, until Acted clears it. A separate function
 * looks through a scenario's spawn statements for a program the clock cannot reach.
 */
#include "vlxsim/cli/run/VirtualProgramClock.h"

#include <algorithm>
#include <cstdlib>

#include "vlxsim/Printable.h"
#include "vlxsim/cli/run/ProgramReach.h"

#include "vlxsim/vclock/Timekeeper.h"

namespace vlxsim::cli::run {

struct VirtualProgramClock::State {
    std::unique_ptr<vclock::Timekeeper> timekeeper;
    // True from a successful Start until End, so that this process is detached only once.
    bool attached = false;
    bool settled = false;  // nothing woken since the last settle
};

namespace {

// "controller[812] thread 813 (worker): nanosleep until 1.250000000", each thread in turn.
std::string Blocked(const vclock::StepResult& result) {
    std::string text = result.why.empty() ? "no progress" : result.why;
    for (const vclock::ThreadState& thread : result.threads) {
        text += "; " + Printable(thread.program) + "[" + std::to_string(thread.pid) + "] thread " +
                std::to_string(thread.tid);
        // A thread named like its program, or not at all, is shown by its ids alone, as in
        // "controller[812] thread 812: ...".
        if (!thread.name.empty() && thread.name != thread.program) {
            text += " (" + Printable(thread.name) + ")";
        }
        text += ": " + Printable(thread.blockedIn);
    }
    return text;
}

}  // namespace

VirtualProgramClock::VirtualProgramClock() = default;

VirtualProgramClock::~VirtualProgramClock() {
    End();
}

bool VirtualProgramClock::Start(const std::string& folder, const Options& options,
                                std::string* why) {
    vclock::ClockOptions clockOptions;
    // Zero or less leaves the timekeeper's own default in place, here and for the bound below.
    if (options.quantumNs > 0) {
        clockOptions.quantumNs = options.quantumNs;
    }
    if (options.boundMs > 0) {
        clockOptions.noProgressBoundNs = options.boundMs * 1'000'000;
    }
    // Built aside and moved into m_state only once attached, so that a failed start leaves m_state
    // as it was.
    auto state = std::make_unique<State>();
    state->timekeeper = vclock::Timekeeper::Create(folder, clockOptions, why);
    if (state->timekeeper == nullptr) {
        return false;
    }
    if (!state->timekeeper->Attach(why)) {
        return false;
    }
    state->attached = true;
    m_state = std::move(state);
    return true;
}

bool VirtualProgramClock::Started() const {
    // False again after End, although the state is still there.
    return m_state != nullptr && m_state->attached;
}

std::vector<std::string> VirtualProgramClock::Environment() const {
    std::vector<std::string> variables;
    if (m_state != nullptr) {
        for (const auto& [name, value] :
             m_state->timekeeper->Environment(std::getenv("LD_PRELOAD"))) {
            variables.push_back(name + "=" + value);
        }
    }
    return variables;
}

std::int64_t VirtualProgramClock::NowNs() const {
    return m_state != nullptr ? m_state->timekeeper->NowNs() : 0;
}

bool VirtualProgramClock::Step(std::int64_t limitNs, const std::vector<std::int64_t>& deadlinesNs,
                               std::string* why) {
    if (m_state == nullptr) {
        *why = "no virtual clock";
        return false;
    }
    // A deadline the clock has passed is no moment to move to: whoever looks next settles it.
    std::int64_t deadline = INT64_MAX;
    // A deadline equal to the present is passed over too: at 500, the deadlines 400, 500 and 900
    // give 900. With none ahead, INT64_MAX stays and sets no bound.
    for (const std::int64_t at : deadlinesNs) {
        if (at > NowNs()) {
            deadline = std::min(deadline, at);
        }
    }
    // A step returns once what it woke waits again.
    const vclock::StepResult result = m_state->timekeeper->Step(limitNs, deadline);
    // A failed step clears the flag, so that the next Settle waits afresh.
    m_state->settled = result.ok;
    if (!result.ok) {
        *why = Blocked(result);
    }
    return result.ok;
}

bool VirtualProgramClock::Settle(std::string* why) {
    if (m_state != nullptr && m_state->settled) {
        return true;
    }
    // A step to the moment the clock is at waits for every thread and leaves the clock there.
    const bool settled = Step(NowNs(), {}, why);
    m_state->settled = settled;
    return settled;
}

// Needed after any call that may wake a thread; without it Settle could return while that thread
// still runs.
void VirtualProgramClock::Acted() {
    if (m_state != nullptr) {
        m_state->settled = false;
    }
}

void VirtualProgramClock::RunUntil(const std::function<bool()>& done, std::int64_t realBoundNs) {
    // Each step goes at most this far, so that threads that wait with no deadline let it move.
    constexpr std::int64_t kLongestStepNs = 3'600'000'000'000;
    // Counted on the real clock, as the virtual one may leap an hour in a single step.
    const std::int64_t until = vclock::Timekeeper::RealMonotonicNs() + realBoundNs;
    std::string why;
    // The condition is looked at first, so nothing moves if it already holds. The real bound is
    // checked only between steps, and a failed step ends the loop with its reason dropped.
    while (m_state != nullptr && !done() && vclock::Timekeeper::RealMonotonicNs() < until &&
           Step(NowNs() + kLongestStepNs, {}, &why)) {
    }
}

void VirtualProgramClock::End() {
    // The timekeeper itself is kept, so NowNs and Environment still ask it afterwards.
    if (m_state != nullptr && m_state->attached) {
        m_state->timekeeper->Detach();
        m_state->attached = false;
    }
}

}  // namespace vlxsim::cli::run

namespace vlxsim::cli::run {

std::optional<std::string> UnreachableProgram(const Scenario& scenario) {
    if (!scenario.VirtualProgram()) {
        return std::nullopt;
    }
    for (const Statement& statement : scenario.statements) {
        if (statement.verb != Verb::kSpawn) {
            continue;
        }
        // Every spawn statement must name its program: the first word is read unchecked.
        const Reach reach = ProgramReach(statement.command[0], std::getenv("PATH"));
        // Any other verdict lets the search go on; the first refusal ends it.
        if (reach.verdict == Reach::Verdict::kRefused) {
            return Printable(scenario.file) + ":" + std::to_string(statement.line) + ": " +
                   Printable(statement.command[0]) + ": " + reach.why + "; clock real runs it";
        }
    }
    return std::nullopt;
}

}  // namespace vlxsim::cli::run
