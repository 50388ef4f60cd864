#pragma once
// `vlxsim serve` started by a test on a port the system picks, and the backplane it serves as
// `vlxsim status --json` shows it. Both work in a scratch folder of the test's own, which holds
// the server's standard error; the backplane file is the one VLXSIM_BACKPLANE names.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/ChildProcess.h"
#include "support/RunProgram.h"

// One slot as `vlxsim status --json` shows it: each field's name to its value as printed,
// without quotes ("165", "true", "running"). The one place that knows the output's shape.
inline std::map<std::string, std::string> ServedSlot(const std::filesystem::path& scratch,
                                                     int slot) {
    const std::string json =
        Execute({VLXSIM_PROGRAM, "status", "--json"}, RunOptions().In(scratch)).out;
    std::map<std::string, std::string> fields;
    const std::string key = "\"slot\": " + std::to_string(slot);
    std::size_t at = json.find(key);
    while (at != std::string::npos &&
           json.find_first_of(",}", at + key.size()) != at + key.size()) {
        at = json.find(key, at + 1);
    }
    if (at == std::string::npos) {
        return fields;
    }
    // A slot is one line; its status bits are an object of their own, read as the slot's
    // fields ("word" is the status word).
    const std::size_t start = json.rfind('{', at) + 1;
    std::string object = json.substr(start, json.find('\n', at) - start);
    std::replace(object.begin(), object.end(), '{', ',');
    std::replace(object.begin(), object.end(), '}', ',');
    std::istringstream items(object);
    for (std::string item; std::getline(items, item, ',');) {
        const std::size_t colon = item.find(':');
        const auto unquoted = [](std::string text) {
            text.erase(0, text.find_first_not_of(" \n\""));
            text.erase(text.find_last_not_of(" \n\"") + 1);
            return text;
        };
        if (colon != std::string::npos) {
            fields[unquoted(item.substr(0, colon))] = unquoted(item.substr(colon + 1));
        }
    }
    return fields;
}

inline void ExpectServedSlot(const std::filesystem::path& scratch, int slot,
                             const std::map<std::string, std::string>& expected) {
    const auto fields = ServedSlot(scratch, slot);
    for (const auto& [name, value] : expected) {
        const auto found = fields.find(name);
        EXPECT_TRUE(found != fields.end() && found->second == value)
            << "slot " << slot << " " << name << ": expected " << value << ", status shows "
            << (found == fields.end() ? "nothing" : found->second);
    }
}

// vlxsim serve on a port of the system's choosing, ended with SIGTERM unless a test ends it.
class ServeProcess {
  public:
    explicit ServeProcess(const std::filesystem::path& scratch,
                          const std::vector<std::string>& options = {})
        : m_scratch(scratch) {
        std::vector<std::string> argv = {VLXSIM_PROGRAM, "serve", "--listen", "127.0.0.1:0"};
        argv.insert(argv.end(), options.begin(), options.end());
        m_process = std::make_unique<ChildProcess>(argv, m_scratch / "serve-errors");
        // "vlxsim serve: listening on HOST:PORT for ..."
        const std::string line = m_process->ReadLine();
        const std::size_t address = line.find("listening on ");
        if (address != std::string::npos) {
            const std::string bound = line.substr(address, line.find(' ', address + 13) - address);
            port = std::atoi(bound.c_str() + bound.rfind(':') + 1);
        }
    }
    // A server the test left running ends cleanly too (and, under the sanitizers, with
    // nothing to report).
    ~ServeProcess() {
        if (m_process->Running()) {
            EXPECT_EQ(Stop(SIGTERM), 0) << Errors();
        }
    }

    int Stop(int signal) { return m_process->Stop(signal); }
    std::string Errors() const { return ReadWholeFile(m_scratch / "serve-errors"); }

    int Descriptors() const {
        const std::filesystem::path fds = "/proc/" + std::to_string(m_process->Pid()) + "/fd";
        return static_cast<int>(std::distance(std::filesystem::directory_iterator(fds), {}));
    }
    // Waits (bounded) until the server holds this many descriptors.
    bool DescriptorsReach(int count) const {
        for (int i = 0; i < 500 && Descriptors() != count; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return Descriptors() == count;
    }

    int port = 0;

  private:
    std::filesystem::path m_scratch;
    std::unique_ptr<ChildProcess> m_process;
};
