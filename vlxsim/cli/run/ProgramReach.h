#pragma once
// Whether the virtual clock can reach a program before a scenario starts it: the clock reaches a
// program through the loader (LD_PRELOAD of the clock's interposer) and the C library's time
// calls, so it cannot reach a statically linked program, one the loader runs in its secure mode
// (set-uid, set-gid, file capabilities), one another loader or word size runs, or one whose
// runtime reads the time without the C library (Go's). Scripts are followed to their
// interpreter as the kernel follows them. The file is read defensively, each read bounded: it is
// whatever the scenario names.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vlxsim::cli::run {

struct Reach {
    enum class Verdict {
        kReached,      // the clock reaches it
        kRefused,      // it would run, but not on the virtual clock: `why` says why
        kNotRunnable,  // nothing the kernel would run (none found, not a program): the spawn says
                       // so
    };
    Verdict verdict = Verdict::kReached;
    std::string why;   // one line, without the program's name, when not reached
    std::string path;  // the file looked at first (after the PATH lookup)
};

// The verdict on the program a `spawn` runs: a path, or a name looked up on `searchPath` (PATH's
// value; the C library's default when none) as posix_spawnp looks it up.
Reach ProgramReach(const std::string& program, const char* searchPath);

// Reads `size` bytes at `offset` of the file into `out`; false when they are not all there.
using ReadAt = std::function<bool(std::uint64_t offset, std::size_t size, void* out)>;

// Why the clock cannot reach the ELF image of `fileSize` bytes that `read` reads, or none when it
// can. The image is untrusted: no read outside it, every table bounded.
std::optional<std::string> ImageUnreachable(const ReadAt& read, std::uint64_t fileSize);

// The interpreter of a script's first line as the kernel reads it ("#!PATH [ARG]"), from the
// first bytes of the file; none when it does not start with "#!" or names none.
struct Interpreter {
    std::string path;
    std::string argument;  // empty when none
};
std::optional<Interpreter> ScriptInterpreter(std::string_view head);

}  // namespace vlxsim::cli::run
