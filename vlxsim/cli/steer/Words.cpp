/*
 * Takes typed words, such as slots, operations, numbers and durations, one after another from a
 * Cursor over tokens. Each taker either returns a good value or throws a Refusal with the column
 * and a kind, by which the parser may reword it. A quoted token is never read as a keyword, slot,
 * number, duration or operation.
 */
#include "vlxsim/cli/steer/Words.h"

#include <optional>

#include "vlxsim/Decimal.h"
#include "vlxsim/cli/run/ScenarioParser.h"
#include "vlxsim/cli/steer/Vocabulary.h"
#include "vlxsim/vlxsim.h"

namespace vlxsim::cli::steer {

// Never returns, so the callers below may use their optional value after it without another check.
void Refuse(const Token& token, const std::string& what, Refusal::Kind kind) {
    throw Refusal{token.column, what, kind};
}

const Token& Cursor::Take(const std::string& wanted) {
    if (AtEnd()) {
        throw Refusal{m_endColumn, "expected " + wanted + " here"};
    }
    return m_tokens[m_next++];
}

void Cursor::Expect(const char* word) {
    const int column = Column();
    // The end is checked first, because the token may be looked at only when there is one.
    if (AtEnd() || m_tokens[m_next].quoted || m_tokens[m_next].text != word) {
        throw Refusal{column, std::string("expected \"") + word + "\" here"};
    }
    ++m_next;
}

// On a mismatch the cursor stays where it is, so the caller can try another word.
bool Cursor::TakeIf(const char* word) {
    if (!AtEnd() && !m_tokens[m_next].quoted && m_tokens[m_next].text == word) {
        ++m_next;
        return true;
    }
    return false;
}

void Cursor::End() {
    if (!AtEnd()) {
        throw Refusal{Column(), "nothing more was expected here"};
    }
}

int TakeSlot(Cursor& cursor, bool allowAll) {
    const char* wanted = allowAll ? "a slot from 0 to 7, or all" : "a slot from 0 to 7";
    const int column = cursor.Column();
    // Checked here rather than left to Take, so that a missing slot is refused with the same kind
    // as a bad one.
    if (cursor.AtEnd()) {
        throw Refusal{column, std::string("expected ") + wanted + " here", Refusal::kSlot};
    }
    const Token& token = cursor.Take(wanted);
    if (allowAll && token.text == "all" && !token.quoted) {
        return VLXSIM_ALL_SLOTS;
    }
    const std::optional<int> slot = token.quoted ? std::nullopt : ParseSlot(token.text);
    if (!slot) {
        Refuse(token, std::string(wanted) + ", not \"" + token.text + "\"", Refusal::kSlot);
    }
    return *slot;
}

std::int64_t TakeDuration(Cursor& cursor) {
    const Token& token = cursor.Take("a duration (250ms, 1.5s, 2m)");
    const std::optional<std::int64_t> ms =
        token.quoted ? std::nullopt : run::ParseDuration(token.text);
    if (!ms) {
        Refuse(token,
               "a duration such as 250ms, 1.5s or 2m (whole milliseconds, at most a week), "
               "not \"" +
                   token.text + "\"");
    }
    return *ms;
}

std::int64_t TakeNumber(Cursor& cursor, const std::string& what, std::int64_t low,
                        std::int64_t high, Refusal::Kind kind) {
    const Token& token = cursor.Take(what);
    const std::optional<std::int64_t> value =
        token.quoted ? std::nullopt : ParseDecimal(token.text, low, high);
    if (!value) {
        Refuse(token, what + ", not \"" + token.text + "\"", kind);
    }
    return *value;
}

int TakeOp(Cursor& cursor) {
    const Token& token = cursor.Take("an operation (as vlxsim fail names them)");
    const int op = token.quoted ? -1 : ParseOp(token.text);
    // 0 is an operation too, so only a negative number means none was found.
    if (op < 0) {
        Refuse(token, "no operation is called \"" + token.text + "\"", Refusal::kOp);
    }
    return op;
}

std::vector<Token> ArgumentWords(const std::vector<std::string>& args) {
    std::vector<Token> words;
    for (std::size_t i = 0; i < args.size(); ++i) {
        // An argument's column is its position counted from 1, so three arguments stand at 1, 2
        // and 3, and SteerCommand puts the end at 4. None counts as quoted, so "all" and numbers
        // are read as such.
        words.push_back({args[i], static_cast<int>(i) + 1, false});
    }
    return words;
}

}  // namespace vlxsim::cli::steer
