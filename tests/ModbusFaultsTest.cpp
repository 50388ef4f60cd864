// What a network brings, a table of it: no server, a server killed mid-session, one that
// accepts and never answers, one that answers with exceptions, units the server does not
// serve, and replies from another unit. Each operation that reaches the module returns 0
// within the target's timeout, the tool stays responsive with its error boxes, and no
// descriptor or thread is left behind.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

#include "dio/DoCommands.h"
#include "support/ChildProcess.h"
#include "support/RemoteToolFixture.h"
#include "support/ServeProcess.h"
#include "wdt/Watchdog.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kTimeoutMs = 200;
// What a call may take past the timeout: the scheduler's, and a sanitizer's, slowness.
constexpr milliseconds kSlack(400);

int Count(const char* folder) {
    return static_cast<int>(std::distance(std::filesystem::directory_iterator(folder), {}));
}
int Descriptors() {
    return Count("/proc/self/fd");
}
int Threads() {
    return Count("/proc/self/task");
}
// The name of each of this process's threads.
std::vector<std::string> ThreadNames() {
    std::vector<std::string> names;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::getline(std::ifstream(task.path() / "comm"), names.emplace_back());
    }
    return names;
}
int PollingThreads() {
    const std::vector<std::string> names = ThreadNames();
    return static_cast<int>(std::count(names.begin(), names.end(), "vlxsdk-poll"));
}

int32_t Callback() {
    return 0;
}

// Each operation that reaches the module, with a connection opened for it as the tool opens
// one; those without a handle use the library's own.
const struct Operation {
    const char* name;
    std::function<int64_t(int32_t port)> call;
    bool onTheHandle = true;
} kOperations[] = {
    {"vlx_WriteDO", [](int32_t p) { return vlx_WriteDO(p, 0, 32, 0xff); }},
    {"vlx_ReadDO",
     [](int32_t p) {
         uint32_t value = 0;
         return vlx_ReadDO(p, 0, 32, &value);
     }},
    {"vlx_WriteModuleSafeValueDO",
     [](int32_t p) { return vlx_WriteModuleSafeValueDO(p, 0, 32, 1); }},
    {"vlx_ReadModuleSafeValueDO",
     [](int32_t p) {
         uint32_t value = 0;
         return vlx_ReadModuleSafeValueDO(p, 0, 32, &value);
     }},
    {"vlx_SetModuleWDTConfig, arming",
     [](int32_t p) { return vlx_SetModuleWDTConfig(p, 0, 1, 60, 0); }},
    {"vlx_SetModuleWDTConfig, off",
     [](int32_t p) { return vlx_SetModuleWDTConfig(p, 0, 0, 0, 0); }},
    {"vlx_RefreshModuleWDT", [](int32_t p) { return vlx_RefreshModuleWDT(p, 0); }},
    {"vlx_GetModuleWDTStatus", [](int32_t p) { return vlx_GetModuleWDTStatus(p, 0); }},
    {"vlx_GetModuleWDTStatus, no connection", [](int32_t) { return vlx_GetModuleWDTStatus(0, 0); },
     false},
    {"vlx_InitModuleWDTInterrupt", [](int32_t) { return vlx_InitModuleWDTInterrupt(0, Callback); },
     false},
    {"vlx_SetModuleWDTInterruptStatus",
     [](int32_t) { return vlx_SetModuleWDTInterruptStatus(0, 1); }, false},
};

// A device that fails as a case says. Strike() comes once the tool has begun its session.
class Faulty {
  public:
    virtual ~Faulty() = default;
    virtual int Port() const = 0;
    virtual std::string Options() const { return ""; }
    virtual void Strike() {}
};

// A loopback port that nothing listens on: the system picked it, and it is held, never
// listened on, so that no server of another test running meanwhile is given it.
class NoServer : public Faulty {
  public:
    NoServer() : m_fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
    }
    ~NoServer() override { close(m_fd); }
    NoServer(const NoServer&) = delete;
    NoServer& operator=(const NoServer&) = delete;
    int Port() const override { return m_port; }

  private:
    int m_fd;
    int m_port;
};

// `vlxsim serve`, struck as the case says.
class Served : public Faulty {
  public:
    enum class Blow { kNone, kKill, kFailTheSlot };
    explicit Served(Blow blow, std::string options = "")
        : m_server(RemoteToolTest::scratch), m_blow(blow), m_options(std::move(options)) {}
    int Port() const override { return m_server.port; }
    std::string Options() const override { return m_options; }
    void Strike() override {
        if (m_blow == Blow::kKill) {
            m_server.Stop(SIGKILL);
        } else if (m_blow == Blow::kFailTheSlot) {
            RemoteToolTest::Vlxsim({"fail", "0"});  // every request on it answers exception 04
        }
    }

  private:
    ServeProcess m_server;
    Blow m_blow;
    std::string m_options;
};

// tests/support/FakeModbusServer.cpp, as the behaviour it is given says.
class Misbehaving : public Faulty {
  public:
    explicit Misbehaving(const char* behaviour)
        : m_server({FAKE_MODBUS_SERVER, behaviour}, RemoteToolTest::scratch / "fake-errors") {
        const std::string line = m_server.ReadLine();  // "fake: listening on 127.0.0.1:PORT"
        m_port = line.empty() ? 0 : std::atoi(line.c_str() + line.rfind(':') + 1);
    }
    int Port() const override { return m_port; }

  private:
    ChildProcess m_server;
    int m_port;
};

// The map of `vlxsim serve` with every slot's unit moved past the eight it serves.
std::string FarUnitsProfile() {
    std::ifstream builtIn(VLXSIM_PROFILES "/vlxsim.ini");
    std::stringstream text;
    text << builtIn.rdbuf();
    std::string profile = text.str();
    profile.replace(profile.find("first_unit = 1 "), 15, "first_unit = 20");
    const std::filesystem::path path = RemoteToolTest::scratch / "far-units.ini";
    std::ofstream(path) << profile;
    return "&profile=" + path.string();
}

// Until count() is `expected`, a few seconds at most: a polling thread ends soon after its last
// slot goes.
bool SettlesAt(int (*count)(), int expected) {
    for (int i = 0; i < 300 && count() != expected; ++i) {
        std::this_thread::sleep_for(milliseconds(10));
    }
    return count() == expected;
}

class ModbusFaultsTest : public RemoteToolTest {
  protected:
    // Every operation, with a connection opened for it: 0 within the bound. uart_Open gives a
    // handle only when it could connect, and uart_Close says whether the connection held.
    void ExpectEveryOperationFails(bool connects, bool connectionHolds) {
        for (const Operation& operation : kOperations) {
            SCOPED_TRACE(operation.name);
            const Clock::time_point start = Clock::now();
            const int32_t port = uart_Open("");
            EXPECT_EQ(port != 0, connects);
            EXPECT_EQ(operation.call(port), 0);
            EXPECT_EQ(uart_Close(port),
                      connects && (connectionHolds || !operation.onTheHandle) ? 1 : 0);
            EXPECT_LT(Clock::now() - start, 2 * milliseconds(kTimeoutMs) + kSlack)
                << "one wait to connect, one for the request";
        }
        EXPECT_EQ(vlx_UnregisterSlotInterrupt(0), 1) << "asks the device nothing";
        EXPECT_EQ(vlxsim_OpenConnections(), 0);
    }

    // Each press ends, within a bound for each call it makes, with the boxes its rules show.
    void ExpectTheDialogAnswers() {
        const auto press = [&](int id) {
            const Clock::time_point start = Clock::now();
            driver->Click(id);
            EXPECT_LT(Clock::now() - start, 7 * (milliseconds(kTimeoutMs) + kSlack)) << id;
        };
        const std::size_t boxes = driver->MessageBoxTexts().size();
        press(IDC_WRITE_DO);
        press(IDC_READ_DO);
        press(IDC_READ_SAFE_VALUE);
        press(IDC_ENABLE_WDT);
        press(IDC_STOP_REFRESH);
        press(IDC_DISABLE_WDT);
        const std::vector<std::wstring> shown(driver->MessageBoxTexts().begin() + boxes,
                                              driver->MessageBoxTexts().end());
        EXPECT_EQ(shown, (std::vector<std::wstring>{L"Write DO error", L"READ DO error",
                                                    L"Read Safe ValuedO error"}));
        EXPECT_EQ(driver->Text(IDC_WDT_STATE), L"Disable");
        EXPECT_TRUE(driver->IsOpen());
    }

    // What the tool does first: a write, and arming with the interrupt on. It works only on a
    // device that is still sound.
    static void BeginSession() {
        const int32_t port = uart_Open("");
        vlx_WriteDO(port, 0, 32, 0xff);
        vlx_SetModuleWDTConfig(port, 0, 1, 60, 0);
        vlx_InitModuleWDTInterrupt(0, Callback);
        vlx_SetModuleWDTInterruptStatus(0, 1);
        uart_Close(port);
    }
};

TEST_F(ModbusFaultsTest, EachCallFailsInTimeTheToolAnswersAndNothingIsLeftBehind) {
    using Blow = Served::Blow;
    const struct {
        const char* what;
        std::function<std::unique_ptr<Faulty>()> make;
        bool connects;
        bool connectionHolds;
    } cases[] = {
        {"no server", [] { return std::make_unique<NoServer>(); }, false, false},
        {"a server killed mid-session", [] { return std::make_unique<Served>(Blow::kKill); }, false,
         false},
        {"a server that accepts and never answers",
         [] { return std::make_unique<Misbehaving>("silent"); }, true, false},
        {"a server that answers with exceptions",
         [] { return std::make_unique<Served>(Blow::kFailTheSlot); }, true, true},
        {"units the server does not serve",
         [] { return std::make_unique<Served>(Blow::kNone, FarUnitsProfile()); }, true, true},
        {"replies from another unit", [] { return std::make_unique<Misbehaving>("other-unit"); },
         true, false},
    };
    // The first message box makes what the window system keeps for boxes: made now, on the
    // simulated backplane, it is not counted as the library's.
    driver->Type(IDC_SLOT, L"9");
    driver->Click(IDC_READ_DO);
    driver->Type(IDC_SLOT, L"0");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(Vlxsim({"reset"}).status, 0);
        const std::unique_ptr<Faulty> device = c.make();
        const int descriptors = Descriptors(), threads = Threads();
        DriveDevice(device->Port(), "?timeout=" + std::to_string(kTimeoutMs) + device->Options());
        BeginSession();
        device->Strike();

        ExpectEveryOperationFails(c.connects, c.connectionHolds);
        ExpectTheDialogAnswers();
        // The dialog's last press unregistered the slot: the polling thread ends soon after,
        // and what is in use is counted once it has.
        EXPECT_TRUE(SettlesAt(PollingThreads, 0)) << testing::PrintToString(ThreadNames());
        const int descriptorsInUse = Descriptors(), threadsInUse = Threads();
        ExpectEveryOperationFails(c.connects, c.connectionHolds);
        ExpectTheDialogAnswers();
        EXPECT_TRUE(SettlesAt(Descriptors, descriptorsInUse)) << Descriptors() << " descriptors";
        EXPECT_TRUE(SettlesAt(Threads, threadsInUse)) << testing::PrintToString(ThreadNames());

        vlxsim_UseTarget("local");  // every connection closed, the polling ended
        EXPECT_TRUE(SettlesAt(Descriptors, descriptors)) << Descriptors() << " descriptors";
        EXPECT_TRUE(SettlesAt(Threads, threads)) << testing::PrintToString(ThreadNames());
    }
}

TEST_F(ModbusFaultsTest, TheNextOpenAfterTheServerCameBackReconnects) {
    auto server = std::make_unique<ServeProcess>(scratch);
    const int served = server->port;
    DriveDevice(served, "?timeout=" + std::to_string(kTimeoutMs));
    BeginSession();
    ASSERT_EQ(server->Stop(SIGKILL), -1);
    int32_t port = uart_Open("");
    EXPECT_EQ(port, 0);
    EXPECT_EQ(vlx_WriteDO(port, 0, 32, 0x5a), 0);
    uart_Close(port);

    server = std::make_unique<ServeProcess>(
        scratch, std::vector<std::string>{"--listen", "127.0.0.1:" + std::to_string(served)});
    ASSERT_EQ(server->port, served) << server->Errors();
    port = uart_Open("");
    EXPECT_EQ(vlx_WriteDO(port, 0, 32, 0x5a), 1);
    EXPECT_EQ(vlx_GetModuleWDTStatus(0, 0), 0x5u)
        << "armed, its interrupt on, as the session left it";
    EXPECT_EQ(uart_Close(port), 1);
    ExpectServedSlot(scratch, 0, {{"outputs", "90"}});
    EXPECT_EQ(vlx_UnregisterSlotInterrupt(0), 1);
}

// The library's own connection (the calls without a handle use it) outlives a server that
// went away and came back between two calls: the next call connects anew rather than
// failing on the connection the server closed. No interrupt is on, so no look of the polling
// in between finds it closed first.
TEST_F(ModbusFaultsTest, TheLibrarysOwnConnectionIsMadeAnewAfterTheServerCameBack) {
    auto server = std::make_unique<ServeProcess>(scratch);
    const int served = server->port;
    DriveDevice(served, "?timeout=" + std::to_string(kTimeoutMs));
    const int32_t port = uart_Open("");
    EXPECT_EQ(vlx_SetModuleWDTConfig(port, 0, 1, 60, 0), 1);
    EXPECT_EQ(uart_Close(port), 1);
    EXPECT_EQ(vlx_GetModuleWDTStatus(0, 0), 0x1u);
    ASSERT_EQ(server->Stop(SIGKILL), -1);
    server = std::make_unique<ServeProcess>(
        scratch, std::vector<std::string>{"--listen", "127.0.0.1:" + std::to_string(served)});
    ASSERT_EQ(server->port, served) << server->Errors();
    EXPECT_EQ(vlx_GetModuleWDTStatus(0, 0), 0x1u) << "armed, as before the server went away";
}

// A device that sends one reply twice: each later read is answered with its own data (the
// device's count of the reads it has had) or fails, and is never taken for the answer to the
// request before it. A failed call is followed by another connection, as the tool's next
// press would make one, so that every read reaches the device.
TEST_F(ModbusFaultsTest, AnUnaskedReplyIsNeverTakenForTheAnswerToALaterRequest) {
    Misbehaving device("one-unasked");
    ASSERT_NE(device.Port(), 0);
    DriveDevice(device.Port(), "?timeout=" + std::to_string(kTimeoutMs));
    int32_t port = uart_Open("");
    ASSERT_NE(port, 0);
    int failed = 0;
    for (uint32_t read = 1; read <= 10; ++read) {
        uint32_t value = 0;
        if (vlx_ReadDO(port, 0, 32, &value) == 1) {
            EXPECT_EQ(value, read) << "read " << read << " took another request's answer";
            continue;
        }
        ++failed;
        uart_Close(port);
        port = uart_Open("");
        ASSERT_NE(port, 0);
    }
    EXPECT_LE(failed, 1) << "only the read that met the unasked reply may fail";
    uart_Close(port);
}

// Each request on a connection takes the next transaction id, past 65535 to 0: the device
// hangs up on any other, and every read is answered with its own data.
TEST_F(ModbusFaultsTest, TransactionIdsGoUpByOneAndWrapAt16Bits) {
    Misbehaving device("counting");
    ASSERT_NE(device.Port(), 0);
    DriveDevice(device.Port(), "?timeout=" + std::to_string(kTimeoutMs));
    const int32_t port = uart_Open("");
    ASSERT_NE(port, 0);
    constexpr uint32_t kReads = 65'536 + 10;
    uint32_t read = 1;
    for (; read <= kReads; ++read) {
        uint32_t value = 0;
        if (vlx_ReadDO(port, 0, 32, &value) != 1 || value != read) {
            break;
        }
    }
    EXPECT_EQ(read, kReads + 1) << "read " << read << " failed or took another's answer";
    EXPECT_EQ(uart_Close(port), 1);
}

}  // namespace
