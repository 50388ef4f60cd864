/*
 * Hands out a number for each window and keeps a map from number to window, so a handle used after
 * its window was released finds nothing and gives null.
 */
#include "framework/src/WindowHandles.h"

#include <atomic>
#include <cstdint>
#include <unordered_map>

namespace {

std::atomic<std::uintptr_t> g_nextHandle{0x10000};

std::unordered_map<std::uintptr_t, CWnd*>& Windows() {
    static std::unordered_map<std::uintptr_t, CWnd*> windows;
    return windows;
}

}  // namespace

HWND RegisterWindowHandle(CWnd* wnd) {
    // Counting starts at 0x10000, so the first two windows get 0x10000 and 0x10001.
    const std::uintptr_t value = g_nextHandle.fetch_add(1);
    Windows()[value] = wnd;
    return reinterpret_cast<HWND>(value);
}

void ReleaseWindowHandle(HWND handle) {
    Windows().erase(reinterpret_cast<std::uintptr_t>(handle));
}

CWnd* WindowFromHandle(HWND handle) {
    if (handle == nullptr) {
        return nullptr;
    }
    const auto found = Windows().find(reinterpret_cast<std::uintptr_t>(handle));
    return found == Windows().end() ? nullptr : found->second;
}
