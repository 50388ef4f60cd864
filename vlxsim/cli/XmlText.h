#pragma once
// Text put into XML (the drawings, the JUnit report): the markup characters as entities, a line
// break as a character reference, and the bytes XML 1.0 cannot carry at all (control
// characters, bytes that are no UTF-8, U+FFFE and U+FFFF) written out as \xHH, so that what an
// untrusted recording, scenario or program holds can neither end an element nor make the
// document ill-formed.

#include <cstddef>
#include <cstdio>
#include <string>

namespace vlxsim::cli {

namespace xml_text {

// The length of the UTF-8 sequence that starts at `i` if it is one XML 1.0 allows, else 0.
inline std::size_t AllowedSequence(const std::string& text, std::size_t i) {
    const auto at = [&](std::size_t k) {
        return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0;
    };
    const unsigned char lead = at(0);
    const auto follows = [&](std::size_t k, unsigned char low = 0x80, unsigned char high = 0xBF) {
        return at(k) >= low && at(k) <= high;
    };
    if (lead >= 0xC2 && lead <= 0xDF) {
        return follows(1) ? 2 : 0;
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
        const unsigned char high = lead == 0xED ? 0x9F : 0xBF;  // no surrogates
        if (!follows(1, low, high) || !follows(2)) {
            return 0;
        }
        return lead == 0xEF && at(1) == 0xBF && at(2) >= 0xBE ? 0 : 3;  // U+FFFE, U+FFFF
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
        const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
        return follows(1, low, high) && follows(2) && follows(3) ? 4 : 0;
    }
    return 0;
}

}  // namespace xml_text

// In an element's content (`content`), quotes and line breaks stay as they are.
inline std::string XmlEscaped(const std::string& text, bool content = false) {
    std::string escaped;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '&':
                escaped += "&amp;";
                break;
            case '<':
                escaped += "&lt;";
                break;
            case '>':
                escaped += "&gt;";
                break;
            case '"':
                escaped += content ? "\"" : "&quot;";
                break;
            case '\'':
                escaped += content ? "'" : "&#39;";
                break;
            case '\n':
                escaped += content ? "\n" : "&#10;";
                break;
            default:
                if (byte >= 0x80) {
                    if (const std::size_t length = xml_text::AllowedSequence(text, i)) {
                        escaped.append(text, i, length);
                        i += length - 1;
                        break;
                    }
                }
                if ((byte < 0x20 && c != '\t') || byte >= 0x7F) {
                    char code[8];
                    std::snprintf(code, sizeof code, "\\x%02x", byte);
                    escaped += code;
                } else {
                    escaped += c;
                }
        }
    }
    return escaped;
}

}  // namespace vlxsim::cli
