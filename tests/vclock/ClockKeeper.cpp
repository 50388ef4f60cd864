// A timekeeper for the tests: starts a program on a virtual clock of its own, in a scratch
// folder, and moves the clock on until the program ends. Exits with the program's status, or 2
// when the timekeeper gives up.
//
//   vclock_keeper [--bound-ms N] [--quantum-ns N] [--interposer PATH] [--attach]
//                 [--expect-stuck NAME=TEXT]...
//                 -- PROGRAM ARGS...
//
// With --attach, the keeper is on the clock itself, as vlxsim run is: a thread of its own sleeps
// meanwhile and checks that it, and the I/O library in the keeper, see the clock's moments.
//
// With --expect-stuck, it exits 0 only when the timekeeper gave up and listed, for each NAME, a
// thread of that name whose state holds TEXT.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vlxsim/vclock/Timekeeper.h"
#include "vlxsim/vlxsim.h"

using vlxsim::vclock::ClockOptions;
using vlxsim::vclock::Timekeeper;

namespace {

std::int64_t Monotonic() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The keeper's own participant: ten sleeps of 250 ms, each ending at its moment on the clock, in
// its reads and the library's.
void SleepOnTheClock(std::atomic<int>* failures) {
    const std::int64_t start = Monotonic();
    for (int i = 1; i <= 10; ++i) {
        const timespec length{0, 250'000'000};
        nanosleep(&length, nullptr);
        const std::int64_t expected = start + i * 250'000'000LL;
        if (Monotonic() != expected || vlxsim_ClockNs() != expected) {
            std::fprintf(stderr,
                         "vclock_keeper: its thread woke at %lld, the library read %lld, "
                         "not %lld\n",
                         static_cast<long long>(Monotonic()),
                         static_cast<long long>(vlxsim_ClockNs()),
                         static_cast<long long>(expected));
            ++*failures;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    ClockOptions options;
    bool attach = false;
    std::vector<std::pair<std::string, std::string>> expectStuck;
    int first = 1;
    for (; first < argc && std::strcmp(argv[first], "--") != 0; ++first) {
        const std::string option = argv[first];
        if (option == "--attach") {
            attach = true;
            continue;
        }
        if (first + 1 >= argc) {
            return 2;
        }
        const std::string value = argv[++first];
        if (option == "--bound-ms") {
            options.noProgressBoundNs = std::stoll(value) * 1'000'000;
        } else if (option == "--interposer") {
            options.interposerPath = value;
        } else if (option == "--quantum-ns") {
            options.quantumNs = std::stoll(value);
        } else if (option == "--expect-stuck") {
            const auto equals = value.find('=');
            expectStuck.emplace_back(value.substr(0, equals), value.substr(equals + 1));
        } else {
            std::fprintf(stderr, "vclock_keeper: unknown option %s\n", option.c_str());
            return 2;
        }
    }
    if (first + 1 >= argc) {
        std::fprintf(stderr, "vclock_keeper: no program\n");
        return 2;
    }
    const char* tmp = getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/vclock-test-XXXXXX";
    char* folder = mkdtemp(pattern.data());
    if (folder == nullptr) {
        return 2;
    }
    // The I/O library's backplane, for the keeper's own calls on the clock and the program's,
    // is in the scratch folder: never the user's.
    setenv("VLXSIM_BACKPLANE", (std::string(folder) + "/backplane").c_str(), 1);
    std::string why;
    auto keeper = Timekeeper::Create(folder, options, &why);
    if (!keeper) {
        std::fprintf(stderr, "vclock_keeper: %s\n", why.c_str());
        return 2;
    }
    std::atomic<int> failures{0};
    std::thread sleeper;
    if (attach) {
        if (!keeper->Attach(&why)) {
            std::fprintf(stderr, "vclock_keeper: %s\n", why.c_str());
            return 2;
        }
        if (Monotonic() != vlxsim::vclock::kStartNs) {
            std::fprintf(stderr, "vclock_keeper: attached, it reads %lld\n",
                         static_cast<long long>(Monotonic()));
            ++failures;
        }
        sleeper = std::thread(SleepOnTheClock, &failures);
    }
    // Its standard input stays open and unwritten, so that a thread reading it waits for ever.
    int input[2];
    if (pipe2(input, O_CLOEXEC) != 0) {
        return 2;
    }
    const auto environment = keeper->Environment(getenv("LD_PRELOAD"));
    const pid_t child = fork();
    if (child == 0) {
        dup2(input[0], 0);
        for (const auto& [name, value] : environment) {
            setenv(name.c_str(), value.c_str(), 1);
        }
        execv(argv[first + 1], argv + first + 1);
        _exit(127);
    }
    close(input[0]);
    int status = 0;
    int code = 2;
    for (;;) {
        const pid_t ended = waitpid(child, &status, WNOHANG);
        if (ended == child) {
            code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            if (!expectStuck.empty()) {
                std::fprintf(stderr, "vclock_keeper: the program ended (%d), not stuck\n", code);
                code = 1;
            }
            break;
        }
        const auto step = keeper->Step(keeper->NowNs() + 3'600'000'000'000);
        if (!step.ok) {
            std::fprintf(stderr, "vclock_keeper: %s\n", step.why.c_str());
            for (const auto& thread : step.threads) {
                std::fprintf(stderr, "  %s[%d] thread %s[%d]: %s\n", thread.program.c_str(),
                             thread.pid, thread.name.c_str(), thread.tid, thread.blockedIn.c_str());
            }
            code = 2;
            if (!expectStuck.empty()) {
                code = 0;
                for (const auto& [name, text] : expectStuck) {
                    bool found = false;
                    for (const auto& thread : step.threads) {
                        found = found || (thread.name == name &&
                                          thread.blockedIn.find(text) != std::string::npos);
                    }
                    if (!found) {
                        std::fprintf(stderr, "vclock_keeper: no thread %s in \"%s\"\n",
                                     name.c_str(), text.c_str());
                        code = 1;
                    }
                }
            }
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            break;
        }
    }
    if (sleeper.joinable()) {
        // The sleeper's last moments may lie beyond the program's end.
        while (keeper->NowNs() < vlxsim::vclock::kStartNs + 2'500'000'000 && code != 2) {
            if (!keeper->Step(vlxsim::vclock::kStartNs + 2'500'000'000).ok) {
                code = 2;
            }
        }
        sleeper.join();
        keeper->Detach();
        if (failures != 0 && code == 0) {
            code = 1;
        }
    }
    keeper.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);  // the clock, the backplane and its locks
    return code;
}
