// `vlxsim serve --metrics` and `vlxsim metrics` scraped over HTTP on loopback, on ports the
// system picks: the exposition checked by promtool and against `vlxsim status --json` after
// each step of a table, the server's counters, and clients that misbehave while a scrape must
// still be answered.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <modbus/modbus.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/ChildProcess.h"
#include "support/HttpClient.h"
#include "support/MetricsServeProcess.h"
#include "support/RunProgram.h"
#include "support/ScratchBackplane.h"
#include "support/ServeProcess.h"
#include "vlxsim/vlxsim.h"

namespace fs = std::filesystem;

namespace {

// One scratch backplane serves a whole suite: SetUpTestSuite makes it, TearDownTestSuite drops it,
// and the suite derived from MetricsTest goes through the same pair again. Each test changes that
// backplane, through the library in this process or through the `vlxsim` program, then scrapes a
// server process over HTTP and compares the samples as text. The backplane is therefore the state
// that the test, the program and the server share, and SetUp resets it before every test.
std::optional<ScratchBackplane> g_scratch;
fs::path g_directory;  // g_scratch's

// Compared as a whole string, so a change of spacing, order or case in the header fails too.
constexpr char kContentType[] = "text/plain; version=0.0.4; charset=utf-8";
// These names serve both as the `op` label of vlxsim_fault_active and as the second word of a
// step's fault entries. An operation left out here is not compared at all, and one spelled
// differently from a fault entry would be expected to be 0.
constexpr const char* kSlotOps[] = {"vlx_WriteDO",
                                    "vlx_ReadDO",
                                    "vlx_WriteModuleSafeValueDO",
                                    "vlx_ReadModuleSafeValueDO",
                                    "vlx_SetModuleWDTConfig",
                                    "vlx_RefreshModuleWDT",
                                    "vlx_GetModuleWDTStatus",
                                    "vlx_InitModuleWDTInterrupt",
                                    "vlx_SetModuleWDTInterruptStatus",
                                    "vlx_UnregisterSlotInterrupt"};

ProgramRun Vlxsim(const Words& arguments, const RunOptions& options = {}) {
    return ScratchBackplane::Vlxsim(arguments, options);
}

// Each sample of an exposition, by its name and labels as written ("vlxsim_outputs{slot="0"}").
using Samples = std::map<std::string, std::string>;

// Splits at the last space, so a space inside a label value stays in the key:
// `vlxsim_outputs{slot="0"} 5` becomes the key `vlxsim_outputs{slot="0"}` with the value "5". A
// timestamp after the value would be taken for the value itself. Of two lines with the same key
// the later one wins.
Samples ParseSamples(const std::string& text) {
    Samples samples;
    for (const std::string& line : Lines(text)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        const std::size_t space = line.rfind(' ');
        samples[line.substr(0, space)] = line.substr(space + 1);
    }
    return samples;
}

// Gives a word no sample has for its value, so a missing sample can be expected with the same
// EXPECT_EQ as a number, and a failure prints it plainly.
std::string Sample(const Samples& samples, const std::string& key) {
    const auto found = samples.find(key);
    return found == samples.end() ? "absent" : found->second;
}

// Seconds as the exposition writes them ("4.321") in whole milliseconds.
long long Milliseconds(const std::string& seconds) {
    // Rounded, since the product of a decimal fraction may land just under the whole number and a
    // cast would then lose a millisecond. The text must be a number: std::stod throws on "absent",
    // so callers rule that out first where a sample may be missing.
    return std::llround(std::stod(seconds) * 1000);
}

// A `vlxsim serve` process with both listeners on ports the system picks; the tests take a port of
// 0 in metricsPort or modbusPort as a failed start. The path of its error output is fixed, so two
// of these alive at once would name the same file.
class Server : public MetricsServeProcess {
  public:
    explicit Server(const std::vector<std::string>& options = {})
        : MetricsServeProcess(Argv(options), g_directory / "serve-errors") {}

    HttpReply Get(const std::string& target, const std::string& from = "") const {
        return HttpGet("127.0.0.1", metricsPort, target, from);
    }
    Samples Scrape() const {
        const HttpReply reply = Get("/metrics");
        // Only an EXPECT, as the ASSERT macros need a function that returns nothing. After a bad
        // status the body is still parsed, and the caller's own checks then see "absent".
        EXPECT_EQ(reply.status, 200);
        return ParseSamples(reply.body);
    }
    // Waits (bounded) until the server holds this many descriptors.
    bool DescriptorsReach(int count) const {
        // The server closes its end in its own time after a client has gone, so the count is
        // polled: 1500 waits of 10 ms, some 15 seconds at most.
        for (int i = 0; i < 1500 && Descriptors() != count; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return Descriptors() == count;
    }

  private:
    // Runs while the base class is still to be constructed, so it is static and must not rely on
    // any member. The caller's options come last, after the two addresses.
    static std::vector<std::string> Argv(const std::vector<std::string>& options) {
        std::vector<std::string> argv = {VLXSIM_PROGRAM, "serve",     "--listen",
                                         "127.0.0.1:0",  "--metrics", "127.0.0.1:0"};
        argv.insert(argv.end(), options.begin(), options.end());
        return argv;
    }
};

// Hands the text over on standard input, where `promtool check metrics` reads it. Callers take
// exit status 0 as accepted and print both outputs otherwise.
ProgramRun Promtool(const std::string& exposition) {
    return Execute({"promtool", "check", "metrics"}, RunOptions().Input(exposition));
}

bool HavePromtool() {
    return OnPath("promtool");
}

// True when the peer closes the connection within the time (rather than the wait running out).
bool ClosedByPeerWithin(int fd, int timeoutMs) {
    // Fixed once, so bytes that keep arriving do not prolong the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char byte[512];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd readable{fd, POLLIN, 0};
        // The remaining time is checked before poll sees it, because a negative timeout would make
        // poll wait without end. A time that runs out and a poll that fails both count as not
        // closed.
        if (left.count() <= 0 || poll(&readable, 1, static_cast<int>(left.count())) <= 0) {
            return false;
        }
        // An orderly close gives 0 and a reset gives -1, and both mean the peer let go. Data is
        // read and thrown away, so an answer sent before the close does not end the wait.
        if (recv(fd, byte, sizeof byte, 0) <= 0) {
            return true;
        }
    }
}

// The fixture puts this process on the scratch backplane file and opens a port on it, so a test
// can change modules with direct library calls and see the result in what a separate server
// process reports.
class MetricsTest : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        g_scratch.emplace("vlxsim-metrics");
        g_directory = g_scratch->path();
        // Several tests write to connections the server may already have closed. With the signal
        // ignored such a write fails with an error instead of ending the test program.
        signal(SIGPIPE, SIG_IGN);
    }
    static void TearDownTestSuite() { g_scratch.reset(); }
    void SetUp() override {
        // A fatal failure here keeps the test body from running, so the tests can count on a reset
        // backplane and a usable m_port.
        ASSERT_TRUE(ScratchBackplane::Reset());
        ASSERT_EQ(vlxsim_UseBackplaneFile((g_directory / "backplane").c_str()), 1);
        m_port = uart_Open("");
        ASSERT_NE(m_port, 0);
    }
    void TearDown() override { uart_Close(m_port); }

    std::int32_t m_port = 0;
};

TEST_F(MetricsTest, AnswersEachPathAndMethodAsHttpHas) {
    Server server;
    ASSERT_NE(server.metricsPort, 0) << server.Errors();
    // A path that is not served gives 404, while any method but GET on a served path gives 405,
    // the made-up method BREW included. The paths with %00 must be judged whole.
    const struct {
        const char* method;
        const char* target;
        int status;
        const char* contentType;  // "" where any will do
    } cases[] = {
        {"GET", "/metrics", 200, kContentType},
        {"GET", "/healthz", 200, "text/plain; charset=utf-8"},
        {"GET", "/", 404, ""},
        {"GET", "/metrics/more", 404, ""},
        // Decoded, it would stop at the NUL.
        {"GET", "/metrics%00.txt", 404, ""},
        {"GET", "/metrics%00", 404, ""},
        {"GET", "/healthz%00x", 404, ""},
        {"POST", "/metrics", 405, ""},
        {"PUT", "/metrics", 405, ""},
        {"DELETE", "/healthz", 405, ""},
        {"OPTIONS", "/metrics", 405, ""},
        {"BREW", "/metrics", 405, ""},
    };
    for (const auto& each : cases) {
        const HttpReply reply =
            HttpRequest("127.0.0.1", server.metricsPort, each.method, each.target);
        EXPECT_EQ(reply.status, each.status) << each.method << " " << each.target;
        // An empty string in the table marks a row whose content type is not checked.
        if (*each.contentType != '\0') {
            EXPECT_EQ(HeaderValue(reply, "Content-Type"), each.contentType) << each.target;
        }
        // Each 405 must also name the method that is allowed, as HTTP requires of that status.
        if (each.status == 405) {
            EXPECT_EQ(HeaderValue(reply, "Allow"), "GET") << each.method;
        }
    }
    EXPECT_EQ(server.Get("/healthz").body, "ok");
    EXPECT_EQ(server.Stop(), 0) << server.Errors();
}

// As Prometheus does, a scraper keeps its connection from one scrape to the next; a GET with a
// body is no scrape, and is let go unanswered.
TEST_F(MetricsTest, KeepsTheConnectionForTheNextScrape) {
    Server server;
    ASSERT_NE(server.metricsPort, 0) << server.Errors();
    const int fd = ConnectTcp("127.0.0.1", server.metricsPort);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string first;
    // The connection is meant to stay open, so the end of the reply is known by its body and not
    // by a close. The reply may come in pieces; a hundred polls of 100 ms bound the wait to about
    // ten seconds.
    for (int i = 0; i < 100 && first.find("\r\n\r\nok") == std::string::npos; ++i) {
        pollfd readable{fd, POLLIN, 0};
        char buffer[4096];
        if (poll(&readable, 1, 100) > 0) {
            const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
            // A result of 0 here would mean the server closed the connection after one reply,
            // which is just what the test rules out.
            ASSERT_GT(got, 0) << "closed after the first request: " << first;
            first.append(buffer, static_cast<std::size_t>(got));
        }
    }
    EXPECT_EQ(ParseReply(first).status, 200) << first;
    // HTTP/1.1 keeps a connection open by default, so the reply should carry no Connection header.
    EXPECT_EQ(HeaderValue(ParseReply(first), "Connection"), "");
    // The second request goes over the same socket, and asks for a close so that ReadUntilClosed
    // comes to an end.
    ASSERT_TRUE(SendAll(fd, "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    const HttpReply second = ParseReply(ReadUntilClosed(fd));
    close(fd);
    EXPECT_EQ(second.status, 200);
    EXPECT_NE(second.body.find("vlxsim_module_present{slot=\"0\"}"), std::string::npos);

    const int withBody = ConnectTcp("127.0.0.1", server.metricsPort);
    ASSERT_GE(withBody, 0);
    ASSERT_TRUE(
        SendAll(withBody, "GET /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"));
    // The request is complete, body included, so the close is an answer to the body and not to a
    // client that stalled half-way.
    EXPECT_TRUE(ClosedByPeerWithin(withBody, 10'000));
    close(withBody);
}

// After each step, what the metrics say of every slot is what `vlxsim status --json` says
// (scraped first, so the time left may only have gone down since), and promtool accepts them.
TEST_F(MetricsTest, AgreeWithStatusAfterEachStep) {
    if (!HavePromtool()) {
        GTEST_SKIP() << "promtool (Debian's prometheus) is not installed";
    }
    Server server;
    ASSERT_NE(server.metricsPort, 0) << server.Errors();
    const std::int32_t h = m_port;
    // The steps build on each other and nothing is reset between them: the slot armed and
    // refreshed early on is the one expired later, and its counters carry through to the last row.
    // Moving or removing a row changes what the later ones compare.
    const struct {
        const char* name;
        std::function<void()> act;
        // Each row lists all the faults pending after its step, not just the ones it adds, which
        // is why the row that heals has an empty set. Slot 4 has no entry of its own for WriteDO,
        // as it fails as a whole and the status shows that.
        std::set<std::string> faults;  // "SLOT OP" of each fault to come, besides failing slots
    } steps[] = {
        {"power-on", [] {}, {}},
        {"write outputs and a safe value",
         [h] {
             ASSERT_EQ(vlx_WriteDO(h, 0, 32, 0xa5a5a5a5), 1);
             ASSERT_EQ(vlx_WriteModuleSafeValueDO(h, 0, 32, 0x3c), 1);
         },
         {}},
        {"arm", [h] { ASSERT_EQ(vlx_SetModuleWDTConfig(h, 2, 1, 30, 0), 1); }, {}},
        {"refresh",
         [h] {
             ASSERT_EQ(vlx_RefreshModuleWDT(h, 2), 1);
             ASSERT_EQ(vlx_RefreshModuleWDT(h, 2), 1);
         },
         {}},
        {"arm with the interrupt on",
         [h] {
             ASSERT_EQ(vlx_SetModuleWDTInterruptStatus(5, 1), 1);
             ASSERT_EQ(vlx_SetModuleWDTConfig(h, 5, 1, 60, 0), 1);
         },
         {}},
        {"expire",
         [] {
             ASSERT_EQ(Vlxsim({"expire", "2"}).status, 0);
             ASSERT_EQ(Vlxsim({"expire", "5"}).status, 0);
         },
         {}},
        {"fail",
         [] {
             ASSERT_EQ(Vlxsim({"fail", "4"}).status, 0);
             ASSERT_EQ(Vlxsim({"fail", "6", "WriteDO", "2"}).status, 0);
             ASSERT_EQ(Vlxsim({"fail", "all", "ReadDO"}).status, 0);
         },
         {"6 vlx_WriteDO", "0 vlx_ReadDO", "1 vlx_ReadDO", "2 vlx_ReadDO", "3 vlx_ReadDO",
          "4 vlx_ReadDO", "5 vlx_ReadDO", "6 vlx_ReadDO", "7 vlx_ReadDO"}},
        {"heal",
         [] {
             ASSERT_EQ(Vlxsim({"heal", "all"}).status, 0);
         },
         {}},
        {"configure",
         [] {
             ASSERT_EQ(Vlxsim({"config", "0:16,2,7:8"}).status, 0);
         },
         {}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        // An ASSERT that fails inside the step's lambda leaves only the lambda, so the scrape and
        // the comparison below still run.
        step.act();
        const HttpReply reply = server.Get("/metrics");
        ASSERT_EQ(reply.status, 200);
        const ProgramRun checked = Promtool(reply.body);
        EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
        const Samples metrics = ParseSamples(reply.body);
        for (int slot = 0; slot < VLXSIM_SLOTS; ++slot) {
            SCOPED_TRACE("slot " + std::to_string(slot));
            auto status = ServedSlot(g_directory, slot);
            // The closing brace is left off so that `of` can add more labels before it. For slot 4
            // and one operation the key becomes `vlxsim_fault_active{slot="4",op="vlx_WriteDO"}`,
            // in the same order of labels as the exposition writes.
            const std::string label = "{slot=\"" + std::to_string(slot) + "\"";
            const auto of = [&](const std::string& name, const std::string& more = "") {
                return Sample(metrics, name + label + more + "}");
            };
            const auto flag = [&](const std::string& field) {
                return status[field] == "true" ? "1" : "0";
            };
            EXPECT_EQ(of("vlxsim_module_present"), flag("present"));
            EXPECT_EQ(of("vlxsim_module_damaged"), flag("damaged"));
            // An empty slot still reports that it is not present and not damaged, but its other
            // samples must be left out, since a 0 would pass for a real reading. After the last
            // step this holds for slots 1, 3, 4, 5 and 6.
            if (status["present"] != "true") {
                EXPECT_EQ(of("vlxsim_module_channels"), "absent");
                EXPECT_EQ(of("vlxsim_fault_active", ",op=\"vlx_WriteDO\""), "absent");
                continue;
            }
            EXPECT_EQ(of("vlxsim_module_channels"), status["channels"]);
            EXPECT_EQ(of("vlxsim_outputs"), status["outputs"]);
            EXPECT_EQ(of("vlxsim_safe_outputs"), status["safeValue"]);
            // The state is spread over three samples, one for each name: the current one must be 1
            // and the other two 0, so a state that lingers after a change is caught.
            for (const char* state : {"off", "running", "expired"}) {
                EXPECT_EQ(of("vlxsim_watchdog_state", std::string(",state=\"") + state + "\""),
                          status["watchdog"] == state ? "1" : "0")
                    << state;
            }
            EXPECT_EQ(of("vlxsim_watchdog_timeout_seconds"), status["timeoutSeconds"]);
            const long long leftMetrics = Milliseconds(of("vlxsim_watchdog_time_left_seconds"));
            const long long leftStatus = std::stoll(status["timeLeftMs"]);
            // The status is read after the scrape and after promtool has run, so its time left may
            // be lower by up to two seconds but never higher. With 29950 ms scraped, a later 29400
            // passes as 550 ms apart, while 29951 fails.
            EXPECT_TRUE(leftMetrics >= leftStatus && leftMetrics - leftStatus <= 2000)
                << "metrics " << leftMetrics << " ms, status later " << leftStatus << " ms";
            const std::string margin = of("vlxsim_watchdog_refresh_margin_seconds");
            // With no margin recorded yet the sample has to be missing, because a 0 would say that
            // a refresh came at the very last moment.
            if (status["leastMarginMs"] == "null") {
                EXPECT_EQ(margin, "absent");
            } else {
                // Fatal, because the conversion on the next line throws on "absent".
                ASSERT_NE(margin, "absent");
                EXPECT_EQ(Milliseconds(margin), std::stoll(status["leastMarginMs"]));
            }
            EXPECT_EQ(of("vlxsim_watchdog_refreshes_total"), status["refreshes"]);
            EXPECT_EQ(of("vlxsim_watchdog_expiries_total"), status["expiries"]);
            EXPECT_EQ(of("vlxsim_interrupts_total"), status["interrupts"]);
            for (const char* op : kSlotOps) {
                // A slot failing as a whole has every operation active; otherwise only the pairs
                // listed in the step are. In the "fail" step slot 4 shows 1 for all ten names,
                // slot 6 only for WriteDO and ReadDO, and slot 0 only for ReadDO.
                const bool active = status["failing"] == "true" ||
                                    step.faults.count(std::to_string(slot) + " " + op) > 0;
                EXPECT_EQ(of("vlxsim_fault_active", std::string(",op=\"") + op + "\""),
                          active ? "1" : "0")
                    << op;
            }
        }
    }
    // The steps moved what they were meant to: the table compared something.
    const Samples last = server.Scrape();
    // The expiry came three steps before the end, so this also shows that the count outlives
    // healing and a new configuration that keeps the slot.
    EXPECT_EQ(Sample(last, "vlxsim_watchdog_expiries_total{slot=\"2\"}"), "1");
    EXPECT_EQ(Sample(last, "vlxsim_interrupts_total{slot=\"7\"}"), "0");
    EXPECT_EQ(Sample(last, "vlxsim_module_channels{slot=\"0\"}"), "16");
}

TEST_F(MetricsTest, CountsRequestsExceptionsAndConnections) {
    Server server;
    ASSERT_NE(server.modbusPort, 0) << server.Errors();
    modbus_t* client = modbus_new_tcp("127.0.0.1", server.modbusPort);
    ASSERT_NE(client, nullptr);
    ASSERT_EQ(modbus_connect(client), 0);
    std::uint16_t registers[2];
    modbus_set_slave(client, 1);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(modbus_read_registers(client, 0, 2, registers), 2);
    }
    EXPECT_EQ(modbus_write_register(client, 7, 1), -1);  // read only: 02
    modbus_set_slave(client, 9);
    // Refused for its unit, yet still counted under function 3: the three good reads and this one
    // make the 4 expected below.
    EXPECT_EQ(modbus_read_registers(client, 0, 2, registers), -1);  // no such unit: 0B
    // The first byte is the unit and the second the function, 0x41 being the 65 in the expected
    // label. The raw request carries its own unit, so the 9 set just above does not apply to it.
    const std::uint8_t unknown[] = {1, 0x41};                       // no such function: 01
    ASSERT_GT(modbus_send_raw_request(client, unknown, sizeof unknown), 0);
    std::uint8_t answer[MODBUS_TCP_MAX_ADU_LENGTH];
    // Takes the exception reply as plain bytes, so its length is above 0 although the request was
    // refused. Waiting for it also makes sure the server has dealt with the request before the
    // scrape.
    EXPECT_GT(modbus_receive_confirmation(client, answer), 0);

    const Samples during = server.Scrape();
    // Functions are labelled in decimal and exception codes as two hexadecimal digits. The two
    // rows of 0 show that a function or code not met so far is written out as 0 and not left out.
    // The one connection is the client above, still open during the scrape.
    const struct {
        const char* sample;
        const char* value;
    } expected[] = {
        {"vlxsim_modbus_requests_total{function=\"3\"}", "4"},
        {"vlxsim_modbus_requests_total{function=\"6\"}", "1"},
        {"vlxsim_modbus_requests_total{function=\"65\"}", "1"},
        {"vlxsim_modbus_requests_total{function=\"16\"}", "0"},
        {"vlxsim_modbus_exceptions_total{code=\"01\"}", "1"},
        {"vlxsim_modbus_exceptions_total{code=\"02\"}", "1"},
        {"vlxsim_modbus_exceptions_total{code=\"0B\"}", "1"},
        {"vlxsim_modbus_exceptions_total{code=\"04\"}", "0"},
        {"vlxsim_modbus_connections", "1"},
    };
    for (const auto& each : expected) {
        EXPECT_EQ(Sample(during, each.sample), each.value) << each.sample;
    }
    modbus_close(client);
    modbus_free(client);
    std::string connections;
    // The server notices the closed connection in its own time, so it is scraped again every 10
    // ms, up to 500 times. An empty start value makes sure of at least one scrape.
    for (int i = 0; i < 500 && connections != "0"; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        connections = Sample(server.Scrape(), "vlxsim_modbus_connections");
    }
    EXPECT_EQ(connections, "0");
}

TEST_F(MetricsTest, MetricsAloneHaveNoModbusFamilies) {
    if (!HavePromtool()) {
        GTEST_SKIP() << "promtool (Debian's prometheus) is not installed";
    }
    MetricsServeProcess alone({VLXSIM_PROGRAM, "metrics", "--listen", "127.0.0.1:0"},
                              g_directory / "metrics-errors");
    ASSERT_NE(alone.metricsPort, 0) << alone.Errors();
    // Armed from this process, so that the running state found below can only have come from the
    // shared backplane.
    ASSERT_EQ(vlx_SetModuleWDTConfig(m_port, 3, 1, 20, 0), 1);
    const HttpReply reply = HttpGet("127.0.0.1", alone.metricsPort, "/metrics");
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(HeaderValue(reply, "Content-Type"), kContentType);
    const Samples samples = ParseSamples(reply.body);
    EXPECT_EQ(Sample(samples, "vlxsim_watchdog_state{slot=\"3\",state=\"running\"}"), "1");
    EXPECT_EQ(Sample(samples, "vlxsim_modbus_connections"), "absent");
    // Searches the raw text, because ParseSamples drops the comment lines and a HELP or TYPE line
    // for an unused family would go unseen there.
    EXPECT_EQ(reply.body.find("vlxsim_modbus_"), std::string::npos);
    const ProgramRun checked = Promtool(reply.body);
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
    EXPECT_EQ(alone.Stop(), 0) << alone.Errors();
}

TEST_F(MetricsTest, RefusesBadAddressesAndRemoteWithoutLeave) {
    // Every row must end with status 2 and a single line of error that contains the given words.
    // The rows cover a port with a leading zero, an option left without its value, and an option
    // repeated in its other spelling, with an equals sign.
    const struct {
        const char* arguments;
        const char* says;
    } cases[] = {
        {"metrics --listen 0.0.0.0:0", "needs --allow-remote"},
        {"serve --listen 127.0.0.1:0 --metrics 0.0.0.0:0", "needs --allow-remote"},
        {"serve --listen 127.0.0.1:0 --metrics", "--metrics needs a value"},
        {"serve --listen 127.0.0.1:0 --metrics 127.0.0.1:09464", "--metrics takes HOST:PORT"},
        {"metrics --listen 127.0.0.1", "--listen takes HOST:PORT"},
        {"metrics --port 9464", "metrics: no option"},
        {"serve --listen 127.0.0.1:0 --metrics 127.0.0.1:0 --metrics 127.0.0.1:0",
         "--metrics given twice"},
        {"metrics --listen 127.0.0.1:0 --listen=127.0.0.1:0", "--listen given twice"},
    };
    for (const auto& each : cases) {
        // Bounded: a server that does start is ended after 10 seconds.
        const ProgramRun run =
            Vlxsim(WordsOf(each.arguments), RunOptions().Within(std::chrono::seconds(10)));
        EXPECT_EQ(run.status, 2) << each.arguments;
        EXPECT_NE(run.err.find(each.says), std::string::npos) << each.arguments << ": " << run.err;
        EXPECT_EQ(Lines(run.err).size(), 1u) << run.err;
    }
}

// serve raises its descriptor limit for the metrics' connections too, or says it cannot.
TEST_F(MetricsTest, TheDescriptorLimitHasRoomForTheMetrics) {
    // 1000 clients, the wakes of the 128 client loops and the server's own fit 1150
    // descriptors; the metrics' 76 more do not. (A server that does start is ended after 10
    // seconds.)
    const ProgramRun run = Execute(
        AfterShellSetup("ulimit -n 1150", {VLXSIM_PROGRAM, "serve", "--listen", "127.0.0.1:0",
                                           "--max-clients", "1000", "--metrics", "127.0.0.1:0"}),
        RunOptions().Within(std::chrono::seconds(10)));
    // The shell's ulimit lowers the hard limit along with the soft one, so the server cannot raise
    // it again. Without the 76 for the metrics it would need 1220 - 76 = 1144, which fits in 1150,
    // so it is the metrics alone that tip it over.
    EXPECT_EQ(run.status, 2) << run.out << run.err;
    EXPECT_NE(run.err.find("needs 1220 descriptors; this process may have 1150"), std::string::npos)
        << run.err;
}

// Every descriptor limit of its own raised as far as allowed, for the thousand connections.
void RaiseDescriptorLimit() {
    // A process may raise its soft limit up to the hard one without privilege. The change is not
    // undone: it lasts for the rest of the test program and passes to the processes it starts
    // later.
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

// Starts a fresh server for each test and remembers how many descriptors it holds at rest. Each
// test must close its own sockets before it returns, since TearDown waits for that count to come
// back.
class MisbehavingClientsTest : public MetricsTest {
  protected:
    void SetUp() override {
        // The base comes first, so that the backplane is reset and in use before the server starts
        // on it.
        MetricsTest::SetUp();
        m_server.emplace();
        ASSERT_NE(m_server->metricsPort, 0) << m_server->Errors();
        // Counted before any connection, all of the server's own opened as it started.
        m_descriptors = m_server->Descriptors();
        ASSERT_EQ(m_server->Get("/metrics").status, 200);
    }
    void TearDown() override {
        // Nothing of the bad clients is left with the server once they are gone.
        if (m_server) {
            // An EXPECT and not an ASSERT, so that the server is still stopped and the base still
            // torn down when descriptors are left over.
            EXPECT_TRUE(m_server->DescriptorsReach(m_descriptors))
                << m_server->Descriptors() << " descriptors, " << m_descriptors << " before";
            EXPECT_EQ(m_server->Stop(), 0) << m_server->Errors();
        }
        MetricsTest::TearDown();
    }
    void ExpectScrapeAnswered(const std::string& from = "") {
        const HttpReply reply = m_server->Get("/metrics", from);
        EXPECT_EQ(reply.status, 200);
        // Looks for the highest slot, so a body that breaks off after the first few does not pass.
        // It relies on slot 7 being there after a reset.
        EXPECT_NE(reply.body.find("vlxsim_module_present{slot=\"7\"} 1"), std::string::npos);
    }

    std::optional<Server> m_server;
    int m_descriptors = 0;
};

TEST_F(MisbehavingClientsTest, LongRequestLinesAreRefused) {
    const struct {
        std::size_t length;
        bool mayReset;  // the server may close before the client has sent it all, so that
                        // the kernel drops the answer
    } lines[] = {{20'000, false}, {1'000'000, true}};
    for (const auto& line : lines) {
        const int fd = ConnectTcp("127.0.0.1", m_server->metricsPort);
        ASSERT_GE(fd, 0);
        // The result is not checked, because the server may refuse and close while the longer line
        // is still being sent. A status of 0 then stands for no answer received.
        SendAll(fd, "GET /" + std::string(line.length, 'm') + " HTTP/1.1\r\nHost: x\r\n\r\n");
        const int status = ParseReply(ReadUntilClosed(fd)).status;
        EXPECT_TRUE(status == 414 || (line.mayReset && status == 0))
            << line.length << ": " << status;
        close(fd);
        ExpectScrapeAnswered();
    }
    // Here every single line is short, at most 37 bytes, but 2000 of them come to about 73 kB. It
    // is the headers taken together that must be refused, with 431 in place of 414.
    const int fd = ConnectTcp("127.0.0.1", m_server->metricsPort);
    ASSERT_GE(fd, 0);
    std::string headers = "GET /metrics HTTP/1.1\r\nHost: x\r\n";
    for (int i = 0; i < 2000; ++i) {
        headers += "X-Filler-" + std::to_string(i) + ": " + std::string(20, 'f') + "\r\n";
    }
    SendAll(fd, headers + "\r\n");
    EXPECT_EQ(ParseReply(ReadUntilClosed(fd)).status, 431);
    close(fd);
    ExpectScrapeAnswered();
}

// The faults still to come, as the control interface reads them for vlxsim_fault_active.
TEST_F(MetricsTest, ReadFaultsCountsWhatIsLeft) {
    std::int32_t counts[VLXSIM_OP_COUNT];
    ASSERT_EQ(vlxsim_FailNext(3, VLXSIM_OP_WRITE_DO, 2), 1);
    ASSERT_EQ(vlxsim_FailNext(VLXSIM_ALL_SLOTS, VLXSIM_OP_READ_DO, 1), 1);
    ASSERT_EQ(vlxsim_ReadFaults(3, counts), 1);
    EXPECT_EQ(counts[VLXSIM_OP_WRITE_DO], 2);
    EXPECT_EQ(counts[VLXSIM_OP_READ_DO], 0);  // set for any slot, not for this one
    // The failing write uses up one of the two faults set for this slot, so 1 is left.
    EXPECT_EQ(vlx_WriteDO(m_port, 3, 32, 1), 0);
    ASSERT_EQ(vlxsim_ReadFaults(3, counts), 1);
    EXPECT_EQ(counts[VLXSIM_OP_WRITE_DO], 1);
    // Faults set for any slot are kept in a count of their own, apart from those of each slot, so
    // the read fault is found here and the write fault of slot 3 is not.
    ASSERT_EQ(vlxsim_ReadFaults(VLXSIM_ALL_SLOTS, counts), 1);
    EXPECT_EQ(counts[VLXSIM_OP_READ_DO], 1);
    EXPECT_EQ(counts[VLXSIM_OP_WRITE_DO], 0);
    std::uint32_t value = 0;
    // Slot 5 has no fault of its own, so this read uses up the one set for any slot and brings
    // that count from 1 to 0.
    EXPECT_EQ(vlx_ReadDO(m_port, 5, 32, &value), 0);
    ASSERT_EQ(vlxsim_ReadFaults(VLXSIM_ALL_SLOTS, counts), 1);
    EXPECT_EQ(counts[VLXSIM_OP_READ_DO], 0);
    // Slots run from 0 to 7, so 8 is the first number past the end. A number out of range or a
    // null array is refused with 0.
    EXPECT_EQ(vlxsim_ReadFaults(8, counts), 0);
    EXPECT_EQ(vlxsim_ReadFaults(-2, counts), 0);
    EXPECT_EQ(vlxsim_ReadFaults(0, nullptr), 0);
}

// The read a scrape makes: the module and its faults at once, or 2 at once for a slot that
// another process holds.
TEST_F(MetricsTest, ReadModuleNowSaysWhenTheSlotIsHeld) {
    ASSERT_EQ(vlx_WriteDO(m_port, 3, 32, 9), 1);
    ASSERT_EQ(vlxsim_FailNext(3, VLXSIM_OP_READ_DO, 2), 1);
    ASSERT_EQ(vlxsim_FailNext(VLXSIM_ALL_SLOTS, VLXSIM_OP_WRITE_DO, 1), 1);
    vlxsim_ModuleState module{};
    std::int32_t faults[VLXSIM_OP_COUNT];
    ASSERT_EQ(vlxsim_ReadModuleNow(3, &module, faults), 1);
    EXPECT_EQ(module.outputs, 9u);
    EXPECT_EQ(faults[VLXSIM_OP_READ_DO], 2);
    EXPECT_EQ(faults[VLXSIM_OP_WRITE_DO], 0);
    // With all slots asked for there is no single module to return, so the module pointer must be
    // null; passing one is refused further down. Only the faults set for any slot come back.
    ASSERT_EQ(vlxsim_ReadModuleNow(VLXSIM_ALL_SLOTS, nullptr, faults), 1);
    EXPECT_EQ(faults[VLXSIM_OP_WRITE_DO], 1);
    EXPECT_EQ(vlxsim_ReadModuleNow(8, &module, faults), 0);
    EXPECT_EQ(vlxsim_ReadModuleNow(-2, &module, faults), 0);
    EXPECT_EQ(vlxsim_ReadModuleNow(3, nullptr, nullptr), 0);
    EXPECT_EQ(vlxsim_ReadModuleNow(VLXSIM_ALL_SLOTS, &module, faults), 0);

    // The helper prints "held" once it has the lock, so reading that line keeps the test from
    // running ahead of it. Stopped by the signal that follows, the helper keeps the lock and
    // cannot let go of it by itself.
    ChildProcess holder({VLX_PROBE, "hold-lock", "3"}, g_directory / "holder.err");
    ASSERT_EQ(holder.ReadLine(), "held");
    ASSERT_EQ(kill(holder.Pid(), SIGSTOP), 0);
    EXPECT_EQ(vlxsim_ReadModuleNow(3, &module, nullptr), 2);
    ASSERT_EQ(vlxsim_ReadModuleNow(2, &module, nullptr), 1);
    EXPECT_EQ(module.present, 1);
    EXPECT_EQ(vlxsim_ReadModuleNow(VLXSIM_ALL_SLOTS, nullptr, faults), 1) << "from another slot";
    // SIGKILL ends even a stopped process, and the kernel then releases its lock, so the slot
    // reads normally again. The -1 is what Stop gives here for a process ended by a signal.
    EXPECT_EQ(holder.Stop(SIGKILL), -1);
    EXPECT_EQ(vlxsim_ReadModuleNow(3, &module, nullptr), 1);
}

TEST_F(MisbehavingClientsTest, SlowClientsAreClosedAndHoldUpNoScrape) {
    std::vector<int> slow;
    // Three ways to stall: sending nothing, stopping within the request line, and stopping within
    // the headers. All three connections are still open when the scrape is made.
    for (const char* part : {"", "GET /metr", "GET /metrics HTTP/1.1\r\nHost: x"}) {
        const int fd = ConnectTcp("127.0.0.1", m_server->metricsPort);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(SendAll(fd, part));
        slow.push_back(fd);
    }
    ExpectScrapeAnswered();
    for (const int fd : slow) {
        // Five seconds of silence closes it; the wait is bounded well past that.
        EXPECT_TRUE(ClosedByPeerWithin(fd, 30'000));
        close(fd);
    }
}

TEST_F(MisbehavingClientsTest, AThousandConnectionsLeaveRoomForAScrape) {
    RaiseDescriptorLimit();
    std::vector<int> held;
    for (int i = 0; i < 1000; ++i) {
        // Non-blocking, so that connect returns at once even when the server no longer accepts; a
        // blocking one could hang on a full backlog.
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ASSERT_GE(fd, 0) << "connection " << i;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(m_server->metricsPort));
        inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
        // Not waited for: those past the server's bounds are closed or left in the backlog.
        connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        held.push_back(fd);
    }
    // The scrape comes from another loopback address, as a Prometheus elsewhere would.
    ExpectScrapeAnswered("127.0.0.2");
    // All thousand were opened, but the server may hold at most 64 descriptors more than it did at
    // rest, its bound for metrics connections.
    EXPECT_LE(m_server->Descriptors(), m_descriptors + 64) << "connections beyond the bound";
    for (const int fd : held) {
        close(fd);
    }
    // This scrape comes from the same address as the thousand, to show that closing them gives
    // that address its places back.
    ExpectScrapeAnswered();
}

// Clients that send a byte a second are never silent for long enough to be closed for it:
// sixteen from each of four addresses fill every place the server has. A scrape from another
// address takes the place of one of them at once, and one from theirs too once they have
// waited a second; one more of theirs before then is closed at once.
TEST_F(MisbehavingClientsTest, TricklingClientsAreClosedOnceTheirRequestTakesTooLong) {
    RaiseDescriptorLimit();
    std::vector<int> trickling;
    for (int address = 2; address <= 5; ++address) {
        for (int i = 0; i < 16; ++i) {
            const int fd = ConnectTcp("127.0.0.1", m_server->metricsPort,
                                      "127.0.0." + std::to_string(address));
            ASSERT_GE(fd, 0);
            trickling.push_back(fd);
        }
    }
    // Four addresses with 16 connections each make 64. The checks below mean something only when
    // every place is taken, so the test waits until the server has accepted them all.
    ASSERT_TRUE(m_server->DescriptorsReach(m_descriptors + 64));
    const auto start = std::chrono::steady_clock::now();

    const int beyond = ConnectTcp("127.0.0.1", m_server->metricsPort, "127.0.0.3");
    ASSERT_GE(beyond, 0);
    // Three seconds is less than the five of silence that would close an idle connection, so a
    // close within this time is a refusal for want of a place.
    EXPECT_TRUE(ClosedByPeerWithin(beyond, 3'000));
    close(beyond);
    ExpectScrapeAnswered("127.0.0.6");

    // 131 bytes with no blank line at the end: at a byte a second it would take over two minutes
    // to send and would still not be a complete request. Only the server's own limit on a
    // request's time can end these connections within the 25 seconds allowed.
    const std::string request = "GET /metrics HTTP/1.1\r\nX-Slow: " + std::string(100, 's');
    std::vector<bool> closed(trickling.size());
    int left = static_cast<int>(trickling.size());
    for (std::size_t sent = 0; left > 0 && sent < request.size() &&
                               std::chrono::steady_clock::now() - start < std::chrono::seconds(25);
         ++sent) {
        for (std::size_t i = 0; i < trickling.size(); ++i) {
            if (!closed[i]) {
                // The result is ignored, as the server may have closed this connection since the
                // last look; the check further down finds that out.
                send(trickling[i], &request[sent], 1, MSG_NOSIGNAL);
            }
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
        // Two rounds of a second have passed, so the old connections have now waited longer than
        // the second that protected them. A client from one of the four full addresses must get a
        // place too, as well as one from a new address.
        if (sent == 1) {
            ExpectScrapeAnswered("127.0.0.4");
            ExpectScrapeAnswered("127.0.0.7");
        }
        for (std::size_t i = 0; i < trickling.size(); ++i) {
            char byte;
            // Looks without waiting: 0 means the server has closed the connection, while -1 with
            // nothing to read leaves it counted as open. The descriptor itself stays open until
            // the end, so its number is not reused while the loop still goes by it.
            if (!closed[i] && recv(trickling[i], &byte, 1, MSG_DONTWAIT) == 0) {
                closed[i] = true;
                --left;
            }
        }
    }
    EXPECT_EQ(left, 0) << "of 64 still open after "
                       << std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::steady_clock::now() - start)
                              .count()
                       << " s";
    ExpectScrapeAnswered("127.0.0.6");
    for (const int fd : trickling) {
        close(fd);
    }
}

// Where loopback is asked for, 127.0.0.1 written as an IPv6 address is loopback too.
TEST_F(MetricsTest, AnIpv4MappedLoopbackAddressNeedsNoPermission) {
    MetricsServeProcess alone({VLXSIM_PROGRAM, "metrics", "--listen", "[::ffff:127.0.0.1]:0"},
                              g_directory / "mapped-errors");
    ASSERT_NE(alone.metricsPort, 0) << alone.Errors();
    EXPECT_EQ(HttpGet("127.0.0.1", alone.metricsPort, "/healthz").status, 200);
    // Even with the server up, a warning would mean the address had been taken for a remote one.
    EXPECT_EQ(alone.Errors().find("warning"), std::string::npos) << alone.Errors();
    EXPECT_EQ(alone.Stop(), 0) << alone.Errors();
}

// A process stopped while it holds a slot's lock: a scrape leaves that slot out, says so, and
// answers the others without the second a call waits for a lock; `vlxsim metrics` started
// meanwhile finds the backplane there all the same.
TEST_F(MetricsTest, AStalledSlotIsLeftOutOfAPromptScrape) {
    // A value written beforehand lets the test tell a slot really read from one left at its
    // default.
    ASSERT_EQ(vlx_WriteDO(m_port, 3, 32, 5), 1);
    const auto expectRead = [](int port) {
        const Samples samples = ParseSamples(HttpGet("127.0.0.1", port, "/metrics").body);
        EXPECT_EQ(Sample(samples, "vlxsim_module_stalled{slot=\"3\"}"), "0");
        EXPECT_EQ(Sample(samples, "vlxsim_outputs{slot=\"3\"}"), "5");
    };
    // A scrape that waited for the lock would take its second each time; a prompt one may be
    // held up now and then on a busy machine, so the quicker of two is held to the second.
    const auto expectStalled = [](int port) {
        // Starts at the longest possible duration, so the first scrape always replaces it. Only
        // the time is judged by the better of the two; the samples must be right in both.
        auto quickest = std::chrono::steady_clock::duration::max();
        for (int scrape = 0; scrape < 2; ++scrape) {
            const auto start = std::chrono::steady_clock::now();
            const HttpReply reply = HttpGet("127.0.0.1", port, "/metrics");
            quickest = std::min(quickest, std::chrono::steady_clock::now() - start);
            ASSERT_EQ(reply.status, 200);
            const Samples samples = ParseSamples(reply.body);
            EXPECT_EQ(Sample(samples, "vlxsim_backplane_usable"), "1");
            EXPECT_EQ(Sample(samples, "vlxsim_module_stalled{slot=\"3\"}"), "1");
            EXPECT_EQ(Sample(samples, "vlxsim_outputs{slot=\"3\"}"), "absent");
            EXPECT_EQ(Sample(samples, "vlxsim_module_present{slot=\"3\"}"), "absent");
            // A slot next to the held one must be reported in full, faults included, so that one
            // stuck process does not blank out the rest.
            EXPECT_EQ(Sample(samples, "vlxsim_module_stalled{slot=\"2\"}"), "0");
            EXPECT_EQ(Sample(samples, "vlxsim_module_present{slot=\"2\"}"), "1");
            EXPECT_EQ(Sample(samples, "vlxsim_fault_active{slot=\"2\",op=\"vlx_WriteDO\"}"), "0");
        }
        EXPECT_LT(quickest, std::chrono::seconds(1)) << "the scrape waited for the lock";
    };
    Server server;
    ASSERT_NE(server.metricsPort, 0) << server.Errors();
    expectRead(server.metricsPort);

    ChildProcess holder({VLX_PROBE, "hold-lock", "3"}, g_directory / "holder.err");
    ASSERT_EQ(holder.ReadLine(), "held");
    ASSERT_EQ(kill(holder.Pid(), SIGSTOP), 0);
    expectStalled(server.metricsPort);
    // Started only after the lock is held, so its start-up has to get by without slot 3 as well.
    MetricsServeProcess alone({VLXSIM_PROGRAM, "metrics", "--listen", "127.0.0.1:0"},
                              g_directory / "stalled-metrics-errors");
    ASSERT_NE(alone.metricsPort, 0) << alone.Errors();
    expectStalled(alone.metricsPort);

    EXPECT_EQ(holder.Stop(SIGKILL), -1);
    // Both processes have to pick the slot up again by themselves, without a restart, once the
    // lock is free.
    expectRead(server.metricsPort);
    expectRead(alone.metricsPort);
    EXPECT_EQ(server.Stop(), 0) << server.Errors();
    EXPECT_EQ(alone.Stop(), 0) << alone.Errors();
}

// `vlxsim metrics` started where there is no backplane to read keeps serving, makes nothing
// there, says why once, and reads the backplane once one is made.
TEST_F(MetricsTest, MetricsWithoutABackplaneServeUntilOneIsMade) {
    const fs::path folder = g_directory / "later";
    // Each row sets up one way of having no backplane and gives the words the error must contain.
    // The FIFO is there because opening one to read can block until a writer comes, which would
    // hang the server.
    const struct {
        const char* name;
        std::function<void(const fs::path&)> prepare;
        const char* why;
    } cases[] = {
        {"a missing folder", [](const fs::path&) {}, "is not there"},
        {"a FIFO",
         [](const fs::path& path) {
             ASSERT_EQ(mkdir(path.parent_path().c_str(), 0700), 0);
             ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
         },
         "a FIFO, not a backplane file"},
        {"an empty folder",
         [](const fs::path& path) { ASSERT_EQ(mkdir(path.parent_path().c_str(), 0700), 0); },
         "no backplane there yet"},
    };
    int run = 0;
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        // Clears what the case before left, since each one ends with a real backplane in this
        // folder.
        fs::remove_all(folder);
        const fs::path backplane = folder / "backplane";
        each.prepare(backplane);
        const auto listing = [&] {
            std::set<std::string> names;
            for (const auto& entry : fs::directory_iterator(folder)) {
                names.insert(entry.path().filename());
            }
            return names;
        };
        // Taken before the server starts and compared after the scrapes. A folder that is missing
        // counts as an empty list, as iterating over it would throw.
        const std::set<std::string> before =
            fs::exists(folder) ? listing() : std::set<std::string>{};
        // The variable is set through env for this one process, leaving the test program on its
        // own backplane. The numbered error file keeps the lines of one case out of the count of
        // the next.
        MetricsServeProcess alone({"/usr/bin/env", "VLXSIM_BACKPLANE=" + backplane.string(),
                                   VLXSIM_PROGRAM, "metrics", "--listen", "127.0.0.1:0"},
                                  g_directory / ("metrics-errors-" + std::to_string(++run)));
        ASSERT_NE(alone.metricsPort, 0) << alone.Errors();
        for (int scrape = 0; scrape < 2; ++scrape) {
            const HttpReply reply = HttpGet("127.0.0.1", alone.metricsPort, "/metrics");
            ASSERT_EQ(reply.status, 200);
            const Samples samples = ParseSamples(reply.body);
            EXPECT_EQ(Sample(samples, "vlxsim_backplane_usable"), "0");
            EXPECT_EQ(Sample(samples, "vlxsim_module_present{slot=\"0\"}"), "absent");
        }
        EXPECT_EQ(fs::exists(folder) ? listing() : std::set<std::string>{}, before)
            << "made something";
        const std::vector<std::string> said = Lines(alone.Errors());
        // Two scrapes have failed to find a backplane by now, yet one line is expected: the reason
        // is given once and not at every scrape.
        ASSERT_EQ(said.size(), 1u) << alone.Errors();
        EXPECT_NE(said[0].find(each.why), std::string::npos) << said[0];

        // Clears the FIFO out of the way, and does nothing where there is no such file. The folder
        // is then made if it is missing, so all three cases go on from the same state.
        fs::remove(backplane);
        fs::create_directory(folder);
        fs::permissions(folder, fs::perms::owner_all);
        ASSERT_EQ(
            Vlxsim({"config", "0,5:16"}, RunOptions().Set("VLXSIM_BACKPLANE", backplane)).status,
            0);
        // The same process as before, not restarted, must now find the new backplane. Slot 1 was
        // left out of the configuration, so it reads 0 where it would have been absent with no
        // backplane to read.
        const Samples made = ParseSamples(HttpGet("127.0.0.1", alone.metricsPort, "/metrics").body);
        EXPECT_EQ(Sample(made, "vlxsim_backplane_usable"), "1");
        EXPECT_EQ(Sample(made, "vlxsim_module_channels{slot=\"5\"}"), "16");
        EXPECT_EQ(Sample(made, "vlxsim_module_present{slot=\"1\"}"), "0");
        EXPECT_EQ(alone.Stop(), 0) << alone.Errors();
    }
}

}  // namespace
