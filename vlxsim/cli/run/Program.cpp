/*
 * Starts a child with both its output streams on one pipe and follows it by polling: Start()
 * spawns it, Look() drains the pipe without waiting and splits it into lines, then asks whether
 * the child has ended. m_exit marks the child as reaped; once it is set no signal is sent and no
 * wait is made, as the pid may by then belong to another process. End() goes through Look() too,
 * so output written during the shutdown is still taken.
 */
#include "vlxsim/cli/run/Program.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

extern char** environ;

namespace vlxsim::cli::run {
namespace {

constexpr std::size_t kLongestKeptLine = 4096;
constexpr std::size_t kMostLinesKept = 10'000;

// A child that returns 3 gives 3; one killed by SIGKILL, signal 9, gives 137.
int ExitOf(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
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
    // The extra variables come first: a lookup that scans from the front, as getenv does, finds
    // them before an inherited one of the same name.
    std::vector<std::string> environment(extraEnvironment);
    for (char** variable = environ; *variable != nullptr; ++variable) {
        environment.emplace_back(*variable);
    }
    // Pointers are taken only once the vector is complete, since its growth would move the strings
    // and leave them dangling.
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
    // Its own process group, so that whatever it starts ends with it.
    posix_spawnattr_setflags(
        &attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    // An ignored signal stays ignored across exec, so these are put back to their default action
    // for the child.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    const int failed =
        posix_spawnp(&m_pid, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // While this copy of the write end stayed open, read() would never report the end of the
    // output.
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
            // Copied before the move below, and also for lines past the cap, so it is always the
            // latest complete line.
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
        // Up to 150 rounds of 10 ms; looking in each one also empties the pipe, on which the child
        // might otherwise block before it can exit.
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

}  // namespace vlxsim::cli::run
