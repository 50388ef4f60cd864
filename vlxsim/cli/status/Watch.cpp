// `vlxsim watch`: the status table again and again, in place on a terminal, one frame after
// another into a pipe or a file.

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "vlxsim/Printable.h"
#include "vlxsim/cli/StopSignals.h"
#include "vlxsim/cli/status/Commands.h"
#include "vlxsim/cli/status/Table.h"
#include "vlxsim/cli/status/TableOptions.h"
#include "vlxsim/vlxsim.h"

namespace vlxsim::cli {
namespace {

std::atomic<bool> g_resized{false};
std::atomic<bool> g_suspended{false};

extern "C" void OnResize(int) {
    g_resized = true;
}

extern "C" void OnSuspend(int) {
    g_suspended = true;
}

// Without SA_RESTART, so that the wait between frames ends at once.
void Handle(int signal, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigaction(signal, &action, nullptr);
}

// Keys reach the program one by one and unechoed while it runs, so that q ends it; Ctrl+C
// still sends its signal. The terminal gets its own settings back on the way out.
class KeysOneByOne {
  public:
    KeysOneByOne() {
        m_saved = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &m_settings) == 0;
        Take();
    }
    ~KeysOneByOne() { GiveBack(); }
    KeysOneByOne(const KeysOneByOne&) = delete;
    KeysOneByOne& operator=(const KeysOneByOne&) = delete;

    bool Active() const { return m_active; }

    // The terminal's own settings while the program is stopped (Ctrl+Z), and its keys again
    // once it goes on.
    void GiveBack() {
        if (m_active) {
            tcsetattr(STDIN_FILENO, TCSANOW, &m_settings);
            m_active = false;
        }
    }
    void Take() {
        if (!m_saved) {
            return;
        }
        termios keys = m_settings;
        keys.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        keys.c_cc[VMIN] = 0;
        keys.c_cc[VTIME] = 0;
        m_active = tcsetattr(STDIN_FILENO, TCSANOW, &keys) == 0;
    }

  private:
    termios m_settings{};
    bool m_saved = false;
    bool m_active = false;
};

// The local time to the millisecond, as ISO 8601 writes it: 2026-12-21T19:40:01.234+0100.
std::string Now() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch());
    std::tm local{};
    localtime_r(&seconds, &local);
    char date[32], zone[8];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
    std::strftime(zone, sizeof zone, "%z", &local);
    char text[48];
    std::snprintf(text, sizeof text, "%s.%03d%s", date, static_cast<int>(ms.count() % 1000), zone);
    return text;
}

// A line cut to the terminal's width, never inside a character of several bytes.
std::string Cut(std::string line, int width) {
    if (width > 0 && line.size() > static_cast<std::size_t>(width)) {
        std::size_t end = static_cast<std::size_t>(width);
        while (end > 0 && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80) {
            --end;
        }
        line.erase(end);
    }
    return line;
}

// A frame's lines cut to the terminal's height (none when it is 0): the blank under the title
// goes first, then the table's last rows, for a line that says how many were left out.
std::vector<std::string> FitHeight(std::vector<std::string> lines, int height) {
    if (height <= 0 || lines.size() <= static_cast<std::size_t>(height)) {
        return lines;
    }
    lines.erase(lines.begin() + 1);
    if (lines.size() > static_cast<std::size_t>(height)) {
        const std::size_t kept = height > 1 ? static_cast<std::size_t>(height) - 1 : 0;
        const std::size_t left = lines.size() - kept;
        lines.resize(kept);
        lines.push_back("(" + std::to_string(left) + " more rows: the terminal is too short)");
    }
    return lines;
}

// Waits until the deadline, a change of the terminal's size, a signal to stop or q; true when
// it is time to draw again. The signals that end the wait are blocked but inside ppoll: one
// that came between the look at the flags and the wait would otherwise be seen only at the
// deadline, an interval later.
bool WaitForNextFrame(std::chrono::steady_clock::time_point deadline, bool keys) {
    sigset_t ending, mask;
    sigemptyset(&ending);
    for (const int signal : stop_signals::kStopSignals) {
        sigaddset(&ending, signal);
    }
    sigaddset(&ending, SIGWINCH);
    sigaddset(&ending, SIGTSTP);
    pthread_sigmask(SIG_BLOCK, &ending, &mask);
    bool draw = true;
    while (!stop_signals::Requested() && !g_resized && !g_suspended) {
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        const timespec wait{static_cast<time_t>(left.count() / 1000000000),
                            static_cast<long>(left.count() % 1000000000)};
        pollfd input{STDIN_FILENO, POLLIN, 0};
        const int ready = ppoll(keys ? &input : nullptr, keys ? 1 : 0, &wait, &mask);
        if (ready > 0) {
            char key = 0;
            const ssize_t got = read(STDIN_FILENO, &key, 1);
            if (got == 1 && (key == 'q' || key == 'Q')) {
                draw = false;
                break;
            }
            if (got <= 0 && (input.revents & (POLLHUP | POLLERR | POLLNVAL))) {
                keys = false;  // the terminal went away: watch on until a signal ends it
            }
        }
    }
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    return draw && !stop_signals::Requested();
}

constexpr char kEnterScreen[] = "\x1b[?1049h\x1b[?25l";  // the alternate screen, no cursor
constexpr char kLeaveScreen[] = "\x1b[?25h\x1b[?1049l";

// Ctrl+Z: the terminal as it was found while the program is stopped; its screen and keys again
// once it goes on, for a frame drawn at once.
void StopUntilContinued(KeysOneByOne& keys) {
    std::fputs(kLeaveScreen, stdout);
    std::fflush(stdout);
    keys.GiveBack();
    std::signal(SIGTSTP, SIG_DFL);
    std::raise(SIGTSTP);  // stops here until SIGCONT
    Handle(SIGTSTP, OnSuspend);
    g_suspended = false;
    keys.Take();
    std::fputs(kEnterScreen, stdout);
}

// One frame: its title, a blank line and the table, as many lines as the terminal has rows.
std::string Frame(const Style& style, const Layout& layout, bool terminal, bool keysActive) {
    const int width = layout.fitWidth;
    const std::string title = Now() + "  vlxsim watch: " + Printable(vlxsim_BackplanePath()) +
                              (keysActive ? "   (q or Ctrl+C ends)" : "   (Ctrl+C ends)");
    std::vector<std::string> lines = {Cut(title, width), ""};
    const std::string table = StatusTable(style, layout);
    for (std::size_t start = 0, end; start < table.size(); start = end + 1) {
        end = table.find('\n', start);
        lines.push_back(table.substr(start, end - start));
    }
    lines = FitHeight(std::move(lines), terminal ? TerminalHeight() : 0);
    // On a terminal the last line ends without a newline, which on the bottom row would
    // scroll the frame's first line away.
    const char* const endOfLine = terminal ? "\x1b[K\n" : "\n";
    std::string frame = terminal ? "\x1b[H" : "";
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const bool last = i + 1 == lines.size();
        frame += lines[i] + (terminal && last ? "\x1b[K" : endOfLine);
    }
    return frame + (terminal ? "\x1b[J" : "\n");
}

}  // namespace

Outcome Watch(const Given& given) {
    TableOptions options;
    std::string error;
    if (!ReadTableOptions(given, TableCommand::Watch, &options, &error)) {
        return Error(2, error);
    }
    if (!BackplaneReady()) {
        return {1};
    }
    stop_signals::Take();  // each leaves the terminal as it was found
    Handle(SIGWINCH, OnResize);
    const Style style{UseColour(), options.wide};
    // On a terminal, the alternate screen, left as it was found on the way out, with each frame
    // overwriting the last in place so that nothing flickers; elsewhere, plain frames one after
    // another, a blank line between them, each beginning with its time.
    const bool terminal = isatty(STDOUT_FILENO);
    KeysOneByOne keys;
    if (terminal) {
        std::fputs(kEnterScreen, stdout);
        Handle(SIGTSTP, OnSuspend);
    }
    bool written = true;
    for (bool drawing = true; drawing && written;) {
        if (g_suspended) {
            StopUntilContinued(keys);
        }
        g_resized = false;
        const auto deadline = std::chrono::steady_clock::now() + options.interval;
        options.layout.fitWidth = terminal ? TerminalWidth() : 0;
        const std::string frame = Frame(style, options.layout, terminal, keys.Active());
        written = std::fputs(frame.c_str(), stdout) >= 0 && std::fflush(stdout) == 0;
        drawing = written && WaitForNextFrame(deadline, keys.Active());
    }
    const int writeError = errno;
    if (terminal) {
        std::fputs(kLeaveScreen, stdout);
    }
    if (!written) {
        errno = writeError;  // for the report of the write error on the way out
    }
    return {0};
}

}  // namespace vlxsim::cli
