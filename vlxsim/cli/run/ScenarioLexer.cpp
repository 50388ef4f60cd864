/*
 * Cuts one scenario line into tokens in a single pass from left to right. LexLine skips blanks,
 * stops at a comment, and hands everything else to LexQuoted or LexWord, which move the shared
 * index past what they read. Both return an error instead of throwing, and the first error ends
 * the line. Positions are counted from 0 inside and become columns from 1 only when they are
 * stored in a Token or a LexedLine.
 */
#include "vlxsim/cli/run/ScenarioLexer.h"

#include <optional>

namespace vlxsim::cli::run {
namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

bool IsControl(char c) {
    // Where char is signed, a byte from 0x80 up would be negative and pass for one below 0x20. The
    // cast keeps UTF-8 text from being refused.
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && c != '\t') || byte == 0x7F;
}

// Where a line cannot be lexed, and why.
struct LexError {
    std::size_t at;
    const char* why;
};

// Reads the quoted text that begins at `i` into `token`; `i` ends past its closing quote.
std::optional<LexError> LexQuoted(const std::string& line, std::size_t& i, Token& token) {
    token.quoted = true;
    std::size_t j = i + 1;
    for (;; ++j) {
        if (j >= line.size()) {
            return LexError{i, "a text without its closing quote"};
        }
        if (IsControl(line[j])) {
            return LexError{j, "a control character"};
        }
        // Only a backslash right before a quote is dropped. Any other stays, so a regular
        // expression such as "\d+" reaches the parser with its backslash.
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
        return LexError{i, "a blank must follow the closing quote"};
    }
    return std::nullopt;
}

// Reads the word that begins at `i` into `token`; `i` ends past it.
std::optional<LexError> LexWord(const std::string& line, std::size_t& i, Token& token) {
    std::size_t j = i;
    while (j < line.size() && !IsBlank(line[j]) && line[j] != '#' && line[j] != '"' &&
           !IsControl(line[j])) {
        ++j;
    }
    if (j < line.size() && line[j] == '"') {
        return LexError{j, "a quote inside a word"};
    }
    token.text = line.substr(i, j - i);
    i = j;
    return std::nullopt;
}

// The line up to END (where its comment begins), without the blanks around it.
std::string Trimmed(const std::string& line, std::size_t end) {
    std::size_t first = 0;
    while (first < end && IsBlank(line[first])) {
        ++first;
    }
    while (end > first && IsBlank(line[end - 1])) {
        --end;
    }
    return line.substr(first, end - first);
}

}  // namespace

LexedLine LexLine(const std::string& line) {
    LexedLine lexed;
    std::size_t end = line.size();  // of what is not comment
    const auto fail = [&](const LexError& error) {
        // Tokens read before the error are dropped, so a line that failed does not look partly
        // read.
        lexed.tokens.clear();
        lexed.errorColumn = static_cast<int>(error.at) + 1;
        lexed.error = error.why;
        return lexed;
    };
    for (std::size_t i = 0; i < line.size();) {
        const char c = line[i];
        if (IsControl(c)) {
            return fail({i, "a control character"});
        }
        if (IsBlank(c)) {
            ++i;
            continue;
        }
        if (c == '#') {
            end = i;
            // The comment is discarded, yet a control character in it still refuses the line.
            for (std::size_t j = i; j < line.size(); ++j) {
                if (IsControl(line[j])) {
                    return fail({j, "a control character"});
                }
            }
            break;
        }
        Token token;
        token.column = static_cast<int>(i) + 1;
        if (const std::optional<LexError> error =
                c == '"' ? LexQuoted(line, i, token) : LexWord(line, i, token)) {
            return fail(*error);
        }
        lexed.tokens.push_back(std::move(token));
    }
    lexed.source = Trimmed(line, end);
    return lexed;
}

}  // namespace vlxsim::cli::run
