#pragma once
// What a bash completion file offers, as bash itself computes it: the file sourced in a shell of
// its own and its function called with the words typed so far.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/RunProgram.h"

// The words bash is given for a command line typed so far (a word being typed after a final
// blank is empty).
inline std::vector<std::string> TypedWords(const std::string& typed) {
    std::vector<std::string> words = WordsOf(typed);
    if (!typed.empty() && typed.back() == ' ') {
        words.push_back("");
    }
    return words;
}

// The offers for a command line typed so far in `folder`, with the vlxsim of `programFolder`
// first on the path, as the completion asks the program what to offer. The file and the words
// reach the shell as its arguments, unquoted.
inline std::set<std::string> Completions(const std::filesystem::path& completionFile,
                                         const std::string& typed,
                                         const std::filesystem::path& folder,
                                         const std::filesystem::path& programFolder) {
    std::vector<std::string> argv = {
        "bash",
        "--norc",
        "--noprofile",
        "-c",
        "source \"$1\"; shift; COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); _vlxsim; "
        "printf '%s\\n' \"${COMPREPLY[@]}\"",
        "bash",
        completionFile};
    for (const std::string& word : TypedWords(typed)) {
        argv.push_back(word);
    }
    const char* path = std::getenv("PATH");
    const ProgramRun run =
        Execute(argv, RunOptions().In(folder).Set(
                          "PATH", programFolder.string() + ":" + (path != nullptr ? path : "")));
    EXPECT_EQ(run.status, 0) << run.err;
    std::set<std::string> offered;
    for (const std::string& line : Lines(run.out)) {
        if (!line.empty()) {
            offered.insert(line);
        }
    }
    return offered;
}
