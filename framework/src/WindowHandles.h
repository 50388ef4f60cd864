#pragma once
// Window handles: numbers from a counter that never repeats, looked up on the windows' thread.

#include "framework/WinTypes.h"

class CWnd;

HWND RegisterWindowHandle(CWnd* wnd);
void ReleaseWindowHandle(HWND handle);
// The window behind the handle, or null when the handle is stale.
CWnd* WindowFromHandle(HWND handle);
