#pragma once
// How every handler reads its parameters from the dialog's fields and puts results back.

#include <cstdint>
#include <string>

#include "framework/Wnd.h"
#include "ui/NumberFormats.h"

// The limits of the decimal reads, in UTF-16 units with the terminating zero: the DO commands
// read the slot through 10, every other decimal read goes through 20.
constexpr int kDoCommandSlotLimit = 10;
constexpr int kDecimalFieldLimit = kFieldBufferUnits;

// The field as a decimal number, read through a buffer of `limit` UTF-16 units (one of the two
// limits above, the terminating zero counted, so at most limit - 1 characters arrive).
int ReadDecimalField(const CWnd& dialog, int id, int limit);
// The field's whole text as a hexadecimal number.
std::uint32_t ReadHexField(const CWnd& dialog, int id);
// The value as lowercase hexadecimal text without prefix or leading zeros.
void WriteHexField(CWnd& dialog, int id, std::uint32_t value);
void WriteFieldText(CWnd& dialog, int id, LPCTSTR text);
// The error message box: no owner, the handler's text, the tool's caption, one OK button.
void ShowErrorBox(LPCTSTR text);
