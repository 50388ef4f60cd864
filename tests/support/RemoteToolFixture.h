#pragma once
// The tool's dialog in this process driving a Modbus/TCP device through the library, as
// vlxsim_UseTarget chooses it, with the journal on. The test's scratch folder (0700, of its
// own) holds the backplane file that `vlxsim serve` and `vlxsim status` share, and what the
// programs the test starts print.

#include <signal.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/RunProgram.h"
#include "support/ScratchBackplane.h"
#include "support/ToolFixture.h"

class RemoteToolTest : public ToolTest {
  public:
    static ProgramRun Vlxsim(const std::vector<std::string>& arguments) {
        return ScratchBackplane::Vlxsim(arguments);
    }

    static inline std::filesystem::path scratch;

  protected:
    static inline std::optional<ScratchBackplane> s_folder;
    static void SetUpTestSuite() {
        s_folder.emplace("vlxsim-remote");  // for the programs
        scratch = s_folder->path();
        signal(SIGPIPE, SIG_IGN);
    }
    static void TearDownTestSuite() { s_folder.reset(); }
    void SetUp() override { ASSERT_TRUE(ScratchBackplane::Reset()); }
    void TearDown() override {
        ToolTest::TearDown();  // the device's connections counted
        vlxsim_UseTarget("local");
    }

    // From now on the dialog's presses reach the device at the port, on loopback.
    static void DriveDevice(int port, const std::string& options = "") {
        const std::string target = "modbus://127.0.0.1:" + std::to_string(port) + options;
        testing::internal::CaptureStderr();  // the line that says what is driven
        const int used = vlxsim_UseTarget(target.c_str());
        const std::string said = testing::internal::GetCapturedStderr();
        ASSERT_EQ(used, 1) << said;
        vlxsim_JournalClear();
    }
    // The tool's callback has reported an expiry: "WDT timeout!!" shows, and the status it
    // prints has been read (after `asked` reads of it), so that nothing the dialog does next
    // changes what it printed.
    bool WaitForTimeoutReport(int asked) {
        return driver->WaitForText(IDC_WDT_STATUS, L"WDT timeout!!", 5000) &&
               driver->RunUntil([&] { return CallsOf(VLXSIM_OP_GET_WDT_STATUS) > asked; });
    }
};
