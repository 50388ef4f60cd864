/*
 * Converts between wide strings and QString unit by unit, so the text's length can change only
 * where a surrogate pair is made.
 */
#include "framework/src/WideText.h"

#include <cstdint>

QString FromWide(const wchar_t* text) {
    QString result;
    for (; text != nullptr && *text != 0; ++text) {
        const auto unit = static_cast<std::uint32_t>(*text);
        // Above 0xFFFF one element becomes two: 0x1F600 gives D83D, DE00.
        if (unit > 0xFFFF) {
            result.append(QChar(QChar::highSurrogate(unit)));
            result.append(QChar(QChar::lowSurrogate(unit)));
        } else {
            result.append(QChar(static_cast<char16_t>(unit)));
        }
    }
    return result;
}

QString FromWide(const std::wstring& text) {
    // The text ends at the first embedded null.
    return FromWide(text.c_str());
}

std::wstring ToWide(const QString& text) {
    std::wstring result;
    result.reserve(text.size());
    for (const QChar unit : text) {
        result.push_back(static_cast<wchar_t>(unit.unicode()));
    }
    return result;
}
