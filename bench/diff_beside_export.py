#!/usr/bin/env python3
"""`vlxsim diff` of two recordings of a million events each, beside `vlxsim export -o .csv` of the
first, in the same rounds: the time on the clock and the peak memory of each, and their ratios
round by round.

    bench/diff_beside_export.py VLXSIM [--rounds N] [--events N] [--pair later|alike|unlike]
                                       [--write]

VLXSIM is the program to measure (build/vlxsim/vlxsim). The recordings are made in a scratch
folder of this run's own, removed at the end: the first by bench/make_recording.py (the same
each time), the second from it as a later run of the same program would differ from it: other
process ids and Modbus peers, every time 3 ms later (within the default tolerance of 50 ms of a
real-clock recording), and every 5,000th event of a slot left out and another added beside it
(--pair alike leaves those out: the two are alike; --pair unlike makes the second with another
seed, nothing of it in the same places). Peak memory is the largest resident set, as GNU time
reports it. Each figure is the median of the rounds with the least and greatest beside it.
Prints a Markdown table.
"""
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
HEADING = "## vlxsim diff beside export -o .csv"
ABOUT = """`vlxsim diff` of two recordings of %s events each, beside `vlxsim export -o .csv` of the
first, in turn in each round, %d rounds: the time on the clock and the peak memory (the largest
resident set, as GNU time reports it) of each, and their ratios round by round. The first
recording is made by bench/make_recording.py (eight slots armed and refreshed, calls, changes of
the outputs, expiries with their callbacks, Modbus requests, faults, resets and lost counts); the
second, *later*, is the first as a later run of the same program makes it: other process ids and
Modbus peers, every time 3 ms later (within the default tolerance of 50 ms), and every 5,000th
event of a slot left out and another added beside it; *alike* is a copy of the first; *unlike* is
made with another seed, with nothing in the same places, and prints every event. Run:
`bench/diff_beside_export.py build/vlxsim/vlxsim --write`, %s, load average %.1f at the start and
%.1f at the end. Each figure: the median of the rounds (the least-the greatest)."""
TIME = "/usr/bin/time"  # GNU time (Debian's package time)
SHIFT_S = 0.003
EVERY = 5000


def run(argv, cwd, env, statuses=(0,)):
    """Runs argv to its end, its output thrown away; its peak resident set in KiB and its
    seconds on the clock."""
    report = os.path.join(cwd, "peak")
    started = time.monotonic()
    with open(os.devnull, "wb") as null:
        done = subprocess.run([TIME, "-f", "%M", "-o", report] + argv, cwd=cwd, env=env,
                              stdout=null, stderr=null, check=False)
    took = time.monotonic() - started
    if done.returncode not in statuses:
        sys.exit("failed (%d): %s" % (done.returncode, " ".join(argv)))
    with open(report) as text:
        return int(text.read().split()[-1]), took


def later_run(first, second):
    """The second recording: the first as another run of the same program made it."""
    time_field = re.compile(r'^\{"t":([0-9.]+),')
    slot_field = re.compile(r'"slot":([0-9]+)')
    seen = {}
    with open(first) as source, open(second, "w") as out:
        for line in source:
            line = line.replace('"pid":50', '"pid":70').replace("127.0.0.1:4", "127.0.0.1:5")
            match = time_field.match(line)
            if match and '"event":"start"' not in line:
                line = '{"t":%.6f,%s' % (float(match.group(1)) + SHIFT_S, line[match.end():])
            slot = slot_field.search(line)
            if slot:
                count = seen.get(slot.group(1), 0) + 1
                seen[slot.group(1)] = count
                if count % EVERY == 0:
                    continue  # left out
                if count % EVERY == EVERY // 2:
                    out.write(line.replace('"event":"refresh"', '"event":"interrupt"')
                              .replace('"left_ms"', '"latency_ms"'))
            out.write(line)


def spread(values, digits=2):
    return "%.*f (%.*f-%.*f)" % (digits, statistics.median(values), digits, min(values), digits,
                                 max(values))


def main():
    args = sys.argv[1:]
    if not args or args[0].startswith("-"):
        sys.exit(__doc__)
    program = os.path.abspath(args[0])
    rounds = int(args[args.index("--rounds") + 1]) if "--rounds" in args else 5
    events = int(args[args.index("--events") + 1]) if "--events" in args else 1_000_000
    pairs = ([args[args.index("--pair") + 1]] if "--pair" in args
             else ["later", "alike", "unlike"])
    if not os.access(TIME, os.X_OK):
        sys.exit("needs GNU time: apt-get install time")
    load_at_start = os.getloadavg()[0]
    scratch = tempfile.mkdtemp(prefix="vlxsim-diff-bench-")
    os.chmod(scratch, 0o700)
    env = dict(os.environ, VLXSIM_BACKPLANE=os.path.join(scratch, "backplane"))
    try:
        first = os.path.join(scratch, "first.jsonl")
        with open(first, "wb") as out:
            subprocess.run([sys.executable, os.path.join(HERE, "make_recording.py"),
                            str(events)], stdout=out, check=True)
        seconds = {}
        for pair in pairs:
            second = os.path.join(scratch, pair + ".jsonl")
            if pair == "later":
                later_run(first, second)
            elif pair == "alike":
                shutil.copyfile(first, second)
            else:
                with open(second, "wb") as out:
                    subprocess.run([sys.executable, os.path.join(HERE, "make_recording.py"),
                                    str(events), "--seed", "2"], stdout=out, check=True)
            seconds[pair] = second
        csv = os.path.join(scratch, "out.csv")
        rows = []
        for pair in pairs:
            diff_s, diff_kib, csv_s, csv_kib, time_ratio, memory_ratio = [], [], [], [], [], []
            for _ in range(rounds):
                kib, took = run([program, "diff", first, seconds[pair]], scratch, env,
                                statuses=(0,) if pair == "alike" else (1,))
                diff_kib.append(kib)
                diff_s.append(took)
                kib, took = run([program, "export", first, "-o", csv], scratch, env)
                csv_kib.append(kib)
                csv_s.append(took)
                time_ratio.append(diff_s[-1] / csv_s[-1])
                memory_ratio.append(diff_kib[-1] / csv_kib[-1])
            printed = subprocess.run([program, "diff", "--json", first, seconds[pair]],
                                     cwd=scratch, env=env, capture_output=True, check=False)
            report = json.loads(printed.stdout)
            rows.append((pair, report["removed"], report["added"], diff_s, csv_s, time_ratio,
                         diff_kib, csv_kib, memory_ratio))
        lines = ["| second recording | removed, added | diff (s) | export .csv (s) | diff ÷ export, "
                 "time, per round | diff (MiB) | export .csv (MiB) | diff ÷ export, memory, per "
                 "round | goal |", "|---|---|---|---|---|---|---|---|---|"]
        for pair, removed, added, diff_s, csv_s, tr, diff_kib, csv_kib, mr in rows:
            met = max(max(tr), max(mr)) <= 1.5  # in every round, time and memory
            lines.append("| %s | %d, %d | %s | %s | %s × | %s | %s | %s × | ≤ 1.5 × in each round: %s |" % (
                pair, removed, added, spread(diff_s), spread(csv_s), spread(tr),
                spread([k / 1024 for k in diff_kib], 1), spread([k / 1024 for k in csv_kib], 1),
                spread(mr), "met" if met else "not met"))
        section = "%s\n\n%s\n\n%s\n" % (
            HEADING, ABOUT % ("{:,}".format(events), rounds, time.strftime("%Y-%m-%d"),
                              load_at_start, os.getloadavg()[0]), "\n".join(lines))
        print(section)
        if "--write" in args:
            sys.path.insert(0, HERE)
            import run as results  # bench/run.py: its sections are written the same way
            results.write_section(HEADING, section)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
