#pragma once
// The timekeeper of a scenario's virtual clock: it makes the clock (a small file every process of
// the scenario maps), gives the environment a program needs to run on it, and moves it on when
// every thread of every process on it waits. The interposer (libvlxsim-clock.so, Interposer.h)
// makes each process's views of time follow the clock. The thread that calls Step is none of the
// clock's threads: the timekeeper waits on the real clock.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vlxsim::vclock {

struct ClockOptions {
    // What a clock read by a thread that has not waited for a while moves the clock on by, so
    // that a loop waiting for the clock to pass a moment ends (Segment.h: kFreeReads).
    std::int64_t quantumNs = 1'000;
    // How long, in real time, Step waits for every thread to wait before it gives up.
    std::int64_t noProgressBoundNs = 10'000'000'000;
    // The interposer a spawned program preloads; empty: the one this process was linked with.
    std::string interposerPath;
};

// What a thread of a process on the clock was in when Step gave up.
struct ThreadState {
    int pid = 0;
    int tid = 0;
    std::string name;     // the thread's name (/proc's comm)
    std::string program;  // the process's (the first thread's) name
    std::string
        blockedIn;  // "nanosleep until 1.250000000", "running", "sleeping in pipe_read", ...
};

struct StepResult {
    bool ok = false;
    std::int64_t nowNs = 0;            // the clock after the step
    std::string why;                   // when not ok: one line
    std::vector<ThreadState> threads;  // when not ok: every thread on the clock
};

class Timekeeper {
  public:
    // Makes the clock in `folder` (its file: folder/vclock), at kStartNs. Null and `*why` set when
    // the file cannot be made.
    static std::unique_ptr<Timekeeper> Create(const std::string& folder,
                                              const ClockOptions& options, std::string* why);
    ~Timekeeper();
    Timekeeper(const Timekeeper&) = delete;
    Timekeeper& operator=(const Timekeeper&) = delete;

    const std::string& Path() const;
    // The variables a program started on the clock needs, added to its environment: LD_PRELOAD
    // (the interposer ahead of what it held) and VLXSIM_CLOCK_FILE.
    std::vector<std::pair<std::string, std::string>> Environment(const char* ldPreloadNow) const;

    // This process's views of time follow the clock from now on (through the interposer it is
    // linked with); the calling thread is none of the clock's threads. False when the interposer
    // is not in this process or refuses the file.
    bool Attach(std::string* why);
    // This process lets go of the clock: its views of time are the system's again.
    void Detach();
    // The calling thread is none of the clock's threads (it is not waited for).
    static void ExcludeThisThread();
    // The process and its descendants are on the clock (a process started by this one is, as its
    // child, already).
    void Watch(int pid);

    std::int64_t NowNs() const;  // the clock's monotonic time
    // Waits, in real time up to the bound, until every thread on the clock waits; then moves the
    // clock to the earliest of the threads' deadlines, `deadlineNs` and `limitNs`, wakes the
    // threads due, waits until they wait again (what happens at the new moment has happened),
    // and returns the new time. With `limitNs` reached already, the clock stays and the step
    // only waits for the threads to wait. Busy readers of the clock may have moved it past
    // `limitNs` meanwhile. Fails, with what each thread is in, when the threads make no progress
    // (no wait begun or ended, the clock not moved) for the bound, or every thread waits with no
    // deadline and the step has none.
    StepResult Step(std::int64_t limitNs, std::int64_t deadlineNs = INT64_MAX);

    // The real clock, which the timekeeper's own waits use (the interposer passes these by).
    static std::int64_t RealMonotonicNs();
    static void RealSleepNs(std::int64_t ns);

    struct State;

  private:
    explicit Timekeeper(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

// Where the clock starts (monotonic, boot time), and the real-time clock's distance from it: the
// same in every run.
constexpr std::int64_t kStartNs = 100'000'000'000'000;                  // 100,000 s after boot
constexpr std::int64_t kRealtimeAtStartNs = 1'893'456'000'000'000'000;  // 2030-01-01 00:00 UTC

}  // namespace vlxsim::vclock
