#pragma once
// Text put into XML (the drawings, the JUnit report): the markup characters as entities, a line
// break as a character reference, and the control characters XML 1.0 cannot carry at all
// written out as \xHH, so that what an untrusted recording or scenario holds can neither end an
// element nor make the document ill-formed.

#include <cstdio>
#include <string>

namespace vlxsim::cli {

inline std::string XmlEscaped(const std::string& text) {
    std::string escaped;
    for (const char c : text) {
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
                escaped += "&quot;";
                break;
            case '\'':
                escaped += "&#39;";
                break;
            case '\n':
                escaped += "&#10;";
                break;
            default:
                if ((byte < 0x20 && c != '\t') || byte == 0x7F) {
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
