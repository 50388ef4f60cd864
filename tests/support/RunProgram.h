#pragma once
// Runs another program of the tests, from its argument vector (no shell between), with what it
// printed kept apart and every wait bounded.

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/ScratchFolder.h"

extern char** environ;

struct ProgramRun {
    int status;  // the exit status; -1 when it died of a signal or was ended at its limit
    std::string out;
    std::string err;
};

// A program's argument vector, or a part of one.
using Words = std::vector<std::string>;

// The words with more after them.
inline Words operator+(Words words, const Words& more) {
    words.insert(words.end(), more.begin(), more.end());
    return words;
}

// The words of a text split at its blanks, as the shell splits what a program printed, or a
// table's list of options in which no word holds a blank.
inline Words WordsOf(const std::string& text) {
    Words words;
    std::istringstream stream(text);
    for (std::string word; stream >> word;) {
        words.push_back(word);
    }
    return words;
}

// What a program printed, line by line, without the line ends.
inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    return lines;
}

inline std::string ReadWholeFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// One variable of a program's environment: set to the value, or taken out when it has none.
struct EnvironmentChange {
    std::string name;
    std::optional<std::string> value;
};

// How a program runs, said in the calls that change it: RunOptions().Unset("X").Within(5s).
struct RunOptions {
    RunOptions& Set(const std::string& name, const std::string& value) {
        environment.push_back({name, value});
        return *this;
    }
    RunOptions& Unset(const std::string& name) {
        environment.push_back({name, std::nullopt});
        return *this;
    }
    RunOptions& In(const std::filesystem::path& folder) {
        directory = folder;
        return *this;
    }
    // Its standard input a file that holds the text, as `< FILE` gives it.
    RunOptions& Input(const std::string& text) {
        input = text;
        return *this;
    }
    // Its standard input a pipe that the text comes down, as `cat FILE |` gives it.
    RunOptions& Piped(const std::string& text) {
        input = text;
        piped = true;
        return *this;
    }
    RunOptions& Output(int descriptor) {
        output = descriptor;
        return *this;
    }
    RunOptions& Within(std::chrono::milliseconds bound) {
        limit = bound;
        return *this;
    }
    // Ended by the signal after a while, as `timeout --preserve-status -s SIGNAL` ends it.
    RunOptions& SignalAfter(int which, std::chrono::milliseconds after) {
        signal = which;
        signalAfter = after;
        return *this;
    }

    std::vector<EnvironmentChange> environment;  // over this process's own
    std::filesystem::path directory;             // where it runs; empty: where the test runs
    std::string input;                           // its whole standard input
    bool piped = false;
    int output = -1;  // a descriptor for its standard output instead of memory (a pipe, a device)
    // Sent to its process group this long after the start (0: none), as `timeout -s` does.
    int signal = 0;
    std::chrono::milliseconds signalAfter{0};
    // Then its process group is killed: a program that hangs fails the test, not the suite.
    std::chrono::milliseconds limit{std::chrono::minutes(4)};
};

// This process's environment with the changes made.
inline std::vector<std::string> EnvironmentWith(const std::vector<EnvironmentChange>& changes) {
    std::vector<std::string> variables;
    for (char** variable = environ; *variable != nullptr; ++variable) {
        const std::string text = *variable;
        bool changed = false;
        for (const EnvironmentChange& change : changes) {
            changed = changed || text.rfind(change.name + "=", 0) == 0;
        }
        if (!changed) {
            variables.push_back(text);
        }
    }
    for (const EnvironmentChange& change : changes) {
        if (change.value) {
            variables.push_back(change.name + "=" + *change.value);
        }
    }
    return variables;
}

namespace run_program_detail {

inline std::vector<char*> Pointers(const std::vector<std::string>& words) {
    std::vector<char*> pointers;
    for (const std::string& word : words) {
        pointers.push_back(const_cast<char*>(word.c_str()));
    }
    pointers.push_back(nullptr);
    return pointers;
}

inline std::string TakeAll(int fd) {
    std::string text;
    char buffer[65536];
    lseek(fd, 0, SEEK_SET);
    for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(got));
    }
    close(fd);
    return text;
}

// Waits for the end of pid, signalling and killing its group as the options say.
inline int Wait(pid_t pid, const RunOptions& options) {
    const auto start = std::chrono::steady_clock::now();
    bool signalled = options.signal == 0;
    int status = 0;
    for (;;) {
        const pid_t ended = waitpid(pid, &status, WNOHANG);
        if (ended == pid) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        if (ended < 0 && errno != EINTR) {
            return -1;
        }
        const auto elapsed = std::chrono::steady_clock::now() - start;
        if (!signalled && elapsed >= options.signalAfter) {
            kill(-pid, options.signal);
            signalled = true;
        }
        if (elapsed >= options.limit) {
            kill(-pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// The read end of the program's standard input, and the thread that fills it when it is a
// pipe (with SIGPIPE blocked: a program that stops reading ends the writing, not the test).
struct StandardInput {
    int fd = -1;
    std::thread writer;
};

inline StandardInput InputFor(const RunOptions& options) {
    StandardInput input;
    int ends[2];
    if (!options.piped) {
        input.fd = memfd_create("input", MFD_CLOEXEC);
        if (input.fd >= 0 && write(input.fd, options.input.data(), options.input.size()) ==
                                 static_cast<ssize_t>(options.input.size())) {
            lseek(input.fd, 0, SEEK_SET);
        }
    } else if (pipe2(ends, O_CLOEXEC) == 0) {
        input.fd = ends[0];
        input.writer = std::thread([text = options.input, fd = ends[1]] {
            sigset_t pipeSignal;
            sigemptyset(&pipeSignal);
            sigaddset(&pipeSignal, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
            for (std::size_t done = 0; done < text.size();) {
                const ssize_t wrote = write(fd, text.data() + done, text.size() - done);
                if (wrote <= 0) {
                    break;
                }
                done += static_cast<std::size_t>(wrote);
            }
            close(fd);
        });
    }
    return input;
}

}  // namespace run_program_detail

// argv[0] is the program, found on PATH when it has no slash. It runs in a process group of
// its own, with no signal blocked nor ignored, as from a terminal; its output is kept in memory
// files, so that a program it leaves behind cannot hold the run open.
inline ProgramRun Execute(const std::vector<std::string>& argv, const RunOptions& options = {}) {
    using namespace run_program_detail;
    const std::vector<std::string> environment = EnvironmentWith(options.environment);
    std::vector<char*> args = Pointers(argv), envp = Pointers(environment);
    StandardInput input = InputFor(options);
    const int in = input.fd, out = memfd_create("out", MFD_CLOEXEC),
              err = memfd_create("err", MFD_CLOEXEC);
    if (in < 0 || out < 0 || err < 0) {
        close(in);  // a writer of the pipe ends with its reader
        if (input.writer.joinable()) {
            input.writer.join();
        }
        return {-1, "", "cannot make the input or the memory files for " + argv.at(0)};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, options.output >= 0 ? options.output : out,
                                     STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
    if (!options.directory.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, options.directory.c_str());
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (const int signal : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP}) {
        sigaddset(&defaults, signal);
    }
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(
        &attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int spawned =
        posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(in);
    const int status = spawned == 0 ? Wait(pid, options) : 127;
    if (input.writer.joinable()) {
        input.writer.join();
    }
    ProgramRun run{status, TakeAll(out), TakeAll(err)};
    if (spawned != 0) {
        run.err += argv[0] + ": " + std::strerror(spawned) + "\n";
    }
    return run;
}

// Whether a program of that name is on PATH, as `command -v` finds it.
inline bool OnPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream folders(path != nullptr ? path : "");
    for (std::string folder; std::getline(folders, folder, ':');) {
        const std::filesystem::path program = std::filesystem::path(folder) / name;
        if (!folder.empty() && access(program.c_str(), X_OK) == 0 &&
            !std::filesystem::is_directory(program)) {
            return true;
        }
    }
    return false;
}

// The program of argv run by sh once the setup (a ulimit, a trap), which only a shell makes,
// has succeeded; the arguments reach the program as they are, unquoted.
inline Words AfterShellSetup(const std::string& setup, const Words& argv) {
    return Words{"/bin/sh", "-c", setup + " && exec \"$@\"", "sh"} + argv;
}

// The words as one command line for a program that takes one for the shell (script -c).
inline std::string ShellWords(const std::vector<std::string>& words) {
    std::string line;
    for (const std::string& word : words) {
        line += (line.empty() ? "" : " ") + Quoted(word);
    }
    return line;
}

// `command` is a shell command line without redirections; scratch holds its output files.
// For the tool's tests that start pipelines; a single program runs with Execute.
inline ProgramRun RunProgram(const std::string& command, const std::filesystem::path& scratch) {
    const std::filesystem::path out = scratch / "out", err = scratch / "err";
    const std::string line = command + " >'" + out.string() + "' 2>'" + err.string() + "'";
    const int status = std::system(line.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadWholeFile(out), ReadWholeFile(err)};
}
