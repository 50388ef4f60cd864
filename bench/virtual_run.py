"""vlxsim run with the example controller on the virtual clock, for bench/run.py: the examples'
hung task and ten minutes, an hour of refreshes every 100 ms recorded whole, and a hundred files
side by side, each figure beside its floor or peer in the same round."""
import os
import re
import shutil
import subprocess
import tempfile
import time

HEADING = "## vlxsim run with a program on the virtual clock"
SIDE_BY_SIDE_FILES = 100
# Jobs side by side: the cores, or fewer on a machine shared with others (QUILLMERE_BENCH_JOBS).
JOBS = int(os.environ.get("QUILLMERE_BENCH_JOBS", os.cpu_count()))
REAL_PACE_S = 5  # the real-clock floor of the hour: the same controller, this long

HOUR = """modules 0:32
reset
spawn ./controller --slot 0 --timeout 1 --period 100
expect line "armed slot 0" within 0ms
expect refreshed 0 every <= 100ms for 60m
expect refreshes 0 == 36001
"""

REAL_PACE = """clock real
modules 0:32
reset
spawn ./controller --slot 0 --timeout 1 --period 100
expect line "armed slot 0" within 2s
expect refreshed 0 every <= 300ms for %ds
""" % REAL_PACE_S

# The fixed cost of a run with a program: start the controller, see its first line, end it.
STARTS = """modules 0:32
spawn ./controller --slot 0 --timeout 1 --period 100
expect line "armed slot 0" within 0ms
"""


def build_controller(root, build, folder):
    """The example controller, built against the benchmark build's library, as its Makefile
    builds it against the installed one."""
    library = os.path.join(build, "vlxsim")
    subprocess.run(["cc", "-O2", "-I", root, "-o", os.path.join(folder, "controller"),
                    os.path.join(root, "examples", "controller", "controller.c"), "-L", library,
                    "-l:libvlxsdk.so.1", "-Wl,-rpath," + library], check=True)


def timed_run(vlxsim, folder, environment, *arguments):
    """The wall time of `vlxsim run ARGUMENTS` from the folder, which must pass."""
    started = time.monotonic()
    done = subprocess.run([vlxsim, "run", *arguments], cwd=folder, env=environment,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    seconds = time.monotonic() - started
    if done.returncode != 0:
        raise RuntimeError("vlxsim run %s: exit %d\n%s%s" % (" ".join(arguments), done.returncode,
                                                             done.stdout[-2000:], done.stderr))
    return seconds


def refreshes_recorded(recording):
    with open(recording) as lines:
        return sum(1 for line in lines if '"event":"refresh"' in line)


def rounds(root, build, runs, environment):
    vlxsim = os.path.join(build, "vlxsim", "vlxsim")
    folder = tempfile.mkdtemp(prefix="quillmere-bench-vrun-")
    environment = dict(environment, TMPDIR=folder)
    try:
        build_controller(root, build, folder)
        examples = os.path.join(root, "examples", "scenarios")
        for name in ("hung-task.vlx", "ten-minutes.vlx"):
            shutil.copy(os.path.join(examples, name), folder)
        with open(os.path.join(examples, "hung-task.vlx")) as source:
            real = re.sub(r"(?m)^clock virtual$", "clock real", source.read())
        texts = {"hung-task-real.vlx": real, "hour.vlx": HOUR, "real-pace.vlx": REAL_PACE,
                 "starts.vlx": STARTS}
        side = os.path.join(folder, "side")
        os.mkdir(side)
        files = []
        for i in range(SIDE_BY_SIDE_FILES):
            files.append(os.path.join(side, "hung-%03d.vlx" % i))
            texts[files[-1]] = open(os.path.join(examples, "hung-task.vlx")).read()
        for name, text in texts.items():
            with open(os.path.join(folder, name), "w") as out:
                out.write(text)
        marks = []
        for _ in range(runs):
            mark = {}
            mark["hung"] = timed_run(vlxsim, folder, environment, "hung-task.vlx")
            mark["hung_real"] = timed_run(vlxsim, folder, environment, "hung-task-real.vlx")
            mark["ten"] = timed_run(vlxsim, folder, environment, "ten-minutes.vlx")
            mark["starts"] = timed_run(vlxsim, folder, environment, "starts.vlx")
            record = os.path.join(folder, "recorded")
            shutil.rmtree(record, ignore_errors=True)
            mark["hour"] = timed_run(vlxsim, folder, environment, "hour.vlx", "--record", record)
            mark["hour_refreshes"] = refreshes_recorded(os.path.join(record, "hour.jsonl"))
            mark["real_pace"] = timed_run(vlxsim, folder, environment, "real-pace.vlx")
            mark["jobs_1"] = timed_run(vlxsim, folder, environment, *files, "--jobs", "1")
            mark["jobs_n"] = timed_run(vlxsim, folder, environment, *files, "--jobs", str(JOBS))
            marks.append(mark)
        return marks
    finally:
        shutil.rmtree(folder)


def section(root, build, runs, spread, ratio_spread, verdict):
    load = os.getloadavg()[0]
    marks = rounds(root, build, runs, dict(os.environ))
    each = lambda key: [mark[key] for mark in marks]
    cores = os.cpu_count()
    hour_speed = [3600 / mark["hour"] for mark in marks]
    real_speed = [REAL_PACE_S / mark["real_pace"] for mark in marks]
    jobs_speedup = [mark["jobs_1"] / mark["jobs_n"] for mark in marks]
    refreshes = sorted(set(each("hour_refreshes")))
    rows = [
        ("hung-task.vlx on the virtual clock, wall", spread(each("hung"), "%.3f") + " s",
         "< 1 s in each run: " + verdict(max(each("hung")) < 1)),
        ("— peer: the same on the real clock; the real ÷ the virtual, per round",
         "%s s; %s" % (spread(each("hung_real"), "%.3f"),
                       ratio_spread(each("hung_real"), each("hung"))), ""),
        ("ten-minutes.vlx on the virtual clock, wall", spread(each("ten"), "%.3f") + " s",
         "< 1 s in each run: " + verdict(max(each("ten")) < 1)),
        ("— floor: a run that starts the controller and sees its first line; ten-minutes ÷ it, "
         "per round", "%s s; %s" % (spread(each("starts"), "%.3f"),
                                    ratio_spread(each("ten"), each("starts"))), ""),
        ("An hour of the controller refreshing every 100 ms, recorded (%s refreshes in the "
         "recording), wall; times real time" % "/".join(str(r) for r in refreshes),
         "%s s; %s ×" % (spread(each("hour"), "%.2f"), spread(hour_speed, "%.0f")),
         "≥ 1000 × in each run: " + verdict(min(hour_speed) >= 1000)),
        ("— floor: the same controller on the real clock for %d s, times real time; the hour's "
         "pace ÷ it, per round" % REAL_PACE_S,
         "%s ×; %s" % (spread(real_speed, "%.3f"), ratio_spread(hour_speed, real_speed)), ""),
        ("%d files of hung-task.vlx, --jobs 1, wall" % SIDE_BY_SIDE_FILES,
         spread(each("jobs_1"), "%.2f") + " s", ""),
        ("— --jobs %d, wall; --jobs 1 ÷ it, per round; that ÷ the jobs; ÷ the %d cores" % (
            JOBS, cores),
         "%s s; %s ×; %s; %s" % (spread(each("jobs_n"), "%.2f"), spread(jobs_speedup, "%.1f"),
                                 spread([s / JOBS for s in jobs_speedup], "%.2f"),
                                 spread([s / cores for s in jobs_speedup], "%.2f")), ""),
    ]
    lines = [HEADING, "",
             "Run: `bench/run.py virtual-run`, %s; load average %.1f at the start, %.1f at the end. "
             "Each figure: the median of %d runs (the least–the greatest)." % (
                 time.strftime("%Y-%m-%d"), load, os.getloadavg()[0], runs), "",
             "| Measure | Result | Goal |", "|---|---|---|"]
    lines += ["| %s | %s | %s |" % row for row in rows]
    lines += ["", "How: each scenario is run by `vlxsim run` from a folder holding the example "
              "controller, built against this build's library; the wall time is the command's, "
              "from its start to its exit, its programs ended. In each round the virtual-clock "
              "figure and its peer or floor are measured one after the other: hung-task.vlx "
              "beside the same file on the real clock, ten-minutes.vlx beside a run that only "
              "starts the controller, the hour beside %d s of the same controller on the real "
              "clock (its pace, times real time, is the floor the hour's is compared with), and "
              "the %d files with one job beside the same with %d jobs (the cores unless "
              "QUILLMERE_BENCH_JOBS says fewer, on a machine shared with others)." % (
                  REAL_PACE_S, SIDE_BY_SIDE_FILES, JOBS)]
    return "\n".join(lines) + "\n"
