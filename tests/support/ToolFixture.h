#pragma once
// The tool's dialog on a private simulated backplane with its journal: what a press sent to
// the library, and what the dialog shows afterwards.

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "framework/testing/DialogDriver.h"
#include "ui/WatchdogDlg.h"
#include "vlxsim/vlxsim.h"
#include "wdt/Watchdog.h"

class ToolTest : public testing::Test {
  protected:
    // modules as VLXSIM_MODULES takes them; the clock is the manual one.
    explicit ToolTest(const char* modules = "default") {
        vlxsim_UsePrivateBackplane(modules);
        vlxsim_UseManualClock(1);
        dialog = std::make_unique<CWatchdogDlg>();
        driver = std::make_unique<CDialogDriver>(*dialog);
        vlxsim_JournalClear();
    }

    // Whatever a test did, every handler has closed its connection and its message box.
    void TearDown() override {
        EXPECT_EQ(vlxsim_OpenConnections(), 0) << "a connection outlived its handler";
        EXPECT_EQ(driver->OpenMessageBoxCount(), 0) << "a message box is still open";
    }

    // The calls made since the journal was last cleared, formatted, and clears it.
    std::vector<std::string> TakeCalls() {
        std::vector<std::string> calls;
        vlxsim_Call call{};
        for (int i = 0; vlxsim_JournalGet(i, &call); ++i) {
            char text[160];
            vlxsim_FormatCall(&call, text, sizeof text);
            calls.push_back(text);
        }
        vlxsim_JournalClear();
        return calls;
    }

    // The press's calls with its connection's handle written as {P}.
    std::vector<std::string> TakeCallsOfOnePress() {
        std::vector<std::string> calls = TakeCalls();
        if (calls.empty() || calls.front().rfind("uart_Open(\"\") = ", 0) != 0) {
            return calls;
        }
        const std::string port = calls.front().substr(std::string("uart_Open(\"\") = ").size());
        for (std::string& call : calls) {
            for (std::size_t at; (at = call.find("(" + port + ",")) != std::string::npos ||
                                 (at = call.find("(" + port + ")")) != std::string::npos;) {
                call.replace(at + 1, port.size(), "{P}");
            }
            if (call.rfind("uart_Open", 0) == 0) {
                call.replace(call.size() - port.size(), port.size(), "{P}");
            }
        }
        return calls;
    }

    // The tool's callback as the journal shows its address.
    static std::string CallbackAddress() {
        char text[32];
        std::snprintf(text, sizeof text, "0x%" PRIxPTR,
                      reinterpret_cast<std::uintptr_t>(&WdtTimeoutCallback));
        return text;
    }

    // How many calls of the operation the journal holds.
    static int CallsOf(vlxsim_Op op) {
        int count = 0;
        vlxsim_Call call{};
        for (int i = 0; vlxsim_JournalGet(i, &call); ++i) {
            count += call.op == op;
        }
        return count;
    }

    // The dialog as arming leaves it, whatever the library answered: "Enable", the safe
    // value read back (or nothing), Stop Refresh enabled, the refresh timer running and no
    // connection left open.
    void ExpectArmed(const wchar_t* readBack) {
        EXPECT_EQ(driver->Text(IDC_WDT_STATE), L"Enable");
        EXPECT_EQ(driver->Text(IDC_SAFE_READBACK), readBack);
        EXPECT_TRUE(driver->IsEnabled(IDC_STOP_REFRESH));
        EXPECT_TRUE(driver->TimerRunning(REFRESH_TIMER_ID));
        EXPECT_EQ(vlxsim_OpenConnections(), 0);
    }

    vlxsim_ModuleState Module(int slot) {
        vlxsim_ModuleState state{};
        vlxsim_ReadModule(slot, &state);
        return state;
    }

    std::unique_ptr<CWatchdogDlg> dialog;
    std::unique_ptr<CDialogDriver> driver;
};
