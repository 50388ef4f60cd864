// Whether the virtual clock reaches a program, on real programs built for the test (plain,
// static, static-pie, with Go's marks) and on copies of them made set-id, truncated, unreadable
// and behind scripts in a scratch folder.

#include "vlxsim/cli/run/ProgramReach.h"

#include <elf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "support/ScratchFolder.h"

namespace fs = std::filesystem;
using vlxsim::cli::run::ProgramReach;
using vlxsim::cli::run::Reach;
using vlxsim::cli::run::ScriptInterpreter;

namespace {

// A file that cannot be opened gives an empty string here, not a test failure.
std::string Bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The temporary stream closes at the end of its statement, so the bytes are in the file before
// chmod runs. The mode comes last because the umask would trim it at creation and a later write
// can clear set-id bits. A failed assertion returns from this function only; the caller goes on.
void Write(const fs::path& path, const std::string& bytes, mode_t mode) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

// A copy of `from` at `to`, with `mode`.
void Copy(const fs::path& from, const fs::path& to, mode_t mode) {
    // Only the contents are carried over: the copy belongs to whoever runs the test, and its mode
    // is exactly the one given.
    Write(to, Bytes(from), mode);
}

const char* const kStaticWhy = "statically linked (no program interpreter)";
const char* const kSecure = "the loader ignores LD_PRELOAD for it";

// One row of the table: `make` builds the program and returns the name to look up, then the
// verdict and the reason are both compared exactly. A `make` that leaves `path` alone keeps the
// default the test set.
struct Case {
    const char* name;
    // Makes the program in the folder; returns what the scenario names and sets the PATH.
    std::function<std::string(const fs::path& folder, std::string* path)> make;
    Reach::Verdict verdict;
    // The reason expected, with "{}" for the folder.
    std::string why;
};

// The table is built once, on the first call, before any scratch folder exists. The lambdas run
// later, once per case, so a reason that needs the folder's name carries "{}" until then.
const std::vector<Case>& Cases() {
    static const std::vector<Case> cases = {
        {"dynamic", [](const fs::path&, std::string*) { return std::string(DYNAMIC_PROBE); },
         Reach::Verdict::kReached, ""},
        {"static", [](const fs::path&, std::string*) { return std::string(STATIC_PROBE); },
         Reach::Verdict::kRefused, kStaticWhy},
        {"static-pie", [](const fs::path&, std::string*) { return std::string(STATIC_PIE_PROBE); },
         Reach::Verdict::kRefused, kStaticWhy},
        {"set-uid",
         [](const fs::path& folder, std::string*) {
             Copy(DYNAMIC_PROBE, folder / "suid", 04755);
             return (folder / "suid").string();
         },
         Reach::Verdict::kRefused, std::string("set-uid: ") + kSecure},
        {"set-gid",
         [](const fs::path& folder, std::string*) {
             Copy(DYNAMIC_PROBE, folder / "sgid", 02755);
             return (folder / "sgid").string();
         },
         Reach::Verdict::kRefused, std::string("set-gid: ") + kSecure},
        // Without the group's execute bit, set-gid is mandatory locking, not a set-id program.
        {"set-gid, no group execute",
         [](const fs::path& folder, std::string*) {
             // The middle digit decides: 02755 has the group's execute bit (010) and is refused,
             // 02705 lacks it and counts as an ordinary program.
             Copy(DYNAMIC_PROBE, folder / "lock", 02705);
             return (folder / "lock").string();
         },
         Reach::Verdict::kReached, ""},
        {"go note", [](const fs::path&, std::string*) { return std::string(GO_NOTE_PROBE); },
         Reach::Verdict::kRefused,
         "a Go program (its build id note): its runtime reads the time without the C library"},
        {"go section", [](const fs::path&, std::string*) { return std::string(GO_SECTION_PROBE); },
         Reach::Verdict::kRefused,
         "a Go program (its .go.buildinfo section): its runtime reads the time without the C "
         "library"},
        // A stripped section table leaves the note, in its own segment.
        {"go note, no sections",
         [](const fs::path& folder, std::string*) {
             std::string bytes = Bytes(GO_NOTE_PROBE);
             // The header is copied out and back with memcpy, as the string's bytes are not an
             // Elf64_Ehdr object to be used in place.
             Elf64_Ehdr header;
             std::memcpy(&header, bytes.data(), sizeof header);
             // With these three fields at zero the file claims no section table, though the
             // table's bytes are still there. The program headers are untouched, so the note can
             // still be found through its segment.
             header.e_shoff = 0;
             header.e_shnum = 0;
             header.e_shstrndx = 0;
             std::memcpy(bytes.data(), &header, sizeof header);
             Write(folder / "go", bytes, 0755);
             return (folder / "go").string();
         },
         Reach::Verdict::kRefused,
         "a Go program (its build id note): its runtime reads the time without the C library"},
        {"script of a static interpreter",
         [](const fs::path& folder, std::string*) {
             // The "-x" is the interpreter's argument and must not show up in the reason, which
             // names the path alone.
             Write(folder / "script", std::string("#!") + STATIC_PROBE + " -x\necho\n", 0755);
             return (folder / "script").string();
         },
         Reach::Verdict::kRefused,
         std::string("its interpreter ") + STATIC_PROBE + ": " + kStaticWhy},
        {"script of a dynamic interpreter",
         [](const fs::path& folder, std::string*) {
             Write(folder / "script", std::string("#!  ") + DYNAMIC_PROBE + "\n", 0755);
             return (folder / "script").string();
         },
         Reach::Verdict::kReached, ""},
        // A script of a script of a static program, the second found on PATH through env.
        {"script through env",
         [](const fs::path& folder, std::string* path) {
             Copy(STATIC_PROBE, folder / "tool", 0755);
             // The kernel hands "-S tool -q" to env as one argument, and -S makes env split it, so
             // the program is `tool` and "-q" is its own argument.
             Write(folder / "inner", "#!/usr/bin/env -S tool -q\n", 0755);
             // The chain is outer, inner, env, tool. The expected reason names inner by its full
             // path, as written in this line, and tool by its bare name, as env is given it; env
             // itself is not mentioned.
             Write(folder / "outer", "#!" + (folder / "inner").string() + "\n", 0755);
             *path = folder.string();
             return std::string("outer");
         },
         Reach::Verdict::kRefused,
         "its interpreter {}/inner: its interpreter tool: " + std::string(kStaticWhy)},
        {"name on PATH",
         [](const fs::path& folder, std::string* path) {
             Copy(STATIC_PROBE, folder / "tool", 0755);
             *path = "/nonexistent-folder::" + folder.string();
             // The search has to pass a folder that does not exist and an empty entry, which in
             // PATH means the current directory, before it reaches the scratch folder.
             return std::string("tool");
         },
         Reach::Verdict::kRefused, kStaticWhy},
        {"truncated in its program headers",
         [](const fs::path& folder, std::string*) {
             // 100 bytes hold the whole 64-byte ELF header but leave 36, less than one 56-byte
             // program header.
             Write(folder / "cut", Bytes(DYNAMIC_PROBE).substr(0, 100), 0755);
             return (folder / "cut").string();
         },
         Reach::Verdict::kRefused, "a damaged ELF (its program headers lie past its end)"},
        {"truncated in its header",
         [](const fs::path& folder, std::string*) {
             // 30 bytes keep the ELF magic, so the file is still taken for an ELF, but end inside
             // the 64-byte header.
             Write(folder / "cut", Bytes(DYNAMIC_PROBE).substr(0, 30), 0755);
             return (folder / "cut").string();
         },
         Reach::Verdict::kRefused, "a damaged ELF (shorter than its header)"},
        {"truncated in its interpreter's name",
         [](const fs::path& folder, std::string*) {
             const std::string bytes = Bytes(DYNAMIC_PROBE);
             Elf64_Ehdr header;
             std::memcpy(&header, bytes.data(), sizeof header);
             // Without a PT_INTERP segment the end stays at the full size and nothing is cut.
             std::size_t end = bytes.size();
             for (unsigned i = 0; i < header.e_phnum; ++i) {
                 Elf64_Phdr segment;
                 std::memcpy(&segment, bytes.data() + header.e_phoff + i * sizeof segment,
                             sizeof segment);
                 if (segment.p_type == PT_INTERP) {
                     // Three characters of the interpreter's path survive: with the segment at
                     // offset 792, say, the file ends at byte 795. The cut must fall inside the
                     // name for this reason to be the one given.
                     end = segment.p_offset + 3;
                 }
             }
             Write(folder / "cut", bytes.substr(0, end), 0755);
             return (folder / "cut").string();
         },
         Reach::Verdict::kRefused, "a damaged ELF (its program interpreter lies past its end)"},
        // A loader other than the C library's (musl's, say), its name written as one line.
        {"another loader",
         [](const fs::path& folder, std::string*) {
             std::string bytes = Bytes(DYNAMIC_PROBE);
             const std::size_t at = bytes.find("/lib64/ld-linux-x86-64.so.2");
             if (at != std::string::npos) {
                 // The explicit length of 17 keeps the closing NUL, which ends the new name early
                 // inside the 27 characters of the old one. As many bytes are replaced as are put
                 // in, so no offset in the file moves. The newline is expected back as \x0a, which
                 // keeps the reason on one line.
                 const std::string other("/lib/ld-musl\n.so\0", 17);
                 bytes.replace(at, other.size(), other);
             }
             Write(folder / "musl", bytes, 0755);
             return (folder / "musl").string();
         },
         Reach::Verdict::kRefused,
         "loaded by /lib/ld-musl\\x0a.so, not the C library's loader the clock's interposer is "
         "built for"},
        {"not an ELF",
         [](const fs::path& folder, std::string*) {
             // Without "#!" this is no script either, and it is refused rather than reported as
             // not runnable.
             Write(folder / "text", "echo hello\n", 0755);
             return (folder / "text").string();
         },
         Reach::Verdict::kRefused, "not an ELF program the loader runs"},
        {"not found",
         [](const fs::path& folder, std::string* path) {
             *path = folder.string();
             return std::string("no-such-program");
         },
         Reach::Verdict::kNotRunnable, "not found"},
        {"a folder", [](const fs::path& folder, std::string*) { return folder.string(); },
         Reach::Verdict::kNotRunnable, "not a regular file"},
        {"script naming no interpreter",
         [](const fs::path& folder, std::string*) {
             Write(folder / "script", "#!   \n", 0755);
             return (folder / "script").string();
         },
         Reach::Verdict::kNotRunnable, "a script that names no interpreter"},
    };
    return cases;
}

// Only the first "{}" is replaced, and a reason without one comes back unchanged. For a folder
// /tmp/x, "its interpreter {}/inner" becomes "its interpreter /tmp/x/inner".
std::string Filled(std::string text, const fs::path& folder) {
    const std::size_t at = text.find("{}");
    if (at != std::string::npos) {
        text.replace(at, 2, folder.string());
    }
    return text;
}

TEST(ProgramReachTest, EachKindOfProgramHasItsVerdict) {
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        // A new folder for each case lets several of them use the same file name, such as "cut" or
        // "script".
        ScratchFolder folder("program-reach");
        std::string path = "/bin:/usr/bin";
        const std::string program = c.make(folder.path(), &path);
        const Reach reach = ProgramReach(program, path.c_str());
        EXPECT_EQ(reach.verdict, c.verdict) << reach.why;
        EXPECT_EQ(reach.why, Filled(c.why, folder.path()));
    }
}

// A file the kernel may run but this process cannot read is refused, not guessed at. Root reads
// every file, so as root the check runs in a child that has become nobody.
TEST(ProgramReachTest, AnUnreadableProgramIsRefused) {
    ScratchFolder folder("program-reach");
    // Others may pass through the folder but not list it, so the child can still reach the file
    // after it has changed user.
    ASSERT_EQ(chmod(folder.path().c_str(), 0711), 0);
    Copy(DYNAMIC_PROBE, folder / "hidden", 0111);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first: once the user is no longer root, setgid would be refused. Exit
        // status 3 tells a failed change from a wrong verdict, which is 1.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
            _exit(3);
        }
        const Reach reach = ProgramReach((folder / "hidden").string(), nullptr);
        // An expectation that failed in the child would not reach the parent's test result, so the
        // outcome travels as the exit status. _exit also skips the destructors, leaving the folder
        // for the parent to remove.
        _exit(reach.verdict == Reach::Verdict::kRefused &&
                      reach.why == "cannot be read: Permission denied"
                  ? 0
                  : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ProgramReachTest, AScriptLineIsReadAsTheKernelReadsIt) {
    struct Line {
        const char* head;
        const char* path;  // none: no interpreter
        const char* argument;
    };
    // All that follows the path is one argument: " -e -x " becomes "-e -x", trimmed at both ends
    // but not split. A carriage return is not a blank and stays in "python3\r". The line may end
    // with the text instead of a newline, but an interpreter on the next line does not count.
    const Line lines[] = {
        {"#!/bin/sh\n", "/bin/sh", ""},
        {"#! /bin/sh -e -x \nrest", "/bin/sh", "-e -x"},
        {"#!\t/usr/bin/env python3\r\n", "/usr/bin/env", "python3\r"},
        {"#!/bin/sh", "/bin/sh", ""},
        {"#!\n/bin/sh\n", nullptr, nullptr},
        {"#", nullptr, nullptr},
        {"/bin/sh\n", nullptr, nullptr},
    };
    for (const Line& line : lines) {
        SCOPED_TRACE(line.head);
        const auto interpreter = ScriptInterpreter(line.head);
        if (line.path == nullptr) {
            EXPECT_FALSE(interpreter);
            continue;
        }
        ASSERT_TRUE(interpreter);
        EXPECT_EQ(interpreter->path, line.path);
        EXPECT_EQ(interpreter->argument, line.argument);
    }
}

}  // namespace
