#pragma once
// Another program started by a test, with its standard input and output on pipes that the
// test writes and reads line by line, every wait bounded.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

class ChildProcess {
  public:
    // argv[0] is the program's path; standard error goes to the file errors.
    ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& errors) {
        // Made before the fork: the test has threads, so the child may only make system
        // calls until it runs the program.
        std::vector<char*> args;
        for (const std::string& arg : argv) {
            args.push_back(const_cast<char*>(arg.c_str()));
        }
        args.push_back(nullptr);
        int in[2], out[2];
        const int err = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (err < 0 || pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
            return;
        }
        m_pid = fork();
        if (m_pid == 0) {
            dup2(in[0], STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            dup2(err, STDERR_FILENO);
            execv(args[0], args.data());
            _exit(127);
        }
        close(err);
        close(in[0]);
        close(out[1]);
        m_in = in[1];
        m_out = out[0];
    }
    ~ChildProcess() {
        if (Running()) {
            Stop(SIGKILL);
        }
        close(m_in);
        close(m_out);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t Pid() const { return m_pid; }
    bool Running() const { return m_pid > 0 && !m_reaped; }

    bool WriteLine(const std::string& line) {
        const std::string text = line + "\n";
        return write(m_in, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }

    // The next line it prints, without its newline; "" when none comes in time.
    std::string ReadLine(int timeoutMilliseconds = 10000) {
        const auto deadline = Deadline(timeoutMilliseconds);
        std::size_t end = m_pending.find('\n');
        while (end == std::string::npos) {
            if (!ReadMore(deadline)) {
                return "";
            }
            end = m_pending.find('\n');
        }
        std::string line = m_pending.substr(0, end);
        m_pending.erase(0, end + 1);
        return line;
    }

    // All it prints from here until it closes its standard output (or the time is up), with
    // what ReadLine had taken in but not given.
    std::string ReadRest(int timeoutMilliseconds = 10000) {
        const auto deadline = Deadline(timeoutMilliseconds);
        while (ReadMore(deadline)) {
        }
        std::string rest = std::move(m_pending);
        m_pending.clear();
        return rest;
    }

    // Closes the reading end of its standard output: its next write there fails (EPIPE).
    void CloseOutput() {
        close(m_out);
        m_out = -1;
    }

    // Sends the signal and waits (bounded) for the end: the exit status, or -1 when it died
    // of a signal or did not end in time.
    int Stop(int signal = SIGTERM, int timeoutMilliseconds = 10000) {
        if (!Running()) {
            return m_status;
        }
        kill(m_pid, signal);
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
        int status = 0;
        while (waitpid(m_pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(m_pid, SIGKILL);
                waitpid(m_pid, &status, 0);
                m_reaped = true;
                return m_status = -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        m_reaped = true;
        return m_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

  private:
    static std::chrono::steady_clock::time_point Deadline(int timeoutMilliseconds) {
        return std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
    }

    // What it prints next, added to m_pending; false at its end or when the deadline passed.
    bool ReadMore(std::chrono::steady_clock::time_point deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd readable{m_out, POLLIN, 0};
        if (left.count() <= 0 || poll(&readable, 1, static_cast<int>(left.count())) <= 0) {
            return false;
        }
        char buffer[4096];
        const ssize_t got = read(m_out, buffer, sizeof buffer);
        if (got <= 0) {
            return false;
        }
        m_pending.append(buffer, static_cast<std::size_t>(got));
        return true;
    }

    pid_t m_pid = -1;
    int m_in = -1, m_out = -1;
    bool m_reaped = false;
    int m_status = -1;
    std::string m_pending;
};
