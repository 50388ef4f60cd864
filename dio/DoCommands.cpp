// "Write DO", "Clear DO" and "Read DO": one connection, one DO call, the close, then the
// result or the error box.

#include "dio/DoCommands.h"

#include "ui/FieldAccess.h"
#include "ui/WatchdogDlg.h"
#include "vlxsdk/vlxsdk.h"

// Each handler reads its fields afresh, makes one library call in which 0 means failure, and
// closes the connection before any error box, so none is held while the box is up. Only a write
// changes this slot.
std::atomic<std::int32_t> g_nWdtSlot{0};

void CWatchdogDlg::OnWriteDo() {
    const int32_t hPort = uart_Open("");
    const int slot = ReadDecimalField(*this, IDC_SLOT, kDoCommandSlotLimit);
    // Relaxed order is enough because the slot number stands alone: no other data is published
    // with it.
    g_nWdtSlot.store(slot, std::memory_order_relaxed);  // whatever the write's outcome
    const int channels = ReadDecimalField(*this, IDC_CHANNELS, kDecimalFieldLimit);
    const uint32_t value = ReadHexField(*this, IDC_DO_VALUE);
    const int32_t result = vlx_WriteDO(hPort, slot, channels, value);
    uart_Close(hPort);
    if (result == 0) {
        ShowErrorBox(_T("Write DO error"));
    }
}

void CWatchdogDlg::OnClearDo() {
    const int32_t hPort = uart_Open("");
    const int slot = ReadDecimalField(*this, IDC_SLOT, kDoCommandSlotLimit);
    const int channels = ReadDecimalField(*this, IDC_CHANNELS, kDecimalFieldLimit);
    // Clearing writes 0 and leaves g_nWdtSlot alone: after a write to slot 0, clearing slot 1
    // still leaves 0 there.
    const int32_t result = vlx_WriteDO(hPort, slot, channels, 0);
    uart_Close(hPort);
    if (result == 0) {
        ShowErrorBox(_T("Clear DO error"));
    }
}

void CWatchdogDlg::OnReadDo() {
    const int32_t hPort = uart_Open("");
    uint32_t value = 0;
    const int slot = ReadDecimalField(*this, IDC_SLOT, kDoCommandSlotLimit);
    const int channels = ReadDecimalField(*this, IDC_CHANNELS, kDecimalFieldLimit);
    const int32_t result = vlx_ReadDO(hPort, slot, channels, &value);
    uart_Close(hPort);
    if (result == 0) {
        ShowErrorBox(_T("READ DO error"));
        // A failed read leaves the readback field's earlier text in place.
        return;
    }
    WriteHexField(*this, IDC_DO_READBACK, value);
}
