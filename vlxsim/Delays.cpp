#include "vlxsim/Delays.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "vlxsim/Library.h"

namespace vlxsim {

void WaitDelay(std::int64_t ms) {
    Backplane& backplane = Library::Get().Plane();
    if (backplane.AdvanceClock(ms)) {
        backplane.Wake();  // the interrupt threads find what fell due
        return;
    }
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
    // A fuzzed file sets delays of up to an hour on every call: the way to the wait is what is
    // tried there, not its length.
    ms = std::min<std::int64_t>(ms, 1);
#endif
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace vlxsim
