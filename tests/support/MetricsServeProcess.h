#pragma once
// `vlxsim serve --metrics` (or `vlxsim metrics`) started by a test on ports the system picks,
// with the ports it printed; ended with SIGTERM unless the test ends it.

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/RunProgram.h"

class MetricsServeProcess {
  public:
    // argv: the program and its arguments; the ports are read from the lines it prints first
    // ("... listening on HOST:PORT ...", then "... http://HOST:PORT/metrics").
    MetricsServeProcess(const std::vector<std::string>& argv, const std::filesystem::path& errors)
        : m_errors(errors), m_process(std::make_unique<ChildProcess>(argv, errors)) {
        // The metrics' line comes last: after the Modbus one, for serve.
        for (int line = 0; line < 2 && metricsPort == 0; ++line) {
            const std::string text = m_process->ReadLine();
            if (const std::size_t at = text.find("listening on "); at != std::string::npos) {
                modbusPort = PortIn(text.substr(at + 13, text.find(' ', at + 13) - at - 13));
            }
            if (const std::size_t at = text.find("http://"); at != std::string::npos) {
                metricsPort = PortIn(text.substr(at + 7, text.find('/', at + 7) - at - 7));
            }
        }
    }
    ~MetricsServeProcess() {
        if (m_process->Running()) {
            m_process->Stop(SIGTERM);
        }
    }

    int Stop(int signal = SIGTERM) { return m_process->Stop(signal); }
    pid_t Pid() const { return m_process->Pid(); }
    std::string Errors() const { return ReadWholeFile(m_errors); }
    int Descriptors() const {
        const std::filesystem::path fds = "/proc/" + std::to_string(Pid()) + "/fd";
        return static_cast<int>(std::distance(std::filesystem::directory_iterator(fds), {}));
    }

    int modbusPort = 0;
    int metricsPort = 0;

  private:
    static int PortIn(const std::string& address) {
        return std::atoi(address.c_str() + address.rfind(':') + 1);
    }

    std::filesystem::path m_errors;
    std::unique_ptr<ChildProcess> m_process;
};
