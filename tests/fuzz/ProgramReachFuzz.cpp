// Any bytes as the program a scenario spawns, read as the check of whether the virtual clock
// reaches it reads a file: as an ELF image, each read bounded by the image, and as a script's
// first line. A reason is always one line.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "vlxsim/cli/run/ProgramReach.h"

using namespace vlxsim::cli::run;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ReadAt read = [&](std::uint64_t offset, std::size_t length, void* out) {
        if (offset > size || length > size - offset) {
            __builtin_trap();  // the check asks only for what lies inside the image
        }
        std::memcpy(out, data + offset, length);
        return true;
    };
    if (const auto why = ImageUnreachable(read, size)) {
        if (why->empty() || why->find('\n') != std::string::npos) {
            __builtin_trap();
        }
    }
    const std::string_view head(reinterpret_cast<const char*>(data), size);
    if (const auto interpreter = ScriptInterpreter(head)) {
        if (interpreter->path.empty() || interpreter->path.find('\n') != std::string::npos ||
            interpreter->path.size() > 256) {
            __builtin_trap();
        }
    }
    return 0;
}
