/*
 * Finds a dialog's control by its id, and keeps a window's m_hWnd in step with the handle table
 * when it is attached or detached.
 */
#include "framework/src/WndState.h"

#include "framework/src/WindowHandles.h"

CWnd* CWndState::Control(int id) const {
    for (const auto& control : controls) {
        if (control->State()->controlId == id) {
            return control.get();
        }
    }
    return nullptr;
}

void CWndState::AttachHandle(CWnd& wnd) {
    wnd.m_hWnd = RegisterWindowHandle(&wnd);
}

void CWndState::DetachHandle(CWnd& wnd) {
    if (wnd.m_hWnd != nullptr) {
        ReleaseWindowHandle(wnd.m_hWnd);
        // Clearing the field makes a second detach do nothing.
        wnd.m_hWnd = nullptr;
    }
}
