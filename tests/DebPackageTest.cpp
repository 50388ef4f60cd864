// The Debian package that cpack makes from this build: lintian finds no error in it, and both
// programs run from where `dpkg-deb -x` unpacked it, with the library it holds, on a backplane
// file of the test's own.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "support/RunProgram.h"
#include "support/ScratchFolder.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

class DebPackageTest : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        s_folder.emplace("quillmere-deb");
        s_scratch = s_folder->path();
        setenv("VLXSIM_BACKPLANE", (s_scratch / "backplane").c_str(), 1);
        unsetenv("VLXSIM_MODULES");
        s_pack =
            RunProgram("'" CPACK_COMMAND "' -G DEB --config '" BUILD_DIR "/CPackConfig.cmake' -B " +
                           Quoted(s_scratch),
                       s_scratch);
        for (const fs::directory_entry& entry : fs::directory_iterator(s_scratch)) {
            if (entry.path().extension() == ".deb") {
                s_package = entry.path();
            }
        }
    }
    static void TearDownTestSuite() { s_folder.reset(); }
    void SetUp() override {
        ASSERT_FALSE(s_scratch.empty());
        ASSERT_EQ(s_pack.status, 0) << s_pack.out << s_pack.err;
        ASSERT_FALSE(s_package.empty()) << s_pack.out;
    }

    static ProgramRun Run(const std::string& command) { return RunProgram(command, s_scratch); }
    static fs::path Root() { return s_scratch / "root"; }

    static inline std::optional<ScratchFolder> s_folder;
    static inline fs::path s_scratch, s_package;
    static inline ProgramRun s_pack{-1, "", ""};
};

TEST_F(DebPackageTest, LintianFindsNoError) {
    const ProgramRun lintian = Run("lintian --fail-on error " + Quoted(s_package));
    EXPECT_EQ(lintian.status, 0) << lintian.out << lintian.err;
    std::printf("lintian:\n%s", lintian.out.c_str());  // the warnings left, for the log
}

TEST_F(DebPackageTest, BothProgramsRunFromTheUnpackedPackageWithItsLibrary) {
    const ProgramRun unpack = Run("dpkg-deb -x " + Quoted(s_package) + " " + Quoted(Root()));
    ASSERT_EQ(unpack.status, 0) << unpack.err;
    const fs::path vlxsim = Root() / "usr/bin/vlxsim", quillmere = Root() / "usr/bin/quillmere";

    for (const fs::path& program : {vlxsim, quillmere}) {
        const ProgramRun libraries = Run("ldd " + Quoted(program));
        ASSERT_EQ(libraries.status, 0) << libraries.err;
        EXPECT_NE(libraries.out.find("libvlxsdk.so.1 => " + Root().string() + "/usr/"),
                  std::string::npos)
            << libraries.out;
    }

    EXPECT_EQ(Run(Quoted(vlxsim) + " config 0,3:16").status, 0);
    const ProgramRun config = Run(Quoted(vlxsim) + " config");
    EXPECT_EQ(config.status, 0) << config.err;
    EXPECT_EQ(config.out, "0:32,3:16\n");
    EXPECT_TRUE(fs::is_regular_file(s_scratch / "backplane"));
    const ProgramRun status = Run(Quoted(vlxsim) + " status");
    EXPECT_EQ(status.status, 0) << status.err;
    for (const fs::path& program : {vlxsim, quillmere}) {
        const ProgramRun version = Run(Quoted(program) + " --version");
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
