// What the event ring costs a call, and how fast a recorder keeps up with it. It uses only the
// library's exported interface, so that the same program runs against a library with the ring
// and one without (LD_LIBRARY_PATH), in turns, for a paired comparison.
//
//   ring_cost calls ITERATIONS         ns per open, call and close: a DO write, a refresh
//   ring_cost writer SLOT SECONDS      refreshes the slot's watchdog (open, refresh, close) for
//                                      that long; prints the calls made
//   ring_cost recorder VLXSIM WRITERS SECONDS
//                                      runs `VLXSIM record` while WRITERS writers call, each on
//                                      a slot of its own, then prints the events written, kept
//                                      and lost, and the events a second kept
//
// The backplane is the file VLXSIM_BACKPLANE names: a scratch one of the caller's.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "vlxsim/vlxsim.h"

namespace {

using Clock = std::chrono::steady_clock;

double NsPerCycle(long iterations, void (*call)(int32_t port)) {
    const Clock::time_point start = Clock::now();
    for (long i = 0; i < iterations; ++i) {
        const int32_t port = uart_Open("");
        call(port);
        uart_Close(port);
    }
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
           static_cast<double>(iterations);
}

int Calls(long iterations) {
    vlxsim_Reset();
    const int32_t port = uart_Open("");
    vlx_SetModuleWDTConfig(port, 1, 1, 1000, 0);
    uart_Close(port);
    NsPerCycle(iterations / 10, [](int32_t p) { vlx_WriteDO(p, 0, 32, 0xFF); });  // warm
    const double write = NsPerCycle(iterations, [](int32_t p) { vlx_WriteDO(p, 0, 32, 0xFF); });
    const double refresh = NsPerCycle(iterations, [](int32_t p) { vlx_RefreshModuleWDT(p, 1); });
    std::printf("write_ns=%.1f refresh_ns=%.1f\n", write, refresh);
    return 0;
}

int Writer(int slot, double seconds) {
    const int32_t port = uart_Open("");
    vlx_SetModuleWDTConfig(port, slot, 1, 1000, 0);
    uart_Close(port);
    long calls = 0;
    const Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                     std::chrono::duration<double>(seconds));
    while (Clock::now() < end) {
        const int32_t open = uart_Open("");
        vlx_RefreshModuleWDT(open, slot);
        uart_Close(open);
        ++calls;
    }
    std::printf("%ld\n", calls);
    return 0;
}

pid_t Start(const std::vector<std::string>& argv, const std::string& output) {
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        if (!output.empty() && std::freopen(output.c_str(), "w", stdout) == nullptr) {
            _exit(127);
        }
        execv(args[0], args.data());
        _exit(127);
    }
    return pid;
}

int Recorder(const std::string& vlxsim, int writers, double seconds) {
    const std::string folder = std::getenv("VLXSIM_BACKPLANE") != nullptr
                                   ? std::string(std::getenv("VLXSIM_BACKPLANE")) + ".ring-cost"
                                   : "/tmp/ring-cost";
    const std::string recording = folder + ".jsonl";
    const pid_t recorder = Start({vlxsim, "record", "-o", recording}, "");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // it has started
    std::vector<pid_t> children;
    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) {
        return 1;
    }
    for (int i = 0; i < writers; ++i) {
        children.push_back(Start({self, "writer", std::to_string(i), std::to_string(seconds)},
                                 folder + ".writer" + std::to_string(i)));
    }
    for (pid_t child : children) {
        waitpid(child, nullptr, 0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    kill(recorder, SIGTERM);
    waitpid(recorder, nullptr, 0);
    long written = 0;
    for (int i = 0; i < writers; ++i) {
        std::ifstream count(folder + ".writer" + std::to_string(i));
        long calls = 0;
        count >> calls;
        written += 2 * calls;  // a call and its refresh
        std::remove((folder + ".writer" + std::to_string(i)).c_str());
    }
    long kept = 0;
    long lost = 0;
    std::ifstream lines(recording);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("\"event\":\"refresh\"") != std::string::npos ||
            (line.find("\"event\":\"call\"") != std::string::npos &&
             line.find("vlx_RefreshModuleWDT") != std::string::npos)) {
            ++kept;
        } else if (line.find("\"event\":\"end\"") != std::string::npos) {
            lost = std::atol(line.c_str() + line.find("\"lost\":") + 7);
        }
    }
    std::remove(recording.c_str());
    std::printf("writers=%d written=%ld kept=%ld lost=%ld kept_per_s=%.0f\n", writers, written,
                kept, lost, static_cast<double>(kept) / seconds);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "calls" && argc == 3) {
        return Calls(std::atol(argv[2]));
    }
    if (command == "writer" && argc == 4) {
        return Writer(std::atoi(argv[2]), std::atof(argv[3]));
    }
    if (command == "recorder" && argc == 5) {
        return Recorder(argv[2], std::atoi(argv[3]), std::atof(argv[4]));
    }
    std::fprintf(stderr,
                 "usage: ring_cost calls ITERATIONS | writer SLOT SECONDS | "
                 "recorder VLXSIM WRITERS SECONDS\n");
    return 2;
}
