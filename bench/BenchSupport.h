#pragma once
// What the benchmarks share: the clock the library's deadlines are on, percentiles, and the
// other programs they start on the same backplane file.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

using BenchClock = std::chrono::steady_clock;  // the monotonic clock, as the library's

BenchClock::time_point AtNs(std::int64_t ns);
double Milliseconds(BenchClock::duration duration);
double Percentile(std::vector<double> samples, double fraction);

// A program started from a shell command line, its standard output read line by line.
class ChildProgram {
  public:
    explicit ChildProgram(const std::string& commandLine);
    ~ChildProgram();
    ChildProgram(const ChildProgram&) = delete;
    ChildProgram& operator=(const ChildProgram&) = delete;

    bool ReadLine(std::string* line);
    // Waits for its end: true when it exited with 0.
    bool Finish();

  private:
    std::FILE* m_output;
};

// The command lines of bench/BackplaneClient.cpp and of the real `vlxsim` command, the latter
// with the stamp of bench/ExpireCallTime.cpp preloaded.
std::string BackplaneClient(const std::string& arguments);
std::string StampedVlxsim(const std::string& arguments);

// The benchmarks of each file, registered in the order they are to run.
void RegisterInterruptLatencies();
void RegisterDialogBenchmarks();
void RegisterCallCosts();
