"""The virtual clock's section of RESULTS.md: a clock read in a program on the clock beside a bare
clock_gettime through the vDSO, and a sleep that makes the clock jump beside a bare futex wake
between two processes, there and back; each pair measured in the same round, the ratio taken
round by round. Run by `bench/run.py vclock` (run.py builds build-bench/ first)."""
import os
import re
import statistics
import subprocess
import time

HEADING = "## The virtual clock"
READS = 20_000_000
SLEEPS = 20_000
ROUND_TRIPS = 20_000


def measure(bench, *command):
    out = subprocess.run([os.path.join(bench, command[0])] + [str(a) for a in command[1:]],
                         check=True, capture_output=True, text=True).stdout
    return float(re.search(r"=(\S+)", out).group(1))


def section(bench, runs, spread, ratio_spread, verdict, load_average):
    reader = os.path.join(bench, "clock_reader")
    rounds = []
    with load_average() as load:
        for _ in range(runs):
            rounds.append({
                "bare_read": measure(bench, "clock_reader", "reads", READS),
                "read": measure(bench, "clock_cost", reader, "reads", READS),
                "sleep": measure(bench, "clock_cost", reader, "sleeps", SLEEPS),
                "round_trip": measure(bench, "clock_reader", "pingpong", ROUND_TRIPS),
            })
    read = [r["read"] for r in rounds]
    bare = [r["bare_read"] for r in rounds]
    sleep = [r["sleep"] / 1000 for r in rounds]
    trip = [r["round_trip"] / 1000 for r in rounds]
    read_ratio = statistics.median([a / b for a, b in zip(read, bare)])
    rows = [
        ("Clock read (CLOCK_MONOTONIC) in a program on the virtual clock; a bare clock_gettime "
         "through the vDSO; the read ÷ the bare one, per round",
         "%s; %s ns; %s" % (spread(read, "%.1f"), spread(bare, "%.1f"), ratio_spread(read, bare)),
         "≤ 10 ×: %s" % verdict(read_ratio <= 10)),
        ("A 1 ms nanosleep that makes the clock jump, real time each (the timekeeper sees every "
         "thread wait, moves the clock, wakes the sleeper and sees it wait again); a bare futex "
         "wake between two processes and back; the sleep ÷ the round trip, per round",
         "%s; %s µs; %s" % (spread(sleep, "%.1f"), spread(trip, "%.1f"), ratio_spread(sleep, trip)),
         ""),
        ("— at that rate, an hour on the clock in 100 ms sleeps (36,000 jumps), in real time; "
         "times faster than real time",
         "%s s; %s ×" % (spread([s * 36_000 / 1e6 for s in sleep], "%.2f"),
                         spread([3600 / (s * 36_000 / 1e6) for s in sleep], "%.0f")), ""),
    ]
    table = ["| Measure | Result | Goal |", "|---|---|---|"] + ["| %s | %s | %s |" % row for row in rows]
    about = ("Run: `bench/run.py vclock` (also part of `bench/run.py`), %s; %s; %d rounds, each "
             "measuring the four in turn. The programs: bench/ClockReader.cpp, bare or run by "
             "bench/ClockCost.cpp on a clock of its own (as vlxsim run runs a program): %d reads in "
             "a row (past the first 100 each moves the clock on by the quantum, as a loop reading "
             "it does), %d sleeps, %d round trips. Reproduce one round: `build-bench/bench/"
             "clock_cost build-bench/bench/clock_reader reads %d` beside `build-bench/bench/"
             "clock_reader reads %d`, and likewise `sleeps %d` and `pingpong %d`." % (
                 time.strftime("%Y-%m-%d"), load, runs, READS, SLEEPS, ROUND_TRIPS, READS, READS,
                 SLEEPS, ROUND_TRIPS))
    return "%s\n\n%s\n\n%s\n" % (HEADING, about, "\n".join(table))
