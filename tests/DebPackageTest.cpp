// The Debian packages that cpack makes from this build, split as Debian splits a library and
// its programs: the library (libvlxsdk1), the expectations' library (libvlxsim-expect1), what
// is built against them (libvlxsdk-dev), the programs (quillmere) and the Python package
// (python3-vlxsim), each holding its own part and depending on the library at this very
// version. lintian finds no error in them, nor what a package that is not split gets told; both
// programs run from where `dpkg-deb -x` unpacked them, with the library they hold, on a
// backplane file of the test's own; and so does a pytest run, which finds the plugin there.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/RunProgram.h"
#include "support/ScratchBackplane.h"

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that the tool
// starts with the variables set here.
extern char** environ;

namespace fs = std::filesystem;

namespace {

class DebPackageTest : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        s_folder.emplace("quillmere-deb");
        s_scratch = s_folder->path();
        s_pack = Execute({CPACK_COMMAND, "-G", "DEB", "--config", BUILD_DIR "/CPackConfig.cmake",
                          "-B", s_scratch},
                         RunOptions().In(s_scratch));
        for (const fs::directory_entry& entry : fs::directory_iterator(s_scratch)) {
            if (entry.path().extension() == ".deb") {
                const std::string name = entry.path().filename().string();
                s_packages[name.substr(0, name.find('_'))] = entry.path();
            }
        }
    }
    static void TearDownTestSuite() { s_folder.reset(); }
    void SetUp() override {
        ASSERT_FALSE(s_scratch.empty());
        ASSERT_EQ(s_pack.status, 0) << s_pack.out << s_pack.err;
        ASSERT_EQ(s_packages.size(), 5u) << s_pack.out;
        for (const char* name :
             {"libvlxsdk1", "libvlxsim-expect1", "libvlxsdk-dev", "quillmere", "python3-vlxsim"}) {
            ASSERT_EQ(s_packages.count(name), 1u) << name << "\n" << s_pack.out;
        }
    }

    static fs::path Root() { return s_scratch / "root"; }

    static inline std::optional<ScratchBackplane> s_folder;
    // Every package's path.
    static std::vector<std::string> AllPackages() {
        std::vector<std::string> paths;
        for (const auto& [name, path] : s_packages) {
            paths.push_back(path);
        }
        return paths;
    }
    // The paths a package holds (files and links, without the leading "./"), and one field of
    // its control file.
    static std::vector<std::string> Contents(const std::string& package) {
        std::vector<std::string> paths;
        for (const std::string& line :
             Lines(Execute({"dpkg-deb", "-c", s_packages.at(package)}).out)) {
            std::string path = line.substr(line.find("./") + 2);
            path = path.substr(0, path.find(" -> "));
            if (!path.empty() && path.back() != '/') {
                paths.push_back(path);
            }
        }
        return paths;
    }
    static std::string Field(const std::string& package, const std::string& field) {
        std::string value = Execute({"dpkg-deb", "-f", s_packages.at(package), field}).out;
        return value.substr(0, value.find_last_not_of('\n') + 1);
    }
    static std::string ControlFile(const std::string& package, const std::string& name) {
        const std::string archive =
            Execute({"dpkg-deb", "--ctrl-tarfile", s_packages.at(package)}).out;
        return Execute({"tar", "-xOf", "-", "./" + name}, RunOptions().Piped(archive)).out;
    }

    static inline fs::path s_scratch;
    static inline std::map<std::string, fs::path> s_packages;
    // The status starts at -1, so a cpack that never ran is not taken for one that succeeded.
    static inline ProgramRun s_pack{-1, "", ""};
};

TEST_F(DebPackageTest, LintianFindsNoErrorAndNothingOfAPackageLeftUnsplit) {
    std::vector<std::string> argv = {"lintian", "--fail-on", "error"};
    for (const std::string& package : AllPackages()) {
        argv.push_back(package);
    }
    const ProgramRun lintian = Execute(argv);
    EXPECT_EQ(lintian.status, 0) << lintian.out << lintian.err;
    for (const char* tag :
         {"package-name-doesnt-match-sonames", "link-to-shared-library-in-wrong-package",
          "maintscript-calls-ldconfig"}) {
        EXPECT_EQ(lintian.out.find(tag), std::string::npos) << lintian.out;
    }
    std::printf("lintian:\n%s", lintian.out.c_str());  // the warnings left, for the log
}

TEST_F(DebPackageTest, EachPackageHoldsItsOwnPartAndNeedsTheLibraryAtThisVersion) {
    const std::string lib = "usr/" INSTALL_LIBDIR;
    const std::string thisVersion = "libvlxsdk1 (= " PROJECT_VERSION_TEXT ")";
    const struct {
        const char* package;
        std::vector<std::string> holds;
        std::vector<std::string> places;  // every path it holds is one, or in one ending in '/'
        const char* depends;              // what its Depends begins with, or nullptr: none
    } cases[] = {
        {"libvlxsdk1",
         {lib + "/libvlxsdk.so.1", "usr/share/doc/libvlxsdk1/copyright"},
         {lib + "/libvlxsdk.so.1", lib + "/" LIBRARY_FILE_NAME, "usr/share/doc/libvlxsdk1/"},
         nullptr},
        {"libvlxsim-expect1",
         {lib + "/libvlxsim-expect.so.1", "usr/share/doc/libvlxsim-expect1/copyright"},
         {lib + "/libvlxsim-expect.so.1", lib + "/" EXPECT_FILE_NAME,
          "usr/share/doc/libvlxsim-expect1/"},
         "libvlxsdk1"},
        {"libvlxsdk-dev",
         {"usr/include/vlxsdk/vlxsdk.h", "usr/include/vlxsim/vlxsim.h",
          "usr/include/vlxsim/expect.h", "usr/include/vlxsim/gtest.h", lib + "/libvlxsdk.so",
          lib + "/libvlxsim-expect.so", lib + "/pkgconfig/vlxsdk.pc",
          lib + "/pkgconfig/vlxsdk-gtest.pc", lib + "/cmake/vlxsdk/vlxsdkConfig.cmake",
          "usr/share/man/man3/vlxsdk.3.gz", "usr/share/man/man3/vlx_RefreshModuleWDT.3.gz",
          "usr/share/doc/libvlxsdk-dev/copyright"},
         {"usr/include/", lib + "/libvlxsdk.so", lib + "/libvlxsim-expect.so", lib + "/pkgconfig/",
          lib + "/cmake/", "usr/share/man/man3/", "usr/share/doc/libvlxsdk-dev/"},
         "libvlxsdk1"},
        {"python3-vlxsim",
         {"usr/lib/python3/dist-packages/vlxsim/__init__.py",
          "usr/lib/python3/dist-packages/vlxsim/pytest_plugin.py",
          "usr/lib/python3/dist-packages/vlxsim-" PROJECT_VERSION_TEXT ".dist-info/METADATA",
          "usr/lib/python3/dist-packages/vlxsim-" PROJECT_VERSION_TEXT
          ".dist-info/entry_points.txt",
          "usr/share/doc/python3-vlxsim/copyright"},
         {"usr/lib/python3/dist-packages/vlxsim/",
          "usr/lib/python3/dist-packages/vlxsim-" PROJECT_VERSION_TEXT ".dist-info/",
          "usr/share/doc/python3-vlxsim/"},
         "libvlxsdk1"},
        {"quillmere",
         {"usr/bin/quillmere", "usr/bin/vlxsim",
          "usr/share/applications/org.quillmere.Quillmere.desktop",
          "usr/share/metainfo/org.quillmere.Quillmere.metainfo.xml",
          "usr/share/icons/hicolor/48x48/apps/org.quillmere.Quillmere.png",
          "usr/share/man/man1/quillmere.1.gz", "usr/share/man/man1/vlxsim.1.gz",
          "usr/share/bash-completion/completions/vlxsim", "usr/share/doc/quillmere/copyright",
          "usr/lib/systemd/user/vlxsim-serve.service", lib + "/vlxsim/libvlxsim-clock.so",
          lib + "/vlxsim/libvlxsim-testclock.so"},
         {"usr/bin/", "usr/share/", "usr/lib/systemd/user/", lib + "/vlxsim/"},
         "libvlxsdk1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.package);
        const std::vector<std::string> contents = Contents(c.package);
        for (const std::string& path : c.holds) {
            EXPECT_NE(std::find(contents.begin(), contents.end(), path), contents.end()) << path;
        }
        for (const std::string& path : contents) {
            EXPECT_TRUE(std::any_of(c.places.begin(), c.places.end(),
                                    [&](const std::string& place) {
                                        return place.back() == '/' ? path.rfind(place, 0) == 0
                                                                   : path == place;
                                    }))
                << path << " is in the wrong package";
        }
        const std::string depends = Field(c.package, "Depends");
        if (c.depends != nullptr) {
            EXPECT_NE(depends.find(thisVersion), std::string::npos) << depends;
        } else {
            EXPECT_EQ(depends.find("libvlxsdk"), std::string::npos) << depends;
        }
    }
    EXPECT_NE(Field("quillmere", "Depends").find("qt6-qpa-plugins"), std::string::npos);
    // vlxsim run's regular expressions.
    EXPECT_NE(Field("quillmere", "Depends").find("libre2-"), std::string::npos);
    // The loader's cache is refreshed by libc's trigger, and no script calls ldconfig.
    EXPECT_EQ(ControlFile("libvlxsdk1", "triggers"), "activate-noawait ldconfig\n");
    EXPECT_EQ(ControlFile("libvlxsdk1", "shlibs"),
              "libvlxsdk 1 libvlxsdk1 (>= " PROJECT_VERSION_TEXT ")\n");
    EXPECT_EQ(ControlFile("libvlxsim-expect1", "triggers"), "activate-noawait ldconfig\n");
    EXPECT_EQ(ControlFile("libvlxsim-expect1", "shlibs"),
              "libvlxsim-expect 1 libvlxsim-expect1 (>= " PROJECT_VERSION_TEXT ")\n");
    for (const char* package : {"libvlxsdk1", "libvlxsim-expect1"}) {
        for (const char* script : {"postinst", "postrm"}) {
            EXPECT_EQ(ControlFile(package, script).find("ldconfig\n"), std::string::npos);
        }
    }
    // What is built against the library and the Python package need the expectations' library
    // of the same version too; the Python files serve every architecture.
    for (const char* package : {"libvlxsdk-dev", "python3-vlxsim"}) {
        EXPECT_NE(Field(package, "Depends").find("libvlxsim-expect1 (= " PROJECT_VERSION_TEXT ")"),
                  std::string::npos)
            << package;
    }
    EXPECT_NE(Field("python3-vlxsim", "Depends").find("python3 (>= "), std::string::npos);
    EXPECT_EQ(Field("python3-vlxsim", "Architecture"), "all");
    EXPECT_EQ(Field("python3-vlxsim", "Section"), "python");
    // Its byte code compiled at installation and removed with it, as Debian's Python packages'.
    EXPECT_NE(ControlFile("python3-vlxsim", "postinst").find("py3compile -p python3-vlxsim"),
              std::string::npos);
    EXPECT_NE(ControlFile("python3-vlxsim", "prerm").find("py3clean -p python3-vlxsim"),
              std::string::npos);
}

// Every package unpacked into Root(), once.
testing::AssertionResult Unpacked(const std::map<std::string, fs::path>& packages,
                                  const fs::path& root) {
    static std::optional<testing::AssertionResult> s_unpacked;
    if (!s_unpacked) {
        s_unpacked = testing::AssertionSuccess();
        for (const auto& [name, path] : packages) {
            const ProgramRun unpack = Execute({"dpkg-deb", "-x", path, root});
            if (unpack.status != 0) {
                s_unpacked = testing::AssertionFailure() << name << ": " << unpack.err;
            }
        }
    }
    return *s_unpacked;
}

TEST_F(DebPackageTest, BothProgramsRunFromTheUnpackedPackageWithItsLibrary) {
    ASSERT_TRUE(Unpacked(s_packages, Root()));
    const fs::path vlxsim = Root() / "usr/bin/vlxsim", quillmere = Root() / "usr/bin/quillmere";

    for (const fs::path& program : {vlxsim, quillmere}) {
        const ProgramRun libraries = Execute({"ldd", program});
        ASSERT_EQ(libraries.status, 0) << libraries.err;
        EXPECT_NE(libraries.out.find("libvlxsdk.so.1 => " + Root().string() + "/usr/"),
                  std::string::npos)
            << libraries.out;
    }

    EXPECT_EQ(Execute({vlxsim, "config", "0,3:16"}).status, 0);
    const ProgramRun config = Execute({vlxsim, "config"});
    EXPECT_EQ(config.status, 0) << config.err;
    EXPECT_EQ(config.out, "0:32,3:16\n");
    EXPECT_TRUE(fs::is_regular_file(s_scratch / "backplane"));
    const ProgramRun status = Execute({vlxsim, "status"});
    EXPECT_EQ(status.status, 0) << status.err;
    for (const fs::path& program : {vlxsim, quillmere}) {
        const ProgramRun version = Execute({program, "--version"});
        EXPECT_EQ(version.status, 0) << version.err;
        EXPECT_NE(version.out.find(PROJECT_VERSION_TEXT), std::string::npos) << version.out;
    }

    // The tool has no window to look at here: it runs until its Qt platform (offscreen) and the
    // package's library are both loaded into it, then is ended.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    const std::string err = (s_scratch / "quillmere.err").string();
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT, 0600);
    char* argv[] = {const_cast<char*>(quillmere.c_str()), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, quillmere.c_str(), &files, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&files);

    const fs::path maps = "/proc/" + std::to_string(pid) + "/maps";
    bool started = false, exited = false;
    int wait = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!started && !exited && std::chrono::steady_clock::now() < deadline) {
        const std::string mapped = ReadWholeFile(maps);
        started = mapped.find("libqoffscreen.so") != std::string::npos &&
                  mapped.find(Root().string() + "/usr/lib") != std::string::npos;
        exited = waitpid(pid, &wait, WNOHANG) == pid;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!exited) {
        kill(pid, SIGTERM);
        waitpid(pid, &wait, 0);
    }
    EXPECT_TRUE(started) << ReadWholeFile(err);
    EXPECT_FALSE(exited) << "status " << wait << ": " << ReadWholeFile(err);
}

// pytest finds the plugin through the unpacked package's metadata alone, and its test checks the
// expectations with the unpacked expectations' library.
TEST_F(DebPackageTest, PytestFindsThePluginOfTheUnpackedPackage) {
    if (std::string(QUILLMERE_SANITIZE) != "") {
        // Python is not instrumented: a sanitizer's runtime cannot be loaded into it late.
        GTEST_SKIP() << "the libraries are built with -fsanitize=" QUILLMERE_SANITIZE;
    }
    ASSERT_TRUE(Unpacked(s_packages, Root()));
    const fs::path packages = Root() / "usr/lib/python3/dist-packages";
    const fs::path tests = s_scratch / "pytest";
    fs::create_directories(tests);
    std::ofstream(tests / "test_unpacked.py")
        << "import vlxsim\n"
           "def test_the_unpacked_package(backplane):\n"
           "    assert vlxsim.__file__.startswith('"
        << packages.string()
        << "')\n"
           "    slot = backplane.slot(0)\n"
           "    slot.write(0xff)\n"
           "    vlxsim.expect_outputs(0, 0xff)\n"
           "    slot.arm(1, safe=0x0f)\n"
           "    vlxsim.expect_state(0, 'expired', within='1s')\n"
           "    vlxsim.expect_outputs(0, 0x0f)\n";
    const ProgramRun run = Execute(
        {"/usr/bin/python3", "-m", "pytest", "-p", "no:cacheprovider", "-v", "test_unpacked.py"},
        RunOptions()
            .In(tests)
            .Set("PYTHONPATH", packages)
            .Set("PYTHONDONTWRITEBYTECODE", "1")
            .Set("VLXSIM_LIBRARY", Root() / "usr" / INSTALL_LIBDIR / "libvlxsdk.so.1")
            .Unset("VLXSIM_EXPECT_LIBRARY")
            .Unset("PYTEST_PLUGINS")
            .Set("PYTEST_DISABLE_PLUGIN_AUTOLOAD", ""));
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("test_unpacked.py::test_the_unpacked_package PASSED"), std::string::npos)
        << run.out;
    // The plugin came from the package's entry point: pytest names it among those it loaded.
    EXPECT_NE(run.out.find("vlxsim-" PROJECT_VERSION_TEXT), std::string::npos) << run.out;
}

}  // namespace
