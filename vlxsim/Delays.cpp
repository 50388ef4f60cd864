#include "vlxsim/Delays.h"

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
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace vlxsim
