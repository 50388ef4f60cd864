// Any text as a profile file: the library takes it, or refuses it in one line that names the
// line, with every control character of the text escaped, and reads nothing past the text.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "vlxsim/modbus/Profile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vlxsim::modbus::Profile profile;
    std::string reason;
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (!vlxsim::modbus::ParseProfile(text, "fuzzed.ini", &profile, &reason) &&
        (reason.rfind("fuzzed.ini: line ", 0) != 0 ||
         std::any_of(reason.begin(), reason.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }))) {
        __builtin_trap();
    }
    return 0;
}
