// The tool against a failing library, a missing module, and interrupts at awkward moments.

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "dio/DoCommands.h"
#include "support/ToolFixture.h"
#include "wdt/Watchdog.h"

namespace {

// Runs the dialog against a simulated library that fails or has no module, and fires watchdog
// interrupts while the dialog is busy. The parameterised fixture injects its fault in SetUp, so
// one test body covers both faults. The interrupt fixture arms slots through the dialog, then
// moves the simulator's clock from the test itself. Both set the global g_nWdtSlot to 0 first,
// because it outlives a dialog, and tests clear the journal before they count calls in it.
enum class Fault { EveryCallFails, NoModule };

// NoModule acts through the configuration alone and returns before any slot is marked; the other
// fault marks slots 0 to VLXSIM_SLOTS - 1 and then makes opens fail too.
void Inject(Fault fault) {
    if (fault == Fault::NoModule) {
        vlxsim_Configure("");
        return;
    }
    for (int slot = 0; slot < VLXSIM_SLOTS; ++slot) {
        vlxsim_FailSlot(slot);
    }
    vlxsim_FailNext(VLXSIM_ALL_SLOTS, VLXSIM_OP_UART_OPEN, 1'000'000);
}

class FaultsTest : public ToolTest, public testing::WithParamInterface<Fault> {
  protected:
    // The marker texts go in before the fault, so a failed read that clears or overwrites a field
    // shows as a change from "keep".
    void SetUp() override {
        driver->SetText(IDC_DO_READBACK, L"keep");
        driver->SetText(IDC_SAFE_READBACK, L"keep");
        Inject(GetParam());
        g_nWdtSlot = 0;
    }
    // The ASSERT guards back(), which needs a non-empty list, but it leaves only this helper and
    // the test goes on. Each text expected in a row differs from the one before, so a box that
    // failed to appear is noticed.
    void ExpectBox(const wchar_t* text) {
        ASSERT_FALSE(driver->MessageBoxTexts().empty());
        EXPECT_EQ(driver->MessageBoxTexts().back(), text);
    }
};

TEST_P(FaultsTest, EachButtonLeavesTheDialogAsItsOwnRulesSayAndNoConnectionOpen) {
    driver->Type(IDC_SLOT, L"6");
    driver->Click(IDC_WRITE_DO);
    ExpectBox(L"Write DO error");
    // The typed slot is taken over although the write itself fails.
    EXPECT_EQ(g_nWdtSlot, 6);
    driver->Click(IDC_CLEAR_DO);
    ExpectBox(L"Clear DO error");
    driver->Click(IDC_READ_DO);
    ExpectBox(L"READ DO error");
    EXPECT_EQ(driver->Text(IDC_DO_READBACK), L"keep");
    driver->Click(IDC_READ_SAFE_VALUE);
    ExpectBox(L"Read Safe ValuedO error");
    EXPECT_EQ(driver->Text(IDC_SAFE_READBACK), L"keep");
    const std::size_t boxes = driver->MessageBoxTexts().size();
    EXPECT_EQ(vlxsim_OpenConnections(), 0);

    driver->Type(IDC_WDT_TIMEOUT, L"30");
    driver->Click(IDC_ENABLE_WDT);
    ExpectArmed(L"");
    // Blanked so that the "Enable" found below must come from a tick and not from the click.
    driver->SetText(IDC_WDT_STATE, L"");
    vlxsim_JournalClear();
    ASSERT_TRUE(driver->RunUntil([&] { return CallsOf(VLXSIM_OP_REFRESH_WDT) >= 2; }));
    EXPECT_EQ(driver->Text(IDC_WDT_STATE), L"Enable");
    // The text alternates, so what shows depends on the tick at which the wait ended; the flag
    // tells which half to expect.
    EXPECT_EQ(driver->Text(IDC_WDT_STATUS), g_bRefreshShown ? L"Refresh!!" : L"")
        << "a failing tick still blinks";

    driver->Click(IDC_STOP_REFRESH);
    EXPECT_FALSE(driver->TimerRunning(REFRESH_TIMER_ID));
    EXPECT_EQ(driver->Text(IDC_WDT_STATUS), L"");
    driver->Click(IDC_DISABLE_WDT);
    EXPECT_EQ(driver->Text(IDC_WDT_STATE), L"Disable");
    EXPECT_FALSE(driver->IsEnabled(IDC_STOP_REFRESH));
    EXPECT_EQ(driver->MessageBoxTexts().size(), boxes) << "arming, ticks and disarming show no box";
}

INSTANTIATE_TEST_SUITE_P(Library, FaultsTest,
                         testing::Values(Fault::EveryCallFails, Fault::NoModule));

class InterruptsTest : public ToolTest {
  protected:
    InterruptsTest() { g_nWdtSlot = 0; }
    // The last slot armed stays in the slot field, so a test that wants the ticks to refresh
    // another one types it afterwards.
    void ArmSlots(int count, const wchar_t* timeout) {
        driver->Type(IDC_WDT_TIMEOUT, timeout);
        for (int slot = 0; slot < count; ++slot) {
            driver->Type(IDC_SLOT, std::to_wstring(slot));
            driver->Click(IDC_ENABLE_WDT);
        }
    }
    static int Lines(const std::string& printed) {
        int lines = 0;
        // Stepping on by one after a match keeps find from returning the same position for ever.
        for (std::size_t at = 0; (at = printed.find("WDT timeout 0x", at)) != std::string::npos;
             ++at) {
            ++lines;
        }
        return lines;
    }
};

TEST_F(InterruptsTest, BurstOfInterruptsPrintsEveryLineWhole) {
    ArmSlots(VLXSIM_SLOTS, L"2");
    // Without this the ticks would go on refreshing a slot, and it would not expire with the rest.
    driver->Click(IDC_STOP_REFRESH);
    vlxsim_JournalClear();
    testing::internal::CaptureStdout();
    vlxsim_AdvanceClock(2'000);  // eight at once
    const int port = uart_Open("");
    for (int round = 0; round < 50; ++round) {  // and fifty more, one after another
        vlx_SetModuleWDTConfig(port, round % VLXSIM_SLOTS, 1, 2, 0);
        vlxsim_ExpireNow(round % VLXSIM_SLOTS);
    }
    uart_Close(port);
    // Each callback asks for the status once.
    driver->RunUntil([&] { return CallsOf(VLXSIM_OP_GET_WDT_STATUS) >= 58; });
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(Lines(printed), 58);
    // The count and the size work together: 58 prefixes in exactly 58 * 17 = 986 characters leave
    // no room for a torn line or extra text.
    EXPECT_EQ(printed.size(), 58 * std::string("WDT timeout 0xf\r\n").size());
    EXPECT_TRUE(driver->RunUntil([&] { return driver->Text(IDC_WDT_STATUS) == L"WDT timeout!!"; }));
}

TEST_F(InterruptsTest, InterruptDuringATicksSleepDoesNotWaitForTheDialog) {
    ArmSlots(1, L"1");
    driver->Type(IDC_SLOT, L"1");  // the ticks refresh slot 1, so slot 0 runs out
    testing::internal::CaptureStdout();
    std::chrono::steady_clock::duration advanceTook{};
    std::atomic<bool> advanced{false};
    std::thread interrupt([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));  // inside some tick's sleep
        const auto start = std::chrono::steady_clock::now();
        vlxsim_AdvanceClock(1'000);
        // Written before the atomic flag is set and read only after join, so the plain variable
        // needs no lock.
        advanceTook = std::chrono::steady_clock::now() - start;
        advanced = true;
    });
    EXPECT_TRUE(driver->RunUntil([&] { return advanced.load(); }));
    interrupt.join();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "WDT timeout 0xf\r\n");
    EXPECT_LT(advanceTook, std::chrono::milliseconds(90)) << "the callback waited for the tick";
}

TEST_F(InterruptsTest, InterruptWhileAnErrorBoxIsOpenShowsItsTextBehindTheBox) {
    ArmSlots(1, L"5");
    driver->Click(IDC_STOP_REFRESH);
    std::string printed;
    std::wstring statusWhileOpen;
    // Runs while the box is open, inside the click on IDC_READ_DO below, so the locals it captures
    // are still alive.
    driver->OnMessageBox([&](CMessageBoxView& box) {
        testing::internal::CaptureStdout();
        vlxsim_AdvanceClock(5'000);
        // Taken before the dialog's loop runs again: the line is printed by the time the clock
        // call returns, while the status text needs the loop.
        printed = testing::internal::GetCapturedStdout();
        driver->RunUntil([&] { return driver->Text(IDC_WDT_STATUS) == L"WDT timeout!!"; });
        statusWhileOpen = driver->Text(IDC_WDT_STATUS);
        box.ClickOk();
    });
    // Slot 9 lies beyond the eight slots, so the read fails and opens the box.
    driver->Type(IDC_SLOT, L"9");
    driver->Click(IDC_READ_DO);
    EXPECT_EQ(printed, "WDT timeout 0xf\r\n");
    EXPECT_EQ(statusWhileOpen, L"WDT timeout!!");
}

}  // namespace
