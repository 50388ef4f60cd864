#pragma once
// Which slots hold a module, and with how many channels.

#include <string>

#include "vlxsim/SharedState.h"

namespace vlxsim {

struct ModuleLayout {
    bool present[kSlots];
    int channels[kSlots];
};

// Eight modules of 32 channels.
ModuleLayout DefaultLayout();
// "0:32,1:16,5", "" or "default"; false and a reason when the text cannot be read.
bool ParseModules(const char* text, ModuleLayout* layout, std::string* reason);
// Modules whose slot or channel count changes (or whose record is damaged) start at power-on;
// the others keep their state.
void ApplyLayout(SharedState& state, const ModuleLayout& layout);

}  // namespace vlxsim
