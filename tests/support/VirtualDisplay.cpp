/*
 * Runs Xvfb and, on request, openbox as child processes tied to the life of one object. The
 * constructor blocks until the server reports its display number through a pipe, and the name
 * built from that number is what the window manager gets as DISPLAY, so the server has to be up
 * first. Both children are held as process ids, with -1 for none, and both are ended through the
 * same helper.
 */
#include "support/VirtualDisplay.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int kStartMilliseconds = 10'000;

// Waiting after the signal reaps the child, and the reset to -1 makes a second call do nothing.
// The check also keeps -1 away from kill, which would signal every process it may.
void Stop(pid_t& child) {
    if (child > 0) {
        kill(child, SIGTERM);
        waitpid(child, nullptr, 0);
        child = -1;
    }
}

}  // namespace

VirtualDisplay::VirtualDisplay() {
    int ready[2];
    if (pipe(ready) != 0) {
        return;
    }
    m_server = fork();
    if (m_server == 0) {
        close(ready[0]);
        const std::string fd = std::to_string(ready[1]);
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0",
               "1280x800x24", static_cast<char*>(nullptr));
        _exit(127);
    }
    // With the parent's write end closed, a server that exits early gives end of file at once
    // instead of using up the timeout.
    close(ready[1]);
    // The server writes its display number once it takes connections.
    std::string number;
    pollfd wait{ready[0], POLLIN, 0};
    char digit;
    while (m_server > 0 && poll(&wait, 1, kStartMilliseconds) == 1 &&
           read(ready[0], &digit, 1) == 1 && digit != '\n') {
        number += digit;
    }
    close(ready[0]);
    if (number.empty()) {
        Stop(m_server);
        return;
    }
    m_name = ":" + number;
}

VirtualDisplay::~VirtualDisplay() {
    StopWindowManager();
    Stop(m_server);
}

bool VirtualDisplay::StartWindowManager(const fs::path& scratch) {
    const fs::path ready = scratch / "window-manager-ready";
    m_windowManager = fork();
    if (m_windowManager == 0) {
        // Its configuration, cache and session files go to the test's scratch folder.
        setenv("HOME", scratch.c_str(), 1);
        for (const char* variable : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME"}) {
            setenv(variable, scratch.c_str(), 1);
        }
        setenv("DISPLAY", m_name.c_str(), 1);
        const int log = open((scratch / "openbox.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (log >= 0) {
            dup2(log, STDOUT_FILENO);
            dup2(log, STDERR_FILENO);
        }
        const std::string startup = "touch '" + ready.string() + "'";
        execlp("openbox", "openbox", "--sm-disable", "--startup", startup.c_str(),
               static_cast<char*>(nullptr));
        _exit(127);
    }
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartMilliseconds);
    while (!fs::exists(ready)) {
        // An openbox that could not be executed exits with 127 and is noticed here, well before
        // the deadline. This call has reaped it, so the id is dropped and never signalled later.
        if (waitpid(m_windowManager, nullptr, WNOHANG) == m_windowManager) {
            m_windowManager = -1;  // it ended by itself
            return false;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            Stop(m_windowManager);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

void VirtualDisplay::StopWindowManager() {
    Stop(m_windowManager);
}
