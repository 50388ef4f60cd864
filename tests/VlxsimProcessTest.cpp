// The simulated backplane across processes: one shared file that outlives the tool, and what
// is done with a file that cannot be trusted.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/ChildProcess.h"
#include "support/RunProgram.h"
#include "support/ScratchFolder.h"
#include "support/ServeProcess.h"
#include "vlxsim/BackplaneFile.h"
#include "vlxsim/SharedState.h"
#include "vlxsim/vlxsim.h"

namespace fs = std::filesystem;

namespace {

// Checks how processes share one simulated backplane file: a program or the library in this
// process touches the file, a test then spoils, replaces, locks or cuts it, and the next call
// shows what became of it. The fixture gives each test a folder and a backplane path, and its
// helpers run short-lived programs with VLXSIM_BACKPLANE set to that path. RunningProbe keeps one
// process alive across such changes, while the fixtures derived later add forked children and a
// file cut under load. Tests that call the library directly must first point it at the same path,
// or at a target served from it, before probes and library see the same state.
class VlxsimProcessTest : public testing::Test {
  protected:
    void SetUp() override {
        directory = scratch.path();
        backplane = directory / "backplane";
    }

    // Runs a program with the backplane file named; its exit status and what it printed.
    ProgramRun Start(const std::string& program, const Words& arguments, RunOptions options = {}) {
        // The options are a copy, so the caller's own are untouched. The path and the limit are
        // set here after whatever the caller asked for. The limit turns a program that hangs into
        // a result the test can check, instead of stalling the whole suite.
        return Execute(Words{program} + arguments,
                       options.Set("VLXSIM_BACKPLANE", backplane).Within(std::chrono::seconds(20)));
    }
    ProgramRun Probe(const Words& arguments, const RunOptions& options = {}) {
        return Start(VLX_PROBE, arguments, options);
    }

    // A backplane file made by the library, then overwritten at an offset.
    void Spoil(std::streamoff offset, const std::string& bytes) {
        // The read is there for its side effect: it leaves a complete file at the path, so that
        // the bytes written next are the one thing wrong with it.
        Probe({"read", "0"});
        // Opening for both input and output neither creates nor truncates the file. The bytes land
        // in the same inode and the rest of the contents stay, which is what makes this an
        // in-place change.
        std::fstream file(backplane, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(offset);
        file << bytes;
    }

    // The backplane as another boot left it, renamed over the one at the path.
    void RenameAnotherBootsFileOverIt() {
        std::string contents = ReadWholeFile(backplane);
        // Ten characters replace ten bytes, so the file keeps its length and differs from a
        // current backplane in the boot id alone.
        contents.replace(offsetof(vlxsim::SharedState, bootId), 10, "0123456789");
        const fs::path other = directory / "other-boot";
        std::ofstream(other, std::ios::binary) << contents;
        // A backplane open to others is refused for its mode. Setting 0600 here keeps that from
        // being the reason when a test is about the boot id.
        fs::permissions(other, fs::perms::owner_read | fs::perms::owner_write);
        // The rename swaps the file at the path in one step. A process that has the old file
        // mapped still holds the old inode and has to notice that the path now leads elsewhere.
        fs::rename(other, backplane);
    }

    ScratchFolder scratch{"vlxsim-test"};
    fs::path directory;
    fs::path backplane;
};

// A process that keeps the backplane open and makes calls on a slot when asked.
class RunningProbe {
  public:
    // The command goes through env so that the variable is set for the child alone, leaving the
    // environment of the test process as it is. Standard error goes to a file, which Errors reads
    // while the process is still running.
    RunningProbe(const fs::path& backplane, const fs::path& errors, int slot = 0)
        : m_errors(errors),
          m_child({"/usr/bin/env", "VLXSIM_BACKPLANE=" + backplane.string(), VLX_PROBE, "calls",
                   std::to_string(slot)},
                  errors) {}

    // How many of `pairs` writes of the value to the slot, each read back, worked; -1 when the
    // process did not answer (it died, say).
    int Calls(int pairs, std::uint32_t value) {
        char line[32];
        // The request is the count in decimal and the value in hexadecimal: Calls(3, 0x1f) sends
        // "3 1f". At most 11 characters, a blank and 8 digits are written, so 32 bytes are enough.
        std::snprintf(line, sizeof line, "%d %x", pairs, value);
        int ok = -1;
        // No answer within 20 seconds, or one that is not "ok=N", gives -1. That differs from 0,
        // where the process is alive and answered that none of its pairs worked. The tests with a
        // held lock rely on this difference.
        if (!m_child.WriteLine(line) ||
            std::sscanf(m_child.ReadLine(20000).c_str(), "ok=%d", &ok) != 1) {
            return -1;
        }
        return ok;
    }
    // The file is read afresh at each call and holds what was said since the process started.
    // Tests about a single event therefore compare counts taken before and after it.
    std::string Errors() const { return ReadWholeFile(m_errors); }
    pid_t Pid() const { return m_child.Pid(); }

  private:
    fs::path m_errors;
    ChildProcess m_child;
};

std::string ModuleRead(std::uint32_t outputs) {
    char text[96];
    // The line expected from the probe's read for a module whose watchdog was not armed:
    // ModuleRead(0x6) is "present=1 outputs=0x6 safe=0x0 state=0 status=0x0" and a newline. With
    // eight digits of outputs it takes 57 characters, within the 96 bytes.
    std::snprintf(text, sizeof text, "present=1 outputs=0x%x safe=0x0 state=0 status=0x0\n",
                  outputs);
    return text;
}

// The names in a folder that holds a backplane: those given and its slots' lock files.
std::set<std::string> WithSlotLocks(std::set<std::string> names) {
    for (int slot = 0; slot < VLXSIM_SLOTS; ++slot) {
        names.insert("backplane.slot" + std::to_string(slot));
    }
    return names;
}

std::size_t CountOf(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    // The search goes on one character after each match, so overlapping matches count too: "aa" is
    // found twice in "aaa".
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

TEST_F(VlxsimProcessTest, WatchdogArmedByAnEndedProcessExpiresForTheNext) {
    // Slot 0 is armed with one second and the safe value 0x5a. The process has ended once Probe
    // returns, so nothing of it is left to act at the deadline.
    ASSERT_EQ(Probe({"arm", "0", "1", "0x5a"}).status, 0);
    EXPECT_EQ(fs::status(backplane).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // Sleeping 1100 ms puts the read 100 ms or more past the one-second deadline. The reading
    // process must then work out the expiry from what the file holds.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    const ProgramRun read = Probe({"read", "0"});
    // After the expiry the outputs equal the safe value, although no process was running when the
    // deadline passed.
    EXPECT_EQ(read.out, "present=1 outputs=0x5a safe=0x5a state=2 status=0xb\n");
    EXPECT_EQ(read.err, "");
}

// What a test can tell of a path: its kind, mode, owner, links, inode and contents.
std::string Describe(const fs::path& path) {
    struct stat info {};
    // The path is examined with lstat, so a symbolic link is described as itself and not as the
    // file it points to. A missing path has a description too, so that something created there
    // later shows up as a difference.
    if (lstat(path.c_str(), &info) != 0) {
        return "missing";
    }
    std::string text = std::to_string(info.st_mode) + " uid " + std::to_string(info.st_uid) +
                       " links " + std::to_string(info.st_nlink) + " inode " +
                       std::to_string(info.st_ino);
    if (S_ISREG(info.st_mode)) {
        // Inode and contents are both in the text: a new file with equal bytes differs by its
        // inode, and a write in place differs by its contents.
        text += " [" + ReadWholeFile(path) + "]";
    } else if (S_ISLNK(info.st_mode)) {
        text += " -> " + fs::read_symlink(path).string();
    } else if (S_ISDIR(info.st_mode)) {
        // Directory iteration has no fixed order. Sorting the names through a set makes two
        // descriptions of an unchanged folder equal. The entries count by name alone, not by their
        // contents.
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(path)) {
            names.insert(entry.path().filename().string());
        }
        for (const std::string& name : names) {
            text += " " + name;
        }
    }
    return text;
}

void MakeSocket(const fs::path& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    // Binding is what creates the socket's name in the file system. The name stays after the
    // descriptor is closed, so the test is left with a socket that nobody serves.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    close(fd);
}

TEST_F(VlxsimProcessTest, PathsThatAreNotTheUsersOwnBackplaneAreRefusedAndLeftAsTheyWere) {
    const bool root = geteuid() == 0;
    const fs::path area = directory / "area";  // made afresh for each case
    const fs::path areaBackplane = area / "backplane";
    const fs::path notes = area / "notes.txt";
    const fs::path xdg = area / "runtime";
    // Makes a genuine backplane first, so that the case can then alter one property, its mode or
    // its owner, and be refused for that reason.
    const auto makeBackplane = [&] {
        Execute({VLX_PROBE, "read", "0"}, RunOptions().Set("VLXSIM_BACKPLANE", areaBackplane));
        ASSERT_TRUE(fs::is_regular_file(areaBackplane));
    };
    const struct {
        const char* name;
        fs::path path;  // the backplane path; its folder is watched too
        // Runs after the area has been emptied and before the first description is taken, so what
        // it creates counts as the state that must be left alone.
        std::function<void()> make;
        const char* reason;
        bool needsRoot = false;
        bool viaRuntimeFolder = false;  // the default path in XDG_RUNTIME_DIR
    } cases[] = {
        {"directory", areaBackplane, [&] { fs::create_directory(areaBackplane); }, "a directory"},
        {"directory as the default path", xdg / "vlxsim" / "backplane",
         [&] {
             // The folder above the path is given mode 0700, so that the refusal is for the
             // directory at the path and not for the folder around it.
             fs::create_directories(xdg / "vlxsim" / "backplane");
             fs::permissions(xdg / "vlxsim", fs::perms::owner_all);
         },
         "a directory", false, true},
        {"root folder", "/", [] {}, "a directory"},
        {"FIFO", areaBackplane, [&] { ASSERT_EQ(mkfifo(areaBackplane.c_str(), 0600), 0); },
         "a FIFO"},
        {"socket", areaBackplane, [&] { MakeSocket(areaBackplane); }, "a socket"},
        {"device", areaBackplane,
         [&] { ASSERT_EQ(mknod(areaBackplane.c_str(), S_IFCHR | 0600, makedev(1, 3)), 0); },
         "a device", true},
        {"symbolic link", areaBackplane,
         [&] {
             std::ofstream(notes) << "keep";
             // Writing through the link would change the notes while the link itself looked the
             // same, which is why the notes are looked at separately after the run.
             fs::create_symlink(notes, areaBackplane);
         },
         "a symbolic link"},
        {"hard link", areaBackplane,
         [&] {
             std::ofstream(notes) << "keep";
             fs::permissions(notes, fs::perms::owner_read | fs::perms::owner_write);
             fs::create_hard_link(notes, areaBackplane);
         },
         "2 links"},
        {"a user's file", notes,
         [&] {
             std::ofstream(notes) << "my notes";
             // With mode 0600 and a single link the file passes for a private one. Its contents
             // are then what must give it away.
             fs::permissions(notes, fs::perms::owner_read | fs::perms::owner_write);
         },
         "without the backplane's magic"},
        {"open mode", areaBackplane,
         [&] {
             makeBackplane();
             // Adding read for group and others to the 0600 of a new backplane gives 0644, the
             // mode that the message must name.
             fs::permissions(areaBackplane, fs::perms::group_read | fs::perms::others_read,
                             fs::perm_options::add);
         },
         "mode 0644"},
        {"another user's file", areaBackplane,
         [&] {
             makeBackplane();
             // Giving the file away takes root, hence the needsRoot flag. Root runs the probe in
             // this case, and the file belongs to uid 65534.
             ASSERT_EQ(chown(areaBackplane.c_str(), 65534, 65534), 0);
         },
         "another user", true},
        {"folder open to others", area / "open" / "backplane",
         [&] {
             fs::create_directory(area / "open");
             // The mode is set in a step of its own because the one given at creation is reduced
             // by the umask. The 0777 in the expected message depends on it.
             fs::permissions(area / "open", fs::perms::all);
         },
         "open to others (mode 0777"},
        {"runtime folder open to others", xdg / "vlxsim" / "backplane",
         [&] {
             fs::create_directories(xdg / "vlxsim");
             fs::permissions(xdg / "vlxsim", fs::perms::all);
         },
         "open to others", false, true},
        {"folder is a link", area / "linked" / "backplane",
         [&] {
             fs::create_directory(area / "real");
             fs::permissions(area / "real", fs::perms::owner_all);
             // The real folder is private and the user's own, so the link is the one thing about
             // this path that can be objected to.
             fs::create_directory_symlink(area / "real", area / "linked");
         },
         "a symbolic link"},
        {"another user's folder", area / "theirs" / "backplane",
         [&] {
             fs::create_directory(area / "theirs");
             fs::permissions(area / "theirs", fs::perms::owner_all);
             ASSERT_EQ(chown((area / "theirs").c_str(), 65534, 65534), 0);
         },
         "belongs to another user", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && !root) {
            continue;  // only root can make this one
        }
        // Each case starts from an empty private folder. Without this, entries of the case before
        // would remain and show in the folder's description.
        fs::remove_all(area);
        fs::create_directory(area);
        fs::permissions(area, fs::perms::owner_all);
        if (c.viaRuntimeFolder) {
            fs::create_directory(xdg);
            fs::permissions(xdg, fs::perms::owner_all);
        }
        c.make();
        const fs::path folder = c.path.parent_path();
        const std::string before = Describe(c.path), folderBefore = Describe(folder);
        // In the runtime-folder cases VLXSIM_BACKPLANE has to be unset rather than empty or
        // inherited, so that the library derives the path from XDG_RUNTIME_DIR.
        const RunOptions environment =
            c.viaRuntimeFolder ? RunOptions().Unset("VLXSIM_BACKPLANE").Set("XDG_RUNTIME_DIR", xdg)
                               : RunOptions().Set("VLXSIM_BACKPLANE", c.path);
        const ProgramRun run =
            Execute({VLX_PROBE, "open"}, RunOptions(environment).Within(std::chrono::seconds(20)));
        // The probe itself ends normally even though the open failed: it reports the failure as
        // port 0 in its output, so a crash would still show up here.
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out.substr(0, 7), "port=0 ") << "uart_Open must fail";
        EXPECT_EQ(run.err.rfind("vlxsim: " + c.path.string() + ": ", 0), 0u) << run.err;
        EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
        // The first newline must also be the last character, which makes the message exactly one
        // line. Empty output would pass this comparison, but the prefix check above has already
        // failed for it.
        EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "one line: " << run.err;
        EXPECT_EQ(Describe(c.path), before);
        EXPECT_EQ(Describe(folder), folderBefore) << "nothing was made beside it";
        // The description of a symbolic link does not include the contents of its target. This
        // catches notes that were emptied through the link.
        if (fs::exists(notes)) {
            EXPECT_NE(ReadWholeFile(notes), "");
        }
    }
}

TEST_F(VlxsimProcessTest, StaleBackplanesAreReplacedByANewFileNeverInPlace) {
    const struct {
        const char* name;
        std::function<void()> spoil;
        const char* reason;
    } cases[] = {
        {"other version", [&] { Spoil(4, "\x09"); }, "another layout version"},
        // The library before the slots' lock files locked the backplane file itself.
        {"the version before lock files", [&] { Spoil(4, "\x02"); }, "another layout version"},
        {"other size",
         [&] {
             Probe({"read", "0"});
             // Appending changes the length and nothing else. The header still reads as current,
             // so the size alone has to mark the file as another layout.
             std::ofstream(backplane, std::ios::app) << "more";
         },
         "another layout version"},
        {"earlier boot", [&] { Spoil(24, "0123456789"); }, "left by an earlier boot"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(backplane);
        // Leaves a safe value of 0x5 and a running watchdog in the file. The zeros expected after
        // the replacement then prove that nothing of the old state was carried over.
        ASSERT_EQ(Probe({"arm", "0", "100", "0x5"}).status, 0);
        c.spoil();
        struct stat old {};
        ASSERT_EQ(stat(backplane.c_str(), &old), 0);
        const ProgramRun read = Probe({"read", "0"});
        EXPECT_EQ(read.out, "present=1 outputs=0x0 safe=0x0 state=0 status=0x0\n");
        EXPECT_NE(read.err.find(c.reason + std::string("; replaced by a fresh backplane")),
                  std::string::npos)
            << read.err;
        EXPECT_EQ(read.err.find('\n'), read.err.size() - 1) << read.err;
        struct stat fresh {};
        ASSERT_EQ(stat(backplane.c_str(), &fresh), 0);
        // A file put over another by renaming exists beside it for a moment, so the two cannot
        // share an inode number. Equal numbers mean the old file was written to.
        EXPECT_NE(fresh.st_ino, old.st_ino) << "repaired in place";
        EXPECT_EQ(fresh.st_mode & 07777, 0600u);
        for (const auto& entry : fs::directory_iterator(directory)) {
            // A leading dot marks the temporary names looked for. The slots' lock files start with
            // "backplane" and so do not match.
            EXPECT_NE(entry.path().filename().string().rfind(".backplane", 0), 0u)
                << "a temporary file was left: " << entry.path();
        }
        EXPECT_EQ(Probe({"read", "0"}).err, "") << "the fresh file is trusted";
    }
}

TEST_F(VlxsimProcessTest, ModulesVariableConfiguresOrIsRejectedWhole) {
    ProgramRun read = Probe({"read", "0"}, RunOptions().Set("VLXSIM_MODULES", "0:8,2"));
    EXPECT_NE(read.out.find("present=1"), std::string::npos);
    // This run has no variable set and still finds slot 1 absent: the configuration came from the
    // first run and was kept in the file.
    EXPECT_EQ(Probe({"read", "1"}).out.substr(0, 9), "present=0");
    // 40 channels lie outside the allowed 1 to 32. Slot 1 was absent before, so finding it absent
    // again shows that the rejected setting added no module.
    read = Probe({"read", "1"}, RunOptions().Set("VLXSIM_MODULES", "1:40"));
    EXPECT_NE(read.err.find("1 to 32 channels"), std::string::npos) << read.err;
    EXPECT_EQ(read.out.substr(0, 9), "present=0") << "nothing of a bad configuration applies";
}

TEST_F(VlxsimProcessTest, TraceShowsEveryCallOnStandardErrorAfterTheMonotonicTime) {
    timespec before{};
    clock_gettime(CLOCK_MONOTONIC, &before);
    const ProgramRun armed = Probe({"arm", "3", "5", "0x1"}, RunOptions().Set("VLXSIM_TRACE", "1"));
    timespec after{};
    clock_gettime(CLOCK_MONOTONIC, &after);
    std::string calls;
    // Printed times have six decimals, so one may come out up to a microsecond below the exact
    // clock reading. The bounds are widened by that much at both ends.
    double last = before.tv_sec + before.tv_nsec / 1e9 - 1e-6;
    for (const std::string& line : Lines(armed.err)) {
        const std::size_t blank = line.find(' ');
        ASSERT_NE(blank, std::string::npos) << line;
        const std::string time = line.substr(0, blank);
        // The point and six decimals make 7 characters: for "12.345678" the size is 9 and the
        // point is at 2, and 9 - 2 = 7.
        ASSERT_EQ(time.size() - time.find('.'), 7u) << "seconds to the microsecond: " << line;
        const double seconds = std::stod(time);
        EXPECT_GE(seconds, last) << line;
        EXPECT_LE(seconds, after.tv_sec + after.tv_nsec / 1e9 + 1e-6) << line;
        // Each time becomes the lower bound for the next, so the lines must come in the order of
        // the calls. Equal times are allowed, since two calls can fall within one microsecond.
        last = seconds;
        // The time is dropped from the collected text, which lets the calls be compared as one
        // exact string, order and results included.
        calls += line.substr(blank + 1) + "\n";
    }
    EXPECT_EQ(calls,
              "vlxsim: uart_Open(\"\") = 1\n"
              "vlxsim: vlx_WriteModuleSafeValueDO(1, 3, 32, 0x1) = 1\n"
              "vlxsim: vlx_SetModuleWDTConfig(1, 3, 1, 5, 0) = 1\n"
              "vlxsim: uart_Close(1) = 1\n");
}

TEST_F(VlxsimProcessTest, ProcessEndingAsItsInterruptComesNeitherCrashesNorHangs) {
    // The delays lie on both sides of 1000 ms and are closest together around it, so that across
    // the runs the process ends shortly before, at and shortly after the one-second mark.
    for (int delay : {990, 998, 1000, 1001, 1003, 1010}) {
        const ProgramRun run = Probe({"exit-near-expiry", std::to_string(delay)});
        EXPECT_EQ(run.status, 0) << delay << " ms: " << run.err;
    }
}

TEST_F(VlxsimProcessTest, ProcessKilledWhileItHoldsTheBackplaneLeavesNoDeadlock) {
    // Killed at random moments in a loop of calls, some of these die holding the lock.
    for (int run = 0; run < 20; ++run) {
        // The shell takes the first argument after the script as $0, which is how the probe's path
        // gets in without quoting. The sleep goes from 0.02 to 0.08 seconds as run % 7 goes from 0
        // to 6. The shell ends with the status of the killed probe, which is not 0.
        const ProgramRun hammered = Start(
            "/bin/sh",
            {"-c",
             "\"$0\" hammer & sleep 0.0" + std::to_string(2 + run % 7) + "; kill -9 $!; wait $!",
             VLX_PROBE});
        EXPECT_NE(hammered.status, 0) << "the probe was not killed";
        // A new process needs the lock as well. If the dead one still barred the way, this read
        // would fail or run into the time limit.
        const ProgramRun read = Probe({"read", "0"});
        ASSERT_EQ(read.status, 0) << "run " << run << ": the next process hung or failed";
        EXPECT_EQ(read.out.substr(0, 9), "present=1");
    }
}

TEST_F(VlxsimProcessTest, ProcessEndingWhileAThreadIsInACallLeavesTheBackplaneFree) {
    for (int run = 0; run < 100; ++run) {
        // The step of 97 spreads the runs over 500 to 3499 microseconds without repeating early:
        // run 1 waits 597, run 30 waits 3410, and run 31 wraps round to 507.
        const int delayUs = 500 + (run * 97) % 3000;
        const ProgramRun ended = Probe({"exit-mid-call", std::to_string(delayUs)});
        ASSERT_EQ(ended.status, 0) << "run " << run << " (124: hung, -1: died): " << ended.err;
        const ProgramRun next = Probe({"open"});
        ASSERT_EQ(next.status, 0) << "run " << run << ": the next process hung";
        int port = 0;
        double ms = 0;
        ASSERT_EQ(std::sscanf(next.out.c_str(), "port=%d ms=%lf", &port, &ms), 2) << next.out;
        EXPECT_NE(port, 0);
        // A held lock is waited for up to about a second, so an open that takes less than 100 ms
        // did not have to wait for one.
        EXPECT_LT(ms, 100.0) << "run " << run << ": the lock was held";
    }
}

TEST_F(VlxsimProcessTest, BackplaneOpenedAgainAsTheProcessEndsIsTheSameBackplane) {
    // The 30 seconds must outlast the test, since an expiry between the two reads would change the
    // line. A backplane made afresh would show a safe value of 0x0 instead of 0x5a.
    ASSERT_EQ(Probe({"arm", "0", "30", "0x5a"}).status, 0);
    const std::string armed = Probe({"read", "0"}).out;
    ASSERT_EQ(armed.substr(0, 9), "present=1");
    const ProgramRun ended = Probe({"open-at-exit"});
    EXPECT_EQ(ended.status, 0);
    EXPECT_EQ(ended.err, "");
    EXPECT_EQ(Probe({"read", "0"}).out, armed) << "the backplane was replaced";
}

TEST_F(VlxsimProcessTest, CallbackCallingTheLibraryAsTheProcessEndsTouchesNothingFreed) {
    for (int run = 0; run < 60; ++run) {
        // The argument walks through 0 to 3999 in steps of 211: run 18 gives 3798 and run 19 wraps
        // round to 9. The process thus ends at many different points of the callback.
        const ProgramRun ended = Probe({"exit-in-callback", std::to_string((run * 211) % 4000)});
        ASSERT_EQ(ended.status, 0) << "run " << run << " (124: hung, -1: died): " << ended.err;
    }
}

TEST_F(VlxsimProcessTest, DamageInOneSlotStaysThereAndARunningProcessMovesToAReplacement) {
    ASSERT_EQ(vlxsim_UseBackplaneFile(backplane.c_str()), 1);
    const int32_t port = uart_Open("");
    // Two slots get values of their own: slot 3 will be damaged, and slot 0 shows whether the
    // damage spreads.
    ASSERT_EQ(vlx_WriteDO(port, 0, 32, 0xAB), 1);
    ASSERT_EQ(vlx_WriteDO(port, 3, 32, 0x1), 1);

    // Slot 3's channel count is spoiled while this process has the file mapped.
    const std::int32_t channels = 77;
    {
        std::fstream file(backplane, std::ios::in | std::ios::out | std::ios::binary);
        // The position is that of the fourth module record, past three whole records, and then of
        // its channel count. The write goes to the inode this process has mapped, so it sees the
        // change at once.
        file.seekp(offsetof(vlxsim::SharedState, modules) + 3 * sizeof(vlxsim::ModuleRecord) +
                   offsetof(vlxsim::ModuleRecord, channels));
        file.write(reinterpret_cast<const char*>(&channels), sizeof channels);
    }
    const ProgramRun other = Probe({"read", "0"});
    EXPECT_EQ(other.out, "present=1 outputs=0xab safe=0x0 state=0 status=0x0\n")
        << "another process started the backplane afresh";
    EXPECT_EQ(other.err, "");
    vlxsim_ModuleState damaged{};
    ASSERT_EQ(vlxsim_ReadModule(3, &damaged), 1);
    EXPECT_EQ(damaged.damaged, 1);
    // The call is refused both with the spoiled count of 77 and with the usual 32, so a damaged
    // count can neither be used nor be ignored.
    EXPECT_EQ(vlx_WriteDO(port, 3, 77, 0xFFFFFFFF), 0);
    EXPECT_EQ(vlx_WriteDO(port, 3, 32, 0x1), 0);
    uint32_t value = 0;
    EXPECT_EQ(vlx_ReadDO(port, 0, 32, &value), 1);
    EXPECT_EQ(value, 0xABu);

    // Another process replaces the file (its layout version is spoiled): this one moves.
    {
        std::fstream file(backplane, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(offsetof(vlxsim::SharedState, version));
        file << '\x09';
    }
    EXPECT_NE(Probe({"read", "1"}).err.find("replaced by a fresh backplane"), std::string::npos);
    testing::internal::CaptureStderr();
    // A value that neither file holds. Reading 0 afterwards shows that the call really filled it
    // in from the new file.
    value = 0xFFFF;
    EXPECT_EQ(vlx_ReadDO(port, 0, 32, &value), 1);
    const std::string moved = testing::internal::GetCapturedStderr();
    EXPECT_EQ(value, 0u) << "still on the old file";
    EXPECT_NE(moved.find("replaced by another process"), std::string::npos) << moved;
    // Writing after the move and reading from another process shows that both use the file now at
    // the path.
    ASSERT_EQ(vlx_WriteDO(port, 0, 32, 0x7), 1);
    EXPECT_EQ(Probe({"read", "0"}).out, "present=1 outputs=0x7 safe=0x0 state=0 status=0x0\n");
    uart_Close(port);
}

TEST_F(VlxsimProcessTest, OpeningAndClosingRightAfterTheFileIsCutToNothingDoNotFault) {
    ASSERT_EQ(vlxsim_UseBackplaneFile(backplane.c_str()), 1);
    // Queues one failure for the next uart_Close. It is kept in the shared file, so it disappears
    // with the contents, and the close below has to succeed.
    ASSERT_EQ(vlxsim_FailNext(VLXSIM_ALL_SLOTS, VLXSIM_OP_UART_CLOSE, 1), 1);
    int32_t port = uart_Open("");
    ASSERT_NE(port, 0);
    ASSERT_EQ(vlx_WriteDO(port, 0, 32, 0x5), 1);  // a call has just found the file sound
    fs::resize_file(backplane, 0);                // its page is gone: a touch would fault
    EXPECT_EQ(uart_Close(port), 1) << "the fault pending in the file cut away is not read";
    port = uart_Open("");
    ASSERT_NE(port, 0);
    // The capture starts after the port was opened again, so the message must come from the write:
    // that is the call which finds the file cut and moves to a new one.
    testing::internal::CaptureStderr();
    EXPECT_EQ(vlx_WriteDO(port, 0, 32, 0x6), 1);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("cut short or rewritten"), std::string::npos) << said;
    EXPECT_EQ(uart_Close(port), 1);
    EXPECT_EQ(Probe({"read", "0"}).out, ModuleRead(0x6)) << "it moved to the fresh file";
}

TEST_F(VlxsimProcessTest, HeaderBytesChangedAndRestoredFailCallsAtMostWhileTheyAreChanged) {
    RunningProbe running(backplane, directory / "running.err");
    ASSERT_EQ(running.Calls(3, 0x1), 3);
    // Covers each header byte before failNextAnySlot in turn. The same running process meets them
    // all, so a failure that lingers after one byte also shows at the next.
    for (std::size_t offset = 0; offset < offsetof(vlxsim::SharedState, failNextAnySlot);
         ++offset) {
        SCOPED_TRACE("byte " + std::to_string(offset));
        const int fd = open(backplane.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        char original = 0;
        ASSERT_EQ(pread(fd, &original, 1, static_cast<off_t>(offset)), 1);
        // Inverting the bits gives a different byte whatever the original was, zero included, so
        // no round can pass without having changed anything.
        const char changed = static_cast<char>(~original);
        ASSERT_EQ(pwrite(fd, &changed, 1, static_cast<off_t>(offset)), 1);
        // The calls may fail while the byte is wrong, so 0 is accepted here. Only -1 counts
        // against it, which means that the process gave no answer.
        EXPECT_GE(running.Calls(3, 0x2), 0) << "the running process died";
        ASSERT_EQ(pwrite(fd, &original, 1, static_cast<off_t>(offset)), 1);
        close(fd);
        // Each offset has its own value, 0x105 for byte 5 for instance, so a value left from an
        // earlier round cannot pass for a write that arrived.
        const std::uint32_t value = 0x100 + static_cast<std::uint32_t>(offset);
        EXPECT_EQ(running.Calls(3, value), 3) << "calls still fail after the byte was restored";
        const ProgramRun fresh = Probe({"read", "0"});
        EXPECT_EQ(fresh.out, ModuleRead(value)) << "the writes did not reach the file";
        EXPECT_EQ(fresh.err, "");
    }
    EXPECT_EQ(running.Errors().find("every call fails"), std::string::npos) << running.Errors();
    EXPECT_EQ(running.Errors().find("replaced"), std::string::npos)
        << "a byte changed for a moment cost the modules their state: " << running.Errors();
}

TEST_F(VlxsimProcessTest, FileCutRewrittenOrRenamedOverMovesTheRunningProcessToTheFileAtThePath) {
    const fs::path notes = directory / "notes.txt";
    std::ofstream(notes) << "my notes\n";
    const auto shell = [&](const Words& command) {
        // The command is copied into the returned function, which is stored in the table and runs
        // long after the temporary list of words is gone.
        return [command] { ASSERT_EQ(Execute(command).status, 0) << ShellWords(command); };
    };
    const std::string path = backplane;
    const struct {
        const char* name;
        std::function<void()> spoil;
        const char* said;         // in the running process's one line
        bool headerOnly = false;  // the calls fail for a second first: it may be a passing change
    } cases[] = {
        {"cut to 0", shell({"truncate", "-s", "0", path}), "cut short or rewritten"},
        {"cut to a few bytes", shell({"truncate", "-s", "6", path}), "cut short or rewritten"},
        {"grown", shell({"truncate", "-s", "+4096", path}), "another layout version"},
        {"rewritten in place by cp", shell({"cp", notes, path}), "cut short or rewritten"},
        {"zeroed in place",
         [&] {
             std::fstream file(backplane, std::ios::in | std::ios::out | std::ios::binary);
             // The length and the inode stay the same, so only the contents can reveal the change.
             // That makes it the one case handled as a possibly passing change of the header.
             file << std::string(sizeof(vlxsim::SharedState), '\0');
         },
         "cut short or rewritten", true},
        {"another boot's file renamed over it", [&] { RenameAnotherBootsFileOverIt(); },
         "replaced by another process"},
    };
    // One process goes through all the cases, so each one also checks that it can move again from
    // the file it last moved to.
    RunningProbe running(backplane, directory / "running.err");
    std::uint32_t value = 0x10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(running.Calls(3, ++value), 3);
        // Several cases expect the same message. Comparing with the count before the change shows
        // that this case added exactly one.
        const std::size_t saidBefore = CountOf(running.Errors(), c.said);
        c.spoil();
        if (c.headerOnly) {
            EXPECT_EQ(running.Calls(1, value), 0) << "a header changed in place fails the calls";
            // The library puts up with a wrong header for kHeaderPatience before it gives the file
            // up. The extra 200 ms make sure that time is over when the next calls come.
            std::this_thread::sleep_for(vlxsim::kHeaderPatience + std::chrono::milliseconds(200));
        }
        ASSERT_EQ(running.Calls(3, ++value), 3) << "no SIGBUS, and it moved";
        EXPECT_EQ(CountOf(running.Errors(), c.said), saidBefore + 1) << running.Errors();
        const ProgramRun fresh = Probe({"read", "0"});
        EXPECT_EQ(fresh.out, ModuleRead(value)) << "the writes did not reach the file at the path";
        EXPECT_EQ(fs::file_size(backplane), sizeof(vlxsim::SharedState));
    }
    EXPECT_EQ(ReadWholeFile(notes), "my notes\n");
    EXPECT_EQ(running.Errors().find("every call fails"), std::string::npos) << running.Errors();
}

// Atomic because the callback runs on the library's interrupt thread while the test polls the
// count from its own.
std::atomic<int> g_interrupts{0};

int32_t CountInterrupt() {
    ++g_interrupts;
    return 0;
}

TEST_F(VlxsimProcessTest, InterruptsStillComeAfterTheProcessMovesToAnotherFile) {
    const struct {
        const char* name;
        std::function<void()> spoil;
    } cases[] = {
        {"another boot's file renamed over it", [&] { RenameAnotherBootsFileOverIt(); }},
        {"cut to nothing", [&] { fs::resize_file(backplane, 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing the file makes the library start each case from a new backplane, without the
        // state and the arming of the case before.
        fs::remove(backplane);
        ASSERT_EQ(vlxsim_UseBackplaneFile(backplane.c_str()), 1);
        g_interrupts = 0;
        // The interrupt thread sleeps on the file's word: no watchdog is running.
        ASSERT_EQ(vlx_InitModuleWDTInterrupt(0, CountInterrupt), 1);
        ASSERT_EQ(vlx_SetModuleWDTInterruptStatus(0, 1), 1);
        // Gives the interrupt thread time to fall asleep on the old file, so that the change
        // really happens under a sleeping thread.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        c.spoil();
        testing::internal::CaptureStderr();
        const int32_t port = uart_Open("");
        // Interrupts were enabled in the old file, and that setting went with it. They have to be
        // enabled in the new file before the watchdog is armed there.
        ASSERT_EQ(vlx_SetModuleWDTInterruptStatus(0, 1), 1);  // on the file it moved to
        ASSERT_EQ(vlx_SetModuleWDTConfig(port, 0, 1, 1, 0), 1);
        testing::internal::GetCapturedStderr();
        const std::string read = Probe({"read", "0"}).out;
        // The comparison stops before the status word. What matters is that another process sees
        // slot 0 armed, state=1, in the file at the path.
        EXPECT_EQ(read.rfind("present=1 outputs=0x0 safe=0x0 state=1 ", 0), 0u)
            << "the arming did not reach the file at the path: " << read;
        // The watchdog takes one second. Up to 500 steps of 10 ms, about five seconds, are
        // allowed, and the wait ends as soon as the callback has come.
        for (int waited = 0; waited < 5000 && g_interrupts == 0; waited += 10) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(g_interrupts, 1) << "the interrupt thread still sleeps on the old file";
        // The callback belongs to this process and not to the file, so it is taken away before the
        // next case registers it anew.
        vlx_UnregisterSlotInterrupt(0);
        uart_Close(port);
    }
}

TEST_F(VlxsimProcessTest, InterruptThreadWaitingOnAFileCutShortIsStoppedAtOnce) {
    ASSERT_EQ(vlxsim_UseBackplaneFile(backplane.c_str()), 1);
    ASSERT_EQ(vlx_InitModuleWDTInterrupt(0, CountInterrupt), 1);  // its thread sleeps on the file
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    fs::resize_file(backplane, 31);
    testing::internal::CaptureStderr();
    // Opening a file again stops the interrupt thread first; it sleeps for a minute at most.
    auto reopened =
        std::async(std::launch::async, [&] { return vlxsim_UseBackplaneFile(backplane.c_str()); });
    // The reopening runs on a thread of its own so that its time can be measured. A thread left
    // asleep would hold it up for as much as a minute, well past these ten seconds.
    EXPECT_EQ(reopened.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "the interrupt thread was not woken";
    EXPECT_EQ(reopened.get(), 1);
    testing::internal::GetCapturedStderr();
}

TEST_F(VlxsimProcessTest, ReplacementsNeverGoOverAFileExchangedWithThePathMeanwhile) {
    // Another program keeps exchanging the backplane's path and a user's file while the
    // library replaces a stale backplane there, over and over.
    const fs::path race = directory / "race";
    // The race has a folder to itself, so that the exact list of names checked after each
    // replacement contains nothing from elsewhere.
    fs::create_directory(race);
    fs::permissions(race, fs::perms::owner_all);
    const fs::path racing = race / "backplane", notes = race / "notes.txt";
    const std::string kNotes = "my notes, not to be lost\n";
    std::ofstream(notes) << kNotes;
    // Mode 0600 lets the notes pass for a private file when they stand at the backplane's path.
    // The library then has to tell them apart by their contents.
    fs::permissions(notes, fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_EQ(vlxsim_UseBackplaneFile(racing.c_str()), 1);

    std::mutex turn;  // held by the test while it puts the files back in place
    std::atomic<bool> done{false};
    std::thread exchanger([&] {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done && std::chrono::steady_clock::now() < end) {
            {
                std::lock_guard hold(turn);
                // The exchange swaps both names in one step, so neither is ever missing because of
                // it. The mutex is held for a single swap at a time, and the library's own work
                // runs outside it.
                renameat2(AT_FDCWD, racing.c_str(), AT_FDCWD, notes.c_str(), RENAME_EXCHANGE);
            }
            std::this_thread::yield();
        }
    });
    testing::internal::CaptureStderr();  // a line for each replacement or refusal
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int replacements = 0;
    for (; replacements < 300 && std::chrono::steady_clock::now() < end; ++replacements) {
        {
            std::lock_guard hold(turn);
            // If the last swap left the notes at the backplane's path, they are put back first.
            // Otherwise the byte written below would go into the user's file.
            if (ReadWholeFile(racing) == kNotes) {
                ASSERT_EQ(
                    renameat2(AT_FDCWD, racing.c_str(), AT_FDCWD, notes.c_str(), RENAME_EXCHANGE),
                    0);
            }
            ASSERT_EQ(ReadWholeFile(notes), kNotes) << "after " << replacements;
            std::fstream file(racing, std::ios::in | std::ios::out | std::ios::binary);
            file.seekp(offsetof(vlxsim::SharedState, version));
            file << '\x09';  // stale: replaced at the next open
        }
        // Called without the mutex, so that a swap can fall between any two steps of the
        // replacement. The result is not checked, because meeting the notes at the path is a fair
        // reason to refuse.
        vlxsim_UseBackplaneFile(racing.c_str());
        std::lock_guard hold(turn);
        // The notes may be under either name after the swaps, but must exist exactly once: 0 means
        // they were overwritten, and 2 means they were copied.
        const int copies = (ReadWholeFile(racing) == kNotes) + (ReadWholeFile(notes) == kNotes);
        ASSERT_EQ(copies, 1) << "the user's file was lost in replacement " << replacements;
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(race)) {
            names.insert(entry.path().filename().string());
        }
        ASSERT_EQ(names, WithSlotLocks({"backplane", "notes.txt"}))
            << "a file was left in replacement " << replacements;
    }
    done = true;
    exchanger.join();
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(replacements, 300);
    // Refusals are expected too, so only one real replacement is required. Without it the loop
    // would have tested nothing but refusals.
    EXPECT_GT(CountOf(said, "replaced by a fresh backplane"), 0u) << said.substr(0, 2000);
}

TEST_F(VlxsimProcessTest, AStoppedProcessHoldingTheLockStallsCallsForASecondNotForever) {
    RunningProbe running(backplane, directory / "running.err");
    const struct {
        const char* name;
        bool renamedOver;  // the lock held is that of a new file renamed over the path
    } cases[] = {{"the file in use", false}, {"a file renamed over it", true}};
    std::uint32_t value = 0x10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(running.Calls(1, ++value), 1);
        if (c.renamedOver) {
            const fs::path copy = directory / "copy";
            fs::copy_file(backplane, copy);
            // The copy has the same bytes under a new inode. The holder will lock this file while
            // the running process still has the old one mapped, and must come to wait for the new
            // one.
            fs::rename(copy, backplane);
        }
        ChildProcess holder(
            {"/usr/bin/env", "VLXSIM_BACKPLANE=" + backplane.string(), VLX_PROBE, "hold-lock"},
            directory / "holder.err");
        ASSERT_EQ(holder.ReadLine(), "held");
        // A stopped process stays alive and keeps its lock, unlike a killed one, whose locks the
        // kernel lets go. The callers must therefore give up by themselves.
        ASSERT_EQ(kill(holder.Pid(), SIGSTOP), 0);
        const std::string named = "process " + std::to_string(holder.Pid());

        // Exactly 0 is required: the process answered, so it was not blocked for good, and neither
        // pair got through.
        EXPECT_EQ(running.Calls(2, 0x2), 0) << "a call got in while the lock was held";
        RunningProbe late(backplane, directory / "late.err");  // its first call meets the stall
        EXPECT_EQ(late.Calls(1, 0x2), 0);
        EXPECT_EQ(CountOf(running.Errors(), named), 1u) << "once per stall: " << running.Errors();
        const ProgramRun status = Start(VLXSIM_PROGRAM, {"status"});
        // The status command takes the locks as well, so it has to end with 1 and name the holder
        // in one line rather than hang or show half a picture.
        EXPECT_EQ(status.status, 1) << status.out;
        EXPECT_NE(status.err.find(named), std::string::npos) << status.err;
        EXPECT_EQ(status.err.find('\n'), status.err.size() - 1) << "one line: " << status.err;

        // The holder must be running again before it can read the request. Waiting for "released"
        // makes sure that the lock is free before the next calls are judged.
        ASSERT_EQ(kill(holder.Pid(), SIGCONT), 0);
        ASSERT_TRUE(holder.WriteLine("release"));
        ASSERT_EQ(holder.ReadLine(), "released");
        EXPECT_EQ(running.Calls(3, ++value), 3) << "calls still fail once the lock is free";
        // This process first opened the backplane during the stall. Its early failure must not
        // stick once the lock is free.
        EXPECT_EQ(late.Calls(3, value), 3) << "a process that opened during the stall stays out";
        EXPECT_EQ(CountOf(late.Errors(), named), 1u) << late.Errors();
        EXPECT_EQ(Probe({"read", "0"}).out, ModuleRead(value));
        EXPECT_EQ(Start(VLXSIM_PROGRAM, {"status"}).status, 0);
        EXPECT_EQ(holder.Stop(SIGKILL), -1);
    }
    EXPECT_EQ(running.Errors().find("every call fails"), std::string::npos) << running.Errors();
}

// The lock file of a slot, beside the backplane.
fs::path SlotLock(const fs::path& backplane, int slot) {
    return backplane.string() + ".slot" + std::to_string(slot);
}

TEST_F(VlxsimProcessTest, AStoppedProcessHoldingOneSlotStallsThatSlotAlone) {
    RunningProbe one(backplane, directory / "one.err", 1);
    RunningProbe two(backplane, directory / "two.err", 2);
    RunningProbe three(backplane, directory / "three.err", 3);
    ASSERT_EQ(three.Calls(1, 0x3), 1);
    ChildProcess holder(
        {"/usr/bin/env", "VLXSIM_BACKPLANE=" + backplane.string(), VLX_PROBE, "hold-lock", "3"},
        directory / "holder.err");
    ASSERT_EQ(holder.ReadLine(), "held");
    ASSERT_EQ(kill(holder.Pid(), SIGSTOP), 0);

    // Two rounds from each, one after the other, then at once: none waits for slot 3.
    EXPECT_EQ(one.Calls(200, 0x11), 200);
    EXPECT_EQ(two.Calls(200, 0x22), 200);
    auto first = std::async(std::launch::async, [&] { return one.Calls(500, 0x111); });
    auto second = std::async(std::launch::async, [&] { return two.Calls(500, 0x222); });
    EXPECT_EQ(first.get(), 500);
    EXPECT_EQ(second.get(), 500);
    // The same holder still bars its own slot. Without this check the rounds above could have
    // passed because nothing was locked at all.
    EXPECT_EQ(three.Calls(1, 0x33), 0) << "a call on the held slot got in";
    const std::string named = "process " + std::to_string(holder.Pid());
    EXPECT_EQ(CountOf(three.Errors(), named), 1u) << three.Errors();
    EXPECT_EQ(one.Errors() + two.Errors(), "");

    ASSERT_EQ(kill(holder.Pid(), SIGCONT), 0);
    ASSERT_TRUE(holder.WriteLine("release"));
    ASSERT_EQ(holder.ReadLine(), "released");
    EXPECT_EQ(three.Calls(3, 0x333), 3) << "the slot still fails once its lock is free";
    // The values are those of the rounds made at the same time, read by another process. Calls
    // that ran in parallel therefore ended in the right slots.
    EXPECT_EQ(Probe({"read", "1"}).out, ModuleRead(0x111));
    EXPECT_EQ(Probe({"read", "2"}).out, ModuleRead(0x222));
    EXPECT_EQ(Probe({"read", "3"}).out, ModuleRead(0x333));
    EXPECT_EQ(holder.Stop(SIGKILL), -1);
}

TEST_F(VlxsimProcessTest, AStoppedProcessHoldingOneSlotDelaysNoOtherSlotsInterrupt) {
    // Sixty seconds are far beyond what a case takes, so the interrupt must come from the expire
    // command and not from the deadline.
    ASSERT_EQ(Probe({"arm", "1", "60", "0x0"}).status, 0);
    const struct {
        const char* name;
        const char* alsoWatched;  // a callback on the held slot too, or none
    } cases[] = {{"the held slot not watched", nullptr}, {"the held slot watched too", "3"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> wait = {"/usr/bin/env",
                                         "VLXSIM_BACKPLANE=" + backplane.string(),
                                         VLX_PROBE,
                                         "wait-interrupt",
                                         "1",
                                         "10000"};
        if (c.alsoWatched != nullptr) {
            wait.push_back(c.alsoWatched);
        }
        ChildProcess waiter(wait, directory / "waiter.err");
        // The waiter has finished its set-up before the holder starts. What follows is thus about
        // its interrupt thread and not about registering against a held lock.
        ASSERT_EQ(waiter.ReadLine(), "ready");
        ChildProcess holder(
            {"/usr/bin/env", "VLXSIM_BACKPLANE=" + backplane.string(), VLX_PROBE, "hold-lock", "3"},
            directory / "holder.err");
        ASSERT_EQ(holder.ReadLine(), "held");
        ASSERT_EQ(kill(holder.Pid(), SIGSTOP), 0);
        // The waiter's interrupt thread has met the held slot by now, had it looked at it.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const ProgramRun expire = Start(VLXSIM_PROGRAM, {"expire", "1"});
        ASSERT_EQ(expire.status, 0) << expire.err;
        // Bounded far above a callback's time, and under the second a held lock is waited for.
        EXPECT_EQ(waiter.ReadLine(600), "callback") << ReadWholeFile(directory / "waiter.err");
        ASSERT_EQ(kill(holder.Pid(), SIGCONT), 0);
        EXPECT_EQ(waiter.Stop(0), 0) << "the waiter ends after its one callback";
        EXPECT_EQ(ReadWholeFile(directory / "waiter.err"), "") << "no stall is said for a look";
        // The holder was continued but never told to release. Killing it makes the kernel free the
        // lock before the next case.
        EXPECT_EQ(holder.Stop(SIGKILL), -1);
        // The watchdog of slot 1 has expired in this case and must be armed again, so that the
        // next one has something to expire.
        ASSERT_EQ(Probe({"arm", "1", "60", "0x0"}).status, 0);
    }
}

TEST_F(VlxsimProcessTest, WholeBackplaneCommandsWorkWhileEverySlotIsCalled) {
    std::vector<std::unique_ptr<RunningProbe>> callers;
    for (int slot = 0; slot < VLXSIM_SLOTS; ++slot) {
        callers.push_back(std::make_unique<RunningProbe>(
            backplane, directory / ("caller" + std::to_string(slot) + ".err"), slot));
    }
    std::atomic<bool> done{false};
    std::vector<std::future<int>> calling;
    for (int slot = 0; slot < VLXSIM_SLOTS; ++slot) {
        // The slot number is captured by value, since the loop changes it while the tasks run.
        // Each task talks to its own probe, so no pipe is shared between threads.
        calling.push_back(std::async(std::launch::async, [&, slot] {
            int rounds = 0;
            for (; !done && rounds < 200; ++rounds) {
                // A reset between a write and its read makes that pair fail; none may hang.
                if (callers[slot]->Calls(50, 0x100 + slot) < 0) {
                    return -1;
                }
            }
            return rounds;
        }));
    }
    for (int round = 0; round < 10; ++round) {
        const ProgramRun reset = Start(VLXSIM_PROGRAM, {"reset"});
        EXPECT_EQ(reset.status, 0) << reset.err;
        const ProgramRun status = Start(VLXSIM_PROGRAM, {"status"});
        EXPECT_EQ(status.status, 0) << status.err;
        EXPECT_EQ(status.err, "");
    }
    // Ends the callers after their current round. A caller also stops by itself after 200 rounds
    // of 50 pairs, which is 10,000 pairs.
    done = true;
    for (auto& rounds : calling) {
        EXPECT_GT(rounds.get(), 0) << "a caller stopped answering";
    }
    for (int slot = 0; slot < VLXSIM_SLOTS; ++slot) {
        SCOPED_TRACE(slot);
        // Now that no reset can interfere, each pair must work. The values differ by slot, 0xa2
        // for slot 2, so a write that reached the wrong slot would show in the read.
        EXPECT_EQ(callers[slot]->Calls(5, 0xA0 + slot), 5);
        EXPECT_EQ(Probe({"read", std::to_string(slot)}).out, ModuleRead(0xA0 + slot));
        EXPECT_EQ(callers[slot]->Errors(), "");
    }
}

TEST_F(VlxsimProcessTest, LockFilesThatAreNotTheUsersOwnAreRefusedAndLeftAsTheyWere) {
    const fs::path lock = SlotLock(backplane, 3);
    const fs::path other = directory / "other";
    const struct {
        const char* name;
        std::function<void()> make;
        const char* reason;
    } cases[] = {
        {"FIFO", [&] { ASSERT_EQ(mkfifo(lock.c_str(), 0600), 0); }, "a FIFO, not a lock file"},
        {"symbolic link",
         [&] {
             std::ofstream(other) << "other";
             fs::permissions(other, fs::perms::owner_read | fs::perms::owner_write);
             fs::create_symlink(other, lock);
         },
         "a symbolic link, not a lock file"},
        {"directory", [&] { fs::create_directory(lock); }, "a directory, not a lock file"},
        {"another mode",
         [&] {
             std::ofstream(lock) << "";
             fs::permissions(lock, fs::perms::owner_read | fs::perms::owner_write |
                                       fs::perms::group_read | fs::perms::others_read);
         },
         "a file of mode 0644, not 0600"},
        {"hard link",
         [&] {
             std::ofstream(other) << "other";
             fs::permissions(other, fs::perms::owner_read | fs::perms::owner_write);
             fs::create_hard_link(other, lock);
         },
         "a file with 2 links (hard links)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Probe({"read", "0"}).status, 0);  // the backplane and its lock files, made
        // The lock file that the probe has just made is taken away, so that the case can put its
        // own object under the same name.
        fs::remove(lock);
        fs::remove(other);
        c.make();
        const std::string before = Describe(lock), folderBefore = Describe(directory);
        const ProgramRun run = Probe({"open"});
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out.substr(0, 7), "port=0 ") << "uart_Open must fail";
        // The whole text is compared: the message names the backplane first, then the lock file
        // and what is wrong with it, and nothing else may be printed.
        EXPECT_EQ(run.err, "vlxsim: " + backplane.string() + ": its lock file " + lock.string() +
                               ": " + c.reason + "; every call fails\n");
        EXPECT_EQ(Describe(lock), before);
        EXPECT_EQ(Describe(directory), folderBefore) << "nothing was made beside it";
        fs::remove(lock);
    }
}

TEST_F(VlxsimProcessTest, ALockFileRemovedOrRenamedOverWhileInUseIsOpenedAgainAtThePath) {
    const fs::path lock = SlotLock(backplane, 3);
    const struct {
        const char* name;
        std::function<void()> change;
    } cases[] = {
        {"removed", [&] { ASSERT_TRUE(fs::remove(lock)); }},
        {"renamed over",
         [&] {
             const fs::path other = directory / "other";
             std::ofstream(other) << "";
             fs::permissions(other, fs::perms::owner_read | fs::perms::owner_write);
             fs::rename(other, lock);
         }},
    };
    RunningProbe running(backplane, directory / "running.err", 3);
    std::uint32_t value = 0x10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(running.Calls(1, ++value), 1);
        // The running process still has the old lock file open, and nobody holds that one. If it
        // went on locking it, its next call would get in beside the holder.
        c.change();
        // The holder opens and locks the lock file now at the path: the running process must
        // wait on that one.
        ChildProcess holder(
            {"/usr/bin/env", "VLXSIM_BACKPLANE=" + backplane.string(), VLX_PROBE, "hold-lock", "3"},
            directory / "holder.err");
        ASSERT_EQ(holder.ReadLine(), "held");
        EXPECT_EQ(running.Calls(1, 0x2), 0) << "a call got in past the lock file at the path";
        ASSERT_TRUE(holder.WriteLine("release"));
        ASSERT_EQ(holder.ReadLine(), "released");
        EXPECT_EQ(running.Calls(3, ++value), 3);
        EXPECT_EQ(holder.Stop(SIGKILL), -1);
    }
}

TEST_F(VlxsimProcessTest, ADamagedRecordOfTheLockFilesOnlyHasThemOpenedAgain) {
    RunningProbe running(backplane, directory / "running.err", 2);
    ASSERT_EQ(running.Calls(3, 0x1), 3);
    // The third record belongs to slot 2, the slot the running probe calls. It holds the device
    // and inode numbers of that slot's lock file.
    const std::streamoff record =
        offsetof(vlxsim::SharedState, slotLockFiles) + 2 * sizeof(vlxsim::LockFileRecord);
    const vlxsim::LockFileRecord damaged{0x1234, 0x5678};
    {
        std::fstream file(backplane, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(record);
        file.write(reinterpret_cast<const char*>(&damaged), sizeof damaged);
    }
    // Unlike damage to the header, this must not fail a single call: the record can be written
    // again from the lock file found at the path.
    EXPECT_EQ(running.Calls(3, 0x2), 3);
    EXPECT_EQ(running.Errors(), "") << "nothing to say: the same files were opened again";
    struct stat lock {};
    ASSERT_EQ(stat(SlotLock(backplane, 2).c_str(), &lock), 0);
    vlxsim::LockFileRecord written{};
    std::ifstream file(backplane, std::ios::binary);
    file.seekg(record);
    file.read(reinterpret_cast<char*>(&written), sizeof written);
    // The record is compared with what stat says of the lock file itself, since success of the
    // calls alone would not show that the damaged numbers were replaced.
    EXPECT_EQ(written.device, lock.st_dev);
    EXPECT_EQ(written.inode, lock.st_ino) << "the record was written anew";
    EXPECT_EQ(Probe({"read", "2"}).out, ModuleRead(0x2));
}

TEST_F(VlxsimProcessTest, LibraryUnloadedJustBeforeADeadlineStopsItsThreadCleanly) {
    // The library keeps its state for the life of the process, unloaded or not, since a late
    // call must still find it: what the leak checker would see after the unload is that.
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    // The setting is added after those already there, so it decides about leaks while the others
    // stay: "a=1" becomes "a=1:detect_leaks=0". Without the variable the text starts with the
    // colon.
    const RunOptions keep = RunOptions().Set(
        "ASAN_OPTIONS", std::string(sanitizer ? sanitizer : "") + ":detect_leaks=0");
    // Only a run whose unload was over before the deadline shows that no callback comes after
    // it; on a busy machine the deadline can come first. A few tries at most.
    ProgramRun run{};
    // The first run always takes place, and another follows only while the output says "late", up
    // to five in all. If each of them was late, the comparison at the end fails.
    for (int tries = 0; tries < 5 && (tries == 0 || run.out.find("late\n") != std::string::npos);
         ++tries) {
        run = Start(VLX_UNLOAD_PROBE, {VLXSDK_LIBRARY}, keep);
        EXPECT_EQ(run.status, 0) << run.err;
    }
    EXPECT_EQ(run.out, "unloaded\n");
}

}  // namespace

namespace {

// Children forked by a process that had used the library, each updating one slot at once.
class ForkedChildrenTest : public VlxsimProcessTest {
  protected:
    // Forks `children` processes that each make `updates` updates once all have started, and
    // waits for them: true when every child made all of its updates.
    bool ForkAndUpdate(int children, int updates, void (*update)(int32_t port)) {
        // The pipe serves as a starting gate. Nothing is written to it: the children wait for its
        // end of file, which comes when the last copy of the writing end is closed.
        int gate[2];
        if (pipe(gate) != 0) {
            return false;
        }
        std::vector<pid_t> pids;
        for (int child = 0; child < children; ++child) {
            const pid_t pid = fork();
            if (pid == 0) {
                // A child inherits the writing end too. Were it left open, the child would itself
                // keep the end of file from coming and wait for ever.
                close(gate[1]);
                char go = 0;
                const bool started = read(gate[0], &go, 1) == 0;  // all start at the close
                const int32_t port = uart_Open("");
                for (int i = 0; i < updates && started && port != 0; ++i) {
                    update(port);
                }
                // The child leaves with _exit, so that it runs neither the rest of the test suite
                // nor the exit handlers and buffered output it inherited from the parent.
                _exit(started && port != 0 && uart_Close(port) == 1 ? 0 : 1);
            }
            pids.push_back(pid);
        }
        close(gate[0]);
        close(gate[1]);
        bool sound = true;
        for (const pid_t pid : pids) {
            int status = 0;
            // The earlier result is tested last on purpose. With it in front, the first failure
            // would skip waitpid for the remaining children and leave them unreaped.
            sound = waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
                    WEXITSTATUS(status) == 0 && sound;
        }
        return sound;
    }
};

// One step of work under vlxsim_WithSlot: the outputs read, then written one more.
void AddOneToTheOutputs(int32_t port) {
    // Reading and writing both happen inside the callback, under the slot's lock. Apart, two
    // processes could both read 5 and both write 6, and one step would be lost.
    vlxsim_WithSlot(
        0,
        [](void* context, const vlxsim_ModuleState* module) {
            vlx_WriteDO(*static_cast<int32_t*>(context), 0, 32, module->outputs + 1);
        },
        &port);
}

}  // namespace

TEST_F(ForkedChildrenTest, ChildrenOfAProcessThatUsedTheLibraryExcludeEachOtherOnASlot) {
    // Each call below counts one: the work on the outputs, or the module's count of refreshes,
    // which a refresh adds to under the slot's lock.
    struct Case {
        const char* what;
        int updates;
        void (*update)(int32_t port);
        std::uint64_t (*count)(const vlxsim_ModuleState&);
    };
    const Case cases[] = {
        {"read-modify-write under vlxsim_WithSlot", 3000, AddOneToTheOutputs,
         [](const vlxsim_ModuleState& m) { return std::uint64_t{m.outputs}; }},
        {"refreshes", 20000, [](int32_t port) { vlx_RefreshModuleWDT(port, 0); },
         [](const vlxsim_ModuleState& m) { return m.refreshes; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(vlxsim_UseBackplaneFile(backplane.c_str()), 1);
        // Sets the counts back, since the totals below are compared exactly and the second case
        // works on the file the first one used.
        vlxsim_Reset();
        const int32_t port = uart_Open("");
        // An hour is long enough for no expiry to replace the outputs with the safe value while
        // the children are counting.
        ASSERT_EQ(vlx_SetModuleWDTConfig(port, 0, 1, 3600, 0), 1);  // the library used, then fork
        uart_Close(port);
        ASSERT_TRUE(ForkAndUpdate(2, c.updates, c.update));
        vlxsim_ModuleState module{};
        ASSERT_EQ(vlxsim_ReadModule(0, &module), 1);
        // Two children with 3000 updates must give exactly 6000, and with 20000 refreshes 40000.
        // Anything less means that one child overwrote the work of the other.
        EXPECT_EQ(c.count(module), 2u * c.updates) << "updates lost between the children";
    }
}

TEST_F(ForkedChildrenTest, AChildRegistersACallbackOfItsOwnAndIsCalledBackOnItsOwnThread) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer ends a child of a process with threads that starts one";
#endif
    ASSERT_EQ(vlxsim_UseBackplaneFile(backplane.c_str()), 1);
    vlxsim_Reset();
    // Static because a lambda without captures is needed for a plain function pointer, and such a
    // lambda can still reach a static variable. After the fork the child counts in its own copy.
    static std::atomic<int> calls{0};
    calls = 0;
    // The parent's interrupt thread runs at the fork, and is not in the child.
    ASSERT_EQ(vlx_InitModuleWDTInterrupt(1, [] { return 0; }), 1);
    const pid_t pid = fork();
    if (pid == 0) {
        const int32_t port = uart_Open("");
        // The steps depend on their order: the callback is registered and enabled and the watchdog
        // armed before it is made to expire. The first call that fails ends the chain.
        const bool set = vlx_InitModuleWDTInterrupt(2, [] { return ++calls, 0; }) == 1 &&
                         vlx_SetModuleWDTInterruptStatus(2, 1) == 1 &&
                         vlx_SetModuleWDTConfig(port, 2, 1, 1, 0) == 1 && vlxsim_ExpireNow(2) == 1;
        // Waits up to 400 times 5 ms, two seconds, for the callback, and not at all if the set-up
        // has failed.
        for (int wait = 0; set && calls == 0 && wait < 400; ++wait) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // A failed set-up gives 1 + 1 = 2. A good set-up with any count other than one gives 1, so
        // a second callback is a failure as well.
        _exit(set && calls == 1 ? 0 : 1 + (set ? 0 : 1));
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the callback never came; 2: a call failed";
    vlx_UnregisterSlotInterrupt(1);
}

namespace {

// Programs started while another program cuts the backplane file again and again.
class CutFileTest : public VlxsimProcessTest {
  protected:
    // Starts the program with the backplane named, its standard error into the scratch folder.
    pid_t Spawn(const std::vector<std::string>& argv) {
        std::vector<char*> args;
        for (const std::string& arg : argv) {
            // The array points into the caller's strings, which must live until posix_spawn
            // returns. The cast is needed because its parameters are not const, and the strings
            // are not changed.
            args.push_back(const_cast<char*>(arg.c_str()));
        }
        args.push_back(nullptr);
        const std::string variable = "VLXSIM_BACKPLANE=" + backplane.string();
        // The variable is put in first and an inherited one is left out below, so the program sees
        // a single value. The 17 compared characters are the name with its equals sign.
        std::vector<char*> environment{const_cast<char*>(variable.c_str())};
        for (char** each = environ; *each != nullptr; ++each) {
            if (std::strncmp(*each, "VLXSIM_BACKPLANE=", 17) != 0) {
                environment.push_back(*each);
            }
        }
        environment.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string errors = (directory / "errors").string();
        // The actions run in the order they were added: this one creates the file, so the next can
        // open it without O_CREAT. Appending keeps the many programs that share the file from
        // overwriting each other.
        posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0600);
        posix_spawn_file_actions_addopen(&actions, 1, errors.c_str(), O_WRONLY | O_APPEND, 0600);
        pid_t pid = -1;
        if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environment.data()) != 0) {
            pid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        return pid;
    }

    // Waits for the program (bounded: killed after 20 s): the signal it died of, or 0.
    static int DiedOf(pid_t pid) {
        int status = 0;
        // Looks every 10 ms and kills the program once after 2000 looks. A program that hung is
        // then reported as dead of SIGKILL, while one that merely ended with an error gives 0.
        for (int wait = 0; waitpid(pid, &status, WNOHANG) == 0; ++wait) {
            if (wait == 2000) {
                kill(pid, SIGKILL);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }

    // For `seconds`: the file at the path cut every 20 ms, to 0, 4,096 and 100,000 bytes in turn,
    // as a program that ignores the locks would, while eight drivers call flat out, each on a
    // slot of its own, and the commands that read the backplane run one after another. The
    // deaths by a signal, each said as PROGRAM:SIGNAL.
    std::vector<std::string> DeathsWhileCut(int seconds) {
        EXPECT_EQ(Probe({"read", "0"}).status, 0);
        std::vector<std::pair<std::string, pid_t>> drivers;
        for (int slot = 0; slot < VLXSIM_SLOTS; ++slot) {
            // The drivers run for the 300 ms before the first cut as well: with 3 seconds they get
            // 3300 ms.
            drivers.emplace_back("driver", Spawn({VLX_PROBE, "drive", std::to_string(slot),
                                                  std::to_string(seconds * 1000 + 300)}));
        }
        // Cut once the drivers have the file mapped: a file cut and grown again that no
        // process had mapped is no backplane (no magic), and is refused rather than replaced.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::atomic<bool> cutting{true};
        std::thread cutter([&] {
            const off_t sizes[] = {0, 4096, 100000};
            for (int cut = 0; cutting; ++cut) {
                // Growing the file again by truncate fills it with zero bytes. The programs thus
                // meet missing pages at one moment and pages without a header at another.
                truncate(backplane.c_str(), sizes[cut % 3]);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        std::vector<std::string> deaths;
        const std::string recording = (directory / "recording.jsonl").string();
        const std::string history = (directory / "history.jsonl").string();
        const std::vector<std::pair<std::string, std::vector<std::string>>> commands = {
            {"status", {VLXSIM_PROGRAM, "status"}},
            {"record", {VLXSIM_PROGRAM, "record", "-o", recording, "--for", "1"}},
            {"record --history", {VLXSIM_PROGRAM, "record", "--history", "-o", history}},
        };
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        // The time is checked between rounds of the three commands, so a round that has begun is
        // finished even if it goes past the end.
        while (std::chrono::steady_clock::now() < end) {
            for (const auto& [name, argv] : commands) {
                if (const int signal = DiedOf(Spawn(argv)); signal != 0) {
                    deaths.push_back(name + ":" + std::to_string(signal));
                }
            }
        }
        // The drivers are waited for before the cutting stops, so their last calls and their exit
        // also happen on a file that keeps changing.
        for (const auto& [name, pid] : drivers) {
            if (const int signal = DiedOf(pid); signal != 0) {
                deaths.push_back(name + ":" + std::to_string(signal));
            }
        }
        cutting = false;
        cutter.join();
        return deaths;
    }
};

}  // namespace

// VLXSIM_CUT_SECONDS runs it longer, by hand.
TEST_F(CutFileTest, NoProcessDiesOfAFileCutUnderItAtAnyMoment) {
    const char* longer = std::getenv("VLXSIM_CUT_SECONDS");
    // Three seconds by default, which keeps the ordinary test run short.
    const std::vector<std::string> deaths =
        DeathsWhileCut(longer != nullptr ? std::atoi(longer) : 3);
    std::string said;
    for (const std::string& death : deaths) {
        said += death + " ";
    }
    EXPECT_TRUE(deaths.empty()) << deaths.size() << " died: " << said;
    // Afterwards the backplane at the path works, whatever it was cut to last.
    EXPECT_EQ(Probe({"read", "0"}).status, 0);
}

TEST_F(ForkedChildrenTest, AChildForkedWhileAThreadIsInACallIsNotHeldUpByIt) {
    ASSERT_EQ(vlxsim_UseBackplaneFile(backplane.c_str()), 1);
    // A thread in calls all the while: a fork may come while it holds one of the library's
    // mutexes, which no thread of the child would ever let go.
    std::atomic<bool> calling{true};
    // The thread works on slot 1 and the children on slot 0, so they do not wait for each other's
    // slot. What can hold a child up is a mutex copied in its locked state.
    std::thread caller([&] {
        while (calling) {
            const int32_t port = uart_Open("");
            vlx_WriteDO(port, 1, 32, 0x1);
            uart_Close(port);
        }
    });
    int stuck = 0, failed = 0;
    for (int child = 0; child < 100; ++child) {
        const pid_t pid = fork();
        if (pid == 0) {
            const int32_t port = uart_Open("");
            const bool wrote = vlx_WriteDO(port, 0, 32, 0x3) == 1;
            _exit(wrote && uart_Close(port) == 1 ? 0 : 1);
        }
        int status = 0;
        for (int wait = 0; pid > 0 && waitpid(pid, &status, WNOHANG) == 0; ++wait) {
            if (wait == 200) {
                kill(pid, SIGKILL);  // two seconds: it waits for a mutex no thread of it holds
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // A child ended by a signal counts as stuck, and one that ended by itself with an error
        // counts as failed. The two totals keep a deadlock apart from calls that did not work.
        stuck += WIFSIGNALED(status) ? 1 : 0;
        failed += WIFEXITED(status) && WEXITSTATUS(status) != 0 ? 1 : 0;
    }
    calling = false;
    caller.join();
    EXPECT_EQ(stuck, 0) << "children killed after waiting";
    EXPECT_EQ(failed, 0);
}

// A process driving a device over Modbus forks; parent and child then call at once, on the
// handle the parent opened before the fork and on the library's own connection, which the
// parent's polling thread was using: each has connections of its own and gets its own answers.
TEST_F(ForkedChildrenTest, AParentAndItsForkedChildEachDriveTheDeviceOnConnectionsOfTheirOwn) {
    // Set before the server is started, so that the processes started from here on inherit the
    // path. It is taken away again at the end because later tests run in the same process.
    ASSERT_EQ(setenv("VLXSIM_BACKPLANE", backplane.c_str(), 1), 0);
    ServeProcess server(directory);
    ASSERT_NE(server.port, 0) << server.Errors();
    ASSERT_EQ(Start(VLXSIM_PROGRAM, {"config", "0,1,2"}).status, 0);
    const std::string target =
        "modbus://127.0.0.1:" + std::to_string(server.port) + "?poll=1&timeout=200";
    ASSERT_EQ(vlxsim_UseTarget(target.c_str()), 1);
    const int32_t port = uart_Open("");
    ASSERT_NE(port, 0);
    ASSERT_EQ(vlx_InitModuleWDTInterrupt(2, [] { return 0; }), 1);
    ASSERT_EQ(vlx_SetModuleWDTInterruptStatus(2, 1), 1);  // the polling thread runs at the fork
    for (int32_t slot : {0, 1}) {
        // Both slots are armed for an hour, so that their status word is not 0 and stays the same
        // during the rounds. An empty answer would not match it.
        ASSERT_EQ(vlx_SetModuleWDTConfig(port, slot, 1, 3600, 0), 1);  // a status word not 0
    }
    const std::uint32_t statuses[] = {vlx_GetModuleWDTStatus(0, 0), vlx_GetModuleWDTStatus(0, 1)};
    ASSERT_NE(statuses[0], 0u);
    ASSERT_EQ(statuses[1], statuses[0]);
    // Values of its own written to a slot of its own and each read back, and the slot's status
    // read: the rounds that went otherwise (bounded in time too, the rest counted as wrong).
    const auto wrongRounds = [&](int32_t slot, std::uint32_t tag) {
        constexpr int kRounds = 300;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        int right = 0;
        for (std::uint32_t round = 0; round < kRounds && std::chrono::steady_clock::now() < end;
             ++round) {
            std::uint32_t value = 0;
            // The tag fills the upper half and the round, at most 299 or 0x12b, the lower: round 5
            // of the child writes 0xC0DE0005. An answer meant for the other process cannot match.
            right += vlx_WriteDO(port, slot, 32, tag | round) == 1 &&
                     vlx_ReadDO(port, slot, 32, &value) == 1 && value == (tag | round) &&
                     vlx_GetModuleWDTStatus(0, slot) == statuses[slot];
        }
        return kRounds - right;
    };
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        close(gate[1]);
        char go = 0;
        const bool started = read(gate[0], &go, 1) == 0;  // both start at the close
        const int wrong = started ? wrongRounds(1, 0xC0DE0000u) : 1;
        // An exit status has eight bits, so 256 wrong rounds would read as 0. The count is
        // therefore capped at 254, which leaves 255 to mean that the close failed.
        _exit(uart_Close(port) != 1 ? 255 : std::min(wrong, 254));
    }
    ASSERT_GT(pid, 0);
    close(gate[0]);
    // Closing the last writing end releases the child, and the parent begins its own rounds at
    // once, so both use the port at the same time.
    close(gate[1]);
    EXPECT_EQ(wrongRounds(0, 0xA5000000u), 0) << "in the parent";
    int status = 0;
    for (int wait = 0; waitpid(pid, &status, WNOHANG) == 0; ++wait) {
        // The rounds in the child end by themselves after about 20 seconds. A child still there
        // after 30 more is held up in a call.
        if (wait == 3000) {
            kill(pid, SIGKILL);  // half a minute
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(WIFEXITED(status)) << "the child was killed after waiting";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "wrong rounds in the child (255: its uart_Close failed)";
    EXPECT_EQ(uart_Close(port), 1);
    vlx_UnregisterSlotInterrupt(2);
    // The target holds for the whole process, so it is set back to the local one for the tests
    // that follow.
    vlxsim_UseTarget("local");
    unsetenv("VLXSIM_BACKPLANE");
}
