// Any text as a profile file: the library takes it, or refuses it in one line that names the
// line, and reads nothing past the text.

#include <cstddef>
#include <cstdint>
#include <string>

#include "vlxsim/modbus/Profile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vlxsim::modbus::Profile profile;
    std::string reason;
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (!vlxsim::modbus::ParseProfile(text, "fuzzed.ini", &profile, &reason) &&
        (reason.rfind("fuzzed.ini: line ", 0) != 0 || reason.find('\n') != std::string::npos)) {
        __builtin_trap();
    }
    return 0;
}
