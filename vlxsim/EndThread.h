#pragma once
// Ends a thread that has been told to stop: waits for it, or, when this is that thread (a
// callback that stops its own caller), lets it end as it returns.

#include <thread>

namespace vlxsim {

inline void EndThread(std::thread& thread) {
    if (!thread.joinable()) {
        return;
    }
    if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
    } else {
        thread.join();
    }
}

}  // namespace vlxsim
