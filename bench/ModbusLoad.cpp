// Load for a Modbus/TCP server on loopback: N clients, each with one request in flight, as an
// HMI polls: read registers 0 to 13, read coils 0 to 31, refresh the watchdog (register 6).
// Before that one client arms the watchdog of unit 1 for an hour (registers 4 and 5).
//
//     modbus_load PORT CLIENTS SECONDS [echo]
//     modbus_load PORT CLIENTS SECONDS UNIT BAD_UNIT BAD_CLIENTS
//
// With "echo", against a TCP echo: each client sends the watchdog refresh's 12 bytes on a plain
// socket and reads them back, the floor of a request and its answer. With units, the clients
// measured ask UNIT (armed first in its place), and BAD_CLIENTS more ask BAD_UNIT the same, as
// fast as they are answered, unmeasured: the unit whose slot a test holds or slows.
//
// Prints one JSON line: requests a second over the measured seconds (after a half-second
// warm-up), p50 and p99 latency in milliseconds, and failed requests.

#include <arpa/inet.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Sample {
    Clock::time_point start;
    double milliseconds;
};

modbus_t* Connect(int port, int unit = 1) {
    modbus_t* modbus = modbus_new_tcp("127.0.0.1", port);
    if (modbus == nullptr || modbus_connect(modbus) != 0) {
        std::fprintf(stderr, "modbus_load: cannot connect to port %d\n", port);
        std::exit(1);
    }
    modbus_set_slave(modbus, unit);
    modbus_set_response_timeout(modbus, 5, 0);
    return modbus;
}

// A client of the echo: a plain connection, one refresh's bytes at a time.
class EchoClient {
  public:
    explicit EchoClient(int port) : m_socket(socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int on = 1;
        setsockopt(m_socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        const timeval timeout{5, 0};
        setsockopt(m_socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        if (connect(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            std::fprintf(stderr, "modbus_load: cannot connect to port %d\n", port);
            std::exit(1);
        }
    }
    ~EchoClient() { close(m_socket); }
    EchoClient(const EchoClient&) = delete;
    EchoClient& operator=(const EchoClient&) = delete;

    bool Request() {
        static constexpr std::uint8_t kRefresh[12] = {0, 1, 0, 0, 0, 6, 1, 6, 0, 6, 0, 1};
        if (write(m_socket, kRefresh, sizeof kRefresh) != sizeof kRefresh) {
            return false;
        }
        std::uint8_t answer[sizeof kRefresh];
        for (std::size_t got = 0; got < sizeof answer;) {
            const ssize_t length = read(m_socket, answer + got, sizeof answer - got);
            if (length <= 0) {
                return false;
            }
            got += static_cast<std::size_t>(length);
        }
        return true;
    }

  private:
    int m_socket;
};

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
    const bool echo = argc == 5 && std::string(argv[4]) == "echo";
    const bool units = argc == 7;
    if (argc != 4 && !echo && !units) {
        std::fprintf(stderr,
                     "usage: modbus_load PORT CLIENTS SECONDS [echo | UNIT BAD_UNIT "
                     "BAD_CLIENTS]\n");
        return 2;
    }
    const int port = std::atoi(argv[1]), clients = std::atoi(argv[2]);
    const double seconds = std::atof(argv[3]);
    const int unit = units ? std::atoi(argv[4]) : 1, badUnit = units ? std::atoi(argv[5]) : 0;
    const int badClients = units ? std::atoi(argv[6]) : 0;

    if (!echo) {
        modbus_t* setup = Connect(port, unit);
        const std::uint16_t arming[2] = {3600, 1};
        if (modbus_write_registers(setup, 4, 2, arming) != 2) {
            std::fprintf(stderr, "modbus_load: the watchdog would not arm\n");
            return 1;
        }
        modbus_close(setup);
        modbus_free(setup);
    }

    std::atomic<bool> stop{false};
    std::atomic<long> failures{0};
    std::vector<std::vector<Sample>> samples(static_cast<std::size_t>(clients));
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&, i] {
            std::vector<Sample>& mine = samples[static_cast<std::size_t>(i)];
            mine.reserve(1 << 20);
            const auto load = [&](auto&& request) {
                for (int step = i; !stop.load(std::memory_order_relaxed); ++step) {
                    const Clock::time_point start = Clock::now();
                    if (!request(step)) {
                        ++failures;
                        continue;
                    }
                    mine.push_back(
                        {start,
                         std::chrono::duration<double, std::milli>(Clock::now() - start).count()});
                }
            };
            if (echo) {
                EchoClient client(port);
                load([&](int) { return client.Request(); });
                return;
            }
            modbus_t* modbus = Connect(port, unit);
            load([&](int step) { return Request(modbus, step); });
            modbus_close(modbus);
            modbus_free(modbus);
        });
    }
    std::vector<std::thread> bad;
    for (int i = 0; i < badClients; ++i) {
        bad.emplace_back([&, i] {
            modbus_t* modbus = Connect(port, badUnit);
            for (int step = i; !stop.load(std::memory_order_relaxed); ++step) {
                Request(modbus, step);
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
    for (std::thread& thread : bad) {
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
