/*
 * Moves values between the dialog's text fields and numbers, leaving the parsing and formatting to
 * the NumberFormats functions.
 */
#include "ui/FieldAccess.h"

#include <algorithm>

#include "framework/WinApi.h"
#include "ui/NumberFormats.h"

int ReadDecimalField(const CWnd& dialog, int id, int limit) {
    wchar_t buffer[kFieldBufferUnits] = {};  // the handler's field buffer
    // The smaller bound keeps a larger limit from overrunning the buffer. With limit 10, the text
    // 1234567890 arrives as 123456789.
    dialog.GetDlgItemText(id, buffer, std::min(limit, kFieldBufferUnits));
    return DecimalTextToInt(buffer);
}

std::uint32_t ReadHexField(const CWnd& dialog, int id) {
    std::wstring text;
    dialog.GetDlgItemText(id, text);
    return HexTextToValue(text);
}

void WriteHexField(CWnd& dialog, int id, std::uint32_t value) {
    dialog.SetDlgItemText(id, ValueToHexText(value).c_str());
}

void WriteFieldText(CWnd& dialog, int id, LPCTSTR text) {
    dialog.SetDlgItemText(id, text);
}

void ShowErrorBox(LPCTSTR text) {
    MessageBox(nullptr, text, _T("Quillmere"), MB_OK);
}
