// What the metrics cost: the time of a scrape of eight slots (GET /metrics over loopback, a
// connection each, as an idle `vlxsim serve --metrics` answers it), and how much they slow the
// Modbus path: `vlxsim serve` with and without --metrics under the same modbus_load, the two
// taking turns within each round (the order swapped every round), the one with metrics scraped
// ten times a second meanwhile, ten times as often as the lab scrapes.
//
//     metrics_cost VLXSIM MODBUS_LOAD [ROUNDS [SECONDS [CLIENTS [BASELINE_VLXSIM]]]]
//
// BASELINE_VLXSIM, another build's program (one without metrics, say), serves the turn without
// metrics in place of VLXSIM. Prints the scrape's times and, for each round, requests a second
// of both, the server's processor time a request (user and system, from /proc), and the ratios.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kScrapes = 2000;
constexpr auto kScrapeInterval = std::chrono::milliseconds(100);

// A program started with its standard output on a pipe.
struct Child {
    pid_t pid = -1;
    FILE* out = nullptr;

    Child(const std::vector<std::string>& argv, const std::string& backplane) {
        int pipeFds[2];
        if (pipe2(pipeFds, O_CLOEXEC) != 0) {
            return;
        }
        std::vector<char*> args;
        for (const std::string& arg : argv) {
            args.push_back(const_cast<char*>(arg.c_str()));
        }
        args.push_back(nullptr);
        pid = fork();
        if (pid == 0) {
            dup2(pipeFds[1], STDOUT_FILENO);
            if (!backplane.empty()) {
                setenv("VLXSIM_BACKPLANE", backplane.c_str(), 1);
            }
            execv(args[0], args.data());
            _exit(127);
        }
        close(pipeFds[1]);
        out = fdopen(pipeFds[0], "r");
    }
    ~Child() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        if (out != nullptr) {
            fclose(out);
        }
    }
    std::string Line() {
        char line[1024];
        return out != nullptr && std::fgets(line, sizeof line, out) != nullptr ? line : "";
    }
    int Wait() {
        int status = 0;
        waitpid(pid, &status, 0);
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

int PortAfter(const std::string& line, const std::string& marker) {
    const std::size_t at = line.find(marker);
    if (at == std::string::npos) {
        return 0;
    }
    const std::string rest = line.substr(at + marker.size());
    const std::size_t colon = rest.find(':');
    return colon == std::string::npos ? 0 : std::atoi(rest.c_str() + colon + 1);
}

// `vlxsim serve` on ports of the system's choosing, with or without metrics.
struct Server {
    Child child;
    int modbusPort = 0;
    int metricsPort = 0;

    Server(const std::string& vlxsim, const std::string& backplane, bool metrics)
        : child(Argv(vlxsim, metrics), backplane) {
        modbusPort = PortAfter(child.Line(), "listening on ");
        if (metrics) {
            metricsPort = PortAfter(child.Line(), "http://");
        }
    }
    static std::vector<std::string> Argv(const std::string& vlxsim, bool metrics) {
        std::vector<std::string> argv = {vlxsim, "serve", "--listen", "127.0.0.1:0"};
        if (metrics) {
            argv.insert(argv.end(), {"--metrics", "127.0.0.1:0"});
        }
        return argv;
    }
};

// One scrape, a connection of its own: the bytes of the answer, 0 when it failed.
std::size_t Scrape(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::size_t total = 0;
    static const char kRequest[] =
        "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        send(fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) > 0) {
        char buffer[65536];
        for (;;) {
            pollfd readable{fd, POLLIN, 0};
            if (poll(&readable, 1, 5000) <= 0) {
                total = 0;
                break;
            }
            const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0) {
                break;
            }
            total += static_cast<std::size_t>(got);
        }
    }
    close(fd);
    return total;
}

double At(std::vector<double> values, double share) {
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(share * static_cast<double>(values.size() - 1))];
}

// The processor time the process has used, user and system, in seconds.
double ProcessorSeconds(pid_t pid) {
    FILE* stat = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (stat == nullptr) {
        return 0;
    }
    char text[1024] = "";
    const std::size_t got = std::fread(text, 1, sizeof text - 1, stat);
    std::fclose(stat);
    text[got] = '\0';
    // Past the command's name in parentheses: state is field 3, utime 14 and stime 15.
    const char* after = std::strrchr(text, ')');
    unsigned long long user = 0, system = 0;
    if (after == nullptr ||
        std::sscanf(after + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &user,
                    &system) != 2) {
        return 0;
    }
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double Field(const std::string& json, const std::string& name) {
    const std::size_t at = json.find("\"" + name + "\": ");
    return at == std::string::npos ? 0 : std::atof(json.c_str() + at + name.size() + 4);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr,
                     "usage: metrics_cost VLXSIM MODBUS_LOAD [ROUNDS [SECONDS [CLIENTS "
                     "[BASELINE_VLXSIM]]]]\n");
        return 2;
    }
    const std::string vlxsim = argv[1], load = argv[2];
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 6;
    const std::string seconds = argc > 4 ? argv[4] : "3";
    const std::string clients = argc > 5 ? argv[5] : "4";
    const std::string baseline = argc > 6 ? argv[6] : vlxsim;
    signal(SIGPIPE, SIG_IGN);
    char folder[] = "/tmp/metrics-cost-XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        return 1;
    }
    const std::string plain = std::string(folder) + "/plain",
                      measured = std::string(folder) + "/metrics";
    int status = 0;
    {
        Server without(baseline, plain, false), with(vlxsim, measured, true);
        if (without.modbusPort == 0 || with.modbusPort == 0 || with.metricsPort == 0) {
            std::fprintf(stderr, "metrics_cost: a server did not start\n");
            return 1;
        }

        std::vector<double> times;
        std::size_t bytes = 0;
        for (int i = 0; i < kScrapes; ++i) {
            const Clock::time_point start = Clock::now();
            bytes = Scrape(with.metricsPort);
            times.push_back(
                std::chrono::duration<double, std::micro>(Clock::now() - start).count());
            if (bytes == 0) {
                std::fprintf(stderr, "metrics_cost: a scrape failed\n");
                return 1;
            }
        }
        std::printf(
            "scrape of eight slots (%zu bytes), %d scrapes: p50 %.0f us, p99 %.0f us, "
            "max %.0f us\n",
            bytes, kScrapes, At(times, 0.5), At(times, 0.99), At(times, 1.0));

        std::printf(
            "round  without req/s  with req/s  ratio  without us/req  with us/req  ratio\n");
        std::vector<double> ratios, cpuRatios;
        for (int round = 0; round < rounds && status == 0; ++round) {
            double perSecond[2] = {0, 0};   // without, with
            double perRequest[2] = {0, 0};  // the server's processor microseconds
            for (int turn = 0; turn < 2; ++turn) {
                const bool metrics = (turn == 0) == (round % 2 == 1);
                Server& server = metrics ? with : without;
                std::atomic<bool> stop{false};
                std::thread scraper([&] {
                    while (metrics && !stop) {
                        Scrape(with.metricsPort);
                        std::this_thread::sleep_for(kScrapeInterval);
                    }
                });
                const double cpuBefore = ProcessorSeconds(server.child.pid);
                Child run({load, std::to_string(server.modbusPort), clients, seconds}, "");
                const std::string json = run.Line();
                status = run.Wait();
                stop = true;
                scraper.join();
                perSecond[metrics ? 1 : 0] = Field(json, "per_second");
                // Its whole turn, warm-up included: about a tenth more requests than measured.
                perRequest[metrics ? 1 : 0] =
                    (ProcessorSeconds(server.child.pid) - cpuBefore) * 1e6 /
                    (Field(json, "requests") * (1 + 0.5 / std::atof(seconds.c_str())));
            }
            ratios.push_back(perSecond[1] / perSecond[0]);
            cpuRatios.push_back(perRequest[1] / perRequest[0]);
            std::printf("%5d  %12.0f  %10.0f  %5.3f  %14.2f  %11.2f  %5.3f\n", round + 1,
                        perSecond[0], perSecond[1], ratios.back(), perRequest[0], perRequest[1],
                        cpuRatios.back());
        }
        if (!ratios.empty()) {
            std::printf("requests a second, with/without: median %.3f, least %.3f, greatest %.3f\n",
                        At(ratios, 0.5), At(ratios, 0.0), At(ratios, 1.0));
            std::printf(
                "processor time a request, with/without: median %.3f, least %.3f, "
                "greatest %.3f\n",
                At(cpuRatios, 0.5), At(cpuRatios, 0.0), At(cpuRatios, 1.0));
        }
    }
    const std::string remove = std::string("rm -rf '") + folder + "'";
    [[maybe_unused]] const int removed = std::system(remove.c_str());
    return status;
}
