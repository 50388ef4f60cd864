// The GoogleTest fixture (vlxsim/gtest.h) as another team's tests use it: installed into a prefix
// of the test's own, the example controller's checks (examples/gtest/) built against it with
// CMake (find_package(vlxsdk COMPONENTS gtest)) and with pkg-config (vlxsdk-gtest) and run;
// and checks of the fixture itself (gtest/fixture_checks.cpp), each assertion given one that
// fails, whose message is read from GoogleTest's own report; and the README's copy of the
// controller's checks.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/InstalledPrefix.h"
#include "support/RunProgram.h"
#include "support/ScratchBackplane.h"

namespace fs = std::filesystem;

namespace {

class GTestFixtureTest : public InstalledPrefixTest<GTestFixtureTest> {
  public:
    static constexpr char kScratchName[] = "vlxsim-gtest-fixture";
};

// The flags a program needs to load a library built with sanitizers.
Words SanitizerFlags() {
    const std::string sanitize = QUILLMERE_SANITIZE;
    return sanitize.empty() ? Words{} : Words{"-fsanitize=" + sanitize};
}

std::string Joined(const Words& words) {
    std::string line;
    for (const std::string& word : words) {
        line += (line.empty() ? "" : " ") + word;
    }
    return line;
}

// The steps one after another, up to the first that fails: that one's run, or the last's.
ProgramRun InTurn(const std::vector<std::pair<Words, RunOptions>>& steps) {
    ProgramRun run{0, "", ""};
    for (const auto& [argv, options] : steps) {
        run = Execute(argv, options);
        if (run.status != 0) {
            break;
        }
    }
    return run;
}

// A GoogleTest program's own report of a run: each test's failure messages, by
// "Suite.Test"; a test that passed has none.
std::map<std::string, std::vector<std::string>> Results(const fs::path& report) {
    std::map<std::string, std::vector<std::string>> results;
    const nlohmann::json json = nlohmann::json::parse(ReadWholeFile(report));
    for (const nlohmann::json& suite : json.at("testsuites")) {
        for (const nlohmann::json& test : suite.at("testsuite")) {
            std::vector<std::string>& failures = results[suite.at("name").get<std::string>() + "." +
                                                         test.at("name").get<std::string>()];
            for (const nlohmann::json& failure : test.value("failures", nlohmann::json::array())) {
                failures.push_back(failure.at("failure").get<std::string>());
            }
        }
    }
    return results;
}

// How one program is built against the prefix: with CMake, or with pkg-config's flags.
struct Build {
    const char* how;
    std::vector<std::pair<Words, RunOptions>> steps;
    fs::path folder;  // where the programs are, and where they run
};

std::vector<Build> ControllerChecksBuilds(const fs::path& scratch, const fs::path& prefix) {
    const fs::path examples = fs::path(SOURCE_DIR) / "examples";
    const fs::path cmake = scratch / "cmake-checks", pc = scratch / "pkg-config-checks";
    fs::create_directories(pc);
    // The prefix's files first, then the system's, where GoogleTest's are.
    const RunOptions pkgConfig =
        RunOptions().Set("PKG_CONFIG_PATH", prefix / INSTALL_LIBDIR / "pkgconfig");
    const auto flags = [&](const Words& packages) {
        const ProgramRun found =
            Execute(Words{"pkg-config", "--cflags", "--libs"} + packages, pkgConfig);
        EXPECT_EQ(found.status, 0) << found.err;
        return WordsOf(found.out +
                       Execute({"pkg-config", "--variable=rpath", "vlxsdk"}, pkgConfig).out);
    };
    const Words strict = Words{"-Wall", "-Wextra", "-Werror"} + SanitizerFlags();
    return {
        {"CMake",
         {{{CMAKE_COMMAND, "-S", examples / "gtest", "-B", cmake,
            "-DCMAKE_PREFIX_PATH=" + prefix.string(), "-DCMAKE_C_COMPILER=" C_COMPILER,
            "-DCMAKE_CXX_COMPILER=" CXX_COMPILER, "-DCMAKE_C_FLAGS=" + Joined(strict),
            "-DCMAKE_CXX_FLAGS=" + Joined(strict)},
           {}},
          {{CMAKE_COMMAND, "--build", cmake}, {}}},
         cmake},
        {"pkg-config",
         {{Words{C_COMPILER} + strict + Words{examples / "controller/controller.c"} +
               flags({"vlxsdk"}) + Words{"-o", pc / "controller"},
           pkgConfig},
          {Words{CXX_COMPILER, "-std=c++17"} + strict +
               Words{examples / "gtest/controller_test.cpp"} +
               flags({"vlxsdk-gtest", "gtest_main"}) + Words{"-o", pc / "controller_test"},
           pkgConfig}},
         pc},
    };
}

TEST_F(GTestFixtureTest, TheControllerChecksBuildAgainstThePrefixAndPass) {
    for (const Build& build : ControllerChecksBuilds(s_scratch, Prefix())) {
        SCOPED_TRACE(build.how);
        const ProgramRun built = InTurn(build.steps);
        ASSERT_EQ(built.status, 0) << built.out << built.err;
        const fs::path report = build.folder / "report.json", tmp = build.folder / "tmp";
        fs::create_directories(tmp);
        const ProgramRun run =
            Execute({build.folder / "controller_test", "--gtest_output=json:" + report.string()},
                    RunOptions().In(build.folder).Set("TMPDIR", tmp));
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        const auto results = Results(report);
        EXPECT_EQ(results.size(), 5u) << run.out;
        for (const char* name :
             {"Controller.KeepsItsWatchdogAlive", "Controller.HungItsOutputsFallToTheSafeValue",
              "Controller.ASlowBusMakesItMiss", "Controller.AFailingModuleMakesItStop",
              "Controller.SeesTheInterrupt"}) {
            ASSERT_EQ(results.count(name), 1u) << name << "\n" << run.out;
            EXPECT_TRUE(results.at(name).empty()) << name << "\n" << run.out;
        }
        // Each test's backplane folder went with it.
        EXPECT_TRUE(fs::is_empty(tmp)) << fs::directory_iterator(tmp)->path();
    }
}

// The README shows the file this test builds and runs, as it is.
TEST(GTestReadmeTest, TheReadmeShowsTheControllerChecksAsTheyAre) {
    const std::string readme = ReadWholeFile(fs::path(SOURCE_DIR) / "README.md");
    const std::size_t section = readme.find("\n### The same checks in GoogleTest");
    ASSERT_NE(section, std::string::npos);
    const std::size_t begin = readme.find("```cpp\n", section);
    ASSERT_NE(begin, std::string::npos);
    const std::size_t end = readme.find("```\n", begin + 7);
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(readme.substr(begin + 7, end - begin - 7),
              ReadWholeFile(fs::path(SOURCE_DIR) / "examples/gtest/controller_test.cpp"));
}

TEST_F(GTestFixtureTest, EachAssertionFailsWithWhatWasExpectedAndFound) {
    const fs::path build = s_scratch / "fixture-checks", tmp = build / "tmp";
    const ProgramRun built = InTurn(
        {{{CMAKE_COMMAND, "-S", fs::path(CURRENT_SOURCE_DIR) / "gtest", "-B", build,
           "-DCMAKE_PREFIX_PATH=" + Prefix().string(), "-DCMAKE_CXX_COMPILER=" CXX_COMPILER,
           "-DCMAKE_CXX_FLAGS=" + Joined(Words{"-Wall", "-Wextra", "-Werror"} + SanitizerFlags())},
          {}},
         {{CMAKE_COMMAND, "--build", build}, {}}});
    ASSERT_EQ(built.status, 0) << built.out << built.err;
    fs::create_directories(tmp);
    const fs::path report = build / "report.json";
    const ProgramRun run =
        Execute({build / "fixture_checks", "--gtest_output=json:" + report.string()},
                RunOptions().In(build).Set("TMPDIR", tmp));
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    const auto results = Results(report);

    // Each test, and what its one failure says, in order; none: it passes.
    const std::map<std::string, std::vector<std::string>> expected = {
        {"Private.ExpiresOnTheManualClock", {}},
        {"Private.StartsAfreshWhateverTheTestBeforeLeft", {}},
        {"Private.KeptAliveByRefreshesOnTheManualClock", {}},
        {"AfterTheFixture.TheClockIsTheSystemsAgain", {}},
        {"Private.FailsOutputs",
         {"expect outputs 0 == 0x1 within 100ms", "0x00000001", "0x000000ff"}},
        {"Private.FailsState", {"expect state 0 running", "running", "off"}},
        {"Private.FailsStatus", {"expect status 0 == EN", "EN"}},
        {"Private.FailsRefreshed", {"expect refreshed 0 every <= 100ms for 500ms"}},
        {"Private.FailsMargin", {"expect margin 0 >= 500ms", "100 ms"}},
        {"Private.FailsNoExpiry", {"expect no expiry 0 for 2s"}},
        {"Private.FailsInterrupt", {"expect interrupt 0 within 2s", "raised 1"}},
        {"Private.FailsRaised", {"expect raised 0 within 500ms"}},
        {"Private.FailsText", {"expect outputs 1 == 0x5", "0x5"}},
        {"Private.FailsNotAnExpectation", {"not an expectation: \"outputs zero\""}},
        {"Private.AssertStopsTheTest", {"expect state 0 expired"}},
        {"Spawned.SeesALineOfAProgramThatGoesOn", {}},
        {"Spawned.FailsLineThroughAPipe",
         {"expect line \"ready\" within 1s", "found 0 other lines"}},
        {"Spawned.FailsLine", {"expect line \"goodbye\" within 300ms", "hello"}},
        {"Spawned.FailsExit", {"expect exit 3 within 2s", "exit 0"}},
    };
    EXPECT_EQ(results.size(), expected.size()) << run.out;
    for (const auto& [name, pieces] : expected) {
        SCOPED_TRACE(name);
        ASSERT_EQ(results.count(name), 1u) << run.out;
        const std::vector<std::string>& failures = results.at(name);
        if (pieces.empty()) {
            EXPECT_TRUE(failures.empty()) << (failures.empty() ? "" : failures.front());
            continue;
        }
        ASSERT_EQ(failures.size(), 1u) << run.out;
        for (const std::string& piece : pieces) {
            EXPECT_NE(failures.front().find(piece), std::string::npos) << piece << " not in:\n"
                                                                       << failures.front();
        }
        if (name.rfind("Spawned.", 0) != 0 && name != "Private.FailsNotAnExpectation") {
            // What was expected and found, as vlxsim run reports them.
            EXPECT_NE(failures.front().find("expected"), std::string::npos) << failures.front();
            EXPECT_NE(failures.front().find("found"), std::string::npos) << failures.front();
        }
    }
    EXPECT_TRUE(fs::is_empty(tmp)) << fs::directory_iterator(tmp)->path();
}

}  // namespace
