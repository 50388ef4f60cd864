// The Debian packages that cpack makes from this build, split as Debian splits a library and
// its programs: the library (libvlxsdk1), what is built against it (libvlxsdk-dev) and the
// programs (quillmere), each holding its own part and depending on the library at this very
// version. lintian finds no error in them, nor what a package that is not split gets told; and
// both programs run from where `dpkg-deb -x` unpacked the three, with the library they hold,
// on a backplane file of the test's own.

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
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/RunProgram.h"
#include "support/ScratchBackplane.h"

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
        ASSERT_EQ(s_packages.size(), 3u) << s_pack.out;
        for (const char* name : {"libvlxsdk1", "libvlxsdk-dev", "quillmere"}) {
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
        {"libvlxsdk-dev",
         {"usr/include/vlxsdk/vlxsdk.h", "usr/include/vlxsim/vlxsim.h", lib + "/libvlxsdk.so",
          lib + "/pkgconfig/vlxsdk.pc", lib + "/cmake/vlxsdk/vlxsdkConfig.cmake",
          "usr/share/man/man3/vlxsdk.3.gz", "usr/share/man/man3/vlx_RefreshModuleWDT.3.gz",
          "usr/share/doc/libvlxsdk-dev/copyright"},
         {"usr/include/", lib + "/libvlxsdk.so", lib + "/pkgconfig/", lib + "/cmake/",
          "usr/share/man/man3/", "usr/share/doc/libvlxsdk-dev/"},
         "libvlxsdk1"},
        {"quillmere",
         {"usr/bin/quillmere", "usr/bin/vlxsim",
          "usr/share/applications/org.quillmere.Quillmere.desktop",
          "usr/share/metainfo/org.quillmere.Quillmere.metainfo.xml",
          "usr/share/icons/hicolor/48x48/apps/org.quillmere.Quillmere.png",
          "usr/share/man/man1/quillmere.1.gz", "usr/share/man/man1/vlxsim.1.gz",
          "usr/share/bash-completion/completions/vlxsim", "usr/share/doc/quillmere/copyright",
          "usr/lib/systemd/user/vlxsim-serve.service", lib + "/vlxsim/libvlxsim-clock.so"},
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
            EXPECT_EQ(depends.rfind(thisVersion, 0), 0u) << depends;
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
    for (const char* script : {"postinst", "postrm"}) {
        EXPECT_EQ(ControlFile("libvlxsdk1", script).find("ldconfig\n"), std::string::npos);
    }
}

TEST_F(DebPackageTest, BothProgramsRunFromTheUnpackedPackageWithItsLibrary) {
    for (const auto& [name, path] : s_packages) {
        const ProgramRun unpack = Execute({"dpkg-deb", "-x", path, Root()});
        ASSERT_EQ(unpack.status, 0) << name << ": " << unpack.err;
    }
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

}  // namespace
