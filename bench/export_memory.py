#!/usr/bin/env python3
"""The peak memory of `vlxsim export` for recordings of 1, 2 and 5 million events, each figure
beside its floors measured in the same round: the same export of a recording of ten lines (what
the program needs whatever it reads) and a plain read of the file (`cat FILE > /dev/null`).

    bench/export_memory.py VLXSIM [--rounds N] [--sizes 1,2,5] [--formats csv,json,vcd,html]
                                  [--peer OLD_VLXSIM]

VLXSIM is the program to measure (build/vlxsim/vlxsim). The recordings are made by
bench/make_recording.py (the same each time) in a scratch folder of this run's own, removed at
the end. --peer measures another build beside it on the 1-million-event recording only (one
that holds the whole recording needs gigabytes for more). Peak memory is the largest resident
set of the process, as GNU time reports it; each row gives the median of the rounds with the least and
greatest, and the ratio to the input's size. Prints a Markdown table.
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
FORMATS = ("csv", "json", "vcd", "html")
TIME = "/usr/bin/time"  # GNU time (Debian's package time)


def peak_kib(argv, cwd, env):
    """Runs argv to its end; its peak resident set in KiB and its seconds on the clock.

    Through GNU time, a small process: a child forked from this interpreter would count the
    interpreter's own pages, which it held until its exec, as its peak."""
    report = os.path.join(cwd, "peak")
    started = time.monotonic()
    with open(os.devnull, "wb") as null:
        done = subprocess.run([TIME, "-f", "%M", "-o", report] + argv, cwd=cwd, env=env,
                              stdout=null, stderr=null, check=False)
    took = time.monotonic() - started
    if done.returncode != 0:
        sys.exit("failed: %s" % " ".join(argv))
    with open(report) as text:
        return int(text.read().split()[-1]), took


def spread(values, unit=1.0, digits=0):
    values = [v / unit for v in values]
    return "%.*f (%.*f-%.*f)" % (digits, statistics.median(values), digits, min(values), digits,
                                 max(values))


def main():
    args = sys.argv[1:]
    if not args or args[0].startswith("-"):
        sys.exit(__doc__)
    program = os.path.abspath(args[0])
    rounds = int(args[args.index("--rounds") + 1]) if "--rounds" in args else 3
    sizes = [int(s) for s in
             (args[args.index("--sizes") + 1] if "--sizes" in args else "1,2,5").split(",")]
    peer = os.path.abspath(args[args.index("--peer") + 1]) if "--peer" in args else None
    formats = (args[args.index("--formats") + 1].split(",") if "--formats" in args
               else FORMATS)
    if not os.access(TIME, os.X_OK):
        sys.exit("needs GNU time: apt-get install time")
    scratch = tempfile.mkdtemp(prefix="vlxsim-export-bench-")
    os.chmod(scratch, 0o700)
    env = dict(os.environ, VLXSIM_BACKPLANE=os.path.join(scratch, "backplane"))
    try:
        inputs = {}
        for millions in sizes:
            path = os.path.join(scratch, "%dm.jsonl" % millions)
            with open(path, "wb") as out:
                subprocess.run([sys.executable, os.path.join(HERE, "make_recording.py"),
                                str(millions * 1_000_000)], stdout=out, check=True)
            inputs[millions] = path
        tiny = os.path.join(scratch, "tiny.jsonl")
        with open(tiny, "wb") as out:
            subprocess.run([sys.executable, os.path.join(HERE, "make_recording.py"), "10"],
                           stdout=out, check=True)
        rows = []
        for millions in sizes:
            path = inputs[millions]
            size_kib = os.path.getsize(path) / 1024
            for fmt in formats:
                peak, base, read, seconds, peers = [], [], [], [], []
                for _ in range(rounds):
                    out = os.path.join(scratch, "out." + fmt)
                    kib, took = peak_kib([program, "export", path, "-o", out], scratch, env)
                    peak.append(kib)
                    seconds.append(took)
                    base.append(peak_kib([program, "export", tiny, "-o", out], scratch, env)[0])
                    read.append(peak_kib(["sh", "-c", 'cat "$1" > /dev/null', "sh", path],
                                         scratch, env)[0])
                    if peer and millions == sizes[0]:
                        peers.append(peak_kib([peer, "export", path, "-o", out], scratch, env)[0])
                rows.append((millions, fmt, size_kib, peak, base, read, seconds, peers))
        print("| events | format | input (MiB) | peak (MiB) | peak over input | the same export "
              "of 10 lines (MiB) | a plain read (MiB) | seconds |" +
              (" the peer's peak (MiB) |" if peer else ""))
        print("|---|---|---|---|---|---|---|---|" + ("---|" if peer else ""))
        for millions, fmt, size_kib, peak, base, read, seconds, peers in rows:
            ratio = [p / size_kib for p in peak]
            print("| %d million | .%s | %.0f | %s | %s | %s | %s | %s |%s" % (
                millions, fmt, size_kib / 1024, spread(peak, 1024), spread(ratio, 1, 2),
                spread(base, 1024, 1), spread(read, 1024, 1), spread(seconds, 1, 1),
                " %s |" % spread(peers, 1024) if peers else (" |" if peer else "")))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
