/*
 * Scans a line once from the left and cuts it into tokens that carry their columns, so that a
 * refusal can point at the word it concerns. Each round of the loop deals with one blank, comment,
 * quoted text or bare word and moves i past what it took. The first fault ends the scan through
 * the fail lambda, which drops the tokens already read. What stands before the comment is trimmed
 * at the end and kept as the source.
 */
#include "vlxsim/cli/run/ScenarioLexer.h"

namespace vlxsim::cli::run {
namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// The cast matters where char is signed: the bytes of a UTF-8 letter would be negative there and
// pass for controls.
bool IsControl(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && c != '\t') || byte == 0x7F;
}

}  // namespace

LexedLine LexLine(const std::string& line) {
    LexedLine lexed;
    std::size_t end = line.size();  // of what is not comment
    std::size_t i = 0;
    const auto fail = [&](std::size_t at, const char* why) {
        lexed.tokens.clear();
        lexed.errorColumn = static_cast<int>(at) + 1;
        lexed.error = why;
        return lexed;
    };
    while (i < line.size()) {
        const char c = line[i];
        if (IsControl(c)) {
            return fail(i, "a control character");
        }
        if (IsBlank(c)) {
            ++i;
            continue;
        }
        if (c == '#') {
            end = i;
            for (std::size_t j = i; j < line.size(); ++j) {
                if (IsControl(line[j])) {
                    return fail(j, "a control character");
                }
            }
            break;
        }
        Token token;
        token.column = static_cast<int>(i) + 1;
        if (c == '"') {
            token.quoted = true;
            std::size_t j = i + 1;
            for (;; ++j) {
                if (j >= line.size()) {
                    return fail(i, "a text without its closing quote");
                }
                if (IsControl(line[j])) {
                    return fail(j, "a control character");
                }
                // Any other backslash stays in the text, so \d reaches a regular expression whole.
                // As \" is read as a quote, a text cannot end in a backslash.
                if (line[j] == '\\' && j + 1 < line.size() && line[j + 1] == '"') {
                    token.text += '"';
                    ++j;
                } else if (line[j] == '"') {
                    break;
                } else {
                    token.text += line[j];
                }
            }
            i = j + 1;
            if (i < line.size() && !IsBlank(line[i]) && line[i] != '#') {
                return fail(i, "a blank must follow the closing quote");
            }
        } else {
            std::size_t j = i;
            // A control character ends the word here and is refused on the next round. "#" needs
            // no blank before it: 8#x is the word 8 and a comment.
            while (j < line.size() && !IsBlank(line[j]) && line[j] != '#' && line[j] != '"' &&
                   !IsControl(line[j])) {
                ++j;
            }
            if (j < line.size() && line[j] == '"') {
                return fail(j, "a quote inside a word");
            }
            token.text = line.substr(i, j - i);
            i = j;
        }
        lexed.tokens.push_back(std::move(token));
    }
    std::size_t first = 0;
    while (first < end && IsBlank(line[first])) {
        ++first;
    }
    while (end > first && IsBlank(line[end - 1])) {
        --end;
    }
    lexed.source = line.substr(first, end - first);
    return lexed;
}

}  // namespace vlxsim::cli::run
