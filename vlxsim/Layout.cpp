#include "vlxsim/Layout.h"

#include <cstdlib>

#include "vlxsim/Watchdog.h"

namespace vlxsim {

ModuleLayout DefaultLayout() {
    ModuleLayout layout{};
    for (int slot = 0; slot < kSlots; ++slot) {
        layout.present[slot] = true;
        layout.channels[slot] = kMaxChannels;
    }
    return layout;
}

bool ParseModules(const char* text, ModuleLayout* layout, std::string* reason) {
    ModuleLayout parsed{};
    const std::string modules = text != nullptr ? text : "default";
    if (modules == "default") {
        *layout = DefaultLayout();
        return true;
    }
    std::size_t position = 0;
    while (position < modules.size()) {
        const std::size_t end = modules.find_first_of(", ", position);
        const std::string item = modules.substr(position, end - position);
        position = end == std::string::npos ? modules.size() : end + 1;
        if (item.empty()) {
            continue;
        }
        char* after = nullptr;
        const long slot = std::strtol(item.c_str(), &after, 10);
        long channels = kMaxChannels;
        if (after != item.c_str() && *after == ':') {
            const char* count = after + 1;
            channels = std::strtol(count, &after, 10);
            if (after == count) {
                after = const_cast<char*>(count - 1);  // "3:" has no count
            }
        }
        if (after == item.c_str() || *after != 0 || item[0] < '0' || item[0] > '9') {
            *reason = "\"" + item + "\" is not SLOT or SLOT:CHANNELS";
            return false;
        }
        if (slot < 0 || slot >= kSlots) {
            *reason = "slot " + std::to_string(slot) + " is not one of 0 to 7";
            return false;
        }
        if (channels < 1 || channels > kMaxChannels) {
            *reason = "a module has 1 to 32 channels, not " + std::to_string(channels);
            return false;
        }
        if (parsed.present[slot]) {
            *reason = "slot " + std::to_string(slot) + " is given twice";
            return false;
        }
        parsed.present[slot] = true;
        parsed.channels[slot] = static_cast<int>(channels);
    }
    *layout = parsed;
    return true;
}

void ApplyLayout(SharedState& state, const ModuleLayout& layout) {
    for (int slot = 0; slot < kSlots; ++slot) {
        ModuleRecord& module = state.modules[slot];
        const bool present = layout.present[slot];
        const int channels = present ? layout.channels[slot] : 0;
        if (!watchdog::Sound(module) || (module.present != 0) != present ||
            module.channels != channels) {
            watchdog::PowerOn(module, present, channels);
        }
    }
}

}  // namespace vlxsim
