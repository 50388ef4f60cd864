#pragma once
// A scenario's regular expression, compiled once. It is written in ECMAScript's syntax and
// matched by RE2, in time linear in the line's length: a pattern such as "^(a|a)*c$" cannot stall
// an expectation past its `within`. What has no linear-time match (back-references, look-ahead)
// is refused when the scenario is read.

#include <memory>
#include <string>

namespace vlxsim::cli::run {

class Pattern {
  public:
    // "" when the text is a regular expression that can be matched, else why not.
    static std::string Refusal(const std::string& text);
    // The text's Refusal must be "".
    explicit Pattern(const std::string& text);
    ~Pattern();
    Pattern(const Pattern&) = delete;
    Pattern& operator=(const Pattern&) = delete;

    // Whether it matches somewhere in the line.
    bool FoundIn(const std::string& line) const;

  private:
    struct Compiled;
    std::unique_ptr<Compiled> m_compiled;
};

}  // namespace vlxsim::cli::run
