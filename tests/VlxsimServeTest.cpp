// `vlxsim serve` against Modbus clients written elsewhere (mbpoll, pymodbus) and against raw
// frames no client should send, on loopback, on a port the system picks, with a backplane file
// of the test's own that the server, `vlxsim status` and the tool's dialog in this process share.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "framework/testing/DialogDriver.h"
#include "support/ChildProcess.h"
#include "support/ModbusFrames.h"
#include "support/RunProgram.h"
#include "support/ScratchBackplane.h"
#include "support/ServeProcess.h"
#include "ui/WatchdogDlg.h"
#include "ui/resource.h"
#include "vlxsim/vlxsim.h"

namespace fs = std::filesystem;

namespace {

std::optional<ScratchBackplane> g_scratch;
fs::path g_directory;  // g_scratch's

ProgramRun Vlxsim(const Words& arguments, const RunOptions& options = {}) {
    return ScratchBackplane::Vlxsim(arguments, options);
}

// Whether this process may make a network namespace of its own, which has nothing to listen to.
bool NetworkNamespaces() {
    return Execute({"unshare", "--net", "true"}).status == 0;
}

void ExpectSlot(int slot, const std::map<std::string, std::string>& expected) {
    ExpectServedSlot(g_directory, slot, expected);
}

class Server : public ServeProcess {
  public:
    explicit Server(const std::vector<std::string>& options = {})
        : ServeProcess(g_directory, options) {}
};

// The values mbpoll prints for "[N]: VALUE" lines, space separated; its status apart.
struct MbpollRun {
    int status;
    std::string values;
};

// arguments: mbpoll's options as the tables write them, a word between blanks.
MbpollRun Mbpoll(int port, const std::string& arguments) {
    const ProgramRun run =
        Execute(Words{"mbpoll", "-m", "tcp", "-o", "2", "-0", "-p", std::to_string(port)} +
                WordsOf(arguments));
    std::istringstream lines(run.out);
    std::string values;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string reference, value;
        if (line.rfind('[', 0) == 0 && words >> reference >> value && reference.back() == ':') {
            values += (values.empty() ? "" : " ") + value;
        }
    }
    return {run.status, values};
}

// pymodbus's client, steered one request a line (tests/support/pymodbus_client.py).
class Pymodbus {
  public:
    explicit Pymodbus(int port)
        : m_process({"/usr/bin/python3", PYMODBUS_CLIENT}, g_directory / "pymodbus-errors") {
        m_process.WriteLine("127.0.0.1 " + std::to_string(port));
    }
    // "ok" and what was read, "exception CODE" or "error TEXT".
    std::string operator()(const std::string& request) {
        m_process.WriteLine(request);
        return m_process.ReadLine();
    }

  private:
    ChildProcess m_process;
};

// Until the condition holds, at most a few seconds.
bool WaitFor(const std::function<bool()>& condition) {
    for (int i = 0; i < 500; ++i) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

class VlxsimServeTest : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Before this process's first library call, so that the dialog shares the file too.
        g_scratch.emplace("vlxsim-serve");
        g_directory = g_scratch->path();
        signal(SIGPIPE, SIG_IGN);
    }
    static void TearDownTestSuite() { g_scratch.reset(); }
    void SetUp() override { ASSERT_TRUE(ScratchBackplane::Reset()); }
};

TEST_F(VlxsimServeTest, MbpollWritesAndReadsCoilsAndRegisters) {
    ASSERT_EQ(Vlxsim({"config", "0,1:16"}).status, 0);
    Server server;
    ASSERT_NE(server.port, 0) << server.Errors();
    const struct {
        const char* write;  // mbpoll's options, the host and the values written
        int slot;
        const char* field;  // in vlxsim status --json afterwards
        const char* shows;
        const char* read;  // mbpoll's options to read it back, and what it prints
        const char* readBack;
    } cases[] = {
        {"-a 1 -t 0 -r 0 127.0.0.1 1 0 1 1 0 0 0 1", 0, "outputs", "141", "-a 1 -t 0 -r 0 -c 8",
         "1 0 1 1 0 0 0 1"},
        {"-a 1 -t 4 -r 0 127.0.0.1 0x5678 0x1234", 0, "outputs", "305419896",
         "-a 1 -t 4:hex -r 0 -c 2", "0x5678 0x1234"},
        {"-a 1 -t 0 -r 31 127.0.0.1 1", 0, "outputs", "2452903544", "-a 1 -t 0 -r 28 -c 4",
         "1 0 0 1"},
        {"-a 1 -t 4 -r 2 127.0.0.1 0xa5 0", 0, "safeValue", "165", "-a 1 -t 4 -r 2 -c 2", "165 0"},
        {"-a 2 -t 4 -r 0 127.0.0.1 0xffff", 1, "outputs", "65535", "-a 2 -t 4 -r 11 -c 1", "16"},
        {"-a 2 -t 0 -r 15 127.0.0.1 0", 1, "outputs", "32767", "-a 2 -t 0 -r 14 -c 2", "1 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.write);
        EXPECT_EQ(Mbpoll(server.port, c.write).status, 0);
        ExpectSlot(c.slot, {{c.field, c.shows}});
        const MbpollRun read = Mbpoll(server.port, std::string(c.read) + " -1 127.0.0.1");
        EXPECT_EQ(read.status, 0);
        EXPECT_EQ(read.values, c.readBack);
    }
    // Past the 16 channels of slot 1, and slot 2 without a module.
    EXPECT_NE(Mbpoll(server.port, "-a 2 -t 0 -r 16 127.0.0.1 1").status, 0);
    EXPECT_NE(Mbpoll(server.port, "-a 3 -t 4 -r 0 -c 1 -1 127.0.0.1").status, 0);
    ExpectSlot(1, {{"outputs", "32767"}});
}

TEST_F(VlxsimServeTest, PymodbusArmsRefreshesStopsAndSeesTheExpiry) {
    Server server;
    ASSERT_NE(server.port, 0) << server.Errors();
    Pymodbus client(server.port);
    EXPECT_EQ(client("write_registers 1 0 65535 65535"), "ok");
    ExpectSlot(0, {{"outputs", "4294967295"}, {"watchdog", "off"}});
    // Safe value a5, a timeout of 1 s and arming, in one write.
    EXPECT_EQ(client("write_registers 1 2 165 0 1 1"), "ok");
    ExpectSlot(
        0, {{"safeValue", "165"}, {"watchdog", "running"}, {"timeoutSeconds", "1"}, {"word", "1"}});
    // Refreshed three times, 0.4 s apart: past the timeout, and still running.
    for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        EXPECT_EQ(client("write_register 1 6 1"), "ok");
        ExpectSlot(0, {{"watchdog", "running"}, {"outputs", "4294967295"}});
    }
    const std::string margin = client("read_holding_registers 1 9 1");
    ASSERT_EQ(margin.rfind("ok ", 0), 0u) << margin;
    EXPECT_LT(std::stoi(margin.substr(3)), 1000);
    EXPECT_GT(std::stoi(margin.substr(3)), 0);

    // It stops refreshing: the status word gains the timeout and safe-outputs bits.
    EXPECT_TRUE(WaitFor([&] { return client("read_holding_registers 1 7 1") == "ok 11"; }));
    ExpectSlot(0, {{"watchdog", "expired"}, {"word", "11"}, {"outputs", "165"}});
    EXPECT_EQ(client("read_discrete_inputs 1 0 4"), "ok 1 1 0 1");
    EXPECT_EQ(client("read_coils 1 0 8"), "ok 1 0 1 0 0 1 0 1");
    EXPECT_EQ(client("read_holding_registers 1 0 2"), "ok 165 0");
    EXPECT_EQ(client("read_holding_registers 1 8 1"), "ok 0");
    // The module holds its safe value and a run-out watchdog takes no refresh.
    EXPECT_EQ(client("write_coil 1 1 1"), "exception 4");
    EXPECT_EQ(client("write_register 1 6 1"), "exception 4");
    ExpectSlot(0, {{"outputs", "165"}});
    EXPECT_EQ(client("write_register 1 5 0"), "ok");
    ExpectSlot(0, {{"watchdog", "off"}, {"word", "2"}});
}

TEST_F(VlxsimServeTest, ExpiryOfAWatchdogAClientArmedReachesTheTool) {
    Server server;
    ASSERT_NE(server.port, 0) << server.Errors();
    CWatchdogDlg dialog;
    CDialogDriver driver(dialog);
    // The tool arms slot 0 (its callback and the interrupt with it) and stops refreshing.
    driver.Type(IDC_WDT_TIMEOUT, L"100");
    driver.Click(IDC_ENABLE_WDT);
    driver.Click(IDC_STOP_REFRESH);
    ExpectSlot(0, {{"watchdog", "running"}, {"interruptEnabled", "true"}});
    Pymodbus client(server.port);
    const std::string before = client("read_holding_registers 1 12 1");
    // A Modbus client arms it again for 1 s and refreshes it once.
    EXPECT_EQ(client("write_registers 1 4 1 1"), "ok");
    EXPECT_EQ(client("write_register 1 6 1"), "ok");
    ExpectSlot(0, {{"timeoutSeconds", "1"}});
    EXPECT_TRUE(driver.WaitForText(IDC_WDT_STATUS, L"WDT timeout!!", 5000));
    EXPECT_EQ(client("read_holding_registers 1 7 1"), "ok 15");
    ASSERT_EQ(before.rfind("ok ", 0), 0u) << before;
    EXPECT_EQ(client("read_holding_registers 1 12 1"),
              "ok " + std::to_string(std::stoi(before.substr(3)) + 1));
    driver.Click(IDC_DISABLE_WDT);
}

TEST_F(VlxsimServeTest, EachRequestIsAnsweredAsTheMapSays) {
    ASSERT_EQ(Vlxsim({"config", "0,1:16,2,3"}).status, 0);
    ASSERT_EQ(Vlxsim({"fail", "3"}).status, 0);
    Server server;
    ASSERT_NE(server.port, 0) << server.Errors();
    RawModbusClient client(server.port);
    const struct {
        const char* what;
        std::uint8_t unit;
        Bytes request;
        Bytes reply;
    } cases[] = {
        {"unit 0", 0, {0x03, 0, 0, 0, 1}, {0x83, 0x0B}},
        {"unit 9", 9, {0x03, 0, 0, 0, 1}, {0x83, 0x0B}},
        {"unit 255", 255, {0x03, 0, 0, 0, 1}, {0x83, 0x0B}},
        {"a slot without a module", 5, {0x03, 0, 0, 0, 1}, {0x83, 0x0B}},
        {"a slot that fails every call", 4, {0x03, 0, 0, 0, 1}, {0x83, 0x04}},
        {"input registers", 1, {0x04, 0, 0, 0, 1}, {0x84, 0x01}},
        {"read exception status", 1, {0x07}, {0x87, 0x01}},
        {"a coil at the channel count", 2, {0x01, 0, 16, 0, 1}, {0x81, 0x02}},
        {"coils running past the channels", 1, {0x01, 0, 30, 0, 3}, {0x81, 0x02}},
        {"a fifth status input", 1, {0x02, 0, 4, 0, 1}, {0x82, 0x02}},
        {"register 14", 1, {0x03, 0, 14, 0, 1}, {0x83, 0x02}},
        {"a write of the status word", 1, {0x06, 0, 7, 0, 1}, {0x86, 0x02}},
        {"a write of 5 to 7", 1, {0x10, 0, 5, 0, 3, 6, 0, 0, 0, 0, 0, 0}, {0x90, 0x02}},
        {"watchdog 2", 1, {0x06, 0, 5, 0, 2}, {0x86, 0x03}},
        {"interrupt 2", 1, {0x06, 0, 10, 0, 2}, {0x86, 0x03}},
        {"arming with a timeout of 0", 1, {0x10, 0, 4, 0, 2, 4, 0, 0, 0, 1}, {0x90, 0x03}},
        {"a coil of 0x1234", 1, {0x05, 0, 0, 0x12, 0x34}, {0x85, 0x03}},
        {"a refresh while off", 1, {0x06, 0, 6, 0, 1}, {0x86, 0x04}},
        {"outputs low", 1, {0x06, 0, 0, 0x12, 0x34}, {0x06, 0, 0, 0x12, 0x34}},
        {"outputs back", 1, {0x03, 0, 0, 0, 2}, {0x03, 4, 0x12, 0x34, 0, 0}},
        {"coils 2 to 5", 1, {0x01, 0, 2, 0, 4}, {0x01, 1, 0x0D}},
        {"every coil of 16", 2, {0x0F, 0, 0, 0, 16, 2, 0xFF, 0x80}, {0x0F, 0, 0, 0, 16}},
        {"their registers", 2, {0x03, 0, 0, 0, 2}, {0x03, 4, 0x80, 0xFF, 0, 0}},
        {"channels of slot 1", 2, {0x03, 0, 11, 0, 1}, {0x03, 2, 0, 16}},
        {"interrupt on", 1, {0x06, 0, 10, 0, 1}, {0x06, 0, 10, 0, 1}},
        {"status inputs", 1, {0x02, 0, 0, 0, 4}, {0x02, 1, 0x04}},
        {"refresh margin before any", 1, {0x03, 0, 9, 0, 1}, {0x03, 2, 0xFF, 0xFF}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(client.Send(Frame(c.unit, c.request)));
        EXPECT_EQ(client.ReplyPdu(), c.reply);
    }
    ExpectSlot(0, {{"outputs", "4660"}, {"interruptEnabled", "true"}, {"watchdog", "off"}});
    ExpectSlot(1, {{"outputs", "33023"}});
}

TEST_F(VlxsimServeTest, ClientsWritingCoilsOfOneModuleAtOnceLoseNoneOfThem) {
    Server server;
    ASSERT_NE(server.port, 0) << server.Errors();
    // Each client switches a coil of its own on and off and reads it back: each write reads
    // the other coils and writes them back, and none may undo another client's.
    std::vector<std::thread> clients;
    std::atomic<int> answered{0};
    for (std::uint8_t coil = 0; coil < 16; ++coil) {
        clients.emplace_back([&, coil] {
            RawModbusClient client(server.port);
            for (int i = 0; i < 100; ++i) {
                const bool on = i % 2 == 1;
                const Bytes write = {0x05, 0, coil, static_cast<std::uint8_t>(on ? 0xFF : 0), 0};
                const bool written = client.Send(Frame(1, write)) && client.ReplyPdu() == write;
                answered += written && client.Send(Frame(1, {0x01, 0, coil, 0, 1})) &&
                            client.ReplyPdu() == Bytes{0x01, 1, on};
            }
        });
    }
    for (std::thread& client : clients) {
        client.join();
    }
    EXPECT_EQ(answered, 1600);
    ExpectSlot(0, {{"outputs", "65535"}});
}

TEST_F(VlxsimServeTest, FramesSentTogetherAreAnsweredInOrderEachSeeingTheOnesBefore) {
    Server server;
    ASSERT_NE(server.port, 0) << server.Errors();
    RawModbusClient client(server.port);
    // Requests for two units, interleaved, in one write: those of one unit are answered
    // together, but each in its place.
    const struct {
        std::uint8_t unit;
        Bytes request;
        Bytes reply;
    } frames[] = {
        {1, {0x05, 0, 0, 0xFF, 0}, {0x05, 0, 0, 0xFF, 0}},
        {2, {0x05, 0, 1, 0xFF, 0}, {0x05, 0, 1, 0xFF, 0}},
        {1, {0x01, 0, 0, 0, 2}, {0x01, 1, 0x01}},
        {1, {0x0F, 0, 0, 0, 2, 1, 0x02}, {0x0F, 0, 0, 0, 2}},
        {2, {0x03, 0, 0, 0, 1}, {0x03, 2, 0, 0x02}},
        {9, {0x03, 0, 0, 0, 1}, {0x83, 0x0B}},
        {1, {0x03, 0, 0, 0, 1}, {0x03, 2, 0, 0x02}},
        {1, {0x06, 0, 6, 0, 1}, {0x86, 0x04}},
    };
    Bytes together;
    for (const auto& frame : frames) {
        const Bytes bytes = Frame(frame.unit, frame.request);
        together.insert(together.end(), bytes.begin(), bytes.end());
    }
    ASSERT_TRUE(client.Send(together));
    for (const auto& frame : frames) {
        EXPECT_EQ(client.ReplyPdu(), frame.reply);
    }
    ExpectSlot(0, {{"outputs", "2"}});
    ExpectSlot(1, {{"outputs", "2"}});
}

TEST_F(VlxsimServeTest, AStoppedProcessHoldingOneSlotLeavesTheOtherUnitsAnswered) {
    Server server;
    ASSERT_NE(server.port, 0) << server.Errors();
    RawModbusClient first(server.port), second(server.port);
    const Bytes readFirst = Frame(1, {0x03, 0, 11, 0, 1}),
                readSecond = Frame(2, {0x01, 0, 0, 0, 1});
    ASSERT_TRUE(first.Send(readFirst));
    ASSERT_EQ(first.ReplyPdu(), (Bytes{0x03, 2, 0, 32}));
    ChildProcess holder({VLX_PROBE, "hold-lock", "0"}, g_directory / "holder.err");
    ASSERT_EQ(holder.ReadLine(), "held");
    ASSERT_EQ(kill(holder.Pid(), SIGSTOP), 0);

    // While the first client waits for slot 0, the second is answered for slot 1, well
    // within the second that a call waits for a slot's lock.
    ASSERT_TRUE(first.Send(readFirst));
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(second.Send(readSecond));
        EXPECT_EQ(second.ReplyPdu(800), (Bytes{0x01, 1, 0})) << "request " << i;
    }
    EXPECT_EQ(first.ReplyPdu(), (Bytes{0x83, 0x0B}));

    EXPECT_EQ(holder.Stop(SIGKILL), -1);
    ASSERT_TRUE(first.Send(readFirst));
    EXPECT_EQ(first.ReplyPdu(), (Bytes{0x03, 2, 0, 32})) << "slot 0 once its lock is free";
}

// A slot held by a stopped process, or slow (`vlxsim delay`), holds up only the requests for its
// own unit: with a client on the bad unit on every client loop, and one on the good client's
// own, as past the server's most loops clients share them, another unit's requests are
// answered within a small bound, far less than the second a held slot is waited for or the
// delay. The bad unit's clients are answered too: 0B once a call would have stopped waiting,
// or their reply once the delay is over.
TEST_F(VlxsimServeTest, AHeldOrSlowSlotHoldsUpNoOtherUnitsRequests) {
    constexpr int kBadClients = 140;  // more than the server has loops (128)
    constexpr int kDelayMs = 1500;
    const Bytes readBad = Frame(1, {0x01, 0, 0, 0, 1}), readGood = Frame(2, {0x01, 0, 0, 0, 1});
    for (const bool held : {true, false}) {
        SCOPED_TRACE(held ? "held by a stopped process" : "slow");
        ASSERT_EQ(Vlxsim({"heal", "all"}).status, 0);
        Server server({"--max-clients", "200"});
        ASSERT_NE(server.port, 0) << server.Errors();
        std::vector<std::unique_ptr<RawModbusClient>> bad;
        for (int i = 0; i < kBadClients; ++i) {
            bad.push_back(std::make_unique<RawModbusClient>(server.port));
            ASSERT_TRUE(bad.back()->Send(readBad));
            ASSERT_EQ(bad.back()->ReplyPdu(), (Bytes{0x01, 1, 0})) << "client " << i;
        }
        RawModbusClient good(server.port);
        std::optional<ChildProcess> holder;
        if (held) {
            holder.emplace(std::vector<std::string>{VLX_PROBE, "hold-lock", "0"},
                           g_directory / "holder.err");
            ASSERT_EQ(holder->ReadLine(), "held");
            ASSERT_EQ(kill(holder->Pid(), SIGSTOP), 0);
        } else {
            ASSERT_EQ(Vlxsim({"delay", "0", "vlx_ReadDO", std::to_string(kDelayMs)}).status, 0);
        }
        const auto start = std::chrono::steady_clock::now();
        for (auto& client : bad) {
            ASSERT_TRUE(client->Send(readBad));
        }
        for (int i = 0; i < 5; ++i) {
            const auto sent = std::chrono::steady_clock::now();
            ASSERT_TRUE(good.Send(readGood));
            EXPECT_EQ(good.ReplyPdu(3000), (Bytes{0x01, 1, 0})) << "request " << i;
            EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(300))
                << "request " << i;
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
        for (int i = 0; i < kBadClients; ++i) {
            EXPECT_EQ(bad[i]->ReplyPdu(5000), (held ? Bytes{0x81, 0x0B} : Bytes{0x01, 1, 0}))
                << "client " << i;
        }
        if (holder) {
            EXPECT_EQ(holder->Stop(SIGKILL), -1);
        }
        ASSERT_EQ(Vlxsim({"heal", "all"}).status, 0);
    }
}

// A slow bus delays each request by its own delay: four clients at once on a slot whose reads
// take D longer are each answered after about D, as four callers of the library would be, not
// after the delays of those answered with them added up; and a client's request sent with a
// slow one is answered after it, in its order.
TEST_F(VlxsimServeTest, EachRequestOnASlowSlotWaitsItsOwnDelay) {
    constexpr int kDelayMs = 600;
    Server server;
    ASSERT_NE(server.port, 0) << server.Errors();
    std::vector<std::unique_ptr<RawModbusClient>> clients;
    for (int i = 0; i < 5; ++i) {
        clients.push_back(std::make_unique<RawModbusClient>(server.port));
    }
    ASSERT_EQ(Vlxsim({"delay", "0", "vlx_ReadDO", std::to_string(kDelayMs)}).status, 0);
    const Bytes read = Frame(1, {0x01, 0, 0, 0, 1});
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(clients[i]->Send(read));
    }
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(clients[i]->ReplyPdu(), (Bytes{0x01, 1, 0})) << "client " << i;
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_GE(took, std::chrono::milliseconds(kDelayMs - 50)) << "client " << i;
        EXPECT_LT(took, std::chrono::milliseconds(2 * kDelayMs)) << "client " << i;
    }
    Bytes both = read;
    const Bytes write = Frame(1, {0x06, 0, 2, 0, 5});  // the safe value: no read of the outputs
    both.insert(both.end(), write.begin(), write.end());
    start = std::chrono::steady_clock::now();
    ASSERT_TRUE(clients[4]->Send(both));
    EXPECT_EQ(clients[4]->ReplyPdu(), (Bytes{0x01, 1, 0}));
    EXPECT_EQ(clients[4]->ReplyPdu(), (Bytes{0x06, 0, 2, 0, 5}));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(kDelayMs - 50));
    EXPECT_LT(took, std::chrono::milliseconds(2 * kDelayMs));
    ASSERT_EQ(Vlxsim({"heal", "all"}).status, 0);
    ExpectSlot(0, {{"safeValue", "5"}});
}

// Clients' requests for a slot that another process holds wait in the server, two from each in
// one write; once the slot is free they are answered together, whichever client loop they came
// by, and each is in the slot's ring as when answered alone: its calls, then the request.
TEST_F(VlxsimServeTest, RequestsWaitingForASlotAreAnsweredTogetherEachInTheRingInItsPlace) {
    Server server;
    ASSERT_NE(server.port, 0) << server.Errors();
    constexpr int kClients = 4;  // on at least two client loops
    std::vector<std::unique_ptr<RawModbusClient>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<RawModbusClient>(server.port));
        ASSERT_TRUE(clients.back()->Send(Frame(1, {0x03, 0, 11, 0, 1})));
        ASSERT_EQ(clients.back()->ReplyPdu(), (Bytes{0x03, 2, 0, 32})) << "client " << i;
    }
    vlxsim_EventCursor cursor{};
    ASSERT_EQ(vlxsim_EventsStart(&cursor, 0), 1);
    ChildProcess holder({VLX_PROBE, "hold-lock", "0"}, g_directory / "holder.err");
    ASSERT_EQ(holder.ReadLine(), "held");
    const auto write = [](int coil) {
        return Bytes{0x05, 0, static_cast<std::uint8_t>(coil), 0xFF, 0};
    };
    for (int i = 0; i < kClients; ++i) {
        Bytes both = Frame(1, write(2 * i));
        const Bytes second = Frame(1, write(2 * i + 1));
        both.insert(both.end(), second.begin(), second.end());
        ASSERT_TRUE(clients[i]->Send(both));
    }
    // Well within the second a call waits for a slot's lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(holder.WriteLine(""));
    ASSERT_EQ(holder.ReadLine(), "released");
    for (int i = 0; i < kClients; ++i) {
        EXPECT_EQ(clients[i]->ReplyPdu(), write(2 * i)) << "client " << i;
        EXPECT_EQ(clients[i]->ReplyPdu(), write(2 * i + 1)) << "client " << i;
    }

    std::vector<vlxsim_Event> events;
    vlxsim_Event batch[64];
    for (int count = 0, reads = 0;
         reads < 100 && (count = vlxsim_EventsRead(&cursor, batch, 64)) > 0; ++reads) {
        events.insert(events.end(), batch, batch + count);
    }
    // Each write of a coil reads the outputs and writes them back with its own coil on.
    std::vector<std::string> seen;
    for (const vlxsim_Event& event : events) {
        if (event.ring != 0 || event.pid == getpid()) {
            continue;
        }
        if (event.kind == VLXSIM_EVENT_CALL) {
            seen.push_back(event.op == VLXSIM_OP_WRITE_DO
                               ? "write " + std::to_string(event.values[3])
                               : "read");
        } else if (event.kind == VLXSIM_EVENT_MODBUS) {
            seen.push_back("request " + std::to_string(event.values[4]));
        }
    }
    // The clients may come in any order, each one's own in order; each write sees the coils of
    // those before it.
    ASSERT_EQ(seen.size(), 3u * 2 * kClients) << testing::PrintToString(seen);
    std::int64_t before = 0;
    std::vector<int> lastCoil(kClients, -1);
    for (std::size_t i = 0; i < seen.size(); i += 3) {
        const std::string step = seen[i] + ", " + seen[i + 1] + ", " + seen[i + 2];
        const std::string request = "request ";
        ASSERT_EQ(seen[i + 2].rfind(request, 0), 0u) << testing::PrintToString(seen);
        const int coil = std::stoi(seen[i + 2].substr(request.size()));
        ASSERT_TRUE(coil >= 0 && coil < 2 * kClients) << step;
        const std::int64_t written = before | (std::int64_t{1} << coil);
        EXPECT_EQ(step,
                  "read, write " + std::to_string(written) + ", request " + std::to_string(coil));
        EXPECT_EQ(lastCoil[coil / 2], coil % 2 == 0 ? -1 : coil - 1) << "coil " << coil;
        lastCoil[coil / 2] = coil;
        before = written;
    }
    ExpectSlot(0, {{"outputs", "255"}});
}

TEST_F(VlxsimServeTest, ReadOnlyAnswersEveryWriteWithIllegalFunction) {
    Server server({"--read-only"});
    ASSERT_NE(server.port, 0) << server.Errors();
    RawModbusClient client(server.port);
    for (const Bytes& write : {Bytes{0x05, 0, 0, 0xFF, 0}, Bytes{0x06, 0, 0, 0, 1},
                               Bytes{0x0F, 0, 0, 0, 1, 1, 1}, Bytes{0x10, 0, 0, 0, 1, 2, 0, 1}}) {
        ASSERT_TRUE(client.Send(Frame(1, write)));
        EXPECT_EQ(client.ReplyPdu(), (Bytes{static_cast<std::uint8_t>(write[0] | 0x80), 0x01}));
    }
    ASSERT_TRUE(client.Send(Frame(1, {0x03, 0, 11, 0, 1})));
    EXPECT_EQ(client.ReplyPdu(), (Bytes{0x03, 2, 0, 32}));
    ExpectSlot(0, {{"outputs", "0"}});
}

// A client the server ends has given its place back by the time it sees the end: with one
// place, the client that comes next at once is served, each time.
TEST_F(VlxsimServeTest, AClientEndedByTheServerHasLeftItsPlaceWhenItSeesTheEnd) {
    Server server({"--max-clients", "1"});
    ASSERT_NE(server.port, 0) << server.Errors();
    const Bytes read = Frame(1, {0x03, 0, 11, 0, 1}),
                wrongProtocol = Frame(1, {0x03, 0, 0, 0, 1}, 1);
    int served = 0;
    for (int i = 0; i < 200; ++i) {
        RawModbusClient client(server.port);
        served += client.Send(read) && client.ReplyPdu() == Bytes{0x03, 2, 0, 32};
        ASSERT_TRUE(client.Send(wrongProtocol));
        ASSERT_TRUE(client.ClosedByServer()) << i;
    }
    EXPECT_EQ(served, 200);
}

TEST_F(VlxsimServeTest, BadInputIsAnsweredOrClosedAndTheOthersAreStillServed) {
    Server server({"--idle-timeout", "1"});
    ASSERT_NE(server.port, 0) << server.Errors();
    RawModbusClient bystander(server.port);
    const Bytes read = Frame(1, {0x03, 0, 11, 0, 1}), readReply = {0x03, 2, 0, 32};
    ASSERT_TRUE(bystander.Send(read));
    ASSERT_EQ(bystander.ReplyPdu(), readReply);
    const int descriptors = server.Descriptors();

    const auto answered = [&](const Bytes& frame, const Bytes& reply) {
        return [=, &server] {
            RawModbusClient client(server.port);
            ASSERT_TRUE(client.Send(frame));
            EXPECT_EQ(client.ReplyPdu(), reply);
        };
    };
    const auto closed = [&](const Bytes& frame) {
        return [=, &server] {
            RawModbusClient client(server.port);
            ASSERT_TRUE(client.Send(frame));
            EXPECT_TRUE(client.ClosedByServer());
        };
    };
    // Sends part of a frame, sees the bystander served meanwhile, and hangs up. The kernel
    // lets a client connect, send and hang up before the server has taken the connection, so
    // the client waits until the server holds it: only then does the count afterwards say
    // that the server let it go.
    const auto hangsUpAfter = [&](const Bytes& part) {
        return [=, &server, &bystander] {
            RawModbusClient client(server.port);
            ASSERT_TRUE(client.Send(part));
            ASSERT_TRUE(server.DescriptorsReach(descriptors + 1))
                << server.Descriptors() << " descriptors, " << descriptors << " before";
            ASSERT_TRUE(bystander.Send(read));
            EXPECT_EQ(bystander.ReplyPdu(), readReply);
        };
    };
    Bytes manyCoils = {0x0F, 0, 0, 0x07, 0xB1, 247};  // 1969 coils, one past the limit
    manyCoils.resize(manyCoils.size() + 247, 0);
    const struct {
        const char* what;
        std::function<void()> run;
    } cases[] = {
        {"a wrong protocol id", closed(Frame(1, {0x03, 0, 0, 0, 1}, 1))},
        {"a length past the protocol's limit", closed(Frame(1, {0x03, 0, 0, 0, 1}, 0, 255))},
        {"a length without a function", closed(Frame(1, {}, 0, 1))},
        {"a length of 0", closed(Frame(1, {}, 0, 0))},
        {"a length past the frame", hangsUpAfter(Frame(1, {0x03, 0, 0, 0, 1}, 0, 12))},
        {"a client gone mid-request", hangsUpAfter({0x00, 0x01, 0x00})},
        {"a truncated request", answered(Frame(1, {0x03, 0, 0}), {0x83, 0x03})},
        {"a request longer than its function",
         answered(Frame(1, {0x03, 0, 0, 0, 1, 0}), {0x83, 0x03})},
        {"a byte count unlike the quantity",
         answered(Frame(1, {0x10, 0, 0, 0, 2, 2, 0, 1}), {0x90, 0x03})},
        {"quantity 0", answered(Frame(1, {0x03, 0, 0, 0, 0}), {0x83, 0x03})},
        {"126 registers", answered(Frame(1, {0x03, 0, 0, 0, 126}), {0x83, 0x03})},
        {"2001 coils", answered(Frame(1, {0x01, 0, 0, 0x07, 0xD1}), {0x81, 0x03})},
        {"1969 coils written", answered(Frame(1, manyCoils), {0x8F, 0x03})},
        {"an unknown function", answered(Frame(1, {0x41, 0, 0}), {0xC1, 0x01})},
        {"an unknown unit", answered(Frame(200, {0x03, 0, 0, 0, 1}), {0x83, 0x0B})},
        {"a client that sends nothing",
         [&] {
             RawModbusClient silent(server.port);
             // Closed after its idle second; the bystander, talking, is not.
             for (int i = 0; i < 100 && !silent.ClosedByServer(100); ++i) {
                 ASSERT_TRUE(bystander.Send(read));
                 ASSERT_EQ(bystander.ReplyPdu(), readReply);
             }
             EXPECT_EQ(server.Descriptors(), descriptors);
         }},
        {"100 connections at once",
         [&] {
             std::vector<std::unique_ptr<RawModbusClient>> clients;
             for (int i = 0; i < 100; ++i) {
                 clients.push_back(std::make_unique<RawModbusClient>(server.port));
             }
             int served = 0;
             for (auto& client : clients) {
                 served += client->Send(read) && client->ReplyPdu() == readReply;
             }
             EXPECT_EQ(served, 31);  // 32 with the bystander
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.run();
        ASSERT_TRUE(bystander.Send(read));
        EXPECT_EQ(bystander.ReplyPdu(), readReply);
        EXPECT_TRUE(server.DescriptorsReach(descriptors))
            << server.Descriptors() << " descriptors, " << descriptors << " before";
    }
    EXPECT_EQ(server.Stop(SIGTERM), 0);
    EXPECT_EQ(server.Errors(), "");
}

TEST_F(VlxsimServeTest, AFunctionCodeOfAnExceptionReplyClosesTheConnection) {
    Server server;
    ASSERT_NE(server.port, 0) << server.Errors();
    RawModbusClient bystander(server.port);
    const Bytes read = Frame(1, {0x03, 0, 11, 0, 1}), readReply = {0x03, 2, 0, 32};
    for (const std::uint8_t function : {0x80, 0x81, 0x83, 0x90, 0xC1, 0xFF}) {
        SCOPED_TRACE(static_cast<int>(function));
        RawModbusClient client(server.port);
        // The request before it in the same send is answered, and then nothing more.
        Bytes both = read;
        const Bytes bad = Frame(1, {function, 0, 0, 0, 1});
        both.insert(both.end(), bad.begin(), bad.end());
        ASSERT_TRUE(client.Send(both));
        EXPECT_EQ(client.ReplyPdu(), readReply);
        EXPECT_TRUE(client.ClosedByServer());
        ASSERT_TRUE(bystander.Send(read));
        EXPECT_EQ(bystander.ReplyPdu(), readReply);
    }
    EXPECT_EQ(server.Stop(SIGTERM), 0);
    EXPECT_EQ(server.Errors(), "");
}

TEST_F(VlxsimServeTest, ClientsTricklingAFrameLoseTheirPlacesToANewClient) {
    // With the idle timeout far off, and shorter than the time the frames would take.
    for (const char* idleTimeout : {"60", "2"}) {
        SCOPED_TRACE(idleTimeout);
        Server server({"--idle-timeout", idleTimeout});
        ASSERT_NE(server.port, 0) << server.Errors();
        const int descriptors = server.Descriptors();
        const Bytes read = Frame(1, {0x03, 0, 11, 0, 1}), readReply = {0x03, 2, 0, 32};
        {
            // A frame in three parts, a little apart, is a frame all the same.
            RawModbusClient client(server.port);
            for (const auto& [from, to] : {std::pair{0, 3}, {3, 8}, {8, 12}}) {
                ASSERT_TRUE(client.Send(Bytes(read.begin() + from, read.begin() + to)));
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
            EXPECT_EQ(client.ReplyPdu(), readReply);
        }
        ASSERT_TRUE(server.DescriptorsReach(descriptors)) << "its place is free again";
        // 40 clients each begin a frame of 260 bytes, the longest there is, and send one
        // more byte of it every quarter second: 32 take every place, the rest are refused.
        Bytes longest = Frame(1, Bytes(253, 0));
        longest[7] = 0x10;
        std::vector<std::unique_ptr<RawModbusClient>> slow;
        for (int i = 0; i < 40; ++i) {
            slow.push_back(std::make_unique<RawModbusClient>(server.port));
            slow.back()->Send(Bytes(longest.begin(), longest.begin() + 8));
        }
        std::atomic<bool> done{false};
        std::thread trickle([&] {
            for (std::size_t sent = 8; sent < longest.size() && !done; ++sent) {
                for (auto& client : slow) {
                    client->Send({longest[sent]});
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
            }
        });
        // A new client tries again and again, for up to 15 s: the frames take 65 s.
        bool served = false;
        for (int i = 0; i < 100 && !served; ++i) {
            RawModbusClient client(server.port);
            served = client.Send(read) && client.ReplyPdu(150) == readReply;
            std::this_thread::sleep_for(std::chrono::milliseconds(served ? 0 : 100));
        }
        EXPECT_TRUE(served);
        // Every one of them closed by the server, seen within a few seconds in all.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        int closed = 0;
        for (auto& client : slow) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            closed += client->ClosedByServer(static_cast<int>(std::max<long>(left.count(), 0)));
        }
        done = true;
        trickle.join();
        EXPECT_EQ(closed, 40);
        slow.clear();
        EXPECT_TRUE(server.DescriptorsReach(descriptors))
            << server.Descriptors() << " descriptors, " << descriptors << " before";
    }
}

// Every place taken by idle clients of one address: a client of another address takes the
// place of the one heard from longest ago, and is served; one more of theirs is closed at once.
TEST_F(VlxsimServeTest, IdleClientsOfOneAddressKeepNoOtherAddressOut) {
    Server server({"--max-clients", "8"});
    ASSERT_NE(server.port, 0) << server.Errors();
    const Bytes read = Frame(1, {0x03, 0, 11, 0, 1}), readReply = {0x03, 2, 0, 32};
    std::vector<std::unique_ptr<RawModbusClient>> idle;
    for (int i = 0; i < 8; ++i) {
        idle.push_back(std::make_unique<RawModbusClient>(server.port, "127.0.0.1"));
        ASSERT_TRUE(idle.back()->Send(read));
        ASSERT_EQ(idle.back()->ReplyPdu(), readReply) << "client " << i;
    }
    RawModbusClient more(server.port, "127.0.0.1");
    EXPECT_TRUE(more.ClosedByServer(3000));
    for (const char* from : {"127.0.0.2", "127.0.0.3"}) {
        RawModbusClient other(server.port, from);
        ASSERT_TRUE(other.Send(read));
        EXPECT_EQ(other.ReplyPdu(3000), readReply) << from;
    }
    EXPECT_TRUE(idle[0]->ClosedByServer(3000)) << "the client heard from longest ago";
    ASSERT_TRUE(idle[7]->Send(read));
    EXPECT_EQ(idle[7]->ReplyPdu(), readReply);
}

TEST_F(VlxsimServeTest, TheAddressCheckedIsTheAddressListenedOn) {
    // In a network namespace of its own, which has nothing to listen to, with a name that
    // resolves to one address at its first lookup and to the other at any later one.
    if (!NetworkNamespaces()) {
        GTEST_SKIP() << "no network namespace to listen in";
    }
    const struct {
        const char* first;
        const char* later;
        const char* options;
        int status;
        const char* listensOn;  // "": it does not listen
        bool warns;
    } cases[] = {
        {"127.0.0.1", "0.0.0.0", "", 0, "127.0.0.1", false},
        {"0.0.0.0", "127.0.0.1", "--allow-remote", 0, "0.0.0.0", true},
        {"0.0.0.0", "127.0.0.1", "", 2, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.first) + " then " + c.later + " " + c.options);
        // A preloaded library that is not the sanitizer's comes before it.
        const char* asan = std::getenv("ASAN_OPTIONS");
        const ProgramRun run = Execute(
            Words{"unshare", "--net", VLXSIM_PROGRAM, "serve", "--listen", "shifting.invalid:0"} +
                WordsOf(c.options),
            RunOptions()
                .Set("ASAN_OPTIONS",
                     std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0")
                .Set("LD_PRELOAD", SHIFTING_RESOLVER)
                .Set("SHIFTING_FIRST_ADDRESS", c.first)
                .Set("SHIFTING_LATER_ADDRESS", c.later)
                .SignalAfter(SIGTERM, std::chrono::seconds(1)));
        EXPECT_EQ(run.status, c.status) << run.err;
        if (*c.listensOn != 0) {
            EXPECT_NE(run.out.find(std::string("listening on ") + c.listensOn + ":"),
                      std::string::npos)
                << run.out;
        } else {
            EXPECT_EQ(run.out, "");
        }
        const std::string warning =
            std::string("vlxsim serve: warning: listening on ") + c.listensOn + ":";
        EXPECT_EQ(run.err.rfind(warning, 0) == 0, c.warns) << run.err;
    }
}

TEST_F(VlxsimServeTest, SigintAndSigtermCloseEveryConnectionAndExitZero) {
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        Server server;
        ASSERT_NE(server.port, 0) << server.Errors();
        RawModbusClient client(server.port), silent(server.port);
        ASSERT_TRUE(client.Send(Frame(1, {0x03, 0, 11, 0, 1})));
        ASSERT_EQ(client.ReplyPdu(), (Bytes{0x03, 2, 0, 32}));
        EXPECT_EQ(server.Stop(signal), 0);
        EXPECT_TRUE(client.ClosedByServer());
        EXPECT_TRUE(silent.ClosedByServer());
    }
}

TEST_F(VlxsimServeTest, OptionsAreCheckedAndOnlyLoopbackNeedsNoPermission) {
    for (const char* options :
         {"--listen 0.0.0.0:0", "--listen 127.0.0.1", "--listen 127.0.0.1:70000", "--listen :1502",
          "--listen", "--max-clients 0", "--max-clients 1001", "--idle-timeout -1",
          "--idle-timeout soon", "--read-only=yes", "--verbose"}) {
        SCOPED_TRACE(options);
        const ProgramRun run = Vlxsim(Words{"serve"} + WordsOf(options));
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err.rfind("vlxsim: ", 0), 0u) << run.err;
        EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
    }
    const ProgramRun help = Vlxsim({"serve", "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: vlxsim serve", 0), 0u);
    EXPECT_NE(help.out.find("until a client writes it, the module's last\n"
                            "            arming timeout"),
              std::string::npos);

    Server named({"--listen", "localhost:0"});  // the later --listen is the one taken
    EXPECT_NE(named.port, 0) << named.Errors();
    EXPECT_EQ(named.Stop(SIGTERM), 0);
    EXPECT_EQ(named.Errors(), "") << "no warning on loopback";

    // Any address, with permission: in a network namespace of its own, which has nothing to
    // listen to.
    if (!NetworkNamespaces()) {
        GTEST_SKIP() << "no network namespace to listen in";
    }
    const ProgramRun remote = Execute(
        {"unshare", "--net", VLXSIM_PROGRAM, "serve", "--listen", "0.0.0.0:0", "--allow-remote"},
        RunOptions().SignalAfter(SIGTERM, std::chrono::milliseconds(500)));
    EXPECT_EQ(remote.status, 0);
    EXPECT_NE(remote.err.find("vlxsim serve: warning: listening on 0.0.0.0:"), std::string::npos)
        << remote.err;
    EXPECT_EQ(remote.err.find('\n'), remote.err.size() - 1) << "one line";
    EXPECT_NE(remote.out.find("listening on 0.0.0.0:"), std::string::npos);
}

}  // namespace
