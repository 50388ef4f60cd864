// Runs a program on a virtual clock of its own (in a scratch folder), moving the clock on until
// the program ends, as vlxsim run does: for the clock's benchmarks (ClockReader.cpp).
//
//   clock_cost PROGRAM ARGS...
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "vlxsim/vclock/Timekeeper.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: clock_cost PROGRAM ARGS...\n");
        return 2;
    }
    char folder[] = "/tmp/clock-cost-XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        return 2;
    }
    std::string why;
    auto keeper = vlxsim::vclock::Timekeeper::Create(folder, {}, &why);
    if (!keeper) {
        std::fprintf(stderr, "clock_cost: %s\n", why.c_str());
        return 2;
    }
    const auto environment = keeper->Environment(getenv("LD_PRELOAD"));
    const pid_t child = fork();
    if (child == 0) {
        for (const auto& [name, value] : environment) {
            setenv(name.c_str(), value.c_str(), 1);
        }
        execv(argv[1], argv + 1);
        _exit(127);
    }
    int status = 0;
    int code = 2;
    for (;;) {
        if (waitpid(child, &status, WNOHANG) == child) {
            code = WIFEXITED(status) ? WEXITSTATUS(status) : 2;
            break;
        }
        const auto step = keeper->Step(keeper->NowNs() + 3'600'000'000'000);
        if (!step.ok) {
            std::fprintf(stderr, "clock_cost: %s\n", step.why.c_str());
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            break;
        }
    }
    keeper.reset();
    rmdir(folder);
    return code;
}
