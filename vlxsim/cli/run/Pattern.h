#pragma once
// A scenario's regular expression (ECMAScript), compiled once. Only Pattern.cpp includes <regex>:
// GCC 12 warns falsely inside libstdc++'s regex compiler when built with the sanitizers, and the
// build takes every warning for an error.

#include <memory>
#include <string>

namespace vlxsim::cli::run {

class Pattern {
  public:
    // False when the text is not a regular expression, or holds a run of more than six digits.
    static bool Valid(const std::string& text);
    // The text must be Valid.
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
