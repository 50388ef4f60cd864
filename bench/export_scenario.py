#!/usr/bin/env python3
"""`vlxsim export REC -o OUT.vlx` (the recording as a scenario) beside `vlxsim export REC -o
OUT.csv` of the same recording, in the same round, without and with --program (which keeps each
of the program's armings): each round's time on the clock and peak memory of each over the
CSV's, the goal at most 1.5 times.

    bench/export_scenario.py VLXSIM [--rounds N] [--events N] [--trial]

VLXSIM is the program to measure (build/vlxsim/vlxsim). The recording is made by
bench/make_recording.py (the same each time: eight slots, each armed and refreshed by a process
of its own, with calls, changes of the outputs, expiries and callbacks, Modbus requests, faults,
resets and lost counts) in a scratch folder of this run's own, removed at the end. They take
turns within each round, in the reverse order in the next. Prints the section of
bench/RESULTS.md and puts it there in place of the last one, unless --trial.
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from export_memory import TIME, peak_kib
from run import write_section  # the sections of RESULTS.md are all written alike

HERE = os.path.dirname(os.path.abspath(__file__))
HEADING = "## vlxsim export of a recording as a scenario, beside the CSV"
# What is measured: the extension, and the options. The program's process in the recording is
# the first to arm a slot, one of the eight.
VARIANTS = {
    ".csv": ("csv", []),
    ".vlx": ("vlx", []),
    ".vlx --program": ("vlx", ["--program", "controller"]),
}


def spread(values, form):
    return "%s (%s-%s)" % (form % statistics.median(values), form % min(values),
                           form % max(values))


def main():
    args = sys.argv[1:]
    if not args or args[0].startswith("-"):
        sys.exit(__doc__)
    program = os.path.abspath(args[0])
    rounds = int(args[args.index("--rounds") + 1]) if "--rounds" in args else 5
    events = int(args[args.index("--events") + 1]) if "--events" in args else 1_000_000
    if not os.access(TIME, os.X_OK):
        sys.exit("needs GNU time: apt-get install time")
    scratch = tempfile.mkdtemp(prefix="vlxsim-export-scenario-bench-")
    os.chmod(scratch, 0o700)
    env = dict(os.environ, VLXSIM_BACKPLANE=os.path.join(scratch, "backplane"))
    load_start = os.getloadavg()[0]
    try:
        recording = os.path.join(scratch, "recording.jsonl")
        with open(recording, "wb") as out:
            subprocess.run([sys.executable, os.path.join(HERE, "make_recording.py"), str(events)],
                           stdout=out, check=True)
        figures = {name: [] for name in VARIANTS}
        for number in range(rounds):
            order = list(VARIANTS) if number % 2 == 0 else list(reversed(VARIANTS))
            for name in order:
                extension, options = VARIANTS[name]
                out = os.path.join(scratch, "out." + extension)
                figures[name].append(peak_kib([program, "export", recording, "-o", out] + options,
                                              scratch, env))
        out = os.path.join(scratch, "alone.vlx")
        subprocess.run([program, "export", recording, "-o", out], env=env, check=True,
                       stderr=subprocess.DEVNULL)
        lines = sum(1 for _ in open(out))
        size_mib = os.path.getsize(recording) / 2**20
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    load_end = os.getloadavg()[0]
    seconds = {k: [s for _, s in v] for k, v in figures.items()}
    peaks = {k: [kib / 1024 for kib, _ in v] for k, v in figures.items()}
    rows = []
    for name in VARIANTS:
        rows.append(("%s: seconds on the clock; peak resident memory (MiB)" % name,
                     "%s; %s" % (spread(seconds[name], "%.2f"), spread(peaks[name], "%.1f")), ""))
    for name in list(VARIANTS)[1:]:
        for what, figure in (("time", seconds), ("peak memory", peaks)):
            ratio = [a / b for a, b in zip(figure[name], figure[".csv"])]
            rows.append(("%s ÷ .csv, %s, per round" % (name, what), spread(ratio, "%.2f") + " ×",
                         "≤ 1.5 ×: %s" % ("met" if statistics.median(ratio) <= 1.5 else "not met")))
    about = (
        "`vlxsim export REC -o OUT.vlx` beside `vlxsim export REC -o OUT.csv` of the same "
        "recording of %d events (%.0f MiB, bench/make_recording.py %d: eight slots, each armed and "
        "refreshed by a process of its own, with calls, changes of the outputs, expiries and "
        "callbacks, Modbus requests, faults, resets and lost counts; the scenario without --program has %d lines). "
        "Run: `bench/export_scenario.py build/vlxsim/vlxsim --rounds %d`, %s, load average %.1f "
        "at the start and %.1f at the end. The three take turns within each round, in the "
        "reverse order in the next; time on the clock and peak resident set as GNU time "
        "reports them, each ratio taken round by round, the goal judged on its median. Each "
        "figure: the median of the rounds (the least-the greatest). Both read the file twice "
        "(the scenario's first reading finds the modules, the program's process and its "
        "armings, the CSV's only what the recording says of itself) and hold one line at a "
        "time; the scenario holds besides a few numbers a process and, with --program, each "
        "of the program's armings (here those of one slot of eight)." % (
            events, size_mib, events, lines, rounds, time.strftime("%Y-%m-%d"), load_start,
            load_end))
    table = ["| Measure | Result | Goal |", "|---|---|---|"] + [
        "| %s | %s | %s |" % row for row in rows]
    section = "%s\n\n%s\n\n%s\n" % (HEADING, about, "\n".join(table))
    print(section)
    if "--trial" not in args:
        write_section(HEADING, section)


if __name__ == "__main__":
    sys.exit(main())
