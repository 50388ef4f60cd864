#pragma once
// A scratch folder (0700, of the test's own) whose backplane file is the one this process and
// every program it starts use: VLXSIM_BACKPLANE names it, and the variables that would choose
// other modules, another target or a trace are taken out. Made before the test's first call
// of the library; `vlxsim` runs from its argument vector.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/RunProgram.h"
#include "support/ScratchFolder.h"

class ScratchBackplane {
  public:
    explicit ScratchBackplane(const std::string& prefix) : m_folder(prefix) {
        setenv("VLXSIM_BACKPLANE", Backplane().c_str(), 1);
        for (const char* name : {"VLXSIM_MODULES", "VLXSIM_TRACE", "VLXSDK_TARGET"}) {
            unsetenv(name);
        }
    }
    // VLXSIM_BACKPLANE keeps naming the removed file: a later call fails there instead of
    // reaching the user's default backplane.
    ~ScratchBackplane() = default;
    ScratchBackplane(const ScratchBackplane&) = delete;
    ScratchBackplane& operator=(const ScratchBackplane&) = delete;

    const std::filesystem::path& path() const { return m_folder.path(); }
    std::filesystem::path operator/(const std::filesystem::path& name) const {
        return m_folder / name;
    }
    std::filesystem::path Backplane() const { return m_folder / "backplane"; }

#ifdef VLXSIM_PROGRAM
    // `vlxsim ARGUMENTS` on this backplane (unless the options name another).
    static ProgramRun Vlxsim(const std::vector<std::string>& arguments,
                             const RunOptions& options = {}) {
        std::vector<std::string> argv = {VLXSIM_PROGRAM};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return Execute(argv, options);
    }

    // The backplane as at power-on: the default modules, every slot reset.
    static testing::AssertionResult Reset() {
        for (const std::vector<std::string>& arguments :
             {std::vector<std::string>{"config", "default"}, std::vector<std::string>{"reset"}}) {
            const ProgramRun run = Vlxsim(arguments);
            if (run.status != 0) {
                return testing::AssertionFailure()
                       << "vlxsim " << arguments[0] << " ended " << run.status << ": " << run.err;
            }
        }
        return testing::AssertionSuccess();
    }
#endif

  private:
    ScratchFolder m_folder;
};
