// A timekeeper for the tests: starts a program on a virtual clock of its own, in a scratch
// folder, and moves the clock on until the program ends. Exits with the program's status, or 2
// when the timekeeper gives up.
//
//   vclock_keeper [--bound-ms N] [--quantum-ns N] [--expect-stuck NAME=TEXT]... -- PROGRAM ARGS...
//
// With --expect-stuck, it exits 0 only when the timekeeper gave up and listed, for each NAME, a
// thread of that name whose state holds TEXT.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "vlxsim/vclock/Timekeeper.h"

using vlxsim::vclock::ClockOptions;
using vlxsim::vclock::Timekeeper;

int main(int argc, char** argv) {
    ClockOptions options;
    std::vector<std::pair<std::string, std::string>> expectStuck;
    int first = 1;
    for (; first < argc && std::strcmp(argv[first], "--") != 0; ++first) {
        const std::string option = argv[first];
        if (first + 1 >= argc) {
            return 2;
        }
        const std::string value = argv[++first];
        if (option == "--bound-ms") {
            options.noProgressBoundNs = std::stoll(value) * 1'000'000;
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
    char folder[] = "/tmp/vclock-test-XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        return 2;
    }
    std::string why;
    auto keeper = Timekeeper::Create(folder, options, &why);
    if (!keeper) {
        std::fprintf(stderr, "vclock_keeper: %s\n", why.c_str());
        return 2;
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
        // The I/O library's backplane, should the program use it, is in the scratch folder too.
        setenv("VLXSIM_BACKPLANE", (std::string(folder) + "/backplane").c_str(), 1);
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
    keeper.reset();
    unlink((std::string(folder) + "/backplane").c_str());
    rmdir(folder);
    return code;
}
