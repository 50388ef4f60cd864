// Fuzzes the field conversions with arbitrary UTF-16 texts of any length against plain
// reference versions of the same rules.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ui/NumberFormats.h"

namespace {

bool IsBlank(std::uint32_t c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}
int HexDigit(std::uint32_t c) {
    if (c >= '0' && c <= '9')
        return int(c - '0');
    if (c >= 'a' && c <= 'f')
        return int(c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
        return int(c - 'A' + 10);
    return -1;
}

// Decimal: blanks, a sign, digits; saturated to the int range.
int ReferenceDecimal(const std::wstring& text) {
    std::size_t i = 0;
    while (i < text.size() && IsBlank(std::uint32_t(text[i])))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == L'+' || text[i] == L'-'))
        negative = text[i++] == L'-';
    long long value = 0;
    for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
        value = std::min<long long>(value * 10 + (text[i] - L'0'), 1LL << 40);
    }
    value = negative ? -value : value;
    return int(std::max<long long>(INT32_MIN, std::min<long long>(INT32_MAX, value)));
}

// Hexadecimal: units cut to 8 bits up to the first zero byte, blanks, a sign, an 0x prefix
// followed by a digit, digits; the low 32 bits, negated modulo 2^32.
std::uint32_t ReferenceHex(const std::wstring& text) {
    std::string bytes;
    for (wchar_t unit : text) {
        const char byte = char(std::uint32_t(unit) & 0xFF);
        if (byte == 0)
            break;
        bytes += byte;
    }
    std::size_t i = 0;
    while (i < bytes.size() && IsBlank(std::uint8_t(bytes[i])))
        ++i;
    bool negative = false;
    if (i < bytes.size() && (bytes[i] == '+' || bytes[i] == '-'))
        negative = bytes[i++] == '-';
    if (i + 2 < bytes.size() + 0 && bytes[i] == '0' &&
        (bytes[i + 1] == 'x' || bytes[i + 1] == 'X') && HexDigit(std::uint8_t(bytes[i + 2])) >= 0) {
        i += 2;
    }
    std::uint32_t value = 0;
    for (; i < bytes.size() && HexDigit(std::uint8_t(bytes[i])) >= 0; ++i) {
        value = value * 16 + std::uint32_t(HexDigit(std::uint8_t(bytes[i])));
    }
    return negative ? 0u - value : value;
}

void Check(bool condition) {
    if (!condition)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::wstring text;
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        text.push_back(wchar_t(data[i] | (data[i + 1] << 8)));
    }
    // Decimal reads come through a buffer of 10 or 20 units: at most 9 or 19 arrive, and the
    // text ends at its first zero unit as the window system's text would.
    const std::wstring whole = text.substr(0, text.find(L'\0'));
    for (std::size_t limit : {10u, 20u}) {
        const std::wstring arrived = whole.substr(0, limit - 1);
        Check(DecimalTextToInt(arrived.c_str()) == ReferenceDecimal(arrived));
    }
    Check(HexTextToValue(text) == ReferenceHex(text));

    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4 && i < size; ++i)
        value |= std::uint32_t(data[i]) << (8 * i);
    const std::wstring shown = ValueToHexText(value);
    Check(!shown.empty() && shown.size() <= 8);
    Check(HexTextToValue(shown) == value);
    return 0;
}
