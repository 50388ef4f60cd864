// The systemd user unit of `vlxsim serve`, as the build installs it into a prefix of the test's
// own, outside /usr: where it lies, that systemd-analyze accepts it there as it is, that its
// Documentation opens the installed man page, and that its ExecStart serves.

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/HttpClient.h"
#include "support/MetricsServeProcess.h"
#include "support/RunProgram.h"
#include "support/ScratchBackplane.h"

namespace fs = std::filesystem;

namespace {

class ServiceUnitTest : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        s_folder.emplace("vlxsim-unit");
        s_scratch = s_folder->path();
        s_install =
            Execute({CMAKE_COMMAND, "--install", BUILD_DIR, "--prefix", s_scratch / "prefix"});
    }
    static void TearDownTestSuite() { s_folder.reset(); }
    void SetUp() override {
        ASSERT_EQ(s_install.status, 0) << s_install.out << s_install.err;
        ASSERT_TRUE(fs::is_regular_file(Unit()));
    }

    static fs::path Unit() { return s_scratch / "prefix/lib/systemd/user/vlxsim-serve.service"; }
    // The words of one of the unit's settings, such as ExecStart.
    static std::vector<std::string> Setting(const std::string& name) {
        std::vector<std::string> words;
        for (const std::string& line : Lines(ReadWholeFile(Unit()))) {
            if (line.rfind(name + "=", 0) == 0) {
                std::istringstream stream(line.substr(name.size() + 1));
                for (std::string word; stream >> word;) {
                    words.push_back(word);
                }
            }
        }
        return words;
    }
    static std::vector<std::string> ExecStart() { return Setting("ExecStart"); }
    // systemd-analyze verify on the unit file, offline, as the user's manager would load it,
    // with man's own path (it checks the Documentation's man pages with man).
    static ProgramRun Verify(const fs::path& unit) {
        const fs::path runtime = s_scratch / "runtime";
        fs::create_directories(runtime);
        fs::permissions(runtime, fs::perms::owner_all);
        return Execute({"systemd-analyze", "verify", "--user", unit},
                       RunOptions().Unset("MANPATH").Set("XDG_RUNTIME_DIR", runtime));
    }

    static inline std::optional<ScratchBackplane> s_folder;
    static inline fs::path s_scratch;
    static inline ProgramRun s_install;
};

TEST_F(ServiceUnitTest, RunsTheInstalledProgramWithMetrics) {
    const std::vector<std::string> words = ExecStart();
    ASSERT_GE(words.size(), 2u);
    EXPECT_EQ(fs::path(words[0]), s_scratch / "prefix/bin/vlxsim");
    EXPECT_EQ(words[1], "serve");
    const std::string unit = ReadWholeFile(Unit());
    EXPECT_NE(unit.find("--metrics 127.0.0.1:9464"), std::string::npos) << unit;
    EXPECT_NE(unit.find("\nWantedBy=default.target\n"), std::string::npos) << unit;
}

// The prefix is no place of man's: the unit names the installed page by its path, which man
// opens as systemctl help does.
TEST_F(ServiceUnitTest, ItsDocumentationIsTheInstalledManPage) {
    const fs::path page = s_scratch / "prefix/share/man/man1/vlxsim.1.gz";
    EXPECT_EQ(Setting("Documentation"), std::vector<std::string>{"man:" + page.string()});
    const ProgramRun shown =
        Execute({"man", page}, RunOptions().Unset("MANPATH").Set("MANWIDTH", "80"));
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_NE(shown.out.find("vlxsim - watch and steer the simulated I/O backplane"),
              std::string::npos)
        << shown.out;
}

TEST_F(ServiceUnitTest, SystemdAnalyzeAcceptsItAndRefusesABrokenCopy) {
    if (!OnPath("systemd-analyze")) {
        GTEST_SKIP() << "systemd-analyze is not installed";
    }
    const ProgramRun verified = Verify(Unit());
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
    EXPECT_EQ(verified.err, "");
    // The same check fails where it should: a unit whose program, or whose page, is not there.
    const struct {
        const char* setting;
        std::string missing;
    } cases[] = {
        {"ExecStart=", (s_scratch / "no-such").string()},
        {"Documentation=", "man:" + (s_scratch / "no-such.1.gz").string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        std::string broken = ReadWholeFile(Unit());
        const std::size_t value = broken.find(c.setting) + std::strlen(c.setting);
        broken.replace(value, broken.find_first_of(" \n", value) - value, c.missing);
        const fs::path copy = s_scratch / "broken/vlxsim-serve.service";
        fs::create_directories(copy.parent_path());
        std::ofstream(copy) << broken;
        EXPECT_NE(Verify(copy).status, 0) << broken;
    }
}

// What ExecStart runs serves Modbus and the metrics (on ports of the system's choosing here,
// in place of the unit's own), and ends with status 0 on the SIGTERM that systemd sends.
TEST_F(ServiceUnitTest, ItsCommandServesAndEndsCleanlyOnSigterm) {
    std::vector<std::string> argv = ExecStart();
    for (std::string& word : argv) {
        for (const char* port : {":1502", ":9464"}) {
            if (word.size() > 5 && word.compare(word.size() - 5, 5, port) == 0) {
                word.replace(word.size() - 5, 5, ":0");
            }
        }
    }
    MetricsServeProcess server(argv, s_scratch / "serve-errors");
    ASSERT_NE(server.modbusPort, 0) << server.Errors();
    ASSERT_NE(server.metricsPort, 0) << server.Errors();
    EXPECT_EQ(HttpGet("127.0.0.1", server.metricsPort, "/healthz").body, "ok");
    const HttpReply metrics = HttpGet("127.0.0.1", server.metricsPort, "/metrics");
    EXPECT_EQ(metrics.status, 200);
    EXPECT_NE(metrics.body.find("\nvlxsim_modbus_connections 0\n"), std::string::npos);
    EXPECT_EQ(server.Stop(SIGTERM), 0) << server.Errors();
}

}  // namespace
