#include "vlxsim/cli/run/Program.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

extern char** environ;

namespace vlxsim::cli::run {
namespace {

constexpr std::size_t kLongestKeptLine = 4096;
constexpr std::size_t kMostLinesKept = 10'000;

constexpr auto kGrace = std::chrono::milliseconds(1500);  // after SIGTERM, before SIGKILL
constexpr auto kKillBound = std::chrono::seconds(2);      // for SIGKILL to take them all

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

bool Program::Start(const std::vector<std::string>& command,
                    const std::vector<std::string>& extraEnvironment, std::string* why) {
    int pipeEnds[2];
    if (pipe2(pipeEnds, O_CLOEXEC) != 0) {
        *why = std::string("no pipe: ") + std::strerror(errno);
        return false;
    }
    std::vector<std::string> environment(extraEnvironment);
    for (char** variable = environ; *variable != nullptr; ++variable) {
        environment.emplace_back(*variable);
    }
    std::vector<char*> envp;
    for (std::string& variable : environment) {
        envp.push_back(variable.data());
    }
    envp.push_back(nullptr);
    std::vector<std::string> words(command);
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDERR_FILENO);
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
    const int failed =
        posix_spawnp(&m_pid, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(pipeEnds[1]);
    if (failed != 0) {
        close(pipeEnds[0]);
        m_pid = -1;
        *why = std::string("cannot start: ") + std::strerror(failed);
        return false;
    }
    m_output = pipeEnds[0];
    fcntl(m_output, F_SETFL, fcntl(m_output, F_GETFL) | O_NONBLOCK);
    return true;
}

void Program::Look() {
    char buffer[4096];
    while (m_output >= 0) {
        const ssize_t got = read(m_output, buffer, sizeof buffer);
        if (got <= 0) {
            if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                close(m_output);  // it has closed its end: nothing more will come
                m_output = -1;
            }
            if (got < 0 && errno == EINTR) {
                continue;
            }
            break;
        }
        for (ssize_t i = 0; i < got; ++i) {
            if (buffer[i] != '\n') {
                if (m_partial.size() < kLongestKeptLine) {
                    m_partial += buffer[i];
                }
                continue;
            }
            m_lastLine = m_partial;
            if (m_lines.size() < kMostLinesKept) {
                m_lines.push_back(std::move(m_partial));
            }
            m_partial.clear();
        }
    }
    if (m_pid > 0 && !m_exit) {
        int status = 0;
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_exit = ExitOf(status);
        }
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
    if (m_output >= 0) {
        close(m_output);
        m_output = -1;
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
