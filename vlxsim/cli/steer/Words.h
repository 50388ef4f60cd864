#pragma once
// The words of one statement, or of one command line, taken in order: each Take names what it
// wanted when it fails, as a Refusal at the word's column.

#include <cstdint>
#include <string>
#include <vector>

#include "vlxsim/cli/run/ScenarioLexer.h"

namespace vlxsim::cli::steer {

using run::Token;

struct Refusal {
    // What was wrong, so that the command can say it in its own words.
    enum Kind { kWords, kSlot, kOp, kNoSlot, kCount, kDelay };
    int column;
    std::string what;
    Kind kind = kWords;
};

[[noreturn]] void Refuse(const Token& token, const std::string& what,
                         Refusal::Kind kind = Refusal::kWords);

class Cursor {
  public:
    Cursor(const std::vector<Token>& tokens, int endColumn)
        : m_tokens(tokens), m_endColumn(endColumn) {}

    bool AtEnd() const { return m_next >= m_tokens.size(); }
    std::size_t Left() const { return m_tokens.size() - m_next; }
    int Column() const { return AtEnd() ? m_endColumn : m_tokens[m_next].column; }

    // The next word, which must be there.
    const Token& Take(const std::string& wanted);
    void Expect(const char* word);
    bool TakeIf(const char* word);
    void End();

  private:
    const std::vector<Token>& m_tokens;
    int m_endColumn;
    std::size_t m_next = 0;
};

// A slot from 0 to 7, or with allowAll "all" as VLXSIM_ALL_SLOTS.
int TakeSlot(Cursor& cursor, bool allowAll);
// "250ms", "1.5s", "2m", as ParseDuration reads them.
std::int64_t TakeDuration(Cursor& cursor);
std::int64_t TakeNumber(Cursor& cursor, const std::string& what, std::int64_t low,
                        std::int64_t high, Refusal::Kind kind = Refusal::kWords);
int TakeOp(Cursor& cursor);

// A command line's arguments as words, each at its place from 1.
std::vector<Token> ArgumentWords(const std::vector<std::string>& args);

}  // namespace vlxsim::cli::steer
