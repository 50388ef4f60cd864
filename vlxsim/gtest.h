/* GoogleTest on the simulated backplane: fixtures that give each test a backplane of its own and
 * assertions that mean what a scenario's `expect` means, checked by the library `vlxsim run`
 * checks them with (vlxsim/expect.h). Header-only; link vlxsdk::gtest (CMake,
 * find_package(vlxsdk COMPONENTS gtest)) or `pkg-config vlxsdk-gtest`.
 *
 *   class Watchdog : public vlxsim::testing::BackplaneTest {};   // private, on the manual clock
 *   TEST_F(Watchdog, FallsToTheSafeValue) {
 *       ASSERT_TRUE(vlx_SetModuleWDTConfig(Port(), 0, 1, 1, 0));
 *       EXPECT_VLXSIM_STATE(0, "expired", "1s");                // moves the clock on by 1 s
 *       EXPECT_VLXSIM("status 0 == EN,TO,SAFE");
 *   }
 *
 * A duration is std::chrono's (500ms, 2s; whole milliseconds) or the scenario language's text
 * ("1.2s"). A failure says what was expected, what was found and when. */
#ifndef VLXSIM_GTEST_H
#define VLXSIM_GTEST_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "vlxsdk/vlxsdk.h"
#include "vlxsim/expect.h"
#include "vlxsim/vlxsim.h"

extern char** environ;

namespace vlxsim {
namespace testing {

/* A duration as the scenario language writes it: from std::chrono (whole milliseconds, so that
 * 1500us does not compile rather than being cut) or a text such as "1.2s" or "500ms". */
class Duration {
  public:
    template <class Rep, class Period>
    Duration(std::chrono::duration<Rep, Period> duration)  // NOLINT: implicit, as a literal reads
        : m_text(Text(std::chrono::milliseconds(duration).count())) {}
    Duration(const char* text) : m_text(text != nullptr ? text : "") {}  // NOLINT
    Duration(std::string text) : m_text(std::move(text)) {}              // NOLINT
    const std::string& Text() const { return m_text; }

  private:
    // In the largest unit that holds it whole, as a scenario would write it.
    static std::string Text(long long ms) {
        return ms != 0 && ms % 60000 == 0  ? std::to_string(ms / 60000) + "m"
               : ms != 0 && ms % 1000 == 0 ? std::to_string(ms / 1000) + "s"
                                           : std::to_string(ms) + "ms";
    }

    std::string m_text;
};

/* A word of the status, or its bits named as `vlxsim status` prints them ("EN,TO,INT,SAFE"). */
class StatusWord {
  public:
    StatusWord(std::uint32_t word) : m_text(Hex(word)) {}                    // NOLINT
    StatusWord(int word) : m_text(Hex(static_cast<std::uint32_t>(word))) {}  // NOLINT
    StatusWord(const char* bits) : m_text(bits != nullptr ? bits : "") {}    // NOLINT
    StatusWord(std::string bits) : m_text(std::move(bits)) {}                // NOLINT
    const std::string& Text() const { return m_text; }

    static std::string Hex(std::uint32_t value) {
        char text[16];
        std::snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(value));
        return text;
    }

  private:
    std::string m_text;
};

/* A watchdog's state: off, running or expired, as vlxsim_WdtState or its name. */
class WdtState {
  public:
    WdtState(vlxsim_WdtState state)  // NOLINT
        : m_text(state == VLXSIM_WDT_RUNNING   ? "running"
                 : state == VLXSIM_WDT_EXPIRED ? "expired"
                                               : "off") {}
    WdtState(const char* name) : m_text(name != nullptr ? name : "") {}  // NOLINT
    const std::string& Text() const { return m_text; }

  private:
    std::string m_text;
};

/* One expectation, written as in a scenario without its word `expect`, checked now on this
 * process's backplane: on the manual clock its `within` or `for` moves the clock on, on the
 * system's it is waited out. */
inline ::testing::AssertionResult Expect(const std::string& expectation) {
    char message[4096] = "";
    const int held = vlxsim_Expect(expectation.c_str(), message, sizeof message);
    if (held == 1) {
        return ::testing::AssertionSuccess();
    }
    if (held == 0) {
        return ::testing::AssertionFailure() << "expect " << expectation << "\n" << message;
    }
    return ::testing::AssertionFailure()
           << "not an expectation: \"" << expectation << "\": " << message;
}

/* The expectations by name, as texts of the scenario language. */
inline std::string Within(const Duration* within) {
    return within == nullptr ? std::string() : " within " + within->Text();
}
inline std::string OutputsText(int slot, std::uint32_t value) {
    return "outputs " + std::to_string(slot) + " == " + StatusWord::Hex(value);
}
inline ::testing::AssertionResult Outputs(int slot, std::uint32_t value) {
    return Expect(OutputsText(slot, value));
}
inline ::testing::AssertionResult Outputs(int slot, std::uint32_t value, const Duration& within) {
    return Expect(OutputsText(slot, value) + Within(&within));
}
inline ::testing::AssertionResult State(int slot, const WdtState& state) {
    return Expect("state " + std::to_string(slot) + " " + state.Text());
}
inline ::testing::AssertionResult State(int slot, const WdtState& state, const Duration& within) {
    return Expect("state " + std::to_string(slot) + " " + state.Text() + Within(&within));
}
inline ::testing::AssertionResult Status(int slot, const StatusWord& status) {
    return Expect("status " + std::to_string(slot) + " == " + status.Text());
}
inline ::testing::AssertionResult Status(int slot, const StatusWord& status,
                                         const Duration& within) {
    return Expect("status " + std::to_string(slot) + " == " + status.Text() + Within(&within));
}
/* Refreshed at least every `every` through the next `span`. */
inline ::testing::AssertionResult Refreshed(int slot, const Duration& every, const Duration& span) {
    return Expect("refreshed " + std::to_string(slot) + " every <= " + every.Text() + " for " +
                  span.Text());
}
/* The least time left at a refresh since arming. */
inline ::testing::AssertionResult Margin(int slot, const Duration& atLeast) {
    return Expect("margin " + std::to_string(slot) + " >= " + atLeast.Text());
}
inline ::testing::AssertionResult NoExpiry(int slot, const Duration& span) {
    return Expect("no expiry " + std::to_string(slot) + " for " + span.Text());
}
/* A callback ran for the slot's interrupt; each counts once. */
inline ::testing::AssertionResult Interrupt(int slot, const Duration& within) {
    return Expect("interrupt " + std::to_string(slot) + Within(&within));
}
/* The backplane raised the slot's interrupt, whether or not a callback ran. */
inline ::testing::AssertionResult Raised(int slot, const Duration& within) {
    return Expect("raised " + std::to_string(slot) + Within(&within));
}

/* For EXPECT_PRED_FORMAT1: the result is the message as it stands. */
inline ::testing::AssertionResult Holds(const char*, const ::testing::AssertionResult& result) {
    return result;
}

/* Where a program's standard output goes: a pseudo-terminal (raw: no echo, no \r added), as
 * `vlxsim run` gives it, so that its stdio writes each line as it ends; or a pipe, where stdio
 * writes a block once it fills. */
enum class Output { Terminal, Pipe };

/* A program under test, started on the fixture's backplane in a process group of its own, its
 * standard output read line by line. Ended, with whatever it started, when this goes. */
class Program {
  public:
    Program(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
            Output output = Output::Terminal)
        : m_argv(argv), m_started(std::chrono::steady_clock::now()) {
        int out[2];
        if (argv.empty() || !OpenOutput(output, out)) {
            m_error = argv.empty() ? "no program given" : std::strerror(errno);
            return;
        }
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_adddup2(&files, out[1], STDOUT_FILENO);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        std::vector<char*> args, env;
        for (const std::string& word : argv) {
            args.push_back(const_cast<char*>(word.c_str()));
        }
        args.push_back(nullptr);
        for (const std::string& entry : environment) {
            env.push_back(const_cast<char*>(entry.c_str()));
        }
        env.push_back(nullptr);
        const int failed =
            posix_spawnp(&m_pid, argv[0].c_str(), &files, &attributes, args.data(), env.data());
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&files);
        close(out[1]);
        if (failed != 0) {
            m_pid = 0;
            m_error = argv[0] + ": " + std::strerror(failed);
            close(out[0]);
            return;
        }
        m_out = out[0];
        fcntl(m_out, F_SETFL, fcntl(m_out, F_GETFL) | O_NONBLOCK);
    }
    ~Program() {
        if (m_pid > 0 && !m_exited) {
            kill(-m_pid, SIGTERM);
            if (!WaitExit(std::chrono::seconds(2))) {
                kill(-m_pid, SIGKILL);
                int status = 0;
                waitpid(m_pid, &status, 0);
            }
        }
        if (m_pid > 0) {
            kill(-m_pid, SIGKILL);  // what it left behind in its group
        }
        if (m_out >= 0) {
            close(m_out);
        }
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    pid_t Pid() const { return m_pid; }
    bool Started() const { return m_pid > 0; }
    const std::string& Error() const { return m_error; }

    /* A line of its output matches the regular expression (ECMAScript, searched in the line)
     * within the time: the lines up to it are used up; a failure uses up none. */
    ::testing::AssertionResult ExpectLine(const std::string& pattern, const Duration& within) {
        std::regex expression;
        try {
            expression = std::regex(pattern);
        } catch (const std::regex_error& error) {
            return ::testing::AssertionFailure()
                   << "not a regular expression: \"" << pattern << "\": " << error.what();
        }
        const long long ms = Milliseconds(within);
        if (ms < 0) {
            return ::testing::AssertionFailure() << "not a duration: \"" << within.Text() << "\"";
        }
        if (!Started()) {
            return ::testing::AssertionFailure()
                   << "expect line \"" << pattern << "\": no program: " << m_error;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            for (std::size_t i = m_next; i < m_lines.size(); ++i) {
                if (std::regex_search(m_lines[i], expression)) {
                    m_next = i + 1;
                    return ::testing::AssertionSuccess();
                }
            }
            if (!ReadUntil(deadline)) {
                break;
            }
        }
        ::testing::AssertionResult failure = ::testing::AssertionFailure();
        failure << "expect line \"" << pattern << "\" within " << within.Text() << "\n"
                << "expected a line matching /" << pattern << "/, found "
                << (m_lines.size() - m_next)
                << (m_lines.size() - m_next == 1 ? " other line" : " other lines")
                << (m_eof ? " and the end of its output" : "") << ", at " << SinceStart()
                << " after it started";
        for (std::size_t i = m_next; i < m_lines.size(); ++i) {
            failure << "\n  " << m_lines[i];
        }
        return failure;
    }

    /* It ended with the status (128 + N for signal N) within the time. */
    ::testing::AssertionResult ExpectExit(int code, const Duration& within) {
        const long long ms = Milliseconds(within);
        if (ms < 0) {
            return ::testing::AssertionFailure() << "not a duration: \"" << within.Text() << "\"";
        }
        WaitExit(std::chrono::milliseconds(ms));
        ::testing::AssertionResult result = m_exited && m_status == code
                                                ? ::testing::AssertionSuccess()
                                                : ::testing::AssertionFailure();
        if (!result) {
            result << "expect exit " << code << " within " << within.Text() << "\n"
                   << "expected exit " << code << ", found "
                   << (!Started() ? "no program: " + m_error
                       : m_exited ? "exit " + std::to_string(m_status)
                                  : std::string("it still running"))
                   << ", at " << SinceStart() << " after it started";
        }
        return result;
    }

    /* Asks it to stop (SIGTERM), as `stop` in a scenario does. */
    void Stop() {
        if (m_pid > 0 && !m_exited) {
            kill(m_pid, SIGTERM);
        }
    }
    void Signal(int signal) {
        if (m_pid > 0 && !m_exited) {
            kill(m_pid, signal);
        }
    }

    /* The lines it wrote so far. */
    const std::vector<std::string>& Lines() {
        ReadUntil(std::chrono::steady_clock::now());
        return m_lines;
    }

  private:
    /* The reading end and the program's end of its output, both closed on exec. */
    static bool OpenOutput(Output output, int ends[2]) {
        if (output == Output::Pipe) {
            return pipe2(ends, O_CLOEXEC) == 0;
        }
        const int terminal = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128];
        if (terminal < 0 || grantpt(terminal) != 0 || unlockpt(terminal) != 0 ||
            ptsname_r(terminal, name, sizeof name) != 0) {
            if (terminal >= 0) {
                close(terminal);
            }
            return false;
        }
        const int program = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios raw{};
        if (program < 0 || tcgetattr(program, &raw) != 0) {
            close(terminal);
            if (program >= 0) {
                close(program);
            }
            return false;
        }
        cfmakeraw(&raw);
        tcsetattr(program, TCSANOW, &raw);
        ends[0] = terminal;
        ends[1] = program;
        return true;
    }

    /* The text's milliseconds, read as the scenario language reads a duration (ms, s or m,
     * whole milliseconds); -1 if not one. */
    static long long Milliseconds(const Duration& duration) {
        static const std::regex form("([0-9]{1,9})(\\.([0-9]{1,6}))?(ms|s|m)");
        std::smatch parts;
        if (!std::regex_match(duration.Text(), parts, form)) {
            return -1;
        }
        const long long unit = parts[4] == "ms" ? 1 : parts[4] == "s" ? 1000 : 60000;
        long long numerator = 0, denominator = 1;
        for (const char digit : parts[3].str()) {
            numerator = numerator * 10 + (digit - '0');
            denominator *= 10;
        }
        if (numerator * unit % denominator != 0) {
            return -1;
        }
        return std::stoll(parts[1].str()) * unit + numerator * unit / denominator;
    }

    std::string SinceStart() const {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - m_started);
        return std::to_string(ms.count()) + " ms";
    }

    /* Reads what is there, waiting up to the deadline for more: false once there is no more
     * to come by then. */
    bool ReadUntil(std::chrono::steady_clock::time_point deadline) {
        if (m_out < 0 || m_eof) {
            return false;
        }
        for (;;) {
            char buffer[4096];
            const ssize_t got = read(m_out, buffer, sizeof buffer);
            if (got > 0) {
                m_partial.append(buffer, static_cast<std::size_t>(got));
                std::size_t end;
                bool whole = false;
                while ((end = m_partial.find('\n')) != std::string::npos) {
                    m_lines.push_back(m_partial.substr(0, end));
                    m_partial.erase(0, end + 1);
                    whole = true;
                }
                if (whole) {
                    return true;
                }
                continue;
            }
            if (got == 0) {
                m_eof = true;
                if (!m_partial.empty()) {
                    m_lines.push_back(m_partial);
                    m_partial.clear();
                    return true;
                }
                return false;
            }
            if (errno == EINTR) {
                continue;
            }
            if (errno != EAGAIN) {  // EIO: the terminal's last writer closed it
                m_eof = true;
                if (!m_partial.empty()) {
                    m_lines.push_back(m_partial);
                    m_partial.clear();
                    return true;
                }
                return false;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return false;
            }
            pollfd ready{m_out, POLLIN, 0};
            poll(&ready, 1, static_cast<int>(left.count()) + 1);
        }
    }

    /* Waits up to the time for it to end; true once it has. */
    bool WaitExit(std::chrono::milliseconds within) {
        const auto deadline = std::chrono::steady_clock::now() + within;
        while (m_pid > 0 && !m_exited) {
            int status = 0;
            const pid_t ended = waitpid(m_pid, &status, WNOHANG);
            if (ended == m_pid) {
                m_exited = true;
                m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            } else if (ended < 0 && errno != EINTR) {
                break;
            } else if (std::chrono::steady_clock::now() >= deadline) {
                break;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
        return m_exited;
    }

    std::vector<std::string> m_argv;
    std::chrono::steady_clock::time_point m_started;
    pid_t m_pid = 0;
    int m_out = -1;
    bool m_eof = false;
    bool m_exited = false;
    int m_status = -1;
    std::string m_error;
    std::string m_partial;
    std::vector<std::string> m_lines;
    std::size_t m_next = 0;  // the first line no expectation has used up
};

/* Each test on a fresh private backplane, shared with no other process, on the manual clock,
 * so that a `within` or a `for` moves the clock on and no test waits. Afterwards the slots'
 * callbacks are unregistered, the port closed, the clock the system's again and the process on
 * a fresh private backplane, whatever the test left. A derived fixture chooses the modules. */
class BackplaneTest : public ::testing::Test {
  protected:
    /* As vlxsim_Configure reads them ("0:32,1:16"); "default" for eight of 32. */
    virtual std::string Modules() const { return "default"; }

    void SetUp() override {
        ASSERT_EQ(vlxsim_UsePrivateBackplane(Modules().c_str()), 1)
            << "modules \"" << Modules() << "\"";
        ASSERT_EQ(vlxsim_UseManualClock(1), 1);
        m_startNs = vlxsim_ClockNs();
        vlxsim_ExpectFromNow();  // interrupts and expiries are counted from this test's start
    }
    void TearDown() override {
        for (int slot = 0; slot < VLXSIM_SLOTS; ++slot) {
            vlx_UnregisterSlotInterrupt(static_cast<std::uint8_t>(slot));
        }
        if (m_port != 0) {
            uart_Close(m_port);
            m_port = 0;
        }
        vlxsim_UseManualClock(0);
        vlxsim_UsePrivateBackplane(nullptr);
    }

    /* A port opened once for the test, closed after it. */
    std::int32_t Port() {
        if (m_port == 0) {
            m_port = uart_Open("");
        }
        return m_port;
    }
    /* Moves the manual clock on; returns once every callback due by then has returned. */
    static bool Advance(std::chrono::milliseconds by) {
        return vlxsim_AdvanceClock(by.count()) == 1;
    }
    /* The milliseconds the clock has moved on since the test began. */
    std::int64_t NowMs() const { return (vlxsim_ClockNs() - m_startNs) / 1000000; }

  private:
    std::int32_t m_port = 0;
    std::int64_t m_startNs = 0;
};

/* Each test on a backplane file of its own, in a 0700 folder under $TMPDIR that goes after it,
 * on the system's clock, with the programs it starts (Spawn) on the same backplane: they find
 * it through VLXSIM_BACKPLANE, which their environment gets. Afterwards the programs are ended,
 * the slots' callbacks unregistered, and the process on a fresh private backplane. */
class SharedBackplaneTest : public ::testing::Test {
  protected:
    virtual std::string Modules() const { return "default"; }

    void SetUp() override {
        const char* tmp = std::getenv("TMPDIR");
        std::string folder =
            std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/vlxsim-gtest-XXXXXX";
        ASSERT_NE(mkdtemp(folder.data()), nullptr) << folder << ": " << std::strerror(errno);
        m_folder = folder;
        ASSERT_EQ(vlxsim_UseBackplaneFile(BackplanePath().c_str()), 1) << BackplanePath();
        ASSERT_EQ(vlxsim_Configure(Modules().c_str()), 1) << "modules \"" << Modules() << "\"";
        vlxsim_Reset();
        vlxsim_ExpectFromNow();
    }
    void TearDown() override {
        m_programs.clear();  // each ended, with its group
        for (int slot = 0; slot < VLXSIM_SLOTS; ++slot) {
            vlx_UnregisterSlotInterrupt(static_cast<std::uint8_t>(slot));
        }
        vlxsim_UsePrivateBackplane(nullptr);
        if (!m_folder.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(m_folder, ignored);
        }
    }

    std::string Folder() const { return m_folder; }
    std::string BackplanePath() const { return m_folder + "/backplane"; }

    /* This process's environment with VLXSIM_BACKPLANE naming the test's backplane, and
     * without the variables that would choose other modules or another target. */
    std::vector<std::string> Environment() const {
        std::vector<std::string> environment;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string text = *entry;
            const std::string name = text.substr(0, text.find('='));
            if (name != "VLXSIM_BACKPLANE" && name != "VLXSIM_MODULES" && name != "VLXSDK_TARGET") {
                environment.push_back(text);
            }
        }
        environment.push_back("VLXSIM_BACKPLANE=" + BackplanePath());
        return environment;
    }

    /* Starts a program (looked for on PATH when the name has no slash) on the backplane. */
    Program& Spawn(const std::vector<std::string>& argv, Output output = Output::Terminal) {
        m_programs.push_back(std::make_unique<Program>(argv, Environment(), output));
        Program& program = *m_programs.back();
        EXPECT_TRUE(program.Started()) << program.Error();
        return program;
    }

  private:
    std::string m_folder;
    std::vector<std::unique_ptr<Program>> m_programs;
};

}  // namespace testing
}  // namespace vlxsim

/* An expectation as a scenario writes it, without `expect`: EXPECT_VLXSIM("outputs 0 == 0xff"). */
#define EXPECT_VLXSIM(text) \
    EXPECT_PRED_FORMAT1(::vlxsim::testing::Holds, ::vlxsim::testing::Expect(text))
#define ASSERT_VLXSIM(text) \
    ASSERT_PRED_FORMAT1(::vlxsim::testing::Holds, ::vlxsim::testing::Expect(text))

/* (slot, value[, within]) */
#define EXPECT_VLXSIM_OUTPUTS(...) \
    EXPECT_PRED_FORMAT1(::vlxsim::testing::Holds, ::vlxsim::testing::Outputs(__VA_ARGS__))
#define ASSERT_VLXSIM_OUTPUTS(...) \
    ASSERT_PRED_FORMAT1(::vlxsim::testing::Holds, ::vlxsim::testing::Outputs(__VA_ARGS__))
/* (slot, "off"|"running"|"expired" or VLXSIM_WDT_*[, within]) */
#define EXPECT_VLXSIM_STATE(...) \
    EXPECT_PRED_FORMAT1(::vlxsim::testing::Holds, ::vlxsim::testing::State(__VA_ARGS__))
#define ASSERT_VLXSIM_STATE(...) \
    ASSERT_PRED_FORMAT1(::vlxsim::testing::Holds, ::vlxsim::testing::State(__VA_ARGS__))
/* (slot, word or "EN,TO,INT,SAFE"[, within]): the whole word */
#define EXPECT_VLXSIM_STATUS(...) \
    EXPECT_PRED_FORMAT1(::vlxsim::testing::Holds, ::vlxsim::testing::Status(__VA_ARGS__))
#define ASSERT_VLXSIM_STATUS(...) \
    ASSERT_PRED_FORMAT1(::vlxsim::testing::Holds, ::vlxsim::testing::Status(__VA_ARGS__))
/* (slot, every, for) */
#define EXPECT_VLXSIM_REFRESHED(slot, every, span) \
    EXPECT_PRED_FORMAT1(::vlxsim::testing::Holds, ::vlxsim::testing::Refreshed(slot, every, span))
#define ASSERT_VLXSIM_REFRESHED(slot, every, span) \
    ASSERT_PRED_FORMAT1(::vlxsim::testing::Holds, ::vlxsim::testing::Refreshed(slot, every, span))
/* (slot, at least) */
#define EXPECT_VLXSIM_MARGIN(slot, atLeast) \
    EXPECT_PRED_FORMAT1(::vlxsim::testing::Holds, ::vlxsim::testing::Margin(slot, atLeast))
#define ASSERT_VLXSIM_MARGIN(slot, atLeast) \
    ASSERT_PRED_FORMAT1(::vlxsim::testing::Holds, ::vlxsim::testing::Margin(slot, atLeast))
/* (slot, for) */
#define EXPECT_VLXSIM_NO_EXPIRY(slot, span) \
    EXPECT_PRED_FORMAT1(::vlxsim::testing::Holds, ::vlxsim::testing::NoExpiry(slot, span))
#define ASSERT_VLXSIM_NO_EXPIRY(slot, span) \
    ASSERT_PRED_FORMAT1(::vlxsim::testing::Holds, ::vlxsim::testing::NoExpiry(slot, span))
/* (slot, within) */
#define EXPECT_VLXSIM_INTERRUPT(slot, within) \
    EXPECT_PRED_FORMAT1(::vlxsim::testing::Holds, ::vlxsim::testing::Interrupt(slot, within))
#define ASSERT_VLXSIM_INTERRUPT(slot, within) \
    ASSERT_PRED_FORMAT1(::vlxsim::testing::Holds, ::vlxsim::testing::Interrupt(slot, within))
#define EXPECT_VLXSIM_RAISED(slot, within) \
    EXPECT_PRED_FORMAT1(::vlxsim::testing::Holds, ::vlxsim::testing::Raised(slot, within))
#define ASSERT_VLXSIM_RAISED(slot, within) \
    ASSERT_PRED_FORMAT1(::vlxsim::testing::Holds, ::vlxsim::testing::Raised(slot, within))
/* A spawned program's line and exit: (program, regex, within), (program, code, within). */
#define EXPECT_VLXSIM_LINE(program, pattern, within) \
    EXPECT_PRED_FORMAT1(::vlxsim::testing::Holds, (program).ExpectLine(pattern, within))
#define ASSERT_VLXSIM_LINE(program, pattern, within) \
    ASSERT_PRED_FORMAT1(::vlxsim::testing::Holds, (program).ExpectLine(pattern, within))
#define EXPECT_VLXSIM_EXIT(program, code, within) \
    EXPECT_PRED_FORMAT1(::vlxsim::testing::Holds, (program).ExpectExit(code, within))
#define ASSERT_VLXSIM_EXIT(program, code, within) \
    ASSERT_PRED_FORMAT1(::vlxsim::testing::Holds, (program).ExpectExit(code, within))

#endif
