/*
 * Checks and compiles regular expressions, rewriting each from ECMAScript's syntax into RE2's
 * before RE2 sees it. Translator makes one pass over the text: m_at is how far it has read, m_out
 * what it has written, and whatever it cannot carry over is thrown as a Refused. Refusal runs the
 * translation and a trial compilation, and turns either failure into a message. The constructor
 * repeats both steps without catching anything, so Refusal has to come first and return an empty
 * string. FoundIn then searches lines with the expression the constructor kept.
 */
#include "vlxsim/cli/run/Pattern.h"

#include <re2/re2.h>

#include <cctype>
#include <cstdio>
#include <vector>

namespace vlxsim::cli::run {
namespace {

constexpr int kLargestRepeat = 1000;  // RE2's own bound
// Stands both for "no atom to repeat" in m_atom and for a failed find in Class.
constexpr std::size_t kNone = std::string::npos;

// Why the text is refused, the whole message.
struct Refused {
    std::string why;
};

// The mask keeps the result at two digits, so the four characters and the ending null fit the
// buffer.
std::string Byte(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "\\x%02X", value & 0xFFu);
    return text;
}

// A character that stands for itself, in or out of a class.
std::string Literal(char c) {
    // The <cctype> functions need a value in unsigned char's range, and a plain char may be
    // negative.
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '_') {
        return std::string(1, c);
    }
    // RE2 takes a backslash before ASCII punctuation as that character itself, so "." becomes "\."
    // and "-" in a class cannot turn into a range. Spaces, control characters and bytes from 0x80
    // up go out as hexadecimal, a space as "\x20".
    if (byte < 0x80 && std::ispunct(byte)) {
        return std::string{'\\', c};
    }
    return Byte(byte);
}

// Rewrites a pattern in ECMAScript's syntax (as libstdc++'s std::regex reads it) into RE2's with
// the same meaning on a line of bytes: "." leaves out "\r" as well as "\n", "\s" takes "\v", "[]"
// matches nothing and "[^]" anything, an escaped letter without a meaning is the letter (RE2
// gives "\z", "\Q", "\C" meanings of their own), and a repeat of a repeat is grouped. "\cX" is
// the control character, as ECMAScript has it (libstdc++ takes it for X).
class Translator {
  public:
    // Keeps a reference, so the text must outlive the translator.
    explicit Translator(const std::string& text) : m_text(text) {}

    std::string Translate() {
        while (m_at < m_text.size()) {
            const char c = m_text[m_at++];
            // A "{" that starts no count falls through to Atom and comes out escaped: "a{,5}"
            // becomes "a\{\,5\}".
            if (c == '*' || c == '+' || c == '?' || (c == '{' && RepeatAhead())) {
                Repeat(c);
                continue;
            }
            // Anything but a repeat ends a run of repeats, so the next one applies to a fresh atom
            // and needs no grouping.
            m_repeated = false;
            if (c == '|') {
                // Each alternative starts with nothing to repeat, so "a|*" is refused.
                m_atom = kNone;
                m_out += c;
            } else if (c == '(') {
                OpenGroup();
            } else if (c == ')') {
                CloseGroup();
            } else if (c == '^' || c == '$') {
                m_atom = kNone;  // an assertion: nothing to repeat
                m_out += c;
            } else {
                Atom(c);
            }
        }
        if (!m_groups.empty()) {
            throw NotRegex("a ( without its )");
        }
        return m_out;
    }

    // Only builds the message and leaves the throwing to the caller, since Refusal also uses it to
    // word RE2's own errors.
    Refused NotRegex(const std::string& why) const {
        return {"not a regular expression: \"" + m_text + "\": " + why};
    }

  private:
    // A repeat, C its first character, of the atom before it.
    void Repeat(char c) {
        if (m_atom == kNone) {
            throw NotRegex("a repeat with nothing before it");
        }
        // Wraps the atom with the repeat it already has, as RE2 does not take one repeat directly
        // upon another: "a*{2}" becomes "(?:a*){2}". Open groups start before m_atom, so the
        // insertion leaves the positions in m_groups right, and m_atom now points at the new
        // group, ready for a third repeat.
        if (m_repeated) {
            m_out.insert(m_atom, "(?:");
            m_out += ')';
        }
        m_out += c == '{' ? TakeRepeat() : std::string(1, c);
        if (Take('?')) {
            m_out += '?';  // as few as can be
        }
        m_repeated = true;
    }

    // The start is noted before the parenthesis is written, so that CloseGroup can make the whole
    // group the atom. Until something follows, there is nothing to repeat: "(*" is refused.
    void OpenGroup() {
        m_groups.push_back(m_out.size());
        m_atom = kNone;
        if (!Take('?')) {
            m_out += '(';
            return;
        }
        if (m_at < m_text.size() && (m_text[m_at] == '=' || m_text[m_at] == '!')) {
            throw Unmatchable("look-ahead, (?= and (?!,");
        }
        if (!Take(':')) {
            throw NotRegex("(? is followed by : alone");
        }
        m_out += "(?:";
    }

    void CloseGroup() {
        if (m_groups.empty()) {
            throw NotRegex("a ) without its (");
        }
        // A repeat after the ")" covers the group from its "(": "(ab)+{2}" becomes "(?:(ab)+){2}".
        m_atom = m_groups.back();
        m_groups.pop_back();
        m_out += ')';
    }

    // A class, the any-character dot, an escape or a literal, C its first character.
    void Atom(char c) {
        m_atom = m_out.size();
        if (c == '[') {
            m_out += Class();
        } else if (c == '.') {
            m_out += "[^\\n\\r]";
        } else if (c == '\\') {
            bool assertion = false;
            m_out += Escape(false, &assertion);
            if (assertion) {
                // "\b" and "\B" match a position and not a character, so a repeat after them is
                // refused as it is after "^".
                m_atom = kNone;
            }
        } else {
            m_out += Literal(c);
        }
    }

    Refused Unmatchable(const std::string& what) const {
        return {"\"" + m_text + "\": " + what +
                " cannot be matched in linear time, and is not supported"};
    }

    bool Take(char c) {
        if (m_at < m_text.size() && m_text[m_at] == c) {
            ++m_at;
            return true;
        }
        return false;
    }

    bool Digit(std::size_t at) const {
        return at < m_text.size() && m_text[at] >= '0' && m_text[at] <= '9';
    }

    // Whether "{" (just taken) starts a repeat count: {N}, {N,} or {N,M}. Otherwise it is a "{".
    bool RepeatAhead() const {
        // Looks ahead with its own index and leaves m_at alone, so a "{" that is no repeat loses
        // nothing.
        std::size_t at = m_at;
        if (!Digit(at)) {
            return false;
        }
        while (Digit(at)) {
            ++at;
        }
        if (at < m_text.size() && m_text[at] == ',') {
            ++at;
            while (Digit(at)) {
                ++at;
            }
        }
        return at < m_text.size() && m_text[at] == '}';
    }

    int TakeCount() {
        int count = 0;
        while (Digit(m_at)) {
            // Stops at 1001, which keeps a long run of digits from overflowing and still marks it
            // as too large: from 1001 a further digit gives at least 10010, cut back to 1001.
            count = std::min(count * 10 + (m_text[m_at++] - '0'), kLargestRepeat + 1);
        }
        if (count > kLargestRepeat) {
            throw NotRegex("a repeat count of at most 1000");
        }
        return count;
    }

    // Relies on RepeatAhead having seen the whole form, so a digit comes first and the "}" is
    // there to take. Counts are written anew from their values: "{02,5}" becomes "{2,5}", and
    // "{2,}" stays open-ended.
    std::string TakeRepeat() {
        const int least = TakeCount();
        std::string repeat = "{" + std::to_string(least);
        if (Take(',')) {
            repeat += ',';
            if (Digit(m_at)) {
                const int most = TakeCount();
                if (most < least) {
                    throw NotRegex("a repeat count from more to fewer");
                }
                repeat += std::to_string(most);
            }
        }
        Take('}');
        return repeat + "}";
    }

    unsigned TakeHex(int digits, const char* escape) {
        unsigned value = 0;
        for (int i = 0; i < digits; ++i) {
            if (m_at >= m_text.size() || !std::isxdigit(static_cast<unsigned char>(m_text[m_at]))) {
                throw NotRegex(std::string(escape) + " takes " + std::to_string(digits) +
                               " hexadecimal digits");
            }
            const char c = m_text[m_at++];
            // Each digit shifts the earlier ones up by four bits: "C5" gives 12, then 12 * 16 + 5
            // = 197.
            value = value * 16 + static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(c))
                                                           ? c - '0'
                                                           : std::tolower(c) - 'a' + 10);
        }
        return value;
    }

    // What follows a backslash (taken).
    std::string Escape(bool inClass, bool* assertion) {
        if (m_at >= m_text.size()) {
            throw NotRegex("a \\ at the end");
        }
        const char c = m_text[m_at++];
        switch (c) {
            case 'd':
            case 'D':
            case 'w':
            case 'W':
            case 'f':
            case 'n':
            case 'r':
            case 't':
            case 'v':
                return {'\\', c};
            case 's':
                // Inside a class the brackets are already open, so only the inner name is added:
                // "[\sx]" becomes "[[:space:]x]".
                return inClass ? "[:space:]" : "[[:space:]]";
            case 'S':
                return inClass ? "[:^space:]" : "[^[:space:]]";
            case 'b':
            case 'B':
                if (inClass) {
                    // In a class "\b" is the backspace, byte 0x08, and "\B" the plain letter.
                    return c == 'b' ? Byte('\b') : Literal(c);
                }
                *assertion = true;
                return {'\\', c};
            case '0':
                // Takes no digits after the zero: "\01" is the null byte followed by "1".
                return Byte(0);
            case 'x':
                return Byte(TakeHex(2, "\\x"));
            case 'u': {
                const unsigned value = TakeHex(4, "\\u");
                if (value > 0xFF) {
                    throw NotRegex(
                        "a line is matched byte by byte: \\u takes 0000 to 00FF, and a "
                        "character beyond is written as its bytes (\\xC5\\x81 for \\u0141)");
                }
                return Byte(value);
            }
            case 'c':
                if (m_at >= m_text.size() ||
                    !std::isalpha(static_cast<unsigned char>(m_text[m_at]))) {
                    throw NotRegex("\\c takes a letter");
                }
                // Upper and lower case give the same character: "J" is 74 and "j" 106, and both
                // leave 10, the line feed.
                return Byte(static_cast<unsigned char>(m_text[m_at++]) % 32);
            default:
                break;
        }
        if (c >= '1' && c <= '9') {
            if (inClass) {
                throw NotRegex("a back-reference in a class");
            }
            throw Unmatchable(std::string("a back-reference, \\") + c + ",");
        }
        return Literal(c);
    }

    // A class, from after its "[".
    std::string Class() {
        std::string out = "[";
        const bool negated = Take('^');
        if (negated) {
            out += '^';
        }
        if (Take(']')) {
            // A "]" right after the opening closes the class, so "[]a]" is an empty class followed
            // by "a]". The range covers all 256 bytes, and its negation therefore matches none.
            return negated ? "[\\x00-\\xFF]" : "[^\\x00-\\xFF]";
        }
        for (;;) {
            if (m_at >= m_text.size()) {
                throw NotRegex("a [ without its ]");
            }
            const char c = m_text[m_at++];
            if (c == ']') {
                return out + ']';
            }
            if (c == '\\') {
                bool assertion = false;
                out += Escape(true, &assertion);
            } else if (c == '-') {
                out += '-';  // a range, or a "-" at either end
            } else if (c == '[' && m_at < m_text.size() &&
                       (m_text[m_at] == ':' || m_text[m_at] == '.' || m_text[m_at] == '=')) {
                const char kind = m_text[m_at++];
                // Searches for both closing characters together, so the name may itself be a "]":
                // "[[.].]]" is a class holding "]".
                const std::size_t end = m_text.find(std::string{kind, ']'}, m_at);
                if (end == kNone) {
                    throw NotRegex(std::string("a [") + kind + " without its " + kind + "]");
                }
                const std::string name = m_text.substr(m_at, end - m_at);
                m_at = end + 2;
                if (kind == ':') {
                    // The name is passed on unchecked; RE2 decides whether it knows it.
                    out += "[:" + name + ":]";
                } else if (name.size() == 1) {
                    out += Literal(name[0]);
                } else {
                    throw NotRegex("a collating element of one character");
                }
            } else {
                out += Literal(c);
            }
        }
    }

    const std::string& m_text;
    std::size_t m_at = 0;
    std::string m_out;
    std::vector<std::size_t> m_groups;  // where each open group starts in m_out
    std::size_t m_atom = kNone;         // where what a repeat would apply to starts in m_out
    // Whether the atom at m_atom already carries a repeat.
    bool m_repeated = false;
};

RE2::Options Options() {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);  // a line is bytes, of any encoding
    // A bad pattern is reported through Refusal's result, so RE2 need not log it as well.
    options.set_log_errors(false);
    // Only whether a line matches is asked, so parentheses need not record what they matched.
    options.set_never_capture(true);
    return options;
}

std::string Why(const RE2& compiled) {
    switch (compiled.error_code()) {
        case RE2::ErrorBadCharRange:
            return "a range from a higher character to a lower";
        case RE2::ErrorBadCharClass:
            return "no such class";
        case RE2::ErrorRepeatSize:
        // RE2 also bounds nested repeats taken together, so counts that each pass TakeCount can
        // still be refused here, as in "a{100}{100}".
        case RE2::ErrorPatternTooLarge:
            return "too large";
        default:
            return compiled.error();
    }
}

}  // namespace

// Holds the RE2 object here so that the header need not include RE2.
struct Pattern::Compiled {
    explicit Compiled(const std::string& translated) : regex(translated, Options()) {}
    RE2 regex;
};

std::string Pattern::Refusal(const std::string& text) {
    Translator translator(text);
    try {
        const RE2 compiled(translator.Translate(), Options());
        // The message quotes the text as the scenario has it, not the translation that RE2 was
        // given.
        return compiled.ok() ? "" : translator.NotRegex(Why(compiled)).why;
    } catch (const Refused& refused) {
        return refused.why;
    }
}

// A Refused thrown here would leave the constructor uncaught, and a translation RE2 rejects would
// leave a pattern that matches no line.
Pattern::Pattern(const std::string& text)
    : m_compiled(std::make_unique<Compiled>(Translator(text).Translate())) {}

// Defined here because the unique_ptr can delete Compiled only where that type is complete.
Pattern::~Pattern() = default;

bool Pattern::FoundIn(const std::string& line) const {
    return RE2::PartialMatch(line, m_compiled->regex);
}

}  // namespace vlxsim::cli::run
