// Load for a Modbus/TCP server on loopback: N clients, each with one request in flight, as an
// HMI polls: read registers 0 to 13, read coils 0 to 31, refresh the watchdog (register 6).
// Before that one client arms the watchdog of unit 1 for an hour (registers 4 and 5).
//
//     modbus_load PORT CLIENTS SECONDS
//
// Prints one JSON line: requests a second over the measured seconds (after a half-second
// warm-up), p50 and p99 latency in milliseconds, and failed requests.

#include <modbus/modbus.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Sample {
    Clock::time_point start;
    double milliseconds;
};

modbus_t* Connect(int port) {
    modbus_t* modbus = modbus_new_tcp("127.0.0.1", port);
    if (modbus == nullptr || modbus_connect(modbus) != 0) {
        std::fprintf(stderr, "modbus_load: cannot connect to port %d\n", port);
        std::exit(1);
    }
    modbus_set_slave(modbus, 1);
    modbus_set_response_timeout(modbus, 5, 0);
    return modbus;
}

// One request of the cycle; false when it failed.
bool Request(modbus_t* modbus, int step) {
    std::uint16_t registers[14];
    std::uint8_t coils[32];
    switch (step % 3) {
        case 0:
            return modbus_read_registers(modbus, 0, 14, registers) == 14;
        case 1:
            return modbus_read_bits(modbus, 0, 32, coils) == 32;
        default:
            return modbus_write_register(modbus, 6, 1) == 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: modbus_load PORT CLIENTS SECONDS\n");
        return 2;
    }
    const int port = std::atoi(argv[1]), clients = std::atoi(argv[2]);
    const double seconds = std::atof(argv[3]);

    modbus_t* setup = Connect(port);
    const std::uint16_t arming[2] = {3600, 1};
    if (modbus_write_registers(setup, 4, 2, arming) != 2) {
        std::fprintf(stderr, "modbus_load: the watchdog would not arm\n");
        return 1;
    }
    modbus_close(setup);
    modbus_free(setup);

    std::atomic<bool> stop{false};
    std::atomic<long> failures{0};
    std::vector<std::vector<Sample>> samples(static_cast<std::size_t>(clients));
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&, i] {
            modbus_t* modbus = Connect(port);
            std::vector<Sample>& mine = samples[static_cast<std::size_t>(i)];
            mine.reserve(1 << 20);
            for (int step = i; !stop.load(std::memory_order_relaxed); ++step) {
                const Clock::time_point start = Clock::now();
                if (!Request(modbus, step)) {
                    ++failures;
                    continue;
                }
                mine.push_back(
                    {start,
                     std::chrono::duration<double, std::milli>(Clock::now() - start).count()});
            }
            modbus_close(modbus);
            modbus_free(modbus);
        });
    }
    const Clock::time_point from = Clock::now() + std::chrono::milliseconds(500);
    const Clock::time_point to =
        from + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::this_thread::sleep_until(to);
    stop = true;
    for (std::thread& thread : threads) {
        thread.join();
    }

    std::vector<double> latencies;
    for (const auto& mine : samples) {
        for (const Sample& sample : mine) {
            if (sample.start >= from && sample.start < to) {
                latencies.push_back(sample.milliseconds);
            }
        }
    }
    if (latencies.empty()) {
        std::fprintf(stderr, "modbus_load: no request was answered\n");
        return 1;
    }
    std::sort(latencies.begin(), latencies.end());
    const auto at = [&](double share) {
        return latencies[static_cast<std::size_t>(share *
                                                  static_cast<double>(latencies.size() - 1))];
    };
    std::printf(
        "{\"clients\": %d, \"requests\": %zu, \"per_second\": %.0f, \"p50_ms\": %.4f, "
        "\"p99_ms\": %.4f, \"failures\": %ld}\n",
        clients, latencies.size(), static_cast<double>(latencies.size()) / seconds, at(0.50),
        at(0.99), failures.load());
    return 0;
}
