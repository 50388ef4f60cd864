/*
 * Turns a text that lists slots into a ModuleLayout, and brings the shared module records in line
 * with such a layout. The parser fills a layout of its own and hands it over only when the whole
 * text is good, so a refused text leaves the caller's layout as it was. Applying takes no lock
 * itself: the caller holds the backplane's lock around it.
 */
#include "vlxsim/Layout.h"

#include <cstdint>
#include <optional>
#include <string_view>

#include "vlxsim/Decimal.h"
#include "vlxsim/Printable.h"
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
    // Null means the default layout, while an empty text gives the loop no item and so yields a
    // layout without modules.
    const std::string modules = text != nullptr ? text : "default";
    if (modules == "default") {
        *layout = DefaultLayout();
        return true;
    }
    // The numbers are read as every number from outside: digits only, so "0, 1" (a blank
    // before a slot), "+1" and "01" are all refused alike.
    constexpr std::int64_t kAnyNumber = INT64_MAX;
    std::size_t position = 0;
    while (position < modules.size()) {
        const std::size_t end = modules.find(',', position);
        // After the last comma end is npos, and substr stops at the end of the text. "0:16,,5"
        // gives "0:16", an empty item that is skipped, and "5", which gets kMaxChannels.
        const std::string item = modules.substr(position, end - position);
        position = end == std::string::npos ? modules.size() : end + 1;
        if (item.empty()) {
            continue;
        }
        const std::size_t colon = item.find(':');
        const std::optional<std::int64_t> slot =
            ParseDecimal(std::string_view(item).substr(0, colon), 0, kAnyNumber);
        const std::optional<std::int64_t> channels =
            colon == std::string::npos
                ? std::optional<std::int64_t>(kMaxChannels)
                : ParseDecimal(std::string_view(item).substr(colon + 1), 0, kAnyNumber);
        if (!slot || !channels) {
            *reason = "\"" + Printable(item) + "\" is not SLOT or SLOT:CHANNELS";
            return false;
        }
        // Must come before the slot indexes the arrays below; the wide range given to ParseDecimal
        // lets slot 9 reach this more exact message.
        if (*slot >= kSlots) {
            *reason = "slot " + std::to_string(*slot) + " is not one of 0 to 7";
            return false;
        }
        if (*channels < 1 || *channels > kMaxChannels) {
            *reason = "a module has 1 to 32 channels, not " + std::to_string(*channels);
            return false;
        }
        if (parsed.present[*slot]) {
            *reason = "slot " + std::to_string(*slot) + " is given twice";
            return false;
        }
        parsed.present[*slot] = true;
        parsed.channels[*slot] = static_cast<int>(*channels);
    }
    *layout = parsed;
    return true;
}

void ApplyLayout(SharedState& state, const ModuleLayout& layout) {
    for (int slot = 0; slot < kSlots; ++slot) {
        ModuleRecord& module = state.modules[slot];
        const bool present = layout.present[slot];
        // An absent module counts as 0 channels, so an empty record that already holds 0 is left
        // alone.
        const int channels = present ? layout.channels[slot] : 0;
        if (!watchdog::Sound(module) || (module.present != 0) != present ||
            module.channels != channels) {
            watchdog::PowerOn(module, present, channels);
        }
    }
}

}  // namespace vlxsim
