#pragma once
// A text as a JSON string: quoted, with quotes, backslashes and control characters escaped.

#include <cstdio>
#include <string>
#include <string_view>

namespace vlxsim::cli {

inline std::string JsonString(const std::string& text) {
    std::string json = "\"";
    for (const unsigned char c : text) {
        if (c == '"' || c == '\\') {
            json += '\\';
            json += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            json += escaped;
        } else {
            json += static_cast<char>(c);
        }
    }
    return json + "\"";
}

// A JSON object written a field at a time, in the order given: compact ({"a":1,"b":"x"}), as a
// recording's lines are, or spaced ({"a": 1, "b": "x"}), as `vlxsim status --json` is. Names are
// the program's own, written as they are.
class JsonObject {
  public:
    enum class Style { kCompact, kSpaced };
    explicit JsonObject(Style style = Style::kCompact) : m_spaced(style == Style::kSpaced) {}

    // A value already written as JSON: a number, true, null, an array.
    JsonObject& Raw(std::string_view name, std::string_view json) {
        if (m_text.size() > 1) {
            m_text += m_spaced ? ", " : ",";
        }
        m_text += '"';
        m_text += name;
        m_text += m_spaced ? "\": " : "\":";
        m_text += json;
        return *this;
    }
    JsonObject& Text(std::string_view name, const std::string& text) {
        return Raw(name, JsonString(text));
    }
    template <typename Integer>
    JsonObject& Whole(std::string_view name, Integer value) {
        return Raw(name, std::to_string(value));
    }
    std::string Close() const { return m_text + "}"; }

  private:
    bool m_spaced;
    std::string m_text = "{";
};

}  // namespace vlxsim::cli
