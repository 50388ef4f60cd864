// The backplane file's own code, compiled into this test, with the system calls it makes
// swapped for ones that fail: each failure gives one clear line of refusal (or a bounded wait),
// leaves what was at the path as it was, and leaks no descriptor and no temporary file.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <string>

#include "support/RunProgram.h"
#include "support/ScratchFolder.h"
#include "vlxsim/Backplane.h"
#include "vlxsim/BackplaneFile.h"
#include "vlxsim/FileCalls.h"

namespace fs = std::filesystem;
using vlxsim::g_fileCalls;

namespace {

// Where the racing program of one case moves files; lambdas that stand in for system calls
// take no captures.
std::string g_backplane, g_notes;

// What a call must leave unchanged. The inode is there so that a file replaced by another with the
// same bytes shows as well.
struct Look {
    std::string description;  // each name in the folder, with its inode and contents
    int descriptors = 0;      // open in this process
};

// A directory is listed in no fixed order, so the lines go through a set, and two looks at an
// unchanged folder give the same text.
Look LookAt(const fs::path& folder) {
    Look look;
    std::set<std::string> lines;
    for (const auto& entry : fs::directory_iterator(folder)) {
        struct stat info {};
        // lstat describes a symbolic link itself and not what it points to.
        lstat(entry.path().c_str(), &info);
        const std::string contents = ReadWholeFile(entry.path());
        lines.insert(entry.path().filename().string() + " inode " + std::to_string(info.st_ino) +
                     ", " + std::to_string(contents.size()) + " bytes, hash " +
                     std::to_string(std::hash<std::string>{}(contents)));
    }
    for (const std::string& line : lines) {
        look.description += line + "\n";
    }
    // The listing's own descriptor is counted too, in one look as in the next, so only the
    // difference between two looks means anything.
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        ++look.descriptors;
    }
    return look;
}

class BackplaneFileTest : public testing::Test {
  protected:
    // A test stopped early by an ASSERT would otherwise leave its failing calls in place for the
    // next one.
    void TearDown() override { g_fileCalls = m_system; }

    // A sound backplane at the path, or one of another layout version.
    void MakeBackplane(bool stale) {
        // MakeBackplane goes through g_fileCalls as well, so the system's calls must be in place
        // when it runs.
        const vlxsim::BackplaneFile made =
            vlxsim::OpenBackplaneFile(m_path, vlxsim::DefaultLayout(), true);
        ASSERT_NE(made.state, nullptr) << made.refusal;
        // Any version but the library's own makes the file stale: the next open then sets about
        // replacing it instead of using it.
        if (stale) {
            made.state->version = 9;
        }
        // The descriptor and the slot locks are given back here, so they do not stand in the
        // counts a test takes afterwards.
        close(made.fd);
        vlxsim::CloseSlotLocks(made.slotLocks);
    }

    // The whole table is copied before a test changes it, so assigning it back undoes every swap
    // at once, whichever calls were swapped.
    const vlxsim::FileCalls m_system = g_fileCalls;
    // Must stay above the two paths: members are initialised in the order they are declared, and
    // both paths are built from this folder.
    ScratchFolder m_scratch{"vlxsim-backplane-file-test"};
    const std::string m_path = (m_scratch / "backplane").string();
    const std::string m_notes = (m_scratch / "notes.txt").string();
};

// Chooses the way OpenBackplaneFile takes: with nothing there it makes a file, a sound one it
// maps, and a stale one it replaces.
enum class AtThePath { kNothing, kSound, kStale };

// Each case sets up the path, looks at the folder, swaps in one failing call, opens, and looks
// again. The refusal ends in the system's text for the errno the swapped call set: ENOSPC from
// write gives "cannot make it: No space left on device".
TEST_F(BackplaneFileTest, FailingSystemCallsGiveOneLineAndLeaveThePathAsItWas) {
    const struct {
        const char* name;
        AtThePath before;
        std::function<void()> swap;
        const char* refusal;
    } cases[] = {
        {"mmap fails", AtThePath::kSound,
         [] {
             g_fileCalls.mmap = [](void*, size_t, int, int, int, off_t) {
                 errno = ENOMEM;
                 return MAP_FAILED;
             };
         },
         "cannot map it: Cannot allocate memory"},
        {"write fails", AtThePath::kNothing,
         [] {
             g_fileCalls.write = [](int, const void*, size_t) -> ssize_t {
                 errno = ENOSPC;
                 return -1;
             };
         },
         "cannot make it: No space left on device"},
        {"write is short", AtThePath::kNothing,
         [] {
             // Ten bytes really are written and no errno is set, yet EIO's text is expected: a
             // short write counts as an input/output error. The cut-off file must be gone by the
             // second look.
             g_fileCalls.write = [](int fd, const void* data, size_t) {
                 return write(fd, data, 10);
             };
         },
         "cannot make it: Input/output error"},
        {"rename fails as it makes one", AtThePath::kNothing,
         [] {
             g_fileCalls.renameat2 = [](int, const char*, int, const char*, unsigned) {
                 errno = EROFS;
                 return -1;
             };
         },
         "cannot make it: Read-only file system"},
        {"rename fails as it replaces one", AtThePath::kStale,
         [] {
             g_fileCalls.renameat2 = [](int, const char*, int, const char*, unsigned) {
                 errno = EINVAL;
                 return -1;
             };
         },
         "cannot replace it: Invalid argument"},
        {"flock fails as it replaces one", AtThePath::kStale,
         [] {
             g_fileCalls.flock = [](int, int) {
                 errno = EIO;
                 return -1;
             };
         },
         "cannot lock it: Input/output error"},
        {"flock finds it held, always as it replaces one", AtThePath::kStale,
         [] {
             // Only unlocking gets through. LOCK_EX | LOCK_NB has no LOCK_UN bit, so it gets -1
             // with EWOULDBLOCK however often it is tried, and the open gives up after its 1000
             // ms; this case therefore takes about a second.
             g_fileCalls.flock = [](int fd, int operation) {
                 errno = EWOULDBLOCK;
                 return (operation & LOCK_UN) != 0 ? flock(fd, operation) : -1;
             };
         },
         "locked by another process for over 1000 ms"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The last case's files are cleared with the real calls back in place. Slot lock files it
        // left beside the path stay, and stand in both looks alike.
        g_fileCalls = m_system;
        fs::remove(m_path);
        if (c.before != AtThePath::kNothing) {
            MakeBackplane(c.before == AtThePath::kStale);
        }
        const Look before = LookAt(m_scratch.path());
        // Swapped only now, so that the set-up above ran on working calls and the open is the one
        // thing that meets the failure.
        c.swap();
        const vlxsim::BackplaneFile file =
            vlxsim::OpenBackplaneFile(m_path, vlxsim::DefaultLayout(), true);
        g_fileCalls = m_system;
        EXPECT_EQ(file.state, nullptr);
        // A refused open hands out no descriptor, so the caller has nothing to close.
        EXPECT_EQ(file.fd, -1);
        EXPECT_EQ(file.refusal, c.refusal);
        const Look after = LookAt(m_scratch.path());
        EXPECT_EQ(after.description, before.description);
        EXPECT_EQ(after.descriptors, before.descriptors) << "a descriptor leaked";
    }
}

// The stale backplane and the notes change places just before the library's exchange, which then
// takes the notes out from under the path. The library has to notice that this is not the file it
// judged stale and exchange them back. The path ends up holding the notes, and the old backplane
// stays under the name notes.txt.
TEST_F(BackplaneFileTest, AUsersFileExchangedWithThePathAsItIsReplacedIsPutBack) {
    MakeBackplane(true);
    std::ofstream(m_notes) << "my notes";
    fs::permissions(m_notes, fs::perms::owner_read | fs::perms::owner_write);
    g_backplane = m_path;
    g_notes = m_notes;
    // Another program exchanges the path and the user's file just before the library's
    // exchange, once.
    g_fileCalls.renameat2 = [](int from, const char* fromName, int to, const char* toName,
                               unsigned flags) {
        // Static because the lambda can capture nothing. It races once: the exchange that puts the
        // file back must go through undisturbed.
        static bool raced = false;
        if (flags == RENAME_EXCHANGE && !raced) {
            raced = true;
            renameat2(AT_FDCWD, g_backplane.c_str(), AT_FDCWD, g_notes.c_str(), RENAME_EXCHANGE);
        }
        return renameat2(from, fromName, to, toName, flags);
    };
    // Counted after the backplane was made and closed, so a rise by the end comes from the refused
    // open.
    const int descriptors = LookAt(m_scratch.path()).descriptors;
    testing::internal::CaptureStderr();
    const vlxsim::BackplaneFile file =
        vlxsim::OpenBackplaneFile(m_path, vlxsim::DefaultLayout(), true);
    const std::string said = testing::internal::GetCapturedStderr();
    g_fileCalls = m_system;
    EXPECT_EQ(file.state, nullptr);
    EXPECT_EQ(file.refusal, "a file without the backplane's magic, not a backplane file")
        << "the path now names the user's file, which is not touched";
    EXPECT_EQ(said, "") << "nothing was replaced";
    EXPECT_EQ(ReadWholeFile(m_path), "my notes");
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(m_scratch.path())) {
        names.insert(entry.path().filename().string());
    }
    // Making the backplane leaves one lock file per slot beside it. The sets must be equal, so a
    // temporary file left behind would fail here.
    std::set<std::string> expected{"backplane", "notes.txt"};
    for (int slot = 0; slot < vlxsim::kSlots; ++slot) {
        expected.insert(vlxsim::SlotLockName("backplane", slot));
    }
    EXPECT_EQ(names, expected);
    EXPECT_EQ(LookAt(m_scratch.path()).descriptors, descriptors);
}

// Four locks fail but only two lines are expected: the first failure of a stall is said, the
// second is silent, and a lock that succeeds makes the next stall news again.
TEST_F(BackplaneFileTest, AStalledLockFailsCallsAndIsSaidOncePerStall) {
    vlxsim::Backplane backplane;
    backplane.OpenShared(m_path);
    ASSERT_TRUE(backplane.Usable());
    const auto held = [](int fd, int operation) {
        errno = EWOULDBLOCK;
        return (operation & LOCK_UN) != 0 ? flock(fd, operation) : -1;
    };
    testing::internal::CaptureStderr();
    for (int stall = 0; stall < 2; ++stall) {
        g_fileCalls.flock = held;
        EXPECT_FALSE(vlxsim::Backplane::Lock(backplane));
        EXPECT_FALSE(vlxsim::Backplane::Lock(backplane));
        // The success that follows ends the stall; without it the second round would count as the
        // same stall and say nothing.
        g_fileCalls = m_system;
        EXPECT_TRUE(vlxsim::Backplane::Lock(backplane)) << "still failing once the lock is free";
    }
    const std::string said = testing::internal::GetCapturedStderr();
    const std::string line = "vlxsim: " + m_path +
                             ": another process has held it for over 1000 ms; calls fail until "
                             "it is free\n";
    EXPECT_EQ(said, line + line);
}

TEST_F(BackplaneFileTest, ThreadsOnDifferentSlotsDoNotWaitForEachOther) {
    using namespace std::chrono_literals;
    vlxsim::Backplane backplane;
    backplane.OpenShared(m_path);
    // Held in an optional so that it can be let go midway, by reset, and not only at the end of
    // the scope.
    std::optional<vlxsim::Backplane::Lock> three;
    three.emplace(backplane, 3);
    ASSERT_TRUE(*three);
    auto four =
        std::async(std::launch::async, [&] { return bool(vlxsim::Backplane::Lock(backplane, 4)); });
    ASSERT_EQ(four.wait_for(5s), std::future_status::ready) << "slot 4 waited for slot 3";
    EXPECT_TRUE(four.get());
    // A lock without a slot number is for the whole backplane, so it has to wait for slot 3.
    auto whole =
        std::async(std::launch::async, [&] { return bool(vlxsim::Backplane::Lock(backplane)); });
    // 300 ms is well short of the 1000 ms after which a held lock is given up, so a timeout here
    // means the thread is still waiting. The true it returns after the reset shows that it then
    // got the lock.
    EXPECT_EQ(whole.wait_for(300ms), std::future_status::timeout)
        << "the whole backplane was had while slot 3 was held";
    three.reset();
    ASSERT_EQ(whole.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(whole.get());
}

}  // namespace
