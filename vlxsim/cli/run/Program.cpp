#include "vlxsim/cli/run/Program.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string_view>
#include <thread>

extern char** environ;

namespace vlxsim::cli::run {
namespace {

constexpr std::size_t kLongestKeptLine = 4096;
constexpr std::size_t kMostLinesKept = 10'000;

constexpr auto kGrace = std::chrono::milliseconds(1500);  // after SIGTERM, before SIGKILL
constexpr auto kKillBound = std::chrono::seconds(2);      // for SIGKILL to take them all

// A child that returns 3 gives 3; one killed by SIGKILL, signal 9, gives 137.
int ExitOf(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct Process {
    pid_t pid;
    pid_t parent;
    bool zombie;  // ended, not yet waited for
};

// Every process this one's descendants are among, as /proc shows them.
std::vector<Process> AllProcesses() {
    std::vector<Process> all;
    DIR* folder = opendir("/proc");
    if (folder == nullptr) {
        return all;
    }
    while (const dirent* entry = readdir(folder)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') {
            continue;
        }
        char path[48];
        std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
        const int file = open(path, O_RDONLY | O_CLOEXEC);
        if (file < 0) {
            continue;  // it has gone
        }
        char text[512];
        const ssize_t got = read(file, text, sizeof text - 1);
        close(file);
        if (got <= 0) {
            continue;
        }
        text[got] = '\0';
        // "PID (NAME) STATE PARENT ...", where the name may hold anything, parentheses too.
        const char* name = std::strrchr(text, ')');
        char state = 0;
        long parent = 0;
        if (name == nullptr || std::sscanf(name + 1, " %c %ld", &state, &parent) != 2) {
            continue;
        }
        all.push_back(
            {static_cast<pid_t>(pid), static_cast<pid_t>(parent), state == 'Z' || state == 'X'});
    }
    closedir(folder);
    return all;
}

std::vector<Process> Descendants() {
    const std::vector<Process> all = AllProcesses();
    std::vector<Process> below;
    std::vector<pid_t> parents{getpid()};
    while (!parents.empty()) {
        const pid_t parent = parents.back();
        parents.pop_back();
        for (const Process& process : all) {
            if (process.parent == parent) {
                below.push_back(process);
                parents.push_back(process.pid);
            }
        }
    }
    return below;
}

std::vector<Process> Running(std::vector<Process> processes) {
    std::erase_if(processes, [](const Process& process) { return process.zombie; });
    return processes;
}

// Waits for the programs that have ended, keeping their exits, and for the other children of
// this process that have; true when nothing is left below it.
bool Reap(const std::vector<std::unique_ptr<Program>>& programs) {
    for (const auto& program : programs) {
        program->Look();
    }
    const std::vector<Process> below = Descendants();
    for (const Process& process : below) {
        const bool program = std::any_of(programs.begin(), programs.end(),
                                         [&](const auto& p) { return p->Waiting(process.pid); });
        if (process.zombie && process.parent == getpid() && !program) {
            waitpid(process.pid, nullptr, WNOHANG);
        }
    }
    return below.empty();
}

}  // namespace

Program::~Program() {
    End();
}

namespace {

// A pseudo-terminal for a program's standard output: its master end and the program's. Raw
// output, so that a line ends in \n alone, as the program wrote it, and no echo.
bool OpenTerminal(int ends[2], std::string* why) {
    ends[0] = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[64];
    if (ends[0] < 0 || grantpt(ends[0]) != 0 || unlockpt(ends[0]) != 0 ||
        ptsname_r(ends[0], name, sizeof name) != 0) {
        *why = std::string("no pseudo-terminal: ") + std::strerror(errno);
        if (ends[0] >= 0) {
            close(ends[0]);
        }
        return false;
    }
    ends[1] = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios settings{};
    if (ends[1] < 0 || tcgetattr(ends[1], &settings) != 0) {
        *why = std::string("no pseudo-terminal: ") + std::strerror(errno);
        close(ends[0]);
        if (ends[1] >= 0) {
            close(ends[1]);
        }
        return false;
    }
    settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    settings.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    tcsetattr(ends[1], TCSANOW, &settings);
    return true;
}

// This process's environment, with the variables given added.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& extraEnvironment) {
    std::vector<std::string> environment(extraEnvironment);
    for (char** variable = environ; *variable != nullptr; ++variable) {
        // A variable given replaces this process's own of the name.
        const std::string_view name(*variable, std::strcspn(*variable, "="));
        const bool replaced =
            std::any_of(extraEnvironment.begin(), extraEnvironment.end(), [&](const auto& extra) {
                return extra.size() > name.size() && extra.compare(0, name.size(), name) == 0 &&
                       extra[name.size()] == '=';
            });
        if (!replaced) {
            environment.emplace_back(*variable);
        }
    }
    return environment;
}

// The words as the null-ended array exec takes; they must outlive it.
std::vector<char*> Pointers(std::vector<std::string>& words) {
    std::vector<char*> pointers;
    for (std::string& word : words) {
        pointers.push_back(word.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

// Spawns argv with stdin from /dev/null and stdout, stderr on the ends given; the error number
// of posix_spawnp, or 0.
int Spawn(pid_t* pid, char* const argv[], char* const envp[], int output, int errors) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errors, STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Its own process group: a Ctrl+C at the terminal reaches vlxsim run, which ends the program
    // and whatever it started, and not the program alone.
    posix_spawnattr_setflags(
        &attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGHUP);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    const int failed = posix_spawnp(pid, argv[0], &actions, &attributes, argv, envp);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return failed;
}

}  // namespace

bool Program::Start(const std::vector<std::string>& command,
                    const std::vector<std::string>& extraEnvironment, bool pipe, std::string* why,
                    bool pushable) {
    int pipeEnds[2];
    if (pipe ? pipe2(pipeEnds, O_CLOEXEC) != 0 : !OpenTerminal(pipeEnds, why)) {
        if (pipe) {
            *why = std::string("no pipe: ") + std::strerror(errno);
        }
        return false;
    }
    int errorEnds[2];
    if (pipe2(errorEnds, O_CLOEXEC) != 0) {
        *why = std::string("no pipe: ") + std::strerror(errno);
        close(pipeEnds[0]);
        close(pipeEnds[1]);
        return false;
    }
    std::vector<std::string> environment = EnvironmentWith(extraEnvironment);
    const std::vector<char*> envp = Pointers(environment);
    std::vector<std::string> words(command);
    const std::vector<char*> argv = Pointers(words);

    const int failed = Spawn(&m_pid, argv.data(), envp.data(), pipeEnds[1], errorEnds[1]);
    if (failed == 0 && pushable && !pipe) {
        m_terminal = fcntl(pipeEnds[1], F_DUPFD_CLOEXEC, 0);
    }
    close(pipeEnds[1]);
    close(errorEnds[1]);
    if (failed != 0) {
        close(pipeEnds[0]);
        close(errorEnds[0]);
        m_pid = -1;
        *why = std::string("cannot start: ") + std::strerror(failed);
        return false;
    }
    m_output = pipeEnds[0];
    m_errors = errorEnds[0];
    for (const int output : {m_output, m_errors}) {
        fcntl(output, F_SETFL, fcntl(output, F_GETFL) | O_NONBLOCK);
    }
    return true;
}

void Program::Keep(std::string& partial) {
    m_lastLine = partial;
    // Past the bound the oldest line not yet matched gives way: the newest are those an
    // expectation still waits for.
    if (m_lines.size() == kMostLinesKept) {
        m_lines.pop_front();
        ++m_dropped;
    }
    m_lines.push_back(std::move(partial));
    partial.clear();
}

void Program::TakeOutput(const char* bytes, std::size_t size) {
    const auto keep = [this](char byte) {
        m_written.Add(&byte, 1);
        if (byte != '\n') {
            if (m_partial.size() < kLongestKeptLine) {
                m_partial += byte;
            }
            return;
        }
        Keep(m_partial);
    };
    for (std::size_t i = 0; i < size; ++i) {
        if (m_markAt > 0 && bytes[i] != m_mark[m_markAt]) {
            // What looked like the mark was the program's: the mark's escape comes only first.
            for (std::size_t held = 0; held < m_markAt; ++held) {
                keep(m_mark[held]);
            }
            m_markAt = 0;
        }
        if (!m_mark.empty() && bytes[i] == m_mark[m_markAt]) {
            if (++m_markAt == m_mark.size()) {
                m_mark.clear();  // all written before it has come
                m_markAt = 0;
            }
            continue;
        }
        keep(bytes[i]);
    }
}

bool Program::Take(int output, std::string& partial, Transcript& transcript) {
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(output, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0 && errno == EAGAIN) {
            return true;
        }
        if (got <= 0) {
            // Closed: a pipe's end of file, or EIO from a terminal that no process holds.
            if (!partial.empty()) {
                Keep(partial);
            }
            return false;
        }
        if (output == m_output && m_terminal >= 0) {
            TakeOutput(buffer, static_cast<std::size_t>(got));
            continue;
        }
        transcript.Add(buffer, static_cast<std::size_t>(got));
        for (ssize_t i = 0; i < got; ++i) {
            if (buffer[i] != '\n') {
                if (partial.size() < kLongestKeptLine) {
                    partial += buffer[i];
                }
                continue;
            }
            Keep(partial);
        }
    }
}

void Program::Look() {
    const bool outputOpen = m_output >= 0 && Take(m_output, m_partial, m_written);
    const bool errorsOpen = m_errors >= 0 && Take(m_errors, m_errorsPartial, m_writtenOnErrors);
    for (auto [output, open] :
         {std::pair{&m_output, outputOpen}, std::pair{&m_errors, errorsOpen}}) {
        if (*output >= 0 && !open) {
            close(*output);  // nothing more will come
            *output = -1;
        }
    }
    if (m_pid > 0 && !m_exit) {
        int status = 0;
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_exit = ExitOf(status);
        }
    }
    if (m_exit && m_terminal >= 0 && m_mark.empty()) {
        close(m_terminal);  // the terminal ends once no process of the program's holds it
        m_terminal = -1;
    }
}

void Program::LookWhole() {
    if (m_terminal >= 0 && m_output >= 0 && m_mark.empty()) {
        // What the program wrote before the mark comes through before it: its terminal keeps
        // the order. The escape that starts it is no text a program's line holds.
        static std::uint64_t marks = 0;
        m_mark = "\x1b]vlxsim-mark-" + std::to_string(++marks) + "\x07";
        if (write(m_terminal, m_mark.data(), m_mark.size()) !=
            static_cast<ssize_t>(m_mark.size())) {
            m_mark.clear();
        }
    }
    Look();
    // Bounded in real time (10 ms a look): a terminal passes it on within microseconds.
    for (int tries = 0; tries < 100 && !m_mark.empty() && m_output >= 0; ++tries) {
        pollfd output{m_output, POLLIN, 0};
        poll(&output, 1, 10);
        Look();
    }
}

void Program::Terminate() {
    if (m_pid > 0 && !m_exit) {
        kill(m_pid, SIGTERM);
    }
}

void Program::End() {
    if (m_pid > 0 && !m_exit) {
        kill(m_pid, SIGTERM);
        for (int tries = 0; tries < 150 && !m_exit; ++tries) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            Look();
        }
        if (!m_exit) {
            kill(-m_pid, SIGKILL);  // not yet reaped, so its group is still its own
            int status = 0;
            if (waitpid(m_pid, &status, 0) == m_pid) {
                m_exit = ExitOf(status);
            }
        }
    }
    for (int* output : {&m_output, &m_errors, &m_terminal}) {
        if (*output >= 0) {
            close(*output);
            *output = -1;
        }
    }
}

bool IsDescendant(pid_t pid) {
    // A parent's id is below its child's but where ids wrap: the walk is bounded all the same.
    for (int depth = 0; depth < 64 && pid > 1; ++depth) {
        char path[48];
        std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
        const int file = open(path, O_RDONLY | O_CLOEXEC);
        if (file < 0) {
            return false;
        }
        char text[512];
        const ssize_t got = read(file, text, sizeof text - 1);
        close(file);
        if (got <= 0) {
            return false;
        }
        text[got] = '\0';
        const char* name = std::strrchr(text, ')');
        char state = 0;
        int parent = 0;
        if (name == nullptr || std::sscanf(name + 1, " %c %d", &state, &parent) != 2) {
            return false;
        }
        if (parent == getpid()) {
            return true;
        }
        pid = parent;
    }
    return false;
}

void AdoptOrphans() {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
}

void ReapOrphans(const std::vector<std::unique_ptr<Program>>& programs) {
    for (;;) {
        siginfo_t ended{};
        if (waitid(P_ALL, 0, &ended, WEXITED | WNOHANG | WNOWAIT) != 0 || ended.si_pid == 0) {
            return;
        }
        const bool program = std::any_of(programs.begin(), programs.end(),
                                         [&](const auto& p) { return p->Waiting(ended.si_pid); });
        if (program) {
            return;  // its Look takes it, and those after it wait for the next look
        }
        waitpid(ended.si_pid, nullptr, WNOHANG);
    }
}

namespace {

// SIGTERM to every process below this one, those started meanwhile too, then SIGKILL to those
// left after the grace, until none runs; `look` waits for those that have ended.
void SignalBelow(const std::function<void()>& look) {
    std::vector<pid_t> asked;
    std::vector<Process> running = Running(Descendants());
    const auto graceEnds = std::chrono::steady_clock::now() + kGrace;
    while (!running.empty() && std::chrono::steady_clock::now() < graceEnds) {
        for (const Process& process : running) {
            if (std::find(asked.begin(), asked.end(), process.pid) == asked.end()) {
                kill(process.pid, SIGTERM);
                kill(process.pid, SIGCONT);  // a stopped one takes it too
                asked.push_back(process.pid);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        look();
        running = Running(Descendants());
    }
    const auto killEnds = std::chrono::steady_clock::now() + kKillBound;
    while (!running.empty() && std::chrono::steady_clock::now() < killEnds) {
        for (const Process& process : running) {
            kill(process.pid, SIGKILL);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        look();
        running = Running(Descendants());
    }
}

}  // namespace

void EndEverything(const std::vector<std::unique_ptr<Program>>& programs) {
    if (programs.empty()) {
        return;  // nothing was started
    }
    SignalBelow([&] { Reap(programs); });
    // Each one ended is waited for by its parent, this process for the orphans.
    const auto reapEnds = std::chrono::steady_clock::now() + kKillBound;
    while (!Reap(programs) && std::chrono::steady_clock::now() < reapEnds) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void EndDescendants() {
    SignalBelow([] {});
}

}  // namespace vlxsim::cli::run
