// The whole tool, through its dialog, driving a coupler with a communication watchdog through
// the library's `coupler` profile: a stand-in made with pymodbus from the register description
// in vlxsim/modbus/README.md, which says each change of its state in a line.

#include <memory>
#include <string>
#include <vector>

#include "dio/DoCommands.h"
#include "support/ChildProcess.h"
#include "support/RemoteToolFixture.h"
#include "wdt/Watchdog.h"

namespace {

class CouplerStandIn {
  public:
    explicit CouplerStandIn(const std::filesystem::path& scratch)
        : m_process({"/usr/bin/python3", COUPLER_STANDIN}, scratch / "coupler-errors") {
        const std::string line = m_process.ReadLine();  // "coupler: listening on 127.0.0.1:PORT"
        if (line.rfind("coupler: listening on ", 0) == 0) {
            port = std::atoi(line.c_str() + line.rfind(':') + 1);
        }
    }
    ~CouplerStandIn() { m_process.Stop(SIGTERM); }

    // A change of state it said ("started 1000", "restarted", "expired", "outputs 0x00ff",
    // "off"); "" when none came in the time.
    std::string Said(int timeoutMilliseconds) { return m_process.ReadLine(timeoutMilliseconds); }

    int port = 0;

  private:
    ChildProcess m_process;
};

class ModbusCouplerTest : public RemoteToolTest {
  protected:
    void SetUp() override {
        RemoteToolTest::SetUp();
        coupler = std::make_unique<CouplerStandIn>(scratch);
        ASSERT_NE(coupler->port, 0) << ReadWholeFile(scratch / "coupler-errors");
        DriveDevice(coupler->port, "?profile=coupler");
        g_nWdtSlot = 0;
        driver->Type(IDC_CHANNELS, L"16");
    }
    // The stand-in's next change of state, while the dialog runs.
    std::string Said() {
        std::string line;
        driver->RunUntil([&] { return !(line = coupler->Said(5)).empty(); });
        return line;
    }
    // Its changes up to the first that is not `skipped`.
    std::string SaidAfter(const std::string& skipped) {
        std::string line;
        for (int i = 0; i < 1000 && (line = Said()) == skipped; ++i) {
        }
        return line;
    }

    std::unique_ptr<CouplerStandIn> coupler;
};

TEST_F(ModbusCouplerTest, ArmsRefreshesAndFallsToZeroWithTheCallbackCalled) {
    driver->Type(IDC_DO_VALUE, L"81ff");
    driver->Click(IDC_WRITE_DO);
    EXPECT_EQ(Said(), "outputs 0x81ff");
    driver->Type(IDC_WDT_TIMEOUT, L"1");
    driver->Type(IDC_SAFE_VALUE, L"0");
    driver->Click(IDC_ENABLE_WDT);
    ExpectArmed(L"0");
    EXPECT_EQ(Said(), "started 1000");
    // Refreshed well past its second.
    for (int i = 0; i < 15; ++i) {
        EXPECT_EQ(Said(), "restarted");
    }
    testing::internal::CaptureStdout();
    const int asked = CallsOf(VLXSIM_OP_GET_WDT_STATUS);
    driver->Click(IDC_STOP_REFRESH);
    EXPECT_EQ(SaidAfter("restarted"), "expired");
    const bool shown = WaitForTimeoutReport(asked);
    EXPECT_TRUE(shown);
    driver->Click(IDC_READ_DO);
    EXPECT_EQ(driver->Text(IDC_DO_READBACK), L"0");
    driver->Click(IDC_WRITE_DO);  // held at 0 until turned off or armed again
    EXPECT_EQ(driver->MessageBoxTexts(), std::vector<std::wstring>{L"Write DO error"});

    driver->Click(IDC_DISABLE_WDT);  // its unregistering returns once no callback is under way
    // Enabled, timed out, interrupt on, outputs held: the bits the library makes of the
    // coupler's registers and its own interrupt setting.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "WDT timeout 0xf\r\n");
    EXPECT_EQ(Said(), "off");
    driver->Click(IDC_WRITE_DO);
    EXPECT_EQ(Said(), "outputs 0x81ff");
    const int32_t port = uart_Open("");
    EXPECT_EQ(vlx_GetModuleWDTStatus(port, 0), 0x2u) << "off, the run-out latched";
    uart_Close(port);
    EXPECT_EQ(vlxsim_OpenConnections(), 0);
}

TEST_F(ModbusCouplerTest, OnlyTheCouplersOwnFallbackIsTakenAsTheSafeValue) {
    const int32_t port = uart_Open("");
    uint32_t value = 0xdead;
    const struct {
        uint32_t safeValue;
        int32_t result;
    } cases[] = {{0xa5, 0}, {0x1, 0}, {0x8000, 0}, {0, 1}, {0x10000, 1}};  // past 16 channels
    for (const auto& c : cases) {
        EXPECT_EQ(vlx_WriteModuleSafeValueDO(port, 0, 16, c.safeValue), c.result) << c.safeValue;
    }
    EXPECT_EQ(vlx_ReadModuleSafeValueDO(port, 0, 16, &value), 1);
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(vlx_WriteModuleSafeValueDO(port, 0, 32, 0), 0) << "not the coupler's channels";
    uart_Close(port);

    // The dialog arms all the same, and reads back the 0 the outputs will fall to.
    driver->Type(IDC_SAFE_VALUE, L"a5");
    driver->Type(IDC_WDT_TIMEOUT, L"60");
    driver->Click(IDC_ENABLE_WDT);
    ExpectArmed(L"0");
    EXPECT_EQ(Said(), "started 60000");
    driver->Click(IDC_DISABLE_WDT);
    EXPECT_EQ(SaidAfter("restarted"), "off");
}

}  // namespace
