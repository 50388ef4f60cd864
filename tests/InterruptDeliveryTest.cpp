// The timeout interrupt's calls, through the real library: exactly one call for each interrupt
// however many come at once, registering again included; none for a count that cannot be
// true, whether a damaged backplane file or a Modbus device says it.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/RunProgram.h"
#include "support/ScratchFolder.h"
#include "vlxsim/SharedState.h"
#include "vlxsim/vlxsim.h"

namespace {

using namespace std::chrono_literals;

std::atomic<int> g_calls{0};
std::atomic<bool> g_holdFirstCall{false};
std::atomic<bool> g_firstCallUnderWay{false};

int32_t CountCall() {
    ++g_calls;
    return 0;
}

// Holds the first call (at most ten seconds) while the test raises more interrupts.
int32_t CountHoldingTheFirst() {
    if (g_calls++ == 0) {
        g_firstCallUnderWay = true;
        for (int wait = 0; wait < 1000 && g_holdFirstCall; ++wait) {
            std::this_thread::sleep_for(10ms);
        }
    }
    return 0;
}

// Two callbacks that take a little time, so that interrupts pile up between calls.
int32_t SlowCountA() {
    std::this_thread::sleep_for(20us);
    return CountCall();
}
int32_t SlowCountB() {
    std::this_thread::sleep_for(20us);
    return CountCall();
}

bool Eventually(const std::function<bool()>& condition) {
    for (int wait = 0; wait < 1000 && !condition(); ++wait) {
        std::this_thread::sleep_for(10ms);
    }
    return condition();
}

vlxsim_ModuleState Module(int slot) {
    vlxsim_ModuleState state{};
    vlxsim_ReadModule(slot, &state);
    return state;
}

// A private backplane on the manual clock: vlxsim_AdvanceClock(0) returns once the interrupt
// thread has looked afresh and made the calls that were owed.
class LocalInterruptTest : public testing::Test {
  protected:
    LocalInterruptTest() {
        vlxsim_UsePrivateBackplane(nullptr);
        vlxsim_UseManualClock(1);
        g_calls = 0;
        m_port = uart_Open("");
    }
    ~LocalInterruptTest() override {
        vlx_UnregisterSlotInterrupt(0);
        uart_Close(m_port);
    }

    static bool RaiseInterrupt(int32_t port) {
        return vlx_SetModuleWDTConfig(port, 0, 1, 10, 0) == 1 && vlxsim_ExpireNow(0) == 1;
    }
    // Whether the calls reach `count` and stay there after one more look.
    static bool CallsSettleAt(int count) {
        for (int look = 0; look < 100 && g_calls < count; ++look) {
            vlxsim_AdvanceClock(0);
        }
        vlxsim_AdvanceClock(0);
        return g_calls == count;
    }

    int32_t m_port = 0;
};

TEST_F(LocalInterruptTest, ABurstWhileTheFirstCallRunsGivesOneCallForEachInterrupt) {
    constexpr int kInterrupts = 5000;
    g_holdFirstCall = true;
    g_firstCallUnderWay = false;
    ASSERT_EQ(vlx_InitModuleWDTInterrupt(0, CountHoldingTheFirst), 1);
    ASSERT_EQ(vlx_SetModuleWDTInterruptStatus(0, 1), 1);
    ASSERT_TRUE(RaiseInterrupt(m_port));
    ASSERT_TRUE(Eventually([] { return g_firstCallUnderWay.load(); }));
    for (int raised = 1; raised < kInterrupts; ++raised) {
        ASSERT_TRUE(RaiseInterrupt(m_port));
    }
    g_holdFirstCall = false;
    EXPECT_TRUE(CallsSettleAt(kInterrupts)) << g_calls << " calls";
    EXPECT_EQ(Module(0).interrupts, static_cast<std::uint64_t>(kInterrupts));
}

TEST_F(LocalInterruptTest, RegisteringAgainDuringAStreamOfExpiriesLosesAndDoublesNone) {
    constexpr int kInterrupts = 20000;
    ASSERT_EQ(vlx_InitModuleWDTInterrupt(0, SlowCountA), 1);
    ASSERT_EQ(vlx_SetModuleWDTInterruptStatus(0, 1), 1);
    std::atomic<bool> streamed{false};
    std::thread stream([&] {
        const int32_t port = uart_Open("");
        for (int raised = 0; raised < kInterrupts; ++raised) {
            RaiseInterrupt(port);
        }
        uart_Close(port);
        streamed = true;
    });
    int registrations = 0;
    for (; !streamed && registrations < 100000; ++registrations) {
        vlx_InitModuleWDTInterrupt(0, registrations % 2 ? SlowCountA : SlowCountB);
        std::this_thread::sleep_for(100us);
    }
    stream.join();
    ASSERT_EQ(Module(0).interrupts, static_cast<std::uint64_t>(kInterrupts));
    EXPECT_TRUE(CallsSettleAt(kInterrupts))
        << g_calls << " calls, " << registrations << " registrations meanwhile";
}

// A bit flipped in the slot's count of interrupts in a backplane file of the test's own: the
// count runs ahead of the expiries, and only the one true expiry after it is called back.
TEST(DamagedCountTest, InterruptsCountedBeyondTheExpiriesCallNothing) {
    const ScratchFolder scratch("quillmere-flipped-count");
    const std::filesystem::path file = scratch / "backplane";
    ASSERT_EQ(vlxsim_UseBackplaneFile(file.c_str()), 1);
    g_calls = 0;
    const int32_t port = uart_Open("");
    ASSERT_EQ(vlx_InitModuleWDTInterrupt(0, CountCall), 1);
    ASSERT_EQ(vlx_SetModuleWDTInterruptStatus(0, 1), 1);
    ASSERT_EQ(vlx_SetModuleWDTConfig(port, 0, 1, 30, 0), 1);
    {
        // The slot's own lock, as the library takes it: no call on the slot works meanwhile.
        const int slotLock = open((scratch / "backplane.slot0").c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(slotLock, 0);
        ASSERT_EQ(flock(slotLock, LOCK_EX), 0);
        const int fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const off_t at =
            offsetof(vlxsim::SharedState, modules) + offsetof(vlxsim::ModuleRecord, interrupts);
        std::uint64_t interrupts = 0;
        ASSERT_EQ(pread(fd, &interrupts, sizeof interrupts, at), 8);
        interrupts ^= 1u << 7;
        ASSERT_EQ(pwrite(fd, &interrupts, sizeof interrupts, at), 8);
        close(fd);
        close(slotLock);
    }
    ASSERT_EQ(vlxsim_ExpireNow(0), 1);  // one true expiry, and every interrupt thread looks
    EXPECT_TRUE(Eventually([] { return g_calls >= 1; }));
    std::this_thread::sleep_for(300ms);  // the calls owed by one look come back to back
    EXPECT_EQ(g_calls, 1);
    EXPECT_EQ(Module(0).expiries, 1u);
    EXPECT_EQ(Module(0).interrupts, 129u) << "the flipped bit is still there";
    vlx_UnregisterSlotInterrupt(0);
    uart_Close(port);
    vlxsim_UsePrivateBackplane(nullptr);
}

// A change of backplane while another thread registers and unregisters: an interrupt thread
// started just before the change must not sleep on the old backplane's word, out of reach of
// the stop that follows (it slept there for its longest wait, a minute).
TEST(InterruptDeliveryTest, ChangingBackplanesWhileAnotherThreadRegistersNeverWaitsForAThread) {
    const ScratchFolder scratch("vlxsim-switch");
    const std::string first = (scratch / "first").string(), second = (scratch / "second").string();
    std::atomic<bool> stop{false};
    std::thread registering([&] {
        while (!stop) {
            vlx_InitModuleWDTInterrupt(1, CountCall);
            vlx_UnregisterSlotInterrupt(1);
        }
    });
    auto slowest = 0ms;
    const auto end = std::chrono::steady_clock::now() + 2s;
    // Each backplane opened stays in memory for the life of the process: a bounded number.
    for (int change = 0; change < 10000 && std::chrono::steady_clock::now() < end; ++change) {
        const auto began = std::chrono::steady_clock::now();
        switch (change % 3) {
            case 0:
                vlxsim_UseBackplaneFile(first.c_str());
                break;
            case 1:
                vlxsim_UseBackplaneFile(second.c_str());
                break;
            default:
                vlxsim_UsePrivateBackplane(nullptr);
        }
        slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - began));
        if (slowest > 5s) {
            break;  // it waited for a thread's longest sleep
        }
    }
    stop = true;
    registering.join();
    vlxsim_UsePrivateBackplane(nullptr);
    EXPECT_LT(slowest, 5s);
}

// A Modbus/TCP device on loopback, on a port the system picks, that speaks the map of
// `vlxsim serve` for slot 0: its status word (register 7) says the watchdog and its interrupt
// are on, and its count of expiries (register 12) is what the test makes of the number of
// reads of it so far. Every other register reads 0; writes are echoed.
class CountingDevice {
  public:
    explicit CountingDevice(std::uint16_t (*countAtRead)(int read)) : m_countAtRead(countAtRead) {
        m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            listen(m_listener, 4) == 0 &&
            getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            m_port = ntohs(address.sin_port);
            m_thread = std::thread(&CountingDevice::Serve, this);
        }
    }
    ~CountingDevice() {
        m_stop = true;
        if (m_thread.joinable()) {
            m_thread.join();
        }
        close(m_listener);
    }
    CountingDevice(const CountingDevice&) = delete;
    CountingDevice& operator=(const CountingDevice&) = delete;

    int Port() const { return m_port; }
    int Reads() const { return m_reads; }

  private:
    using Bytes = std::vector<std::uint8_t>;

    Bytes Answer(const Bytes& request) {
        Bytes reply(request.begin(), request.begin() + 12);  // a write's echo
        if (request[7] == 0x03) {
            const int first = request[8] << 8 | request[9];
            const int count = request[10] << 8 | request[11];
            const bool expiriesRead = first <= 12 && 12 < first + count;
            const std::uint16_t expiries = expiriesRead ? m_countAtRead(m_reads) : 0;
            reply.assign(request.begin(), request.begin() + 8);
            reply.push_back(static_cast<std::uint8_t>(2 * count));
            for (int address = first; address < first + count; ++address) {
                const std::uint16_t value = address == 7
                                                ? VLXSIM_STATUS_ENABLED | VLXSIM_STATUS_INT_ENABLED
                                            : address == 12 ? expiries
                                                            : 0;
                reply.push_back(static_cast<std::uint8_t>(value >> 8));
                reply.push_back(static_cast<std::uint8_t>(value));
            }
            m_reads += expiriesRead;
        }
        reply[4] = static_cast<std::uint8_t>((reply.size() - 6) >> 8);
        reply[5] = static_cast<std::uint8_t>(reply.size() - 6);
        return reply;
    }

    // Serves one client at a time until told to stop; every wait is a tenth of a second.
    void Serve() {
        int client = -1;
        Bytes pending;
        while (!m_stop) {
            pollfd ready{client < 0 ? m_listener : client, POLLIN, 0};
            if (poll(&ready, 1, 100) <= 0) {
                continue;
            }
            if (client < 0) {
                client = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
                continue;
            }
            std::uint8_t buffer[512];
            const ssize_t got = read(client, buffer, sizeof buffer);
            if (got <= 0) {
                close(client);
                client = -1;
                pending.clear();
                continue;
            }
            pending.insert(pending.end(), buffer, buffer + got);
            while (pending.size() >= 12 && pending.size() >= 6u + (pending[4] << 8 | pending[5])) {
                const std::size_t length = 6u + (pending[4] << 8 | pending[5]);
                const Bytes reply = Answer(Bytes(pending.begin(), pending.begin() + length));
                pending.erase(pending.begin(), pending.begin() + length);
                if (write(client, reply.data(), reply.size()) < 0) {
                    break;
                }
            }
        }
        if (client >= 0) {
            close(client);
        }
    }

    std::uint16_t (*const m_countAtRead)(int);
    int m_listener = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_reads{0};
    std::thread m_thread;
};

// A device whose count moves by more than it can have counted between two looks (timeouts are
// whole seconds), at every look: called back once a second at most, and said in one line.
TEST(ModbusInterruptTest, ACountMovingFasterThanTheDeviceCanCountCallsBackOnceASecond) {
    const struct {
        const char* name;
        std::uint16_t (*countAtRead)(int read);
    } cases[] = {
        {"up by 256 at every look",
         [](int read) { return static_cast<std::uint16_t>(256 * read); }},
        {"0 and 200 in turn", [](int read) { return static_cast<std::uint16_t>(read % 2 * 200); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CountingDevice device(c.countAtRead);
        ASSERT_NE(device.Port(), 0);
        g_calls = 0;
        testing::internal::CaptureStderr();
        const std::string target =
            "modbus://127.0.0.1:" + std::to_string(device.Port()) + "?poll=10";
        ASSERT_EQ(vlxsim_UseTarget(target.c_str()), 1);
        const auto registeredAt = std::chrono::steady_clock::now();
        ASSERT_EQ(vlx_InitModuleWDTInterrupt(0, CountCall), 1);
        const int registered = device.Reads();  // the count read then is taken as seen
        EXPECT_TRUE(Eventually([&] { return device.Reads() >= registered + 60; }));
        vlx_UnregisterSlotInterrupt(0);
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::steady_clock::now() - registeredAt)
                                 .count();
        vlxsim_UseTarget("local");
        const std::vector<std::string> lines = Lines(testing::internal::GetCapturedStderr());
        const auto doubts = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
            return line.find("expiries") != std::string::npos;
        });
        EXPECT_EQ(doubts, 1) << "a move the device cannot have made is said, once";
        EXPECT_GE(g_calls, 1);
        EXPECT_LE(g_calls, 1 + seconds) << "a storm of calls";
    }
}

}  // namespace
