// Arming, the refresh cycle, the timeout interrupt and disarming, through the real dialog on
// the simulated backplane with its manual clock.

#include <vector>

#include "dio/DoCommands.h"
#include "support/ToolFixture.h"
#include "wdt/Watchdog.h"

namespace {

using Calls = std::vector<std::string>;

// The two helpers wait on different things: NextTick watches the library's call journal for a
// refresh, StatusAfterPostedCalls lets the dialog's thread take what the interrupt left for it. A
// test that reads the status text straight after an expiry still sees the old text.
class WatchdogTest : public ToolTest {
  protected:
    // The slot whose status the interrupt prints is a global that outlives a dialog, so a "Write
    // DO" in one test would change the line printed in the next one without this reset.
    WatchdogTest() { g_nWdtSlot = 0; }

    // Lets the refresh timer run until one more tick has happened.
    void NextTick() {
        // Counting from here makes ticks that have already happened not count. A failed ASSERT
        // leaves this helper alone; the calling test runs on.
        const int before = CallsOf(VLXSIM_OP_REFRESH_WDT);
        ASSERT_TRUE(driver->RunUntil([&] { return CallsOf(VLXSIM_OP_REFRESH_WDT) > before; }));
    }
    // The status text once what the interrupt posted has arrived.
    std::wstring StatusAfterPostedCalls() {
        // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_TRUE(driver->RunPostedCalls());
        return driver->Text(IDC_WDT_STATUS);
    }
};

TEST_F(WatchdogTest, ArmingWithTheDefaultsSendsItsCallsInOrderAndStartsRefreshing) {
    driver->Click(IDC_ENABLE_WDT);
    // The order matters: the safe value is in the module before its watchdog starts, and the
    // callback is registered before its interrupt is switched on. The default timeout of 10 is
    // passed on as it stands.
    EXPECT_EQ(TakeCallsOfOnePress(),
              (Calls{"uart_Open(\"\") = {P}", "vlx_WriteModuleSafeValueDO({P}, 0, 32, 0x0) = 1",
                     "vlx_SetModuleWDTConfig({P}, 0, 1, 10, 0) = 1",
                     "vlx_ReadModuleSafeValueDO({P}, 0, 32, 1) = 1 [0x0]",
                     "vlx_InitModuleWDTInterrupt(0, " + CallbackAddress() + ") = 1",
                     "vlx_SetModuleWDTInterruptStatus(0, 1) = 1", "uart_Close({P}) = 1"}));
    ExpectArmed(L"0");
    EXPECT_EQ(driver->TimerRequestedPeriod(REFRESH_TIMER_ID), 5u);
    EXPECT_EQ(driver->TimerPeriod(REFRESH_TIMER_ID), 10u);  // the window system's least
    EXPECT_EQ(Module(0).wdtState, VLXSIM_WDT_RUNNING);
}

TEST_F(WatchdogTest, RefreshPeriodIsHalfTheTimeoutHandedOverBitForBit) {
    // The half is an integer division that cuts toward zero: 3 gives 1, 1 gives 0, and -3 gives
    // -1, which as a UINT is 4294967295. The timer then takes the request held between 10 and
    // 0x7FFFFFFF, so 20000 passes unchanged.
    const struct {
        const wchar_t* timeout;
        UINT requested;
        UINT taken;
    } cases[] = {{L"10", 5, 10},
                 {L"3", 1, 10},
                 {L"1", 0, 10},
                 {L"0", 0, 10},
                 {L"-3", 4294967295u, 0x7FFFFFFF},
                 {L"40000", 20000, 20000}};
    // No disarming between rounds: arming again while the timer runs has to replace its period
    // with the new one.
    for (const auto& c : cases) {
        driver->Type(IDC_WDT_TIMEOUT, c.timeout);
        driver->Click(IDC_ENABLE_WDT);
        EXPECT_EQ(driver->TimerRequestedPeriod(REFRESH_TIMER_ID), c.requested);
        EXPECT_EQ(driver->TimerPeriod(REFRESH_TIMER_ID), c.taken);
    }
}

TEST_F(WatchdogTest, IndicatorBlinksTickByTickAndKeepsItsPhaseAcrossAStop) {
    // The phase is a global too, so it is set here to make the first tick the one that shows the
    // text. Each tick flips it: 0 to 1 shows "Refresh!!", 1 to 0 empties the text.
    g_bRefreshShown = 0;
    driver->Click(IDC_ENABLE_WDT);
    NextTick();
    EXPECT_EQ(driver->Text(IDC_WDT_STATUS), L"Refresh!!");
    EXPECT_EQ(g_bRefreshShown, 1);
    driver->Redraw(IDC_WDT_STATUS);
    EXPECT_EQ(driver->LastDrawn(IDC_WDT_STATUS).textColor, RGB(255, 0, 0));
    NextTick();
    EXPECT_EQ(driver->Text(IDC_WDT_STATUS), L"");
    NextTick();
    EXPECT_EQ(driver->Text(IDC_WDT_STATUS), L"Refresh!!");

    driver->Click(IDC_STOP_REFRESH);
    EXPECT_EQ(driver->Text(IDC_WDT_STATUS), L"");
    // Stopping empties the text but leaves the phase at 1, so the first tick after the restart
    // flips it to 0 and shows nothing, and the second shows the text.
    EXPECT_EQ(g_bRefreshShown, 1);
    driver->Click(IDC_ENABLE_WDT);
    NextTick();
    EXPECT_EQ(driver->Text(IDC_WDT_STATUS), L"") << "the phase goes on after a restart";
    NextTick();
    EXPECT_EQ(driver->Text(IDC_WDT_STATUS), L"Refresh!!");
}

TEST_F(WatchdogTest, TickRefreshesTheSlotShownNowAndWritesEnableEvenWhenItFails) {
    driver->Type(IDC_SLOT, L"2");
    driver->Click(IDC_ENABLE_WDT);
    // The slot field is read at each tick and not kept from arming, so the refresh goes to 3
    // although 2 was armed.
    driver->Type(IDC_SLOT, L"3");
    vlxsim_FailSlot(3);
    vlxsim_JournalClear();
    // Arming has already written "Enable"; emptied here, the text can come back only through the
    // tick, whose refresh returns 0.
    driver->SetText(IDC_WDT_STATE, L"");
    NextTick();
    const Calls calls = TakeCallsOfOnePress();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1], "vlx_RefreshModuleWDT({P}, 3) = 0");
    EXPECT_EQ(driver->Text(IDC_WDT_STATE), L"Enable");
    EXPECT_TRUE(driver->MessageBoxTexts().empty());
}

TEST_F(WatchdogTest, StopRefreshStopsTheTicksAndLeavesTheWatchdogArmed) {
    driver->Click(IDC_ENABLE_WDT);
    NextTick();
    // Read while the timer still runs, since stopping ends it; three such periods then pass
    // without a single call.
    const UINT period = driver->TimerPeriod(REFRESH_TIMER_ID);
    driver->Click(IDC_STOP_REFRESH);
    vlxsim_JournalClear();
    ASSERT_TRUE(driver->RunTimerPeriods(period, 3));
    EXPECT_TRUE(TakeCalls().empty());
    EXPECT_FALSE(driver->TimerRunning(REFRESH_TIMER_ID));
    EXPECT_EQ(driver->Text(IDC_WDT_STATE), L"Enable");
    EXPECT_TRUE(driver->IsEnabled(IDC_STOP_REFRESH));
    EXPECT_EQ(Module(0).wdtState, VLXSIM_WDT_RUNNING);
    // A marker that shows the second press still empties the status, with no timer left to stop.
    dialog->SetDlgItemText(IDC_WDT_STATUS, L"x");
    driver->Click(IDC_STOP_REFRESH);
    EXPECT_EQ(driver->Text(IDC_WDT_STATUS), L"");
}

TEST_F(WatchdogTest, ExpiryAfterStopShowsTimeoutAndPrintsTheStatusOfTheLastWriteDoSlot) {
    driver->Type(IDC_SAFE_VALUE, L"a5");
    driver->Click(IDC_ENABLE_WDT);
    // Without refreshes the deadline stays where arming put it, 10 seconds on, and the clock step
    // of 10'000 milliseconds just reaches it.
    driver->Click(IDC_STOP_REFRESH);
    // The callback prints while the clock is being advanced, so the capture has to be open before
    // that step.
    testing::internal::CaptureStdout();
    vlxsim_AdvanceClock(10'000);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed, "WDT timeout 0xf\r\n");  // slot 0: no "Write DO" yet
    EXPECT_EQ(driver->Text(IDC_WDT_STATUS), L"")
        << "applied on the dialog's thread, not the library's";
    EXPECT_EQ(StatusAfterPostedCalls(), L"WDT timeout!!");
    EXPECT_EQ(Module(0).outputs, 0xA5u);
    driver->Click(IDC_READ_DO);
    EXPECT_EQ(driver->Text(IDC_DO_READBACK), L"a5");

    driver->Click(IDC_ENABLE_WDT);
    EXPECT_EQ(driver->Text(IDC_WDT_STATUS), L"") << "arming clears the timeout text";
}

TEST_F(WatchdogTest, InterruptOfTheArmedSlotReportsTheSlotOfTheLastWriteDo) {
    driver->Type(IDC_SLOT, L"2");
    // This press makes 2 the slot that the interrupt asks about; arming slot 5 later does not
    // change it. Had slot 5 been asked, the line would show an expired watchdog's status and not
    // 0x0.
    driver->Click(IDC_WRITE_DO);
    driver->Type(IDC_SLOT, L"5");
    driver->Type(IDC_WDT_TIMEOUT, L"3");
    driver->Click(IDC_ENABLE_WDT);
    driver->Click(IDC_STOP_REFRESH);
    testing::internal::CaptureStdout();
    vlxsim_AdvanceClock(3'000);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "WDT timeout 0x0\r\n");  // slot 2 is unarmed
    EXPECT_EQ(Module(5).wdtState, VLXSIM_WDT_EXPIRED);
}

TEST_F(WatchdogTest, NextTickReplacesTheTimeoutText) {
    driver->Type(IDC_WDT_TIMEOUT, L"3");
    driver->Click(IDC_ENABLE_WDT);
    driver->Type(IDC_SLOT, L"1");  // the ticks now refresh another slot; slot 0 runs out
    testing::internal::CaptureStdout();
    vlxsim_AdvanceClock(3'000);
    testing::internal::GetCapturedStdout();
    NextTick();  // the posted text arrives by the end of this one at the latest
    NextTick();
    const std::wstring status = driver->Text(IDC_WDT_STATUS);
    // Either phase is right, because the phase is carried over from whatever ran before.
    EXPECT_TRUE(status == L"Refresh!!" || status == L"") << "still showing the timeout";
}

TEST_F(WatchdogTest, DisableSendsItsCallsForAnySlotAndEndsTheRefreshCycle) {
    // The configuration calls get the slot as typed, but unregistering takes it cut to 8 bits: 256
    // becomes 0 and -1 becomes 255. Slot 0 comes last, so that the checks after the loop find its
    // watchdog off.
    const struct {
        const wchar_t* slot;
        const char* configured;
        const char* unregistered;
    } cases[] = {{L"256", "256", "0"}, {L"-1", "-1", "255"}, {L"0", "0", "0"}};
    for (const auto& c : cases) {
        // Every round arms slot 0 first, so there is a running timer and an enabled stop button
        // for the disabling to end.
        driver->Type(IDC_SLOT, L"0");
        driver->Click(IDC_ENABLE_WDT);
        driver->Type(IDC_SLOT, c.slot);
        driver->Type(IDC_WDT_TIMEOUT, L"7");
        TakeCalls();
        driver->Click(IDC_DISABLE_WDT);
        const Calls calls = TakeCallsOfOnePress();
        ASSERT_EQ(calls.size(), 5u);
        const std::string ok = std::string(c.configured) == "0" ? "1" : "0";
        EXPECT_EQ(calls[1], std::string("vlx_SetModuleWDTConfig({P}, ") + c.configured +
                                ", 0, 7, 0) = " + ok);
        EXPECT_EQ(calls[2],
                  std::string("vlx_SetModuleWDTInterruptStatus(") + c.configured + ", 0) = " + ok);
        // Compared up to the closing parenthesis, which leaves the call's result out.
        EXPECT_EQ(calls[3].substr(0, calls[3].find(')') + 1),
                  std::string("vlx_UnregisterSlotInterrupt(") + c.unregistered + ")");
        EXPECT_EQ(driver->Text(IDC_WDT_STATE), L"Disable");
        EXPECT_EQ(driver->Text(IDC_WDT_STATUS), L"");
        EXPECT_FALSE(driver->TimerRunning(REFRESH_TIMER_ID));
        EXPECT_FALSE(driver->IsEnabled(IDC_STOP_REFRESH));
        EXPECT_TRUE(driver->MessageBoxTexts().empty());
    }
    EXPECT_EQ(Module(0).wdtState, VLXSIM_WDT_OFF);
    EXPECT_FALSE(Module(0).callbackRegistered);
}

TEST_F(WatchdogTest, DisableBeforeAnyArmingSendsTheSameCalls) {
    driver->Click(IDC_DISABLE_WDT);
    EXPECT_EQ(TakeCallsOfOnePress(),
              (Calls{"uart_Open(\"\") = {P}", "vlx_SetModuleWDTConfig({P}, 0, 0, 10, 0) = 1",
                     "vlx_SetModuleWDTInterruptStatus(0, 0) = 1",
                     "vlx_UnregisterSlotInterrupt(0) = 1", "uart_Close({P}) = 1"}));
    EXPECT_EQ(driver->Text(IDC_WDT_STATE), L"Disable");
    EXPECT_FALSE(driver->IsEnabled(IDC_STOP_REFRESH));
}

TEST_F(WatchdogTest, ReadSafeValueShowsTheModulesValueOrItsErrorBox) {
    driver->Type(IDC_SAFE_VALUE, L"ffffffff");
    driver->Click(IDC_ENABLE_WDT);
    // Arming reads the safe value back into this field itself, so it is emptied to show that the
    // button fills it.
    driver->SetText(IDC_SAFE_READBACK, L"");
    driver->Click(IDC_READ_SAFE_VALUE);
    EXPECT_EQ(driver->Text(IDC_SAFE_READBACK), L"ffffffff");

    vlxsim_FailNext(0, VLXSIM_OP_READ_SAFE_VALUE, 1);
    driver->Click(IDC_READ_SAFE_VALUE);
    EXPECT_EQ(driver->MessageBoxTexts(), std::vector<std::wstring>{L"Read Safe ValuedO error"});
    EXPECT_EQ(driver->Text(IDC_SAFE_READBACK), L"ffffffff");

    // Unlike the failed read before it, which kept ffffffff, a read that delivers no value puts 0
    // in the field.
    vlxsim_ReadsWithoutValueNext(0, 1);
    driver->Click(IDC_READ_SAFE_VALUE);
    EXPECT_EQ(driver->Text(IDC_SAFE_READBACK), L"0");
    EXPECT_EQ(driver->Text(IDC_WDT_STATE), L"Enable") << "reading changes no state";
}

TEST_F(WatchdogTest, ArmingEmptiesTheReadBackWhenTheReadFailsAndOtherwiseGoesOn) {
    // Old text that must be gone afterwards: a failed read during arming empties the field, where
    // the read button would leave it.
    driver->SetText(IDC_SAFE_READBACK, L"ffffffff");
    vlxsim_FailNext(0, VLXSIM_OP_READ_SAFE_VALUE, 1);
    driver->Click(IDC_ENABLE_WDT);
    ExpectArmed(L"");
    EXPECT_TRUE(driver->MessageBoxTexts().empty());
}

TEST_F(WatchdogTest, ArmingAMissingModuleLeavesTheDialogAsIfItHadWorked) {
    // The backplane now has no slot 0, the one the dialog arms.
    vlxsim_Configure("1,2,3");
    driver->Click(IDC_ENABLE_WDT);
    ExpectArmed(L"");
    EXPECT_TRUE(driver->MessageBoxTexts().empty());
}

TEST_F(WatchdogTest, TimerTicksGoOnWhileAnErrorBoxIsOpen) {
    driver->Click(IDC_ENABLE_WDT);
    int ticksDuringBox = 0;
    // Runs while the box is open and waits there for two more ticks. The ticks now go to slot 9 as
    // well, and are counted whatever they return.
    driver->OnMessageBox([&](CMessageBoxView& box) {
        const int before = CallsOf(VLXSIM_OP_REFRESH_WDT);
        driver->RunUntil([&] { return CallsOf(VLXSIM_OP_REFRESH_WDT) >= before + 2; });
        ticksDuringBox = CallsOf(VLXSIM_OP_REFRESH_WDT) - before;
        box.ClickOk();
    });
    driver->Type(IDC_SLOT, L"9");
    driver->Click(IDC_READ_DO);
    EXPECT_EQ(driver->MessageBoxTexts(), std::vector<std::wstring>{L"READ DO error"});
    EXPECT_GE(ticksDuringBox, 2);
}

// The system's clock, not the manual one: the deadline passes by itself while the dialog ticks.
class WatchdogRealTimeTest : public WatchdogTest {
  protected:
    // Runs after the base class's constructors, so this choice of clock is the one that holds.
    WatchdogRealTimeTest() { vlxsim_UseManualClock(0); }
};

TEST_F(WatchdogRealTimeTest, RealDeadlineRunsOutWhileTheDialogTicks) {
    driver->Type(IDC_SAFE_VALUE, L"3c");
    driver->Type(IDC_WDT_TIMEOUT, L"1");  // ticks every 500 ms
    driver->Click(IDC_ENABLE_WDT);
    NextTick();
    driver->Type(IDC_SLOT, L"1");  // the ticks go on, for another slot; slot 0 runs out
    testing::internal::CaptureStdout();
    // Kept and asserted only after the capture has ended, because an ASSERT failing here would
    // return with standard output still captured.
    const bool expired = driver->RunUntil([&] { return Module(0).interrupts == 1; }, 10'000);
    NextTick();  // what the callback posted is applied by now, and replaced
    NextTick();
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(expired);
    EXPECT_EQ(printed, "WDT timeout 0xf\r\n");
    EXPECT_EQ(Module(0).outputs, 0x3Cu);
    EXPECT_TRUE(driver->TimerRunning(REFRESH_TIMER_ID));
    driver->Click(IDC_DISABLE_WDT);
    EXPECT_FALSE(driver->TimerRunning(REFRESH_TIMER_ID));
}

// Without the fixture, because the test decides itself when the dialog and its driver end; so it
// sets up the backplane, the clock and the reported slot on its own.
TEST(WatchdogAfterClose, InterruptAfterTheDialogClosedStillPrintsItsLine) {
    vlxsim_UsePrivateBackplane(nullptr);
    vlxsim_UseManualClock(1);
    g_nWdtSlot = 0;
    {
        CWatchdogDlg dialog;
        CDialogDriver driver(dialog);
        driver.Type(IDC_WDT_TIMEOUT, L"2");
        driver.Click(IDC_ENABLE_WDT);
        driver.PressKey(DriverKey::Escape);  // the timer dies with the window
    }
    testing::internal::CaptureStdout();
    // The registration lives in the library and the reported slot in a global, so the expiry needs
    // no dialog to print its line.
    vlxsim_AdvanceClock(2'000);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "WDT timeout 0xf\r\n");

    // A second dialog, opened after the expiry, gives any text still on its way a window it could
    // wrongly reach.
    CWatchdogDlg next;
    CDialogDriver driver(next);
    ASSERT_TRUE(driver.RunPostedCalls());
    EXPECT_EQ(driver.Text(IDC_WDT_STATUS), L"") << "the late text reached no other window";
}

}  // namespace
