#pragma once
// The virtual clock of a scenario that runs a program under test: a timekeeper's clock in the
// scenario's private folder, which this process follows too, so that its library calls, its
// recording and the program all see one time, and which moves only when every thread of every
// process of the scenario waits.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vlxsim/cli/run/Scenario.h"

namespace vlxsim::cli::run {

// "FILE:LINE: PROGRAM: why; clock real runs it" for the first program the scenario spawns on the
// virtual clock that the clock cannot reach (statically linked, set-uid, a runtime that reads the
// time without the C library); none when it reaches them all, or the scenario runs none on it.
// A program that cannot start at all is left to the spawn to report.
std::optional<std::string> UnreachableProgram(const Scenario& scenario);

class VirtualProgramClock {
  public:
    struct Options {
        std::int64_t quantumNs = 0;  // a clock read of a thread that never waits; 0: the default
        std::int64_t boundMs = 0;    // real time without progress before it fails; 0: the default
    };

    VirtualProgramClock();
    ~VirtualProgramClock();
    VirtualProgramClock(const VirtualProgramClock&) = delete;
    VirtualProgramClock& operator=(const VirtualProgramClock&) = delete;

    // Makes the clock in the folder and puts this process on it; false, with why, when it cannot.
    bool Start(const std::string& folder, const Options& options, std::string* why);
    bool Started() const;
    // The variables a program needs to run on the clock, for its environment.
    std::vector<std::string> Environment() const;
    // The clock's monotonic time, in nanoseconds.
    std::int64_t NowNs() const;
    // Waits until every thread waits, then moves the clock on to the earliest of the threads'
    // deadlines, those given and the limit, wakes what is due and waits until it waits again.
    // False, with each thread and what it is blocked in, when nothing made progress within the
    // bound.
    bool Step(std::int64_t limitNs, const std::vector<std::int64_t>& deadlinesNs, std::string* why);
    // Waits until every thread waits, the clock standing still: what the last step, or this
    // process's own calls since, woke has done what it does at this moment. At once when nothing
    // has been woken since the last settle.
    bool Settle(std::string* why);
    // This process has made calls that may wake a thread of the scenario's.
    void Acted();
    // Moves the clock on, step by step, until `done` holds, a step fails, or the real time given
    // has passed: a program told to end does so on the clock, its waits cut short by none.
    void RunUntil(const std::function<bool()>& done, std::int64_t realBoundNs);
    // Lets go of the clock: from now on this process's time is the system's again, so that the
    // programs are ended on real time.
    void End();

  private:
    struct State;
    std::unique_ptr<State> m_state;
};

}  // namespace vlxsim::cli::run
