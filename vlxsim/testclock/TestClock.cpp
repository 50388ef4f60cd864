// A test process's virtual clock: the timekeeper over a C interface, and the expectations'
// passing of time handed to its steps.

#include "vlxsim/testclock/TestClock.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "vlxsim/cli/run/ProgramReach.h"
#include "vlxsim/expect.h"
#include "vlxsim/vclock/Timekeeper.h"
#include "vlxsim/vlxsim.h"

namespace {

using vlxsim::vclock::StepResult;
using vlxsim::vclock::Timekeeper;

std::mutex g_mutex;  // guards the keeper; steps are taken one at a time
std::unique_ptr<Timekeeper> g_keeper;

void Give(const std::string& text, char* message, std::int32_t size) {
    if (message == nullptr || size <= 0) {
        return;
    }
    const std::size_t length = std::min(text.size(), static_cast<std::size_t>(size) - 1);
    std::memcpy(message, text.data(), length);
    message[length] = '\0';
}

// "controller[812] thread 813 (worker): nanosleep until 1.250000000", each thread in turn, as
// vlxsim run names them.
std::string Blocked(const StepResult& result) {
    std::string text = result.why.empty() ? "no progress" : result.why;
    for (const auto& thread : result.threads) {
        text += "; " + thread.program + "[" + std::to_string(thread.pid) + "] thread " +
                std::to_string(thread.tid);
        if (!thread.name.empty() && thread.name != thread.program) {
            text += " (" + thread.name + ")";
        }
        text += ": " + thread.blockedIn;
    }
    return text;
}

int StepLocked(std::int64_t limitNs, std::int64_t deadlineNs, char* message, std::int32_t size) {
    if (g_keeper == nullptr) {
        Give("no virtual clock", message, size);
        return 0;
    }
    const StepResult result = g_keeper->Step(limitNs, deadlineNs);
    if (!result.ok) {
        Give(Blocked(result), message, size);
    }
    return result.ok ? 1 : 0;
}

// The expectations' `within` and `for` on the clock.
int ExpectStep(std::int64_t limitNs, std::int64_t deadlineNs, char* message, std::int32_t size) {
    const std::lock_guard lock(g_mutex);
    return StepLocked(limitNs, deadlineNs, message, size);
}

}  // namespace

extern "C" {

int vlxsim_TestClockStart(const char* folder, int64_t quantumNs, int64_t boundNs, char* message,
                          int32_t size) {
    std::unique_lock lock(g_mutex);
    if (g_keeper != nullptr) {
        Give("a virtual clock is under way: end it first", message, size);
        return 0;
    }
    if (folder == nullptr || *folder == '\0') {
        Give("no folder named for the clock", message, size);
        return 0;
    }
    vlxsim::vclock::ClockOptions options;
    if (quantumNs > 0) {
        options.quantumNs = quantumNs;
    }
    if (boundNs > 0) {
        options.noProgressBoundNs = boundNs;
    }
    std::string why;
    auto keeper = Timekeeper::Create(folder, options, &why);
    if (keeper == nullptr || !keeper->Attach(&why)) {
        Give(why, message, size);
        return 0;
    }
    // The I/O library must read the clock just attached, which stands still at its start (a
    // quantum on from it at most); loaded ahead of the interposer, it reads the system's.
    const std::int64_t libraryNs = vlxsim_ClockNs();
    const std::int64_t clockNs = keeper->NowNs();
    if (libraryNs < vlxsim::vclock::kStartNs || libraryNs - clockNs > 1'000'000) {
        keeper->Detach();
        Give(
            "the I/O library in this process reads the system's clock: it was loaded ahead of "
            "the clock's interposer",
            message, size);
        return 0;
    }
    keeper->Watch(static_cast<int>(getpid()));
    g_keeper = std::move(keeper);
    lock.unlock();  // an expectation under way takes its own lock, then this one
    vlxsim_ExpectStepWith(&ExpectStep);
    vlxsim_ExpectFromNow();
    return 1;
}

int vlxsim_TestClockEnvironment(const char* ldPreload, char* out, int32_t size) {
    const std::lock_guard lock(g_mutex);
    if (g_keeper == nullptr) {
        Give("", out, size);
        return 0;
    }
    std::string text;
    for (const auto& [name, value] : g_keeper->Environment(ldPreload)) {
        text += name + "=" + value + "\n";
    }
    if (static_cast<std::int64_t>(text.size()) >= size) {
        Give("", out, size);
        return 0;
    }
    Give(text, out, size);
    return 1;
}

int vlxsim_TestClockReaches(const char* program, const char* searchPath, char* message,
                            int32_t size) {
    using vlxsim::cli::run::Reach;
    const Reach reach =
        vlxsim::cli::run::ProgramReach(program != nullptr ? program : "", searchPath);
    Give(reach.why, message, size);
    switch (reach.verdict) {
        case Reach::Verdict::kReached:
            return 1;
        case Reach::Verdict::kRefused:
            return 0;
        case Reach::Verdict::kNotRunnable:
            break;
    }
    return -1;
}

void vlxsim_TestClockWatch(int32_t pid) {
    const std::lock_guard lock(g_mutex);
    if (g_keeper != nullptr) {
        g_keeper->Watch(pid);
    }
}

int64_t vlxsim_TestClockNowNs(void) {
    const std::lock_guard lock(g_mutex);
    return g_keeper != nullptr ? g_keeper->NowNs() : 0;
}

int vlxsim_TestClockStep(int64_t limitNs, int64_t deadlineNs, char* message, int32_t size) {
    const std::lock_guard lock(g_mutex);
    return StepLocked(limitNs, deadlineNs, message, size);
}

void vlxsim_TestClockEnd(void) {
    vlxsim_ExpectStepWith(nullptr);  // ahead of this lock, as an expectation takes them
    {
        const std::lock_guard lock(g_mutex);
        if (g_keeper == nullptr) {
            return;
        }
        g_keeper->Detach();
        g_keeper.reset();
    }
    vlxsim_ExpectFromNow();
}

}  // extern "C"
