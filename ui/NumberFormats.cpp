// Field texts to numbers and back, on the standard library's conversions.

#include "ui/NumberFormats.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cwchar>

namespace {

// Exactly the six blanks, whatever the user's locale says is a space: the library's own
// conversions would also skip a no-break or em space under some locales.
template <class Char>
bool IsBlank(Char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsDecimalDigit(wchar_t c) {
    return c >= L'0' && c <= L'9';
}

bool IsHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

int DecimalTextToInt(const wchar_t* text) {
    while (IsBlank(*text)) {
        ++text;
    }
    const wchar_t* digits = (*text == L'+' || *text == L'-') ? text + 1 : text;
    if (!IsDecimalDigit(*digits)) {
        return 0;
    }
    // A number outside the int range gives the nearest int.
    const long value = std::wcstol(text, nullptr, 10);
    if (value > INT_MAX) {
        return INT_MAX;
    }
    if (value < INT_MIN) {
        return INT_MIN;
    }
    return static_cast<int>(value);
}

std::uint32_t HexTextToValue(const std::wstring& text) {
    // Each UTF-16 unit is cut to its low 8 bits. The scan buffer is zero-filled and never
    // shorter than 20 bytes; a longer text is scanned whole from a buffer of its own size.
    std::string scan(std::max<std::size_t>(text.size() + 1, 20), '\0');
    for (std::size_t i = 0; i < text.size(); ++i) {
        scan[i] = static_cast<char>(static_cast<std::uint32_t>(text[i]) & 0xFF);
    }
    const char* p = scan.c_str();  // ends at the first zero byte
    while (IsBlank(*p)) {
        ++p;
    }
    std::string number;
    if (*p == '+' || *p == '-') {
        number += *p++;
    }
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && IsHexDigit(p[2])) {
        p += 2;
    }
    const char* digits = p;
    while (IsHexDigit(*p)) {
        ++p;
    }
    // Only the low 32 bits are kept, so of more than 8 digits only the last 8 count; a minus
    // sign then wraps the value modulo 2^32.
    const char* kept = p - digits > 8 ? p - 8 : digits;
    number.append(kept, p);
    unsigned long value = 0;
    if (kept == p || std::sscanf(number.c_str(), "%lx", &value) != 1) {
        return 0;
    }
    return static_cast<std::uint32_t>(value);
}

std::wstring ValueToHexText(std::uint32_t value) {
    wchar_t buffer[kFieldBufferUnits];
    std::swprintf(buffer, kFieldBufferUnits, L"%x", value);
    return buffer;
}
