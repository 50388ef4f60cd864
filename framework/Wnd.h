#pragma once
// A window: the dialog itself or one of its controls. The object stays when its window is
// destroyed; every operation on it then does nothing.

#include <memory>
#include <string>

#include "framework/MessageMap.h"
#include "framework/WinTypes.h"

class CDC;
struct CWndState;

class CWnd : public CCmdTarget {
  public:
    CWnd();
    ~CWnd() override;

    HWND GetSafeHwnd() const { return m_hWnd; }
    int GetDlgCtrlID() const;

    // The control with this id among the window's children, or null.
    CWnd* GetDlgItem(int nID) const;

    // Control texts by id. With a limit of nMaxCount UTF-16 units, the terminating zero
    // counted, at most nMaxCount - 1 units arrive; the count copied is returned.
    int GetDlgItemText(int nID, LPTSTR lpStr, int nMaxCount) const;
    int GetDlgItemText(int nID, std::wstring& text) const;
    void SetDlgItemText(int nID, LPCTSTR lpszString);

    void SetWindowText(LPCTSTR lpszString);
    std::wstring GetWindowText() const;
    BOOL EnableWindow(BOOL bEnable = TRUE);
    BOOL IsWindowEnabled() const;

    // Timers by id: starting an id that runs replaces it. Periods below 10 ms are raised to
    // 10 ms and periods above 0x7FFFFFFF ms lowered to that, as the window system does.
    UINT_PTR SetTimer(UINT_PTR nIDEvent, UINT nElapse,
                      void (*lpfnTimer)(HWND, UINT, UINT_PTR, DWORD));
    BOOL KillTimer(UINT_PTR nIDEvent);

    HICON SetIcon(HICON hIcon, BOOL bBigIcon);

    // Handlers whose default is the window system's processing of the message.
    virtual void OnTimer(UINT_PTR nIDEvent);
    virtual HBRUSH OnCtlColor(CDC* pDC, CWnd* pWnd, UINT nCtlColor);

    // Hands the message being handled to the window system's default processing.
    LRESULT Default();

    // The window's own handling of a message: its tables, then the default processing.
    LRESULT WindowProc(AfxMessage& message);

    CWndState* State() const { return m_state.get(); }

  protected:
    HWND m_hWnd = nullptr;

  private:
    friend struct CWndState;
    std::unique_ptr<CWndState> m_state;
    AfxMessage* m_currentMessage = nullptr;
};
