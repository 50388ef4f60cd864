#!/usr/bin/env python3
"""The README's five pytest tests of the example controller (examples/pytest/test_controller.py)
with their programs on the virtual clock, beside the same run on the system's clock, in turn in
each round: the time pytest reports for its session ("5 passed in S s"), and the ratio round by
round.

    bench/pytest_clock.py BUILD [--rounds N] [--write]

BUILD is a build tree of this source tree (build/): its library, its expectations' and clock's
libraries, vlxsim and the example controller. Each run has a scratch backplane folder of its
own, removed at the end. Each figure is the median of the rounds with the least and greatest
beside it. Prints a Markdown table; --write puts it in bench/RESULTS.md.
"""
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from run import write_section  # the sections of RESULTS.md are all written alike

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
HEADING = "## The README's pytest tests on the virtual clock"
ABOUT = """The README's five pytest tests of the example controller (keeps alive, hung, slow bus,
failing module, interrupt seen), their programs on the virtual clock (the plugin's default),
beside the same five with `--vlxsim-clock real`, in turn in each round, %d rounds; each time is
the one pytest reports for its session (`5 passed in S s`); the whole process's wall time,
the interpreter's start-up with it, is beside. Run: `bench/pytest_clock.py build
--write`, %s, load average %.1f at the start and %.1f at the end. Each figure: the median of the
rounds (the least-the greatest)."""
GOAL_S = 2.0
PYTHON = "/usr/bin/python3"  # Debian's, with its pytest
REPORTED = re.compile(r"(\d+) passed in ([0-9.]+)s")


def session(build, clock, scratch):
    """pytest's own time for the five tests and the whole process's, on the clock named; exits
    unless all five pass."""
    env = dict(os.environ, PYTHONPATH=os.path.join(ROOT, "python"),
               PYTEST_DISABLE_PLUGIN_AUTOLOAD="1",
               VLXSIM_LIBRARY=os.path.join(build, "vlxsim", "libvlxsdk.so.1"),
               VLXSIM_EXPECT_LIBRARY=os.path.join(build, "vlxsim", "libvlxsim-expect.so.1"),
               VLXSIM_PROGRAM=os.path.join(build, "vlxsim", "vlxsim"),
               CONTROLLER=os.path.join(build, "examples", "controller", "controller"),
               VLXSIM_BACKPLANE=os.path.join(scratch, "backplane"))
    started = time.monotonic()
    done = subprocess.run(
        [PYTHON, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-p",
         "vlxsim.pytest_plugin", f"--basetemp={os.path.join(scratch, clock)}",
         f"--vlxsim-clock={clock}", os.path.join(ROOT, "examples", "pytest")],
        env=env, cwd=scratch, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
        check=False)
    whole = time.monotonic() - started
    found = REPORTED.search(done.stdout)
    if done.returncode != 0 or not found or found.group(1) != "5":
        sys.exit(f"the five tests on the {clock} clock did not all pass:\n{done.stdout}")
    return float(found.group(2)), whole


def spread(values, digits=2):
    return "%.*f (%.*f-%.*f)" % (digits, statistics.median(values), digits, min(values), digits,
                                 max(values))


def main():
    args = sys.argv[1:]
    if not args or args[0].startswith("-"):
        sys.exit(__doc__)
    build = os.path.abspath(args[0])
    rounds = int(args[args.index("--rounds") + 1]) if "--rounds" in args else 5
    load_at_start = os.getloadavg()[0]
    scratch = tempfile.mkdtemp(prefix="vlxsim-pytest-bench-")
    os.chmod(scratch, 0o700)
    try:
        virtual, real, virtual_whole, real_whole = [], [], [], []
        for _ in range(rounds):
            for times, wholes, clock in ((virtual, virtual_whole, "virtual"),
                                         (real, real_whole, "real")):
                reported, whole = session(build, clock, scratch)
                times.append(reported)
                wholes.append(whole)
        ratios = [v / r for v, r in zip(virtual, real)]
        met = all(v < GOAL_S for v in virtual)
        section = "\n".join([
            HEADING, "",
            " ".join(ABOUT.split("\n")) % (rounds, time.strftime("%Y-%m-%d"), load_at_start,
                                            os.getloadavg()[0]), "",
            "| Measure | Result | Goal |", "|---|---|---|",
            f"| The five on the virtual clock (s) | {spread(virtual)} | < {GOAL_S:g} s in each "
            f"round: {'met' if met else 'not met'} |",
            f"| — the same five on the system's clock (s) | {spread(real)} |  |",
            f"| Virtual ÷ system's, per round | {spread(ratios, 3)} × |  |",
            f"| The whole pytest process, start-up with it: virtual; system's (s) | "
            f"{spread(virtual_whole)}; {spread(real_whole)} |  |", ""])
        print(section)
        if "--write" in args:
            write_section(HEADING, section)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
