#pragma once
// Splits one line of a scenario into words and quoted texts, dropping its comment.

#include <string>
#include <vector>

namespace vlxsim::cli::run {

struct Token {
    std::string text;  // a quoted text without its quotes, \" read as "
    int column = 0;    // from 1, where the word or the opening quote stands
    bool quoted = false;
};

struct LexedLine {
    std::vector<Token> tokens;
    std::string source;   // the line without its comment or the blanks around it
    int errorColumn = 0;  // nonzero: the line cannot be read, for the reason given
    std::string error;
};

// Blanks (spaces, tabs) separate words; "#" outside a text starts a comment; a text runs from
// one double quote to the next that no backslash precedes. A control character other than a tab
// is refused, as is a text left open.
LexedLine LexLine(const std::string& line);

}  // namespace vlxsim::cli::run
