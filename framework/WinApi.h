#pragma once
// The window system's functions that take a window handle rather than a window object.

#include "framework/WinTypes.h"

// Sets a control's text. From another thread the change is posted and applied later on the
// dialog's thread, in the order sent; the caller never waits. A handle whose window is gone,
// or a call while the process ends, does nothing.
BOOL SetDlgItemText(HWND hDlg, int nIDDlgItem, LPCTSTR lpString);

// The operations below belong to the dialog's thread; from another thread they do nothing.
UINT GetDlgItemText(HWND hDlg, int nIDDlgItem, LPTSTR lpString, int cchMax);
BOOL EnableWindow(HWND hWnd, BOOL bEnable);
BOOL KillTimer(HWND hWnd, UINT_PTR uIDEvent);

// A message box with one OK button. While it is shown, a local message loop goes on
// dispatching every window's messages; the call returns when the box is closed.
int MessageBox(HWND hWndOwner, LPCTSTR lpText, LPCTSTR lpCaption, UINT uType);

// Suspends the calling thread.
void Sleep(DWORD dwMilliseconds);
