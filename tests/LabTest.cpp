// A lab of twenty: twenty `vlxsim serve --metrics` processes, each with a backplane of its own
// on a loopback address of its own (127.0.0.2 to 127.0.0.21), and one real Prometheus that
// scrapes them all every second from a file-based target list. Watchdogs are armed through the
// library's Modbus backend; five are let expire, and Prometheus's HTTP API must then count
// five expiries across the lab. Every process ends at the end, however the test ends.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/ChildProcess.h"
#include "support/HttpClient.h"
#include "support/MetricsServeProcess.h"
#include "support/RunProgram.h"
#include "support/ScratchFolder.h"
#include "vlxsim/vlxsim.h"

namespace fs = std::filesystem;

namespace {

constexpr int kServers = 20;
constexpr int kExpiring = 5;
constexpr char kPrometheus[] = "/usr/bin/prometheus";

std::string Address(int server) {
    return "127.0.0." + std::to_string(server + 2);
}

// A port free on 127.0.0.1 now, for a program that cannot be told to pick one itself.
int FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    close(fd);
    return port;
}

std::string UrlEncoded(const std::string& text) {
    std::string encoded;
    for (const unsigned char c : text) {
        if (std::isalnum(c) || c == '_' || c == '-' || c == '.') {
            encoded += static_cast<char>(c);
        } else {
            char escape[4];
            std::snprintf(escape, sizeof escape, "%%%02X", c);
            encoded += escape;
        }
    }
    return encoded;
}

class Prometheus {
  public:
    Prometheus(const fs::path& folder, const fs::path& config) {
        // The port is chosen free just before; should another take it meanwhile, again.
        for (int attempt = 0; attempt < 3 && !m_ready; ++attempt) {
            port = FreePort();
            m_process = std::make_unique<ChildProcess>(
                std::vector<std::string>{kPrometheus, "--config.file=" + config.string(),
                                         "--storage.tsdb.path=" + (folder / "data").string(),
                                         "--web.listen-address=127.0.0.1:" + std::to_string(port),
                                         "--log.level=warn"},
                folder / "prometheus-errors");
            for (int i = 0; i < 300 && m_process->Running() && !m_ready; ++i) {
                m_ready = HttpGet("127.0.0.1", port, "/-/ready").status == 200;
                if (!m_ready) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
            }
            if (!m_ready) {
                m_process->Stop(SIGKILL);
            }
        }
    }
    ~Prometheus() {
        if (m_process && m_process->Running()) {
            m_process->Stop(SIGTERM, 20'000);
        }
    }
    bool Ready() const { return m_ready; }
    int Stop() { return m_process->Stop(SIGTERM, 20'000); }

    // The value of an instant query's one result ("5"), or "" while there is none.
    std::string Query(const std::string& promql) const {
        const HttpReply reply =
            HttpGet("127.0.0.1", port, "/api/v1/query?query=" + UrlEncoded(promql));
        // {"status":"success","data":{"resultType":"vector","result":[{"metric":{},
        // "value":[1700000000.123,"5"]}]}}
        const std::size_t value = reply.body.find("\"value\":[");
        if (reply.status != 200 || value == std::string::npos) {
            return "";
        }
        const std::size_t open = reply.body.find(",\"", value);
        const std::size_t close = reply.body.find('"', open + 2);
        return open == std::string::npos || close == std::string::npos
                   ? ""
                   : reply.body.substr(open + 2, close - open - 2);
    }
    // Asks again, once a second, until the query gives the value or the time is up; the last
    // answer.
    std::string QueryUntil(const std::string& promql, const std::string& wanted,
                           std::chrono::seconds bound) const {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        std::string answer = Query(promql);
        while (answer != wanted && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            answer = Query(promql);
        }
        return answer;
    }

    int port = 0;

  private:
    std::unique_ptr<ChildProcess> m_process;
    bool m_ready = false;
};

// Arms the slot's watchdog on the server through the library's Modbus backend, as a
// controller program elsewhere in the lab would.
bool ArmOverModbus(const std::string& host, int port, int slot, int timeoutSeconds) {
    const std::string target = "modbus://" + host + ":" + std::to_string(port) + "?timeout=2000";
    if (vlxsim_UseTarget(target.c_str()) != 1) {
        return false;
    }
    const std::int32_t handle = uart_Open("");
    const bool armed = handle != 0 && vlx_SetModuleWDTConfig(handle, slot, 1, timeoutSeconds, 0);
    const bool refreshed = armed && timeoutSeconds > 1 && vlx_RefreshModuleWDT(handle, slot);
    uart_Close(handle);
    return armed && (timeoutSeconds == 1 || refreshed);
}

TEST(LabTest, PrometheusCountsTheExpiriesOfTwentyServers) {
    if (!fs::exists(kPrometheus)) {
        GTEST_SKIP() << "Debian's prometheus is not installed";
    }
    signal(SIGPIPE, SIG_IGN);
    ScratchFolder scratch("vlxsim-lab");
    // Linux routes all of 127/8 to the loopback device: each server has an address of its own.
    std::vector<std::unique_ptr<MetricsServeProcess>> servers;
    std::string targets;
    for (int i = 0; i < kServers; ++i) {
        const fs::path folder = scratch / ("server" + std::to_string(i + 2));
        fs::create_directory(folder);
        fs::permissions(folder, fs::perms::owner_all);
        servers.push_back(std::make_unique<MetricsServeProcess>(
            std::vector<std::string>{"/usr/bin/env",
                                     "VLXSIM_BACKPLANE=" + (folder / "backplane").string(),
                                     VLXSIM_PROGRAM, "serve", "--listen", Address(i) + ":0",
                                     "--metrics", Address(i) + ":0"},
            folder / "errors"));
        ASSERT_NE(servers.back()->metricsPort, 0) << Address(i) << ": " << servers.back()->Errors();
        ASSERT_NE(servers.back()->modbusPort, 0) << servers.back()->Errors();
        targets += std::string(targets.empty() ? "" : ", ") + "\"" + Address(i) + ":" +
                   std::to_string(servers.back()->metricsPort) + "\"";
    }
    std::ofstream(scratch / "targets.json")
        << "[{\"targets\": [" << targets << "], \"labels\": {\"lab\": \"bench\"}}]\n";
    std::ofstream(scratch / "prometheus.yml") << "global:\n"
                                                 "  scrape_interval: 1s\n"
                                                 "  scrape_timeout: 1s\n"
                                                 "  evaluation_interval: 1s\n"
                                                 "scrape_configs:\n"
                                                 "  - job_name: vlxsim\n"
                                                 "    file_sd_configs:\n"
                                                 "      - files: ['"
                                              << (scratch / "targets.json").string()
                                              << "']\n"
                                                 "        refresh_interval: 1s\n";
    Prometheus prometheus(scratch.path(), scratch / "prometheus.yml");
    ASSERT_TRUE(prometheus.Ready()) << ReadWholeFile(scratch / "prometheus-errors");
    const std::string scraped = std::to_string(kServers);
    ASSERT_EQ(prometheus.QueryUntil("count(up == 1)", scraped, std::chrono::seconds(60)), scraped)
        << ReadWholeFile(scratch / "prometheus-errors");

    // Five watchdogs of a second, let run out; fifteen of ten minutes, refreshed once.
    for (int i = 0; i < kServers; ++i) {
        const bool expiring = i < kExpiring;
        ASSERT_TRUE(
            ArmOverModbus(Address(i), servers[i]->modbusPort, i % VLXSIM_SLOTS, expiring ? 1 : 600))
            << Address(i);
    }
    const std::string expiries = std::to_string(kExpiring);
    EXPECT_EQ(prometheus.QueryUntil("sum(vlxsim_watchdog_expiries_total)", expiries,
                                    std::chrono::seconds(60)),
              expiries);
    EXPECT_EQ(prometheus.QueryUntil("sum(vlxsim_watchdog_state{state=\"expired\"})", expiries,
                                    std::chrono::seconds(30)),
              expiries);
    EXPECT_EQ(prometheus.QueryUntil("count(vlxsim_watchdog_refresh_margin_seconds)",
                                    std::to_string(kServers - kExpiring), std::chrono::seconds(30)),
              std::to_string(kServers - kExpiring));

    EXPECT_EQ(prometheus.Stop(), 0) << ReadWholeFile(scratch / "prometheus-errors");
    for (const auto& server : servers) {
        EXPECT_EQ(server->Stop(SIGTERM), 0) << server->Errors();
    }
}

}  // namespace
