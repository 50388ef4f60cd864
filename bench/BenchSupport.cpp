/*
 * Converts clock values, picks percentiles and runs child programs whose output arrives through a
 * pipe. ChildProgram takes a shell command line such as the two builders at the end return; its
 * lines are read first, then Finish collects the exit status.
 */
#include "bench/BenchSupport.h"

#include <sys/wait.h>

#include <algorithm>
#include <cstring>

BenchClock::time_point AtNs(std::int64_t ns) {
    return BenchClock::time_point(std::chrono::nanoseconds(ns));
}

double Milliseconds(BenchClock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

double Percentile(std::vector<double> samples, double fraction) {
    if (samples.empty()) {
        return 0;
    }
    std::sort(samples.begin(), samples.end());
    // Ten samples at 0.5 give index 5, the sixth smallest; at 1.0 the index 10 is held to 9.
    const std::size_t at =
        std::min(samples.size() - 1, std::size_t(fraction * double(samples.size())));
    return samples[at];
}

ChildProgram::ChildProgram(const std::string& commandLine)
    : m_output(popen(commandLine.c_str(), "re")) {}

ChildProgram::~ChildProgram() {
    Finish();
}

bool ChildProgram::ReadLine(std::string* line) {
    char buffer[256];
    if (m_output == nullptr || std::fgets(buffer, sizeof buffer, m_output) == nullptr) {
        return false;
    }
    *line = buffer;
    return true;
}

bool ChildProgram::Finish() {
    if (m_output == nullptr) {
        return false;
    }
    const int status = pclose(m_output);
    // Cleared so that the destructor, which calls Finish again, cannot close the stream twice.
    m_output = nullptr;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string BackplaneClient(const std::string& arguments) {
    // With exec the program replaces popen's shell, so pclose reports the program's own end.
    return std::string("exec '") + BENCH_BACKPLANE_CLIENT + "' " + arguments;
}

std::string StampedVlxsim(const std::string& arguments) {
    // In a build under AddressSanitizer the preloaded stamp comes before the sanitizer's runtime.
    return std::string("ASAN_OPTIONS=\"$ASAN_OPTIONS:verify_asan_link_order=0\" LD_PRELOAD='") +
           BENCH_EXPIRE_CALL_TIME + "' exec '" + BENCH_VLXSIM + "' " + arguments;
}
