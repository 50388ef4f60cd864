// A built-in profile's map for the control interface: `vlxsim serve` serves what the library's
// Modbus backend reads, from the one file.

#include <string>

#include "vlxsim/modbus/Profile.h"
#include "vlxsim/vlxsim.h"

extern "C" int vlxsim_BuiltInProfile(const char* name, vlxsim_ProfileMap* map) {
    vlxsim::modbus::Profile profile;
    if (name == nullptr || map == nullptr || !vlxsim::modbus::BuiltInProfile(name, &profile)) {
        return 0;
    }
    *map = vlxsim_ProfileMap{
        profile.firstUnit, profile.slots,     profile.channels,     profile.channelsRegister,
        profile.outputs,   profile.safeValue, profile.timeout,      profile.timeoutUnitsPerSecond,
        profile.enable,    profile.refresh,   profile.refreshValue, profile.statusWord,
        profile.expiries,  profile.interrupt, profile.timeLeft,     profile.refreshMargin,
        profile.refreshes};
    return 1;
}
