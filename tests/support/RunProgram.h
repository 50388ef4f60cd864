#pragma once
// Runs another program of the tests through the shell, with what it printed kept apart.

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

struct ProgramRun {
    int status;  // the exit status; -1 when it died of a signal
    std::string out;
    std::string err;
};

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

// `command` is a shell command line without redirections; scratch holds its output files.
inline ProgramRun RunProgram(const std::string& command, const std::filesystem::path& scratch) {
    const std::filesystem::path out = scratch / "out", err = scratch / "err";
    const std::string line = command + " >'" + out.string() + "' 2>'" + err.string() + "'";
    const int status = std::system(line.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadWholeFile(out), ReadWholeFile(err)};
}
