#pragma once
// What a bash completion file offers, as bash itself computes it: the file sourced in a shell of
// its own and its function called with the words typed so far.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/RunProgram.h"
#include "support/ScratchFolder.h"

// The offers for a command line typed so far in `folder` (a word being typed after a final
// blank is empty), with the vlxsim of `programFolder` first on the path, as the completion asks
// the program what to offer; `scratch` holds the shell's output files.
inline std::set<std::string> Completions(const std::filesystem::path& completionFile,
                                         const std::string& typed,
                                         const std::filesystem::path& folder,
                                         const std::filesystem::path& scratch,
                                         const std::filesystem::path& programFolder) {
    std::vector<std::string> words;
    std::istringstream stream(typed);
    for (std::string word; stream >> word;) {
        words.push_back(word);
    }
    if (!typed.empty() && typed.back() == ' ') {
        words.push_back("");
    }
    std::string array;
    for (const std::string& word : words) {
        array += " \"" + word + "\"";
    }
    const std::string script = "PATH=" + Quoted(programFolder) + ":\"$PATH\"; cd " +
                               Quoted(folder) + " && source " + Quoted(completionFile) +
                               "; COMP_WORDS=(" + array +
                               "); COMP_CWORD=" + std::to_string(words.size() - 1) +
                               "; _vlxsim; printf \"%s\\n\" \"${COMPREPLY[@]}\"";
    const ProgramRun run = RunProgram("bash --norc --noprofile -c " + Quoted(script), scratch);
    EXPECT_EQ(run.status, 0) << run.err;
    std::set<std::string> offered;
    for (const std::string& line : Lines(run.out)) {
        if (!line.empty()) {
            offered.insert(line);
        }
    }
    return offered;
}
