// `pip install ./python` from the source tree, as a Python team installs the package into a
// virtual environment of its own: offline, with Debian's setuptools and wheel. pytest in that
// environment finds the plugin through what pip installed, its test passes on the build's
// library, and the entry points pip wrote are those the Debian package carries.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "support/RunProgram.h"
#include "support/ScratchBackplane.h"

namespace fs = std::filesystem;

namespace {

TEST(PipInstallTest, TheSourceTreesPackageInstallsIntoAVirtualEnvironmentAndPytestFindsIt) {
    ScratchBackplane scratch("vlxsim-pip");
    // pip builds in the folder it is given; a copy keeps the source tree as it is.
    const fs::path source = scratch / "python", venv = scratch / "venv";
    fs::copy(fs::path(SOURCE_DIR) / "python", source, fs::copy_options::recursive);
    fs::remove_all(source / "build");

    const ProgramRun made =
        Execute({"/usr/bin/python3", "-m", "venv", "--system-site-packages", venv});
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    const ProgramRun installed = Execute(
        {venv / "bin/pip", "install", "--no-build-isolation", "--no-index", "--quiet", source},
        RunOptions().Set("PIP_DISABLE_PIP_VERSION_CHECK", "1").Within(std::chrono::minutes(2)));
    ASSERT_EQ(installed.status, 0) << installed.out << installed.err;

    const fs::path tests = scratch / "tests";
    fs::create_directories(tests);
    std::ofstream(tests / "test_installed.py") << "import vlxsim\n"
                                                  "def test_the_installed_package(backplane):\n"
                                                  "    assert vlxsim.__file__.startswith('"
                                               << venv.string()
                                               << "'), vlxsim.__file__\n"
                                                  "    slot = backplane.slot(1)\n"
                                                  "    slot.write(0xa5)\n"
                                                  "    vlxsim.expect_outputs(1, 0xa5)\n";
    const ProgramRun run = Execute(
        {venv / "bin/python", "-m", "pytest", "-p", "no:cacheprovider", "-v", "test_installed.py"},
        RunOptions()
            .In(tests)
            .Unset("PYTHONPATH")
            .Set("PYTHONDONTWRITEBYTECODE", "1")
            .Set("VLXSIM_LIBRARY", LIBRARY_FILE)
            .Unset("VLXSIM_EXPECT_LIBRARY")
            .Unset("PYTEST_PLUGINS")
            .Unset("PYTEST_DISABLE_PLUGIN_AUTOLOAD"));
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("test_installed.py::test_the_installed_package PASSED"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("vlxsim-" PROJECT_VERSION_TEXT), std::string::npos) << run.out;

    // The Debian package's metadata registers the same entry points as pip's.
    const ProgramRun site = Execute(
        {venv / "bin/python", "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])"});
    ASSERT_EQ(site.status, 0) << site.err;
    const std::string info = "vlxsim-" PROJECT_VERSION_TEXT ".dist-info";
    const fs::path pips = fs::path(site.out.substr(0, site.out.find('\n'))) / info;
    const std::string entryPoints = ReadWholeFile(pips / "entry_points.txt");
    EXPECT_NE(entryPoints.find("[pytest11]"), std::string::npos) << entryPoints;
    EXPECT_EQ(WordsOf(entryPoints),
              WordsOf(ReadWholeFile(fs::path(PACKAGING_DIR) / info / "entry_points.txt")));
}

}  // namespace
