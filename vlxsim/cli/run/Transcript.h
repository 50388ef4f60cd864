#pragma once
// What a program wrote on one of its streams, kept for the report: the last 64 KiB of it, and
// when more came, a note of how much before them was left out.

#include <cstddef>
#include <cstdint>
#include <string>

namespace vlxsim::cli::run {

class Transcript {
  public:
    static constexpr std::size_t kKept = 64 * 1024;

    void Add(const char* data, std::size_t size) {
        m_text.append(data, size);
        m_written += size;
        if (m_text.size() > 2 * kKept) {
            m_text.erase(0, m_text.size() - kKept);  // in steps, so appending stays linear
        }
    }
    // The text kept, after the note when some was left out.
    std::string Text() const {
        const std::size_t kept = m_text.size() > kKept ? kKept : m_text.size();
        const std::uint64_t left = m_written - kept;
        std::string text;
        if (left > 0) {
            text = "[vlxsim: the first " + std::to_string(left) + " bytes of " +
                   std::to_string(m_written) + " are left out]\n";
        }
        return text + m_text.substr(m_text.size() - kept);
    }

  private:
    std::string m_text;
    std::uint64_t m_written = 0;
};

}  // namespace vlxsim::cli::run
