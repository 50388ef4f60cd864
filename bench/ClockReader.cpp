// What the virtual clock costs a program: a clock read, and a sleep that makes the clock jump,
// beside their floors (a bare clock_gettime through the vDSO; a bare futex wake between two
// processes, there and back).
//
//   clock_reader reads N        N reads of CLOCK_MONOTONIC in a row; prints read_ns (on the
//                               clock when clock_cost runs it, bare otherwise: this program is
//                               not linked with the interposer)
//   clock_reader sleeps N       N sleeps of 1 ms in a row; prints sleep_ns, real time per sleep
//   clock_reader pingpong N     two processes wake each other N times through a futex in shared
//                               memory; prints round_trip_ns
#include <dlfcn.h>
#include <linux/futex.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace {

// The real monotonic clock, bypassing the interposer when it is there.
std::int64_t RealNs() {
    using RealGettime = int (*)(clockid_t, timespec*);
    static const auto real =
        reinterpret_cast<RealGettime>(dlsym(RTLD_DEFAULT, "vlxsim_clock_real_gettime"));
    timespec now{};
    if (real != nullptr) {
        real(CLOCK_MONOTONIC, &now);
    } else {
        clock_gettime(CLOCK_MONOTONIC, &now);
    }
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

int Reads(long n) {
    timespec now{};
    std::int64_t sum = 0;
    const std::int64_t start = RealNs();
    for (long i = 0; i < n; ++i) {
        clock_gettime(CLOCK_MONOTONIC, &now);
        sum += now.tv_nsec;
    }
    const std::int64_t took = RealNs() - start;
    std::printf("read_ns=%.2f (%lld)\n", static_cast<double>(took) / static_cast<double>(n),
                static_cast<long long>(sum & 1));
    return 0;
}

int Sleeps(long n) {
    const timespec length{0, 1'000'000};
    timespec before{};
    clock_gettime(CLOCK_MONOTONIC, &before);
    const std::int64_t start = RealNs();
    for (long i = 0; i < n; ++i) {
        nanosleep(&length, nullptr);
    }
    const std::int64_t took = RealNs() - start;
    timespec after{};
    clock_gettime(CLOCK_MONOTONIC, &after);
    const std::int64_t slept =
        (after.tv_sec - before.tv_sec) * 1'000'000'000LL + (after.tv_nsec - before.tv_nsec);
    std::printf("sleep_ns=%.1f clock_moved_ms=%lld\n",
                static_cast<double>(took) / static_cast<double>(n),
                static_cast<long long>(slept / 1'000'000));
    return 0;
}

void Wait(std::uint32_t* word, std::uint32_t seen) {
    while (std::atomic_ref(*word).load() == seen) {
        syscall(SYS_futex, word, FUTEX_WAIT, seen, nullptr, nullptr, 0);
    }
}

void Wake(std::uint32_t* word) {
    std::atomic_ref(*word).fetch_add(1);
    syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

int PingPong(long n) {
    void* shared = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) {
        return 2;
    }
    auto* words = static_cast<std::uint32_t*>(shared);
    const pid_t child = fork();
    if (child == 0) {
        for (long i = 0; i < n; ++i) {
            Wait(&words[0], static_cast<std::uint32_t>(i));
            Wake(&words[16]);
        }
        _exit(0);
    }
    const std::int64_t start = RealNs();
    for (long i = 0; i < n; ++i) {
        Wake(&words[0]);
        Wait(&words[16], static_cast<std::uint32_t>(i));
    }
    const std::int64_t took = RealNs() - start;
    waitpid(child, nullptr, 0);
    std::printf("round_trip_ns=%.1f\n", static_cast<double>(took) / static_cast<double>(n));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "reads") == 0) {
        return Reads(std::atol(argv[2]));
    }
    if (argc == 3 && std::strcmp(argv[1], "sleeps") == 0) {
        return Sleeps(std::atol(argv[2]));
    }
    if (argc == 3 && std::strcmp(argv[1], "pingpong") == 0) {
        return PingPong(std::atol(argv[2]));
    }
    std::fprintf(stderr, "usage: clock_reader reads|sleeps|pingpong N\n");
    return 2;
}
