#include "framework/WinApi.h"

#include <QEventLoop>
#include <QGridLayout>
#include <QMessageBox>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "framework/Wnd.h"
#include "framework/src/ApplicationHost.h"
#include "framework/src/MessageBoxes.h"
#include "framework/src/Sleeping.h"
#include "framework/src/WideText.h"
#include "framework/src/WindowHandles.h"
#include "framework/src/WndState.h"

namespace {

// The window behind a handle, on the windows' thread only; null for a stale handle.
CWnd* LiveWindow(HWND handle) {
    return IsGuiThread() ? WindowFromHandle(handle) : nullptr;
}

}  // namespace

BOOL SetDlgItemText(HWND hDlg, int nIDDlgItem, LPCTSTR lpString) {
    const std::wstring text = lpString != nullptr ? lpString : L"";
    if (IsGuiThread()) {
        CWnd* dialog = WindowFromHandle(hDlg);
        if (dialog == nullptr || dialog->GetDlgItem(nIDDlgItem) == nullptr) {
            return FALSE;
        }
        dialog->SetDlgItemText(nIDDlgItem, text.c_str());
        return TRUE;
    }
    // The handle is resolved when the call arrives: by then the window may be gone.
    return PostToGuiThread([hDlg, nIDDlgItem, text] {
        if (CWnd* dialog = WindowFromHandle(hDlg)) {
            dialog->SetDlgItemText(nIDDlgItem, text.c_str());
        }
    });
}

UINT GetDlgItemText(HWND hDlg, int nIDDlgItem, LPTSTR lpString, int cchMax) {
    if (CWnd* dialog = LiveWindow(hDlg)) {
        return static_cast<UINT>(dialog->GetDlgItemText(nIDDlgItem, lpString, cchMax));
    }
    if (lpString != nullptr && cchMax > 0) {
        lpString[0] = 0;
    }
    return 0;
}

BOOL EnableWindow(HWND hWnd, BOOL bEnable) {
    CWnd* window = LiveWindow(hWnd);
    return window != nullptr ? window->EnableWindow(bEnable) : FALSE;
}

BOOL KillTimer(HWND hWnd, UINT_PTR uIDEvent) {
    CWnd* window = LiveWindow(hWnd);
    return window != nullptr ? window->KillTimer(uIDEvent) : FALSE;
}

int MessageBox(HWND, LPCTSTR lpText, LPCTSTR lpCaption, UINT) {
    if (!IsGuiThread()) {
        return 0;
    }
    // Shown without modality and waited for in a local loop: a modal box would block the
    // input of every other window, and this box has no owner to block.
    QMessageBox box;
    box.setWindowModality(Qt::NonModal);
    box.setIcon(QMessageBox::NoIcon);
    box.setWindowTitle(FromWide(lpCaption));
    box.setText(FromWide(lpText));
    box.setTextFormat(Qt::PlainText);
    box.setStandardButtons(QMessageBox::Ok);
    // A box sizes itself to its text; wide enough for its caption too, so a title bar shows it.
    if (auto* layout = qobject_cast<QGridLayout*>(box.layout())) {
        const int captionWidth = box.fontMetrics().horizontalAdvance(box.windowTitle()) + 120;
        layout->addItem(new QSpacerItem(captionWidth, 0, QSizePolicy::Minimum, QSizePolicy::Fixed),
                        layout->rowCount(), 0, 1, layout->columnCount());
    }
    QEventLoop loop;
    QObject::connect(&box, &QDialog::finished, &loop, &QEventLoop::quit);
    OpenMessageBoxes::Opened(&box);
    box.show();
    // The box takes the keyboard, so that Enter closes it: a window manager would give it the
    // focus, but without one the keys would go on reaching the dialog.
    box.raise();
    box.activateWindow();
    OpenMessageBoxes::Shown(&box);
    loop.exec();
    OpenMessageBoxes::Closed(&box);
    return IDOK;
}

namespace {
std::atomic<bool> g_sleepsSkipped{false};
}

void SkipSleeps(bool skip) {
    g_sleepsSkipped = skip;
}

void Sleep(DWORD dwMilliseconds) {
    if (!g_sleepsSkipped) {
        std::this_thread::sleep_for(std::chrono::milliseconds(dwMilliseconds));
    }
}
