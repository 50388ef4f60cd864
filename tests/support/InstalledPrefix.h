#pragma once
// A suite's own install of the build into a prefix in a scratch folder, made once for the suite:
// `Suite::kScratchName` names the folder. The build's folder and CMake are the test's BUILD_DIR
// and CMAKE_COMMAND.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "support/RunProgram.h"
#include "support/ScratchBackplane.h"

template <typename Suite>
class InstalledPrefixTest : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        // For every program started here and the library loaded here.
        s_folder.emplace(Suite::kScratchName);
        s_scratch = s_folder->path();
        s_install = Execute({CMAKE_COMMAND, "--install", BUILD_DIR, "--prefix", Prefix()});
    }
    static void TearDownTestSuite() { s_folder.reset(); }
    void SetUp() override {
        ASSERT_FALSE(s_scratch.empty());
        ASSERT_EQ(s_install.status, 0) << s_install.out << s_install.err;
    }

    static std::filesystem::path Prefix() { return s_scratch / "prefix"; }

    static inline std::optional<ScratchBackplane> s_folder;
    static inline std::filesystem::path s_scratch;
    static inline ProgramRun s_install{-1, "", ""};
};
