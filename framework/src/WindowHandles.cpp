#include <atomic>
#include <unordered_map>

#include "framework/src/WndState.h"

namespace {

std::atomic<std::uintptr_t> g_nextHandle{0x10000};

std::unordered_map<std::uintptr_t, CWnd*>& Windows() {
    static std::unordered_map<std::uintptr_t, CWnd*> windows;
    return windows;
}

}  // namespace

HWND RegisterWindowHandle(CWnd* wnd) {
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

CWnd* CWndState::Control(int id) const {
    for (const auto& control : controls) {
        if (control->State()->controlId == id) {
            return control.get();
        }
    }
    return nullptr;
}

QString FromWide(const wchar_t* text) {
    QString result;
    for (; text != nullptr && *text != 0; ++text) {
        const auto unit = static_cast<std::uint32_t>(*text);
        if (unit > 0xFFFF) {
            result.append(QChar(QChar::highSurrogate(unit)));
            result.append(QChar(QChar::lowSurrogate(unit)));
        } else {
            result.append(QChar(static_cast<char16_t>(unit)));
        }
    }
    return result;
}

QString FromWide(const std::wstring& text) {
    return FromWide(text.c_str());
}

std::wstring ToWide(const QString& text) {
    std::wstring result;
    result.reserve(text.size());
    for (const QChar unit : text) {
        result.push_back(static_cast<wchar_t>(unit.unicode()));
    }
    return result;
}

void CWndState::DetachHandle(CWnd& wnd) {
    if (wnd.m_hWnd != nullptr) {
        ReleaseWindowHandle(wnd.m_hWnd);
        wnd.m_hWnd = nullptr;
    }
}
