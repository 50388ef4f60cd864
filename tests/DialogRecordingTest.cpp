// The real dialog, offscreen, arming, refreshing and left to expire on a backplane file of the
// test's own, recorded by `vlxsim record` in another process; the recording is held against
// the journal of this process and the watchdog's own counts.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dio/DoCommands.h"
#include "framework/testing/DialogDriver.h"
#include "support/ChildProcess.h"
#include "support/RunProgram.h"
#include "support/ScratchFolder.h"
#include "ui/WatchdogDlg.h"
#include "vlxsim/vlxsim.h"
#include "wdt/Watchdog.h"

namespace {

std::vector<QJsonObject> Recorded(const std::filesystem::path& path, const char* event, int pid) {
    std::vector<QJsonObject> kept;
    for (const std::string& line : Lines(ReadWholeFile(path))) {
        const QJsonObject object =
            QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
        if (object["event"].toString() == event && object["pid"].toInt() == pid) {
            kept.push_back(object);
        }
    }
    return kept;
}

int CallsOf(vlxsim_Op op, int result) {
    int count = 0;
    vlxsim_Call call{};
    for (int i = 0; vlxsim_JournalGet(i, &call); ++i) {
        count += call.op == op && call.result == result;
    }
    return count;
}

vlxsim_ModuleState Module(int slot) {
    vlxsim_ModuleState state{};
    vlxsim_ReadModule(slot, &state);
    return state;
}

TEST(DialogRecordingTest, TheRecordingOfTheDialogAgreesWithTheJournalAndTheWatchdog) {
    ScratchFolder scratch("dialog-recording");
    const std::string backplane = (scratch / "backplane").string();
    setenv("VLXSIM_BACKPLANE", backplane.c_str(), 1);
    ASSERT_EQ(vlxsim_UseBackplaneFile(backplane.c_str()), 1);
    vlxsim_Reset();
    vlxsim_JournalEnable(1);
    vlxsim_JournalClear();
    g_nWdtSlot = 0;
    const std::filesystem::path recording = scratch / "recording.jsonl";
    ChildProcess recorder({VLXSIM_PROGRAM, "record", "-o", recording.string(), "--slots", "0"},
                          scratch / "recorder.err");
    for (int i = 0; i < 1000 && ReadWholeFile(recording).find('\n') == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    {
        CWatchdogDlg dialog;
        CDialogDriver driver(dialog);
        driver.Type(IDC_SAFE_VALUE, L"3c");
        driver.Type(IDC_WDT_TIMEOUT, L"1");
        driver.Click(IDC_ENABLE_WDT);
        ASSERT_TRUE(driver.RunUntil([] { return Module(0).refreshes >= 5; }, 10'000));
        driver.Click(IDC_STOP_REFRESH);
        testing::internal::CaptureStdout();
        // The module counts the interrupt when it raises it; the callback runs after, on the
        // library's thread, and shows its text through the dialog's queue.
        ASSERT_TRUE(driver.RunUntil(
            [&driver] { return driver.Text(IDC_WDT_STATUS) == L"WDT timeout!!"; }, 10'000));
        testing::internal::GetCapturedStdout();
        driver.Click(IDC_DISABLE_WDT);
    }
    ASSERT_EQ(recorder.Stop(SIGTERM), 0) << ReadWholeFile(scratch / "recorder.err");

    const int pid = getpid();
    const std::vector<QJsonObject> arms = Recorded(recording, "arm", pid);
    const std::vector<QJsonObject> refreshes = Recorded(recording, "refresh", pid);
    const std::vector<QJsonObject> expiries = Recorded(recording, "expire", pid);
    const std::vector<QJsonObject> outputs = Recorded(recording, "outputs", pid);
    const std::vector<QJsonObject> interrupts = Recorded(recording, "interrupt", pid);
    ASSERT_EQ(arms.size(), 1u);
    EXPECT_EQ(arms[0]["timeout_s"].toInt(), 1);
    EXPECT_EQ(arms[0]["safe"].toInt(), 0x3c);

    // Every refresh that kept the watchdog running, as the journal and the module count them,
    // each with the time its deadline gave: a second after the one before.
    const vlxsim_ModuleState module = Module(0);
    EXPECT_EQ(static_cast<int>(refreshes.size()), CallsOf(VLXSIM_OP_REFRESH_WDT, 1));
    EXPECT_EQ(refreshes.size(), module.refreshes);
    double armedAt = arms[0]["t"].toDouble();
    double least = 1e9;
    for (const QJsonObject& refresh : refreshes) {
        const double t = refresh["t"].toDouble();
        const double expected = 1000.0 - (t - armedAt) * 1000.0;
        EXPECT_NEAR(refresh["left_ms"].toDouble(), expected, 2.0) << "at " << t;
        least = std::min(least, refresh["left_ms"].toDouble());
        armedAt = t;
    }
    EXPECT_NEAR(least, static_cast<double>(module.leastMarginMs), 1.0);

    // The expiry a second after the last refresh, the outputs at the safe value with it, and
    // the interrupt in this process, after the deadline.
    ASSERT_EQ(expiries.size(), 1u);
    ASSERT_EQ(module.expiries, 1u);
    const double deadline = armedAt + 1.0;
    EXPECT_NEAR(expiries[0]["t"].toDouble() - expiries[0]["late_ms"].toDouble() / 1000, deadline,
                0.000003);  // each rounded to the microsecond
    EXPECT_GE(expiries[0]["late_ms"].toDouble(), 0.0);
    ASSERT_FALSE(outputs.empty());
    const QJsonObject& safe = outputs.back();
    EXPECT_EQ(safe["cause"].toString(), "expiry");
    EXPECT_EQ(safe["to"].toInt(), 0x3c);
    EXPECT_EQ(safe["t"].toDouble(), expiries[0]["t"].toDouble());
    ASSERT_EQ(interrupts.size(), 1u);
    EXPECT_EQ(module.interrupts, 1u);
    EXPECT_GE(interrupts[0]["latency_ms"].toDouble(), 0.0);
    EXPECT_NEAR(interrupts[0]["t"].toDouble() - deadline,
                interrupts[0]["latency_ms"].toDouble() / 1000,
                0.000003);  // each rounded to the microsecond

    // Each call the journal holds on the slot that reached its module, in the same order.
    std::vector<std::string> journaled;
    vlxsim_Call call{};
    for (int i = 0; vlxsim_JournalGet(i, &call); ++i) {
        if (call.op != VLXSIM_OP_UART_OPEN && call.op != VLXSIM_OP_UART_CLOSE) {
            journaled.push_back(std::string(vlxsim_OpName(call.op)) + "=" +
                                std::to_string(call.result));
        }
    }
    std::vector<std::string> recorded;
    for (const QJsonObject& each : Recorded(recording, "call", pid)) {
        recorded.push_back(each["op"].toString().toStdString() + "=" +
                           std::to_string(each["result"].toInteger()));
    }
    EXPECT_EQ(recorded, journaled);
    vlxsim_JournalEnable(0);
}

}  // namespace
