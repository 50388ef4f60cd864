// Every file a vlxsim command writes goes through one policy: never the backplane's own files,
// whatever link or name leads to them, and a file written whole or not at all. A table of each
// command's output, pointed at the live backplane and at one of its lock files through a link.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/RunProgram.h"
#include "support/ScratchBackplane.h"

namespace fs = std::filesystem;

namespace {

class OutputFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(Run("reset").status, 0);
        ASSERT_EQ(Run("fail 2").status, 0);
        std::ofstream(m_scratch / "quick.vlx") << "modules 0:32\narm 0 1\nexpect state 0 running\n";
        fs::create_directory(m_scratch / "recorded");
    }

    // In the scratch folder, where the outputs' names are.
    ProgramRun Run(const std::string& arguments) {
        return ScratchBackplane::Vlxsim(WordsOf(arguments), RunOptions().In(m_scratch.path()));
    }

    ScratchBackplane m_scratch{"vlxsim-output"};
    const std::string m_backplane = (m_scratch / "backplane").string();
};

struct Output {
    const char* name;
    const char* link;       // made in the scratch folder, to the file under test
    const char* arguments;  // run in the scratch folder
};

const Output kOutputs[] = {
    {"Export", "out.csv", "export " EXPORT_RECORDING " -o out.csv"},
    {"Record", "out.jsonl", "record --history -o out.jsonl"},
    {"RunJunit", "out.xml", "run quick.vlx --junit out.xml"},
    {"RunRecord", "recorded/quick.jsonl", "run quick.vlx --record recorded"},
    {"RunRecordTimeline", "recorded/quick.html", "run quick.vlx --record recorded"},
};

TEST_F(OutputFileTest, NoCommandWritesOverTheBackplaneOrItsLockFilesThroughALink) {
    for (const Output& output : kOutputs) {
        for (const std::string& own : {m_backplane, m_backplane + ".slot3"}) {
            SCOPED_TRACE(std::string(output.name) + " to " + own);
            const std::uintmax_t size = fs::file_size(own);
            const fs::path link = m_scratch / output.link;
            fs::remove(link);
            fs::create_symlink(own, link);

            const ProgramRun run = Run(output.arguments);
            EXPECT_NE(run.status, 0) << run.out;
            EXPECT_NE(run.err.find("backplane"), std::string::npos) << run.err;
            EXPECT_EQ(fs::file_size(own), size);
            EXPECT_TRUE(fs::is_symlink(link));
            EXPECT_TRUE(fs::is_regular_file(own));
            for (const auto& entry : fs::directory_iterator(fs::path(own).parent_path())) {
                EXPECT_NE(entry.path().extension(), ".part") << entry.path();
            }
            // The backplane still works: its fault is still there, and it takes new calls.
            const ProgramRun status = Run("status");
            EXPECT_EQ(status.status, 0) << status.err;
            EXPECT_NE(status.out.find("FAIL"), std::string::npos) << status.out;
            EXPECT_EQ(Run("heal 2").status, 0);
            EXPECT_EQ(Run("fail 2").status, 0);
            fs::remove(link);
        }
    }
}

// Written through a link, the link stays and its file is replaced whole, keeping its
// permissions; a new file gets those the umask leaves.
TEST_F(OutputFileTest, EveryOutputIsWrittenThroughALinkAndKeepsItsPermissions) {
    for (const Output& output : kOutputs) {
        SCOPED_TRACE(output.name);
        const fs::path target = m_scratch / "kept" / fs::path(output.link).filename();
        fs::create_directories(target.parent_path());
        std::ofstream(target) << "old\n";
        fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
        const fs::path link = m_scratch / output.link;
        fs::remove(link);
        fs::create_symlink(target, link);

        const ProgramRun run = Run(output.arguments);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(fs::is_symlink(link));
        EXPECT_NE(ReadWholeFile(target), "old\n");
        EXPECT_GT(fs::file_size(target), 20u);
        EXPECT_EQ(fs::status(target).permissions(), fs::perms::owner_read | fs::perms::owner_write);
        fs::remove(link);
        fs::remove(target);
    }
}

}  // namespace
