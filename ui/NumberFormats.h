#pragma once
// The number formats of the dialog's fields.

#include <cstdint>
#include <string>

// Every handler's field buffer holds this many UTF-16 units.
constexpr int kFieldBufferUnits = 20;

// Decimal: blanks, one sign, digits up to the first other character; no digit gives 0.
int DecimalTextToInt(const wchar_t* text);
// Hexadecimal: each unit cut to 8 bits, then blanks, one sign, an 0x prefix and digits.
std::uint32_t HexTextToValue(const std::wstring& text);
// Lowercase hexadecimal without prefix or leading zeros.
std::wstring ValueToHexText(std::uint32_t value);
