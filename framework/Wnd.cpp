/*
 * Carries out window operations on the Qt widget held in the window's CWndState, choosing the
 * widget class by the state's kind. The text and enabling calls first check both the handle and
 * the widget, so they are harmless once either is gone. Messages enter through WindowProc, which
 * records the current one, tries the message tables and falls back to Default. The base handlers
 * also end in Default, which finds its message through that record and not through a parameter.
 */
#include "framework/Wnd.h"

#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <algorithm>

#include "framework/DC.h"
#include "framework/src/ApplicationHost.h"
#include "framework/src/WideText.h"
#include "framework/src/WindowHandles.h"
#include "framework/src/WndState.h"

namespace {

COLORREF FromQColor(const QColor& color) {
    return RGB(color.red(), color.green(), color.blue());
}

}  // namespace

CWnd::CWnd() : m_state(std::make_unique<CWndState>()) {}

// The state is a member, so it still exists while the handle is released here and is freed only
// after this body.
CWnd::~CWnd() {
    if (m_hWnd != nullptr) {
        ReleaseWindowHandle(m_hWnd);
    }
}

int CWnd::GetDlgCtrlID() const {
    return m_state->controlId;
}

// Without a window handle there is no lookup, so callers get null and must test for it, as the
// text functions below do.
CWnd* CWnd::GetDlgItem(int nID) const {
    return m_hWnd == nullptr ? nullptr : m_state->Control(nID);
}

// A missing control counts as an empty text: the buffer receives just the terminating zero and the
// result is 0. A null buffer or a limit below 1 leaves the buffer untouched.
int CWnd::GetDlgItemText(int nID, LPTSTR lpStr, int nMaxCount) const {
    if (lpStr == nullptr || nMaxCount <= 0) {
        return 0;
    }
    const CWnd* control = GetDlgItem(nID);
    const std::wstring text = control != nullptr ? control->GetWindowText() : std::wstring();
    // One unit is kept back for the terminating zero: with nMaxCount 4, the text "12345" arrives
    // as "123" and 3 is returned.
    const int count = std::min(static_cast<int>(text.size()), nMaxCount - 1);
    std::copy_n(text.begin(), count, lpStr);
    lpStr[count] = 0;
    return count;
}

int CWnd::GetDlgItemText(int nID, std::wstring& text) const {
    const CWnd* control = GetDlgItem(nID);
    text = control != nullptr ? control->GetWindowText() : std::wstring();
    return static_cast<int>(text.size());
}

void CWnd::SetDlgItemText(int nID, LPCTSTR lpszString) {
    if (CWnd* control = GetDlgItem(nID)) {
        control->SetWindowText(lpszString);
    }
}

void CWnd::SetWindowText(LPCTSTR lpszString) {
    QWidget* widget = m_state->widget;
    if (m_hWnd == nullptr || widget == nullptr) {
        return;
    }
    const QString text = FromWide(lpszString);
    // The casts are unchecked, so the kind must match the class of widget that was created. A new
    // kind needs a case here and in GetWindowText.
    switch (m_state->kind) {
        case ControlKind::Dialog:
            widget->setWindowTitle(text);
            break;
        case ControlKind::Static:
            static_cast<QLabel*>(widget)->setText(text);
            break;
        case ControlKind::Edit:
        case ControlKind::ReadOnlyEdit:
            static_cast<QLineEdit*>(widget)->setText(text);
            break;
        case ControlKind::ComboBox:
            // Qt changes the text only in an editable combo box; on a pure drop-down list this
            // call has no effect.
            static_cast<QComboBox*>(widget)->setEditText(text);
            break;
        case ControlKind::PushButton:
            static_cast<QPushButton*>(widget)->setText(text);
            break;
        case ControlKind::GroupBox:
            static_cast<QGroupBox*>(widget)->setTitle(text);
            break;
    }
}

std::wstring CWnd::GetWindowText() const {
    const QWidget* widget = m_state->widget;
    if (m_hWnd == nullptr || widget == nullptr) {
        return {};
    }
    switch (m_state->kind) {
        case ControlKind::Dialog:
            return ToWide(widget->windowTitle());
        case ControlKind::Static:
            return ToWide(static_cast<const QLabel*>(widget)->text());
        case ControlKind::Edit:
        case ControlKind::ReadOnlyEdit:
            return ToWide(static_cast<const QLineEdit*>(widget)->text());
        case ControlKind::ComboBox:
            // Gives the field's text when the combo box is editable and the selected entry's text
            // otherwise.
            return ToWide(static_cast<const QComboBox*>(widget)->currentText());
        case ControlKind::PushButton:
            return ToWide(static_cast<const QPushButton*>(widget)->text());
        case ControlKind::GroupBox:
            return ToWide(static_cast<const QGroupBox*>(widget)->title());
    }
    return {};
}

BOOL CWnd::EnableWindow(BOOL bEnable) {
    QWidget* widget = m_state->widget;
    if (m_hWnd == nullptr || widget == nullptr) {
        return FALSE;
    }
    // The result tells the state before the call: nonzero if the window was disabled. Qt also
    // reports a widget as disabled while its parent is.
    const BOOL wasDisabled = !widget->isEnabled();
    widget->setEnabled(bEnable != FALSE);
    return wasDisabled;
}

BOOL CWnd::IsWindowEnabled() const {
    const QWidget* widget = m_state->widget;
    return m_hWnd != nullptr && widget != nullptr && widget->isEnabled();
}

UINT_PTR CWnd::SetTimer(UINT_PTR nIDEvent, UINT nElapse,
                        void (*lpfnTimer)(HWND, UINT, UINT_PTR, DWORD)) {
    QWidget* widget = m_state->widget;
    if (m_hWnd == nullptr || widget == nullptr || lpfnTimer != nullptr) {
        return 0;  // timer procedures are not supported: every expiry is a message
    }
    // An nElapse of 3 becomes 10. The upper bound keeps the period within int for the cast below.
    const UINT period = std::clamp(nElapse, USER_TIMER_MINIMUM, USER_TIMER_MAXIMUM);
    // The old Qt timer must stop before its entry is overwritten; otherwise it would go on firing
    // with nothing left here to stop it by.
    KillTimer(nIDEvent);
    // The three maps share the same keys: they are filled together here and erased together in
    // KillTimer. The period in force and the one asked for are kept apart because clamping can
    // make them differ.
    m_state->qtTimerById[nIDEvent] = widget->startTimer(static_cast<int>(period), Qt::PreciseTimer);
    m_state->timerPeriodById[nIDEvent] = period;
    m_state->timerRequestedById[nIDEvent] = nElapse;
    return nIDEvent == 0 ? 1 : nIDEvent;
}

BOOL CWnd::KillTimer(UINT_PTR nIDEvent) {
    const auto found = m_state->qtTimerById.find(nIDEvent);
    if (found == m_state->qtTimerById.end()) {
        return FALSE;
    }
    // The map entries go even when the widget no longer exists; then there is no Qt timer left to
    // stop.
    if (QWidget* widget = m_state->widget) {
        widget->killTimer(found->second);
    }
    m_state->qtTimerById.erase(found);
    m_state->timerPeriodById.erase(nIDEvent);
    m_state->timerRequestedById.erase(nIDEvent);
    return TRUE;
}

HICON CWnd::SetIcon(HICON hIcon, BOOL bBigIcon) {
    // A reference, so that the assignment below replaces the stored icon itself. The handle is
    // stored even when there is no widget or host to show it.
    HICON& slot = bBigIcon ? m_state->bigIcon : m_state->smallIcon;
    const HICON previous = slot;
    slot = hIcon;
    QWidget* widget = m_state->widget;
    ApplicationHost* host = ApplicationHost::Instance();
    if (widget != nullptr && host != nullptr) {
        // One window icon serves the title bar and the task bar; the big one wins when set.
        const HICON shown = m_state->bigIcon != nullptr ? m_state->bigIcon : m_state->smallIcon;
        // With both slots null the host finds no such handle, as its handles start at 1, and
        // returns an empty icon, which clears the window's own.
        widget->setWindowIcon(host->Icon(shown));
    }
    return previous;
}

void CWnd::OnTimer(UINT_PTR) {
    Default();
}

HBRUSH CWnd::OnCtlColor(CDC*, CWnd*, UINT) {
    return reinterpret_cast<HBRUSH>(Default());
}

// Has an effect only while WindowProc is handling a control colour message; at other times, and
// for other kinds such as timers, it returns 0.
LRESULT CWnd::Default() {
    AfxMessage* message = m_currentMessage;
    if (message == nullptr || message->kind != AfxMessageKind::CtlColor) {
        return 0;
    }
    // The defaults of the window system: the control's own text colour and font, and the
    // dialog's background brush.
    if (message->control != nullptr && message->dc != nullptr) {
        const CWndState& control = CWndState::Of(*message->control);
        if (control.widget != nullptr) {
            message->dc->SetTextColor(FromQColor(DefaultTextColor(control)));
        }
        message->dc->SelectObject(nullptr);
    }
    // Stored in the message as well as returned, because WindowProc reads the brush from the
    // message when a handler took it.
    message->brush = kDefaultDialogBrush;
    return reinterpret_cast<LRESULT>(kDefaultDialogBrush);
}

LRESULT CWnd::WindowProc(AfxMessage& message) {
    // Handling can nest when a handler causes another message to this window. Keeping the outer
    // message and restoring it afterwards lets the outer handler still call Default for its own.
    AfxMessage* outer = m_currentMessage;
    m_currentMessage = &message;
    LRESULT result = 0;
    if (!OnCmdMsg(message)) {
        result = Default();
    } else if (message.kind == AfxMessageKind::CtlColor) {
        // Other handled kinds leave the result at 0.
        result = reinterpret_cast<LRESULT>(message.brush);
    }
    m_currentMessage = outer;
    return result;
}
