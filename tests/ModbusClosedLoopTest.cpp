// The whole tool, through its dialog, driving `vlxsim serve` on loopback through the library's
// Modbus backend: what each press did shows on the served backplane, through `vlxsim status
// --json`, and the watchdog's expiry comes back to the tool's callback.

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "dio/DoCommands.h"
#include "support/RemoteToolFixture.h"
#include "support/ServeProcess.h"
#include "wdt/Watchdog.h"

namespace {

using Calls = std::vector<std::string>;

class ModbusClosedLoopTest : public RemoteToolTest {
  protected:
    void SetUp() override {
        RemoteToolTest::SetUp();
        server = std::make_unique<ServeProcess>(scratch);
        ASSERT_NE(server->port, 0) << server->Errors();
        DriveDevice(server->port);
        g_nWdtSlot = 0;
    }
    void ExpectSlot(int slot, const std::map<std::string, std::string>& expected) {
        ExpectServedSlot(scratch, slot, expected);
    }

    std::unique_ptr<ServeProcess> server;
};

TEST_F(ModbusClosedLoopTest, DoCommandsWriteClearAndReadTheServedOutputs) {
    ASSERT_EQ(Vlxsim({"config", "0,1:16,3"}).status, 0);
    driver->Type(IDC_DO_VALUE, L"ffff0001");
    driver->Click(IDC_WRITE_DO);
    EXPECT_EQ(TakeCallsOfOnePress(),
              (Calls{"uart_Open(\"\") = {P}", "vlx_WriteDO({P}, 0, 32, 0xffff0001) = 1",
                     "uart_Close({P}) = 1"}));
    ExpectSlot(0, {{"outputs", "4294901761"}});
    driver->Click(IDC_READ_DO);
    EXPECT_EQ(driver->Text(IDC_DO_READBACK), L"ffff0001");

    // Slot 1 has 16 channels: the dialog's 32 is not its count, and nothing changes there.
    driver->Type(IDC_SLOT, L"1");
    driver->Click(IDC_WRITE_DO);
    driver->Click(IDC_READ_DO);
    driver->Type(IDC_CHANNELS, L"16");
    driver->Click(IDC_WRITE_DO);
    ExpectSlot(1, {{"outputs", "1"}});
    driver->Click(IDC_CLEAR_DO);
    ExpectSlot(1, {{"outputs", "0"}});
    // Slot 2 holds no module.
    driver->Type(IDC_SLOT, L"2");
    driver->Click(IDC_READ_DO);
    EXPECT_EQ(driver->MessageBoxTexts(),
              (std::vector<std::wstring>{L"Write DO error", L"READ DO error", L"READ DO error"}));
    EXPECT_EQ(vlxsim_OpenConnections(), 0);
    ExpectSlot(0, {{"outputs", "4294901761"}});
}

std::atomic<int> g_expiriesCalled{0};
std::int32_t NoteExpiry() {
    ++g_expiriesCalled;
    return 0;
}

// The built-in vlxsim profile, which the client reads, and the map vlxsim serve serves agree on
// every register: each of the twelve operations from the client reaches the served backplane,
// and what the backplane holds comes back to the client, both halves of each value.
TEST_F(ModbusClosedLoopTest, EveryOperationRoundTripsThroughTheBuiltInProfile) {
    ASSERT_EQ(Vlxsim({"config", "0,1,2:16"}).status, 0);
    const std::int32_t port = uart_Open("");
    ASSERT_NE(port, 0);
    std::uint32_t value = 0;
    EXPECT_EQ(vlx_WriteDO(port, 1, 32, 0xA5A50FF0), 1);
    EXPECT_EQ(vlx_ReadDO(port, 1, 32, &value), 1);
    EXPECT_EQ(value, 0xA5A50FF0u);
    EXPECT_EQ(vlx_WriteModuleSafeValueDO(port, 1, 32, 0x5A5AF00F), 1);
    EXPECT_EQ(vlx_ReadModuleSafeValueDO(port, 1, 32, &value), 1);
    EXPECT_EQ(value, 0x5A5AF00Fu);
    // The channel count is the module's: slot 2 has 16.
    EXPECT_EQ(vlx_WriteDO(port, 2, 32, 1), 0);
    EXPECT_EQ(vlx_WriteDO(port, 2, 16, 0x8001), 1);
    EXPECT_EQ(vlx_SetModuleWDTConfig(port, 1, 1, 30, 0), 1);
    EXPECT_EQ(vlx_RefreshModuleWDT(port, 1), 1);
    EXPECT_EQ(vlx_InitModuleWDTInterrupt(1, NoteExpiry), 1);
    EXPECT_EQ(vlx_SetModuleWDTInterruptStatus(1, 1), 1);
    EXPECT_EQ(vlx_GetModuleWDTStatus(port, 1), VLXSIM_STATUS_ENABLED | VLXSIM_STATUS_INT_ENABLED);
    ExpectSlot(1, {{"outputs", "2779058160"},
                   {"safeValue", "1515909135"},
                   {"watchdog", "running"},
                   {"timeoutSeconds", "30"},
                   {"interruptEnabled", "true"},
                   {"refreshes", "1"}});
    ExpectSlot(2, {{"outputs", "32769"}});

    // The expiry comes back through the status word, the outputs and the count of expiries.
    ASSERT_EQ(Vlxsim({"expire", "1"}).status, 0);
    EXPECT_EQ(vlx_GetModuleWDTStatus(port, 1), 0xFu);
    EXPECT_EQ(vlx_ReadDO(port, 1, 32, &value), 1);
    EXPECT_EQ(value, 0x5A5AF00Fu);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (g_expiriesCalled == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(g_expiriesCalled, 1);

    EXPECT_EQ(vlx_SetModuleWDTInterruptStatus(1, 0), 1);
    EXPECT_EQ(vlx_SetModuleWDTConfig(port, 1, 0, 0, 0), 1);
    EXPECT_EQ(vlx_UnregisterSlotInterrupt(1), 1);
    ExpectSlot(1, {{"watchdog", "off"}, {"interruptEnabled", "false"}, {"expiries", "1"}});
    EXPECT_EQ(uart_Close(port), 1);
    EXPECT_EQ(vlxsim_OpenConnections(), 0);
}

TEST_F(ModbusClosedLoopTest, ArmingRefreshingAndTheExpiryGoThroughTheServer) {
    driver->Type(IDC_DO_VALUE, L"ffffffff");
    driver->Click(IDC_WRITE_DO);
    driver->Type(IDC_SAFE_VALUE, L"a5");
    driver->Type(IDC_WDT_TIMEOUT, L"1");  // a second; the dialog refreshes about ten times in it
    TakeCalls();
    driver->Click(IDC_ENABLE_WDT);
    EXPECT_EQ(TakeCallsOfOnePress(),
              (Calls{"uart_Open(\"\") = {P}", "vlx_WriteModuleSafeValueDO({P}, 0, 32, 0xa5) = 1",
                     "vlx_SetModuleWDTConfig({P}, 0, 1, 1, 0) = 1",
                     "vlx_ReadModuleSafeValueDO({P}, 0, 32, 1) = 1 [0xa5]",
                     "vlx_InitModuleWDTInterrupt(0, " + CallbackAddress() + ") = 1",
                     "vlx_SetModuleWDTInterruptStatus(0, 1) = 1", "uart_Close({P}) = 1"}));
    ExpectArmed(L"a5");
    ExpectSlot(0, {{"safeValue", "165"},
                   {"watchdog", "running"},
                   {"timeoutSeconds", "1"},
                   {"interruptEnabled", "true"}});

    // Refreshed for twice its timeout, it keeps running.
    ASSERT_TRUE(driver->RunUntil([&] { return CallsOf(VLXSIM_OP_REFRESH_WDT) >= 15; }, 10'000));
    ExpectSlot(0, {{"watchdog", "running"}, {"outputs", "4294967295"}});
    EXPECT_GE(std::stoi(ServedSlot(scratch, 0)["refreshes"]), 15);

    testing::internal::CaptureStdout();
    const int asked = CallsOf(VLXSIM_OP_GET_WDT_STATUS);
    driver->Click(IDC_STOP_REFRESH);
    const bool shown = WaitForTimeoutReport(asked);
    ExpectSlot(0, {{"watchdog", "expired"}, {"outputs", "165"}, {"word", "15"}});
    driver->Click(IDC_READ_DO);
    EXPECT_EQ(driver->Text(IDC_DO_READBACK), L"a5");

    driver->Click(IDC_DISABLE_WDT);  // its unregistering returns once no callback is under way
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "WDT timeout 0xf\r\n");
    EXPECT_TRUE(shown);
    ExpectSlot(0, {{"watchdog", "off"}, {"interruptEnabled", "false"}, {"word", "2"}});
    driver->Click(IDC_READ_SAFE_VALUE);
    EXPECT_EQ(driver->Text(IDC_SAFE_READBACK), L"a5");
    EXPECT_TRUE(driver->MessageBoxTexts().empty());
    EXPECT_EQ(vlxsim_OpenConnections(), 0);
}

TEST_F(ModbusClosedLoopTest, EachExpiryReachesTheToolOnceNotOnceForEachLook) {
    driver->Type(IDC_WDT_TIMEOUT, L"100");
    testing::internal::CaptureStdout();
    for (int expiry = 0; expiry < 3; ++expiry) {
        driver->SetText(IDC_WDT_STATUS, L"");
        driver->Click(IDC_ENABLE_WDT);
        driver->Click(IDC_STOP_REFRESH);
        const int asked = CallsOf(VLXSIM_OP_GET_WDT_STATUS);
        ASSERT_EQ(Vlxsim({"expire", "0"}).status, 0);  // the served module runs out now
        EXPECT_TRUE(WaitForTimeoutReport(asked)) << expiry;
    }
    driver->Click(IDC_DISABLE_WDT);
    // The looks between two expiries, which saw the first one's count again, called nothing.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "WDT timeout 0xf\r\nWDT timeout 0xf\r\nWDT timeout 0xf\r\n");
}

TEST_F(ModbusClosedLoopTest, AnExpiryWhileTheInterruptIsOffCallsNothing) {
    driver->Type(IDC_WDT_TIMEOUT, L"100");
    driver->Click(IDC_ENABLE_WDT);
    driver->Click(IDC_STOP_REFRESH);
    const int expiries = std::stoi(ServedSlot(scratch, 0)["expiries"]);
    testing::internal::CaptureStdout();
    ASSERT_EQ(vlx_SetModuleWDTInterruptStatus(0, 0), 1);
    ASSERT_EQ(Vlxsim({"expire", "0"}).status, 0);
    ExpectSlot(0, {{"watchdog", "expired"}, {"expiries", std::to_string(expiries + 1)}});
    // Arming and turning it on again: only the expiry after that reaches the tool.
    driver->Click(IDC_ENABLE_WDT);
    driver->Click(IDC_STOP_REFRESH);
    const int asked = CallsOf(VLXSIM_OP_GET_WDT_STATUS);
    ASSERT_EQ(Vlxsim({"expire", "0"}).status, 0);
    EXPECT_TRUE(WaitForTimeoutReport(asked));
    driver->Click(IDC_DISABLE_WDT);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "WDT timeout 0xf\r\n");
    ExpectSlot(0, {{"expiries", std::to_string(expiries + 2)}});
}

}  // namespace
