#!/usr/bin/env python3
"""Runs the benchmarks five times and prints their tables, which it also writes to bench/RESULTS.md.

    bench/run.py            (installs what is missing, builds bench/ in build-bench/)
    bench/run.py modbus     (only vlxsim serve beside its references; the rest of RESULTS.md stays)
    bench/run.py remote     (only the library over Modbus/TCP against vlxsim serve; likewise)
    bench/run.py held       (only vlxsim serve beside a held or slow slot; likewise)
    bench/run.py python     (only the Python binding's refresh beside C; likewise)
    bench/run.py startup    (only start-up beside the baseline, printed; RESULTS.md stays)
    bench/run.py vclock     (only the virtual clock's read and jump beside their floors; likewise)
    bench/run.py virtual-run
                            (only vlxsim run with the example controller on the virtual clock,
                            bench/virtual_run.py; its section of RESULTS.md)
    bench/run.py startup-beside OTHER_BUILD [PAIRS]
                            (start-up of build-bench/ and of another build of the tool, each
                            beside the baseline in the same rounds; its section of RESULTS.md)

QUILLMERE_BENCH_ROUNDS=N runs N rounds in place of five (ten for start-up) to try a change out:
its tables are printed and RESULTS.md is left as it is.

Every figure is the median of five runs (start-up: ten pairs), with the least and the greatest
beside it. Every comparison with a peer or a floor is made in the same rounds and given as the
ratio per round (its median, least and greatest), and each table says the load average while it
was measured. Everything runs on the shared backplane file, as the tool does: one in a scratch
folder of this run's own, removed at the end. Start-up, memory and the tool's wake-ups are
measured with the real program on a virtual X display of this run's own, on a display number
that nothing else uses.
`vlxsim serve` is measured beside a bare libmodbus server (one select loop, and a thread per
client without a lock), pymodbus's server and a TCP echo, under the same load, in turns; the
library's Modbus backend against `vlxsim serve`, each call beside the same request made bare.
"""
import json
import os
import re
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

import vclock_bench
import virtual_run

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build-bench")
BENCH = os.path.join(BUILD, "bench")
DEFAULT_RUNS = 5
RUNS = int(os.environ.get("QUILLMERE_BENCH_ROUNDS", DEFAULT_RUNS))
TRIAL = RUNS != DEFAULT_RUNS  # a try-out: printed, not written to RESULTS.md
STARTUP_RUNS = 2 * RUNS  # paired with the baseline's: ten by default
WINDOW_S = 10  # over which wake-ups are counted
MODBUS_CLIENTS = (1, 8, 32, 128)
# vlxsim serve with one unit's slot held by a stopped process or slowed, beside nothing held:
# the clients on the other unit, and on the bad one.
HELD_GOOD_CLIENTS = 8
HELD_BAD_CLIENTS = (8, 16, 40)
HELD_DELAY_MS = 100
HELD_HEADING = "## vlxsim serve beside a held or slow slot"
MODBUS_SECONDS = 2
MODBUS_HEADING = "## vlxsim serve on Modbus/TCP"
REMOTE_HEADING = "## The library over Modbus/TCP"
# Debian's pymodbus is for Debian's interpreter, whichever python3 runs this.
SYSTEM_PYTHON = "/usr/bin/python3"
SOAK = """The soak is run apart, for about 17 minutes:
`QT_QPA_PLATFORM=offscreen build-bench/bench/quillmere_soak 100000 > /dev/null` (its report goes
to standard error; it fails unless one font was made and no connection is left open)."""
METHOD = """How: "another process" is bench/BackplaneClient.cpp arming the deadlines, or the real
`vlxsim expire` with bench/ExpireCallTime.cpp preloaded to stamp the moment it calls the library;
the callback's start is stamped in the benchmark's process. Calls from several processes: each
process refreshes the watchdog of a slot of its own, with the open and close, for one second from
the same moment, and right after, in the same round, as many processes each take and let go of
its slot's lock file bare (the floor): a figure from another sitting, or another round, is on
another machine, as far as system calls go. Wake-ups: the voluntary context switches of the
library's interrupt thread (the thread that registering the first callback starts), read from
/proc/PID/task/TID/status before
and after %d s; the whole process's, likewise, in brackets. The tool is armed by a click on "Set
SafeValue and Enable WDT" with the default texts (slot 0, timeout 10 s). First paint: the program
prints the time on the monotonic clock once its first paint has been handled, when
QUILLMERE_REPORT_FIRST_PAINT is set; start-up is counted from just before the program is started.
CPU time: the run time of the program's threads as the scheduler counts it
(/proc/PID/task/*/schedstat), half a second after the first paint, which a loaded machine moves
far less than the time to the paint. Instructions to the first paint: callgrind's count for the program on the offscreen platform, ended
as soon as it has said so (the few events it handles before the end arrives are counted too).
Floors: what this machine allows, with no library: a bare thread waiting as the interrupt thread
does (a futex wait with an absolute timeout and 1 ns of timer slack) until the same deadlines at
the same moments, or woken by another thread's futex wake.""" % WINDOW_S


def run(*command, **options):
    return subprocess.run(command, check=True, cwd=ROOT, **options)


def build():
    run("scripts/install-deps.sh", "--tests", "--screenshots")
    run("cmake", "-S", ".", "-B", BUILD, "-DCMAKE_BUILD_TYPE=Release", "-DQUILLMERE_BENCH=ON",
        "-DBUILD_TESTING=OFF", stdout=subprocess.DEVNULL)
    run("cmake", "--build", BUILD, "-j", str(os.cpu_count()), stdout=subprocess.DEVNULL)


def default_backplane():
    """The file the library would use without VLXSIM_BACKPLANE, which this run must not make."""
    runtime = os.environ.get("XDG_RUNTIME_DIR", "")
    if runtime.startswith("/") and os.path.isdir(runtime):
        return os.path.join(runtime, "vlxsim", "backplane")
    return "/tmp/vlxsim-%d/backplane" % os.geteuid()


def read_line(stream, timeout_s, prefix=""):
    """The first line from the stream that starts with the prefix, or None at its end or after
    the timeout."""
    deadline = time.monotonic() + timeout_s
    while True:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([stream], [], [], left)[0]:
            return None
        line = stream.readline()
        if not line:
            return None
        if line.decode(errors="replace").startswith(prefix):
            return line.decode().strip()


# The benchmark program ------------------------------------------------------------------------

def benchmark_run(environment):
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        run(os.path.join(BENCH, "quillmere_bench"), "--benchmark_out=" + out.name,
            "--benchmark_out_format=json", env=dict(environment, QT_QPA_PLATFORM="offscreen"),
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        marks = json.load(open(out.name))["benchmarks"]
    for mark in marks:
        if mark.get("error_occurred"):
            raise RuntimeError("%s: %s" % (mark["name"], mark.get("error_message")))
    # Keyed by the name before any "/iterations:1/manual_time", keeping each argument.
    return {mark["name"].split("/iterations")[0]: mark for mark in marks}


# Wake-ups -------------------------------------------------------------------------------------

def threads(pid):
    return set(os.listdir("/proc/%d/task" % pid))


def voluntary_switches(pid, tid):
    with open("/proc/%d/task/%s/status" % (pid, tid)) as status:
        for line in status:
            if line.startswith("voluntary_ctxt_switches:"):
                return int(line.split()[1])
    raise RuntimeError("no voluntary_ctxt_switches for thread %s" % tid)


def wake_ups_per_second(pid, interrupt_thread):
    """Over the window: the interrupt thread's wake-ups a second, and the whole process's."""
    tids = threads(pid)
    before = {tid: voluntary_switches(pid, tid) for tid in tids}
    time.sleep(WINDOW_S)
    lasting = tids & threads(pid)
    if interrupt_thread not in lasting:
        raise RuntimeError("the interrupt thread ended during the window")
    after = {tid: voluntary_switches(pid, tid) for tid in lasting}
    return ((after[interrupt_thread] - before[interrupt_thread]) / WINDOW_S,
            sum(after[tid] - before[tid] for tid in lasting) / WINDOW_S)


def idle_wake_ups(environment):
    """An idle process with a callback registered and its one deadline an hour away."""
    client = subprocess.Popen([os.path.join(BENCH, "backplane_client"), "idle"], env=environment,
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        tid = read_line(client.stdout, 10)
        if tid is None:
            raise RuntimeError("the idle client did not start")
        time.sleep(1)  # its first look at the backplane is over
        return wake_ups_per_second(client.pid, tid)
    finally:
        client.stdin.close()
        client.wait(10)


def module_zero(environment):
    status = subprocess.run([os.path.join(BUILD, "vlxsim", "vlxsim"), "status", "--json"],
                            env=environment, check=True, capture_output=True)
    return json.loads(status.stdout)["slots"][0]


def click_enable_wdt(display):
    """Clicks "Set SafeValue and Enable WDT" (15, 169, 113 × 14 dialog units; base units 6 by 13)."""
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Quillmere$"],
                           env=dict(os.environ, DISPLAY=display), capture_output=True, check=True)
    window = found.stdout.split()[0]
    subprocess.run(["xdotool", "mousemove", "--window", window, str(70 * 6 // 4),
                    str(176 * 13 // 8), "click", "1"], env=dict(os.environ, DISPLAY=display),
                   check=True)


def tool_wake_ups(display, environment):
    """The tool armed and refreshing: its interrupt thread's wake-ups a second, its own, and its
    refreshes a second, over the same window."""
    subprocess.run([os.path.join(BUILD, "vlxsim", "vlxsim"), "reset"], env=environment, check=True)
    tool = start_program(os.path.join(BUILD, "quillmere"), display, environment)
    try:
        first_paint(tool)
        time.sleep(0.5)
        before = threads(tool.pid)
        click_enable_wdt(display)
        deadline = time.monotonic() + 10
        while module_zero(environment)["watchdog"] != "running":
            if time.monotonic() > deadline:
                raise RuntimeError("the click did not arm the watchdog")
            time.sleep(0.05)
        time.sleep(1)
        started = threads(tool.pid) - before
        if len(started) != 1:
            raise RuntimeError("the click started %d threads, not one" % len(started))
        refreshes = module_zero(environment)["refreshes"]
        thread, process = wake_ups_per_second(tool.pid, started.pop())
        module = module_zero(environment)
        if module["watchdog"] != "running":
            raise RuntimeError("the tool did not keep refreshing: %s" % module)
        return thread, process, (module["refreshes"] - refreshes) / WINDOW_S
    finally:
        stop(tool)


# Start-up on a display of this run's own ------------------------------------------------------

class VirtualDisplay:
    """An Xvfb on a display number whose socket and lock file are absent; when it ends, its lock
    file and socket must be gone."""

    def __enter__(self):
        free = (number for number in range(1, 1000) if not self.in_use(number))
        for _ in range(5):  # another server may take a free number first
            if self.start(next(free)):
                return self
        raise RuntimeError("Xvfb did not start on a free display")

    def __exit__(self, *exc):
        self.xvfb.send_signal(signal.SIGTERM)  # it removes its lock file and socket
        try:
            self.xvfb.wait(10)
        except subprocess.TimeoutExpired:
            self.xvfb.kill()
            self.xvfb.wait()
        left = [path for path in self.files(self.number) if os.path.exists(path)]
        if left:
            raise RuntimeError("Xvfb left %s behind" % ", ".join(left))

    @staticmethod
    def files(number):
        return ["/tmp/.X11-unix/X%d" % number, "/tmp/.X%d-lock" % number]

    def in_use(self, number):
        return any(os.path.lexists(path) for path in self.files(number))

    def start(self, number):
        """Starts Xvfb there; it says the display number on the pipe once it takes clients."""
        ready, told = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", ":%d" % number, "-displayfd", str(told), "-screen", "0", "800x600x24",
             "-nolisten", "tcp"], pass_fds=[told], stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        os.close(told)
        with os.fdopen(ready, "rb") as said:
            line = read_line(said, 20)
        if line != str(number):
            self.xvfb.terminate()
            self.xvfb.wait()
            return False
        self.number = number
        self.display = ":%d" % number
        return True


def start_program(program, display, environment):
    return subprocess.Popen([program], env=dict(environment, DISPLAY=display, QT_QPA_PLATFORM="xcb",
                                                QUILLMERE_REPORT_FIRST_PAINT="1"),
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def first_paint(process, timeout_s=20):
    line = read_line(process.stderr, timeout_s, "first paint: ")
    if line is None:
        raise RuntimeError("%s reported no first paint" % process.args[0])
    return int(line.split()[2])


def stop(process):
    process.terminate()
    process.wait(10)


def peak_resident_kb(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def cpu_seconds(pid):
    """The CPU time the process's threads have run so far, as the scheduler counts it."""
    total_ns = 0
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, task)) as schedstat:
                total_ns += int(schedstat.read().split()[0])
        except FileNotFoundError:  # a thread that has ended since
            pass
    return total_ns / 1e9


def start_up(program, display, environment):
    """Seconds from the start to the end of the first paint, the peak resident memory (kB), and
    the CPU seconds its threads have run half a second after that paint."""
    started = time.monotonic_ns()
    process = start_program(program, display, environment)
    try:
        painted = first_paint(process)
        time.sleep(0.5)
        return (painted - started) / 1e9, peak_resident_kb(process.pid), cpu_seconds(process.pid)
    finally:
        stop(process)


# vlxsim serve beside its references --------------------------------------------------------

def start_server(command, environment, core=None):
    """A server that prints "listening on 127.0.0.1:PORT" once it listens, and its port; on
    the one core given, if one is."""
    process = subprocess.Popen(command, env=environment, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, text=True,
                               preexec_fn=None if core is None else lambda: os.sched_setaffinity(0, {core}))
    found = re.search(r"listening on 127\.0\.0\.1:(\d+)", process.stdout.readline())
    if not found:
        process.kill()
        raise RuntimeError("%s did not listen" % command[0])
    return process, int(found.group(1))


def modbus_side_by_side():
    """Requests a second and p99 latency for each server and client count: the servers take
    turns within each round, so that all see the same machine; one result a round."""
    servers = {
        # Room for the most clients measured: past --max-clients (32) they would be refused.
        "serve": [os.path.join(BUILD, "vlxsim", "vlxsim"), "serve", "--listen", "127.0.0.1:0",
                  "--max-clients", str(max(MODBUS_CLIENTS))],
        "bare": [os.path.join(BUILD, "bench", "bare_modbus_server")],
        "threads": [os.path.join(BUILD, "bench", "bare_modbus_server"), "threads"],
        "pymodbus": [SYSTEM_PYTHON, os.path.join(ROOT, "bench", "pymodbus_server.py")],
        "echo": [os.path.join(BUILD, "bench", "bare_modbus_server"), "echo"],
    }
    runs = {(name, clients): [] for name in servers for clients in MODBUS_CLIENTS}
    with tempfile.TemporaryDirectory() as directory:
        environment = dict(os.environ, VLXSIM_BACKPLANE=os.path.join(directory, "backplane"))
        started = {name: start_server(command, environment) for name, command in servers.items()}
        try:
            for _ in range(RUNS):
                for clients in MODBUS_CLIENTS:
                    for name, (_, port) in started.items():
                        load = subprocess.run(
                            [os.path.join(BUILD, "bench", "modbus_load"), str(port), str(clients),
                             str(MODBUS_SECONDS)] + (["echo"] if name == "echo" else []),
                            check=True, capture_output=True, text=True)
                        runs[(name, clients)].append(json.loads(load.stdout))
        finally:
            for process, _ in started.values():
                process.terminate()
                process.wait(timeout=10)
    return runs


# The table ------------------------------------------------------------------------------------

def spread(values, form):
    """The median, with the least and the greatest: "1.2 (1.1–1.4)"."""
    return "%s (%s–%s)" % (form % statistics.median(values), form % min(values), form % max(values))


def ratios(measured, peer):
    """Each round's figure over its peer's from the same round."""
    return [a / b for a, b in zip(measured, peer)]


def ratio_spread(measured, peer):
    return spread(ratios(measured, peer), "%.2f") + " ×"


class LoadAverage:
    """The one-minute load average at the start and at the end of what it brackets."""

    def __enter__(self):
        self.start = os.getloadavg()[0]
        return self

    def __exit__(self, *exc):
        self.end = os.getloadavg()[0]

    def __str__(self):
        return "load average %.1f at the start, %.1f at the end" % (self.start, self.end)


def verdict(met):
    return "met" if met else "not met"


def latency_row(name, marks, key):
    p50 = [mark[key]["p50_ms"] for mark in marks]
    p99 = [mark[key]["p99_ms"] for mark in marks]
    return ("%s, p50 / p99" % name, "%s / %s ms" % (spread(p50, "%.3f"), spread(p99, "%.3f")),
            "< 0.5 ms p99 in each run: %s (worst run %.3f ms)" % (verdict(max(p99) < 0.5), max(p99)))


def table(marks, idle, tool, startup):
    def each(key, field):
        return [mark[key][field] for mark in marks]

    tick = each("BM_RefreshTick", "real_time")
    rate = each("BM_TickRateDefaultTimeout", "ticks_per_second")
    text_p50 = each("BM_DeadlineToTimeoutText", "p50_ms")
    text_p99 = each("BM_DeadlineToTimeoutText", "p99_ms")
    rows = [
        ("Refresh tick without its sleep (calls, texts, redraw)", spread(tick, "%.1f") + " µs", ""),
        ("Tick rate, timeout \"10\"", spread(rate, "%.2f") + " a second",
         "≥ 9.8 in each run: %s" % verdict(min(rate) >= 9.8)),
    ]
    for source, name, floor in (
            (0, "Deadline to callback start, deadline armed in this process",
             "a bare thread's futex wait until the same deadlines, lateness"),
            (1, "Deadline to callback start, deadline armed by another process",
             "a bare thread's futex wait until the same deadlines, lateness"),
            (2, "`vlxsim expire` in another process (its call) to callback start",
             "a bare thread woken by another thread's futex wake, right after")):
        key = "BM_DeadlineToCallback/%d" % source
        rows.append(latency_row(name, marks, key))
        rows.append(("— floor: %s, p50 / p99" % floor, "%s / %s ms" % (
            spread(each(key, "floor_p50_ms"), "%.3f"), spread(each(key, "floor_p99_ms"), "%.3f")), ""))
        above = [a - b for a, b in zip(each(key, "p50_ms"), each(key, "floor_p50_ms"))]
        rows.append(("— callback ÷ floor at p50, per run; and above the floor",
                     "%s; %s ms" % (ratio_spread(each(key, "p50_ms"), each(key, "floor_p50_ms")),
                                    spread(above, "%.3f")),
                     "within 0.1 ms at p50: %s" % verdict(statistics.median(above) <= 0.1)))
    rows.append(("Deadline to \"WDT timeout!!\" on the idle dialog, p50 / p99 (20 a run)",
                 "%s / %s ms" % (spread(text_p50, "%.3f"), spread(text_p99, "%.3f")),
                 "< 5 ms p99 in each run: %s" % verdict(max(text_p99) < 5)))
    flock = each("BM_FileLockAndUnlock", "real_time")
    for key in sorted(marks[0]):
        if key.startswith("BM_LibraryCall/"):
            rows.append(("Library call with open and close, one process: %s; ÷ the bare flock, per run"
                         % marks[0][key]["label"],
                         "%s ns; %s" % (spread(each(key, "real_time"), "%.0f"),
                                        ratio_spread(each(key, "real_time"), flock)), ""))
    goals = {1: 2000, 8: 4000}
    for processes in (1, 2, 4, 8):
        key = "BM_CallsFromProcesses/%d" % processes
        cost = each(key, "ns_per_call")
        floor = each(key, "floor_ns_per_call")
        goal = goals.get(processes)
        rows.append(("RefreshWDT with open and close, %d process%s at once on one file; ÷ a bare "
                     "flock pair from as many processes in the same round, per run" %
                     (processes, "" if processes == 1 else "es"),
                     "%s ns; %s" % (spread(cost, "%.0f"), ratio_spread(cost, floor)),
                     "< %d µs: %s" % (goal // 1000, verdict(statistics.median(cost) < goal))
                     if goal else ""))
        rows.append(("— floor: a bare flock pair on each process's slot lock file, %d process%s" %
                     (processes, "" if processes == 1 else "es"), spread(floor, "%.0f") + " ns", ""))
        rows.append(("— the same, in the time the processes ran (CPU): the call; its floor",
                     "%s; %s ns" % (spread(each(key, "cpu_ns_per_call"), "%.0f"),
                                    spread(each(key, "floor_cpu_ns_per_call"), "%.0f")), ""))
    rows.append(("Floor: one flock and unlock of a slot's lock file, as every call takes "
                 "(open and close take none)",
                 spread(each("BM_FileLockAndUnlock", "real_time"), "%.0f") + " ns", ""))
    syscalls = each("BM_CallSystemCalls", "real_time")
    rows.append(("Floor: the three system calls a call with open and close needs, bare (flock, "
                 "fstat, unlock)", spread(syscalls, "%.0f") + " ns", ""))
    beside = "BM_CallBesideItsFloor"
    ratio = each(beside, "ratio")
    rows.append(("RefreshWDT with open and close, one process, in blocks taken in turn with its "
                 "floor; the floor; the call ÷ the floor, per round",
                 "%s; %s ns; %s ×" % (spread(each(beside, "call_ns"), "%.0f"),
                                      spread(each(beside, "floor_ns"), "%.0f"),
                                      spread(ratio, "%.2f")),
                 "≤ 1.2 ×: %s" % verdict(statistics.median(ratio) <= 1.2)))
    forked = "BM_CallsFromForkedChildren/8"
    rows.append(("RefreshWDT with open and close, 8 children forked by a process that used the "
                 "library; 8 processes started apart, in the same round; forked ÷ started, per round",
                 "%s; %s ns; %s ×" % (spread(each(forked, "forked_ns_per_call"), "%.0f"),
                                      spread(each(forked, "started_ns_per_call"), "%.0f"),
                                      spread(each(forked, "ratio"), "%.2f")),
                 "as started apart (≤ 1.1 ×): %s" %
                 verdict(statistics.median(each(forked, "ratio")) <= 1.1)))
    rows.append(("Wake-ups a second, idle process with a callback registered, deadline an hour away",
                 spread([thread for thread, _ in idle], "%.1f") + " (process: %s)" %
                 spread([process for _, process in idle], "%.1f"),
                 "0 in each run: %s" % verdict(max(thread for thread, _ in idle) == 0)))
    rows.append(("Wake-ups a second, the tool armed and refreshing (%s refreshes a second): its "
                 "interrupt thread" % spread([rate for _, _, rate in tool], "%.1f"),
                 spread([thread for thread, _, _ in tool], "%.1f") + " (process: %s)" %
                 spread([process for _, process, _ in tool], "%.1f"), ""))
    rows += startup_rows(startup)
    return ["| Measure | Result | Goal |", "|---|---|---|"] + ["| %s | %s | %s |" % row for row in rows]


def startup_runs(display, environment):
    """The tool and the baseline started in turn, STARTUP_RUNS pairs, so that each pair sees the
    same machine; and the instructions each runs to its first paint."""
    startup = {"quillmere": [], "baseline": []}
    for _ in range(STARTUP_RUNS):
        startup["quillmere"].append(
            start_up(os.path.join(BUILD, "quillmere"), display.display, environment))
        startup["baseline"].append(
            start_up(os.path.join(BENCH, "baseline_dialog"), display.display, environment))
    startup["instructions"] = {
        "quillmere": instructions_to_first_paint(os.path.join(BUILD, "quillmere"), environment),
        "baseline": instructions_to_first_paint(os.path.join(BENCH, "baseline_dialog"),
                                                environment)}
    return startup


def instructions_to_first_paint(program, environment):
    """The instructions the program runs until its first paint has been handled, as callgrind
    counts them on the offscreen platform: a figure that a busy machine does not move."""
    with tempfile.TemporaryDirectory() as folder:
        process = subprocess.Popen(
            ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + os.path.join(folder, "out"),
             program], env=dict(environment, QT_QPA_PLATFORM="offscreen",
                                QUILLMERE_REPORT_FIRST_PAINT="1"),
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            first_paint(process, 120)
        finally:
            stop(process)
        collected = re.search(rb"Collected : (\d+)", process.stderr.read())
        if not collected:
            raise RuntimeError("callgrind counted nothing for %s" % program)
        return int(collected.group(1))


def startup_rows(startup):
    tool_s = [s for s, _, _ in startup["quillmere"]]
    base_s = [s for s, _, _ in startup["baseline"]]
    tool_kb = [kb for _, kb, _ in startup["quillmere"]]
    base_kb = [kb for _, kb, _ in startup["baseline"]]
    tool_cpu = [cpu for _, _, cpu in startup["quillmere"]]
    base_cpu = [cpu for _, _, cpu in startup["baseline"]]
    time_ratio = statistics.median(ratios(tool_s, base_s))
    memory_ratio = statistics.median(ratios(tool_kb, base_kb))
    instructions = startup["instructions"]
    return [
        ("Start-up to the dialog's first paint (baseline), %d pairs" % len(tool_s),
         "%s ms (%s ms)" % (spread([s * 1000 for s in tool_s], "%.0f"),
                            spread([s * 1000 for s in base_s], "%.0f")), ""),
        ("— start-up ÷ baseline, per pair", ratio_spread(tool_s, base_s),
         "≤ 1.1 ×: %s" % verdict(time_ratio <= 1.1)),
        ("CPU time of its threads, up to half a second after the first paint (baseline)",
         "%s ms (%s ms)" % (spread([s * 1000 for s in tool_cpu], "%.0f"),
                            spread([s * 1000 for s in base_cpu], "%.0f")), ""),
        ("— CPU time ÷ baseline, per pair", ratio_spread(tool_cpu, base_cpu), ""),
        ("Peak resident memory (baseline)",
         "%s MB (%s MB)" % (spread([kb / 1024 for kb in tool_kb], "%.1f"),
                            spread([kb / 1024 for kb in base_kb], "%.1f")), ""),
        ("— peak memory ÷ baseline, per pair", ratio_spread(tool_kb, base_kb),
         "≤ 1.2 ×: %s" % verdict(memory_ratio <= 1.2)),
        ("Instructions to the first paint, callgrind, offscreen (baseline)",
         "%.1f M (%.1f M)" % (instructions["quillmere"] / 1e6, instructions["baseline"] / 1e6), ""),
        ("— instructions ÷ baseline",
         "%.2f ×" % (instructions["quillmere"] / instructions["baseline"]), ""),
    ]


def startup_section():
    """Start-up alone: printed, for trying a change out; RESULTS.md has it in the main table."""
    with tempfile.TemporaryDirectory() as folder, LoadAverage() as load:
        environment = dict(os.environ, VLXSIM_BACKPLANE=os.path.join(folder, "backplane"))
        with VirtualDisplay() as display:
            startup = startup_runs(display, environment)
    rows = startup_rows(startup)
    return "\n".join(["Start-up, %s:" % load, "", "| Measure | Result | Goal |", "|---|---|---|"] +
                     ["| %s | %s | %s |" % row for row in rows])


STARTUP_BESIDE_HEADING = "## Start-up beside an earlier build"


def source_commit(build_folder):
    """The commit a build folder's sources were at, from its CMake cache."""
    with open(os.path.join(build_folder, "CMakeCache.txt")) as cache:
        home = next(line.split("=", 1)[1].strip() for line in cache
                    if line.startswith("CMAKE_HOME_DIRECTORY:"))
    commit = subprocess.run(["git", "-C", home, "rev-parse", "--short", "HEAD"], check=True,
                            capture_output=True, text=True).stdout.strip()
    dirty = subprocess.run(["git", "-C", home, "status", "--porcelain", "--untracked-files=no"],
                           check=True, capture_output=True, text=True).stdout.strip()
    return commit + (" with changes not committed" if dirty else "")


def startup_beside_section(other_build, pairs):
    """This build's tool, another build's and the baseline, started in turn in each round (the
    one that goes first moves on by one each round, so that none always comes after the same
    one), with each tool's time over the baseline's from the same round; then callgrind's
    instructions to the first paint for each, which a loaded machine does not move."""
    programs = {"new": os.path.join(BUILD, "quillmere"),
                "old": os.path.join(os.path.abspath(other_build), "quillmere"),
                "baseline": os.path.join(BENCH, "baseline_dialog")}
    order = ["old", "new", "baseline"]
    measured = {name: [] for name in programs}
    loads = []
    with tempfile.TemporaryDirectory() as folder, LoadAverage() as load:
        environment = dict(os.environ, VLXSIM_BACKPLANE=os.path.join(folder, "backplane"))
        with VirtualDisplay() as display:
            for round_number in range(pairs):
                loads.append(os.getloadavg()[0])
                for name in order[round_number % 3:] + order[:round_number % 3]:
                    measured[name].append(start_up(programs[name], display.display, environment))
        instructions = {name: instructions_to_first_paint(program, environment)
                        for name, program in programs.items()}
    seconds = {name: [s for s, _, _ in runs] for name, runs in measured.items()}
    cpu = {name: [c for _, _, c in runs] for name, runs in measured.items()}
    kb = {name: [k for _, k, _ in runs] for name, runs in measured.items()}
    names = {"new": "new, %s" % source_commit(BUILD),
             "old": "old, %s" % source_commit(other_build), "baseline": "baseline"}
    rows = []
    for name in ("old", "new", "baseline"):
        rows.append("| %s | %s ms | %s ms | %s MB | %.1f M |" % (
            names[name], spread([s * 1000 for s in seconds[name]], "%.0f"),
            spread([c * 1000 for c in cpu[name]], "%.0f"),
            spread([k / 1024 for k in kb[name]], "%.1f"), instructions[name] / 1e6))
    for name in ("old", "new"):
        rows.append("| %s ÷ baseline, per round | %s | %s | %s | %.3f × |" % (
            name, ratio_spread(seconds[name], seconds["baseline"]),
            ratio_spread(cpu[name], cpu["baseline"]), ratio_spread(kb[name], kb["baseline"]),
            instructions[name] / instructions["baseline"]))
    rows.append("| new ÷ old, per round | %s | %s | %s | %.3f × |" % (
        ratio_spread(seconds["new"], seconds["old"]), ratio_spread(cpu["new"], cpu["old"]),
        ratio_spread(kb["new"], kb["old"]), instructions["new"] / instructions["old"]))
    return "\n".join([
        STARTUP_BESIDE_HEADING, "",
        "Machine: %d cores, %s, Linux %s; %s, %s (least–greatest) at the rounds' starts. Run: "
        "`bench/run.py startup-beside %s %d`, %s. %d rounds; each figure: the median of the "
        "rounds (the least–the greatest); a ratio is taken in each round and its median given "
        "so." % (os.cpu_count(), os.uname().machine, os.uname().release, load,
                 spread(loads, "%.1f"), other_build, pairs, time.strftime("%Y-%m-%d %H:%M UTC",
                                                                         time.gmtime()), pairs),
        "", "| Build | Start-up to the first paint | CPU time, half a second after it | "
        "Peak resident memory | Instructions to the first paint, callgrind, offscreen |",
        "|---|---|---|---|---|"] + rows)


def modbus_section():
    with LoadAverage() as load:
        measured = modbus_side_by_side()
    rows = []
    names = (("serve", "vlxsim serve"), ("bare", "bare libmodbus, one select loop"),
             ("threads", "bare libmodbus, a thread per client, no lock"), ("pymodbus", "pymodbus"),
             ("echo", "TCP echo of the request"))
    # Goals on the median of the per-round ratios, at the client counts they are set for.
    goals = {"pymodbus": (5, None), "threads": (0.8, (32, 128))}
    for clients in MODBUS_CLIENTS:
        rate = {name: [r["per_second"] for r in measured[(name, clients)]] for name, _ in names}
        for name, title in names:
            results = measured[(name, clients)]
            rows.append((
                "%d client%s, %s: requests a second; p99" % (clients, "s" * (clients > 1), title),
                "%s; %s ms" % (spread(rate[name], "%.0f"),
                               spread([r["p99_ms"] for r in results], "%.2f")), ""))
        for name, title in names[1:]:
            least, at = goals.get(name, (None, None))
            judged = least is not None and (at is None or clients in at)
            ratio = statistics.median(ratios(rate["serve"], rate[name]))
            rows.append(("%d client%s: serve ÷ %s, per round" % (clients, "s" * (clients > 1), title),
                         ratio_spread(rate["serve"], rate[name]),
                         "≥ %g ×: %s" % (least, verdict(ratio >= least)) if judged else ""))
            if name == "threads" and judged:
                p99 = {n: [r["p99_ms"] for r in measured[(n, clients)]] for n in ("serve", name)}
                p99_ratio = statistics.median(ratios(p99["serve"], p99[name]))
                rows.append(("%d clients: serve's p99 ÷ %s's, per round" % (clients, title),
                             ratio_spread(p99["serve"], p99[name]),
                             "≤ 1.5 ×: %s" % verdict(p99_ratio <= 1.5)))
    table = ["| Measure | Result | Goal |", "|---|---|---|"] + ["| %s | %s | %s |" % row for row in rows]
    about = ("Run: `bench/run.py modbus` (also part of `bench/run.py`), %s; %s. On loopback, each client "
             "keeps one request in flight, in turn reading registers 0 to 13, reading coils 0 to 31 and "
             "refreshing the watchdog (register 6); against the echo, it sends the refresh's 12 bytes and "
             "reads them back. The five servers take turns within each round, %d rounds of %d s each; a "
             "ratio is taken round by round, and the goals are judged on its median." % (
                 time.strftime("%Y-%m-%d"), load, RUNS, MODBUS_SECONDS))
    return "%s\n\n%s\n\n%s\n" % (MODBUS_HEADING, about, "\n".join(table))


# vlxsim serve beside a held or slow slot ------------------------------------------------------

def held_side_by_side():
    """The p99 of the clients on unit 2 while as many again ask unit 3 (slot 2), with nothing
    held, with slot 2 held by a stopped process, and with its reads and refreshes slowed: the
    three take turns within each round, one result a round."""
    runs = {(case, bad): [] for case in ("nothing", "held", "slow") for bad in HELD_BAD_CLIENTS}
    vlxsim = os.path.join(BUILD, "vlxsim", "vlxsim")
    with tempfile.TemporaryDirectory() as directory:
        backplane = os.path.join(directory, "backplane")
        environment = dict(os.environ, VLXSIM_BACKPLANE=backplane)
        process, port = start_server([vlxsim, "serve", "--listen", "127.0.0.1:0", "--max-clients",
                                      "100"], environment)
        try:
            for _ in range(RUNS):
                for bad in HELD_BAD_CLIENTS:
                    for case in ("nothing", "held", "slow"):
                        holder = None
                        if case == "held":
                            # The slot's lock file taken as the library takes it, by a process
                            # then stopped.
                            holder = subprocess.Popen(
                                [sys.executable, "-c",
                                 "import fcntl, sys, time\n"
                                 "f = open(sys.argv[1], 'rb'); fcntl.flock(f, fcntl.LOCK_EX)\n"
                                 "print('held', flush=True); time.sleep(3600)",
                                 backplane + ".slot2"], stdout=subprocess.PIPE, text=True)
                            if holder.stdout.readline().strip() != "held":
                                raise RuntimeError("the slot's lock could not be held")
                            os.kill(holder.pid, signal.SIGSTOP)
                        elif case == "slow":
                            for op in ("vlx_ReadDO", "vlx_RefreshModuleWDT"):
                                run(vlxsim, "delay", "2", op, str(HELD_DELAY_MS), env=environment)
                        try:
                            load = subprocess.run(
                                [os.path.join(BUILD, "bench", "modbus_load"), str(port),
                                 str(HELD_GOOD_CLIENTS), str(MODBUS_SECONDS), "2", "3", str(bad)],
                                check=True, capture_output=True, text=True)
                            runs[(case, bad)].append(json.loads(load.stdout))
                        finally:
                            if holder is not None:
                                holder.kill()
                                holder.wait()
                            run(vlxsim, "heal", "all", env=environment)
        finally:
            process.terminate()
            process.wait(timeout=10)
    return runs


def held_section():
    with LoadAverage() as load:
        measured = held_side_by_side()
    rows = []
    for bad in HELD_BAD_CLIENTS:
        p99 = {case: [r["p99_ms"] for r in measured[(case, bad)]] for case in ("nothing", "held", "slow")}
        for case, title in (("nothing", "nothing held"), ("held", "slot 2 held by a stopped process"),
                            ("slow", "slot 2 slow by %d ms" % HELD_DELAY_MS)):
            rates = [r["per_second"] for r in measured[(case, bad)]]
            rows.append(("%d clients on unit 3, %s: unit 2's requests a second; p50 / p99" % (bad, title),
                         "%s; %s / %s ms" % (spread(rates, "%.0f"),
                                            spread([r["p50_ms"] for r in measured[(case, bad)]], "%.3f"),
                                            spread(p99[case], "%.3f")), ""))
        for case, title in (("held", "held"), ("slow", "slow")):
            ratio = statistics.median(ratios(p99[case], p99["nothing"]))
            rows.append(("%d clients on unit 3: unit 2's p99 %s ÷ nothing held, per round" % (bad, title),
                         ratio_spread(p99[case], p99["nothing"]), "≤ 2 ×: %s" % verdict(ratio <= 2)))
    table = ["| Measure | Result | Goal |", "|---|---|---|"] + ["| %s | %s | %s |" % row for row in rows]
    about = ("Run: `bench/run.py held` (also part of `bench/run.py`), %s; %s. One `vlxsim serve` on loopback; "
             "%d clients ask unit 2 (slot 1) as bench/ModbusLoad.cpp does, while 8, 16 or 40 more ask unit 3 "
             "(slot 2) the same: with nothing held, with slot 2's lock file held by a process stopped with "
             "SIGSTOP, and with `vlxsim delay 2` of %d ms on its reads and refreshes. The three take turns "
             "within each round, %d rounds of %d s each; a ratio is taken round by round, and the goals are "
             "judged on its median." % (time.strftime("%Y-%m-%d"), load, HELD_GOOD_CLIENTS,
                                        HELD_DELAY_MS, RUNS, MODBUS_SECONDS))
    return "%s\n\n%s\n\n%s\n" % (HELD_HEADING, about, "\n".join(table))


# The library over Modbus/TCP --------------------------------------------------------------------

def remote_runs():
    """bench/RemoteBench.cpp against vlxsim serve, RUNS times. The server and the benchmark run
    on a core each: left to the scheduler, whether a round trip wakes a sleeping core decides
    its time (40 to 250 µs on a machine like this one), not the library."""
    cores = sorted(os.sched_getaffinity(0))
    server_core, bench_core = cores[-1], cores[-2] if len(cores) > 1 else cores[-1]
    with tempfile.TemporaryDirectory() as directory:
        environment = dict(os.environ, VLXSIM_BACKPLANE=os.path.join(directory, "backplane"))
        environment.pop("VLXSDK_TARGET", None)
        process, port = start_server(
            [os.path.join(BUILD, "vlxsim", "vlxsim"), "serve", "--listen", "127.0.0.1:0"],
            environment, core=server_core)
        try:
            return [json.loads(subprocess.run(
                [os.path.join(BENCH, "remote_bench"), str(port)], env=environment, check=True,
                capture_output=True, text=True,
                preexec_fn=lambda: os.sched_setaffinity(0, {bench_core})).stdout) for _ in range(RUNS)]
        finally:
            process.terminate()
            process.wait(timeout=10)


def remote_section():
    with LoadAverage() as load:
        runs = remote_runs()
    poll_ms = runs[0]["poll_ms"]
    p99 = [run["p99_ms"] for run in runs]
    rows = [("Deadline to callback, poll %d ms: p50; p99" % poll_ms,
             "%s; %s ms" % (spread([run["p50_ms"] for run in runs], "%.1f"), spread(p99, "%.1f")),
             "< %d ms p99: %s" % (poll_ms + 5, verdict(statistics.median(p99) < poll_ms + 5)))]
    for i, operation in enumerate(runs[0]["operations"]):
        costs = [run["operations"][i]["us"] for run in runs]
        requests = [run["operations"][i]["request_us"] for run in runs]
        if max(requests) == 0:
            rows.append(("Call with open and close: %s (makes no request)" % operation["name"],
                         spread(costs, "%.1f") + " µs", "< 2 round trips: met (no request)"))
            continue
        # The call and its bare request take turns within each run: a ratio per run.
        ratio = statistics.median(ratios(costs, requests))
        rows.append(("Call with open and close: %s; its request, bare; the call ÷ the request, "
                     "per run" % operation["name"],
                     "%s; %s µs; %s" % (spread(costs, "%.0f"), spread(requests, "%.0f"),
                                        ratio_spread(costs, requests)),
                     "< 2 round trips: %s" % verdict(ratio < 2)))
    table = ["| Measure | Result | Goal |", "|---|---|---|"] + ["| %s | %s | %s |" % row for row in rows]
    about = ("Run: `bench/run.py remote` (also part of `bench/run.py`), %s; %s. The library drives `vlxsim serve` "
             "on loopback (profile vlxsim), the two on a core each; %d runs. Deadline to callback: eight slots "
             "armed for 1 s, 7 ms apart, %d rounds a run, the deadline read from the served backplane file. A "
             "call: the median of 2000, in blocks taking turns with the same request made bare with libmodbus on "
             "a connection of its own (its round trip), the ratio taken run by run; the goals are judged on the "
             "medians." % (
                 time.strftime("%Y-%m-%d"), load, RUNS, runs[0]["rounds"]))
    return "%s\n\n%s\n\n%s\n" % (REMOTE_HEADING, about, "\n".join(table))


PYTHON_HEADING = "## The Python binding"


def python_section():
    """bench/python_binding.py under Debian's Python, on this run's build."""
    with LoadAverage() as load:
        table = subprocess.run([SYSTEM_PYTHON, os.path.join(ROOT, "bench", "python_binding.py"),
                                BUILD], check=True, capture_output=True, text=True).stdout
    about = ("Run: `bench/run.py python`, %s; %s. %s" % (
        time.strftime("%Y-%m-%d"), load, table.split("\n", 1)[0]) +
        " In each round, in turn: the binding's Slot.refresh(), vlx_RefreshModuleWDT called bare "
        "through ctypes, the same call from C (bench/RefreshFromC.cpp, a process of its own "
        "timing its own loop) and getpid through ctypes, the floor of any ctypes call; all on one "
        "shared backplane file in a scratch folder, slot 0 armed for an hour. Each figure is a "
        "call's average over its round; the ratios are taken round by round.")
    return "%s\n\n%s\n\n%s\n" % (PYTHON_HEADING, about, table.split("\n", 1)[1].rstrip("\n"))


def write_section(heading, section):
    """Puts the section in RESULTS.md in place of the one under the same heading, or at the end,
    every other section left as it is, byte for byte."""
    path = os.path.join(ROOT, "bench", "RESULTS.md")
    with open(path, encoding="utf-8") as results:
        parts = re.split(r"(?m)^(?=## )", results.read())  # joined again, the file as it was
    section = section.rstrip("\n") + "\n"
    at = next((i for i, part in enumerate(parts) if part.startswith(heading + "\n")), None)
    if at is None:
        parts[-1] = parts[-1].rstrip("\n") + "\n\n"
        parts.append(section)
    else:
        parts[at] = section + ("\n" if at + 1 < len(parts) else "")
    with open(path, "w", encoding="utf-8") as results:
        results.write("".join(parts))


def section_only(heading, make):
    build()
    section = make()
    print(section)
    if not TRIAL:
        write_section(heading, section)


def vclock_section():
    return vclock_bench.section(BENCH, RUNS, spread, ratio_spread, verdict, LoadAverage)


def main():
    if sys.argv[1:] == ["vclock"]:
        return section_only(vclock_bench.HEADING, vclock_section)
    if sys.argv[1:] == ["modbus"]:
        return section_only(MODBUS_HEADING, modbus_section)
    if sys.argv[1:] == ["remote"]:
        return section_only(REMOTE_HEADING, remote_section)
    if sys.argv[1:2] == ["startup-beside"] and len(sys.argv) in (3, 4):
        # Both builds are made beforehand (see RESULTS.md), so that the two stay as they were.
        section = startup_beside_section(sys.argv[2], int(sys.argv[3]) if sys.argv[3:] else 10)
        print(section)
        return write_section(STARTUP_BESIDE_HEADING, section)
    if sys.argv[1:] == ["held"]:
        return section_only(HELD_HEADING, held_section)
    if sys.argv[1:] == ["python"]:
        return section_only(PYTHON_HEADING, python_section)
    if sys.argv[1:] == ["virtual-run"]:
        return section_only(virtual_run.HEADING, lambda: virtual_run.section(
            ROOT, BUILD, RUNS, spread, ratio_spread, verdict))
    if sys.argv[1:] == ["startup"]:
        build()
        return print(startup_section())
    build()
    load_at_start = os.getloadavg()[0]
    default = default_backplane()
    default_existed = os.path.lexists(default)
    folder = tempfile.mkdtemp(prefix="quillmere-bench-")
    try:
        environment = dict(os.environ, VLXSIM_BACKPLANE=os.path.join(folder, "backplane"))
        marks = [benchmark_run(environment) for _ in range(RUNS)]
        idle = [idle_wake_ups(environment) for _ in range(RUNS)]
        with VirtualDisplay() as display:
            startup = startup_runs(display, environment)
            tool = [tool_wake_ups(display.display, environment) for _ in range(RUNS)]
        modbus = modbus_section()
        held = held_section()
        remote = remote_section()
        vclock = vclock_section()
    finally:
        shutil.rmtree(folder)
    if os.path.lexists(folder) or (os.path.lexists(default) and not default_existed):
        raise RuntimeError("a backplane file was left behind")

    lines = table(marks, idle, tool, startup)
    header = ("Machine: %d cores, %s, Linux %s; load average %.1f at the start, %.1f at the end. Run: "
              "`bench/run.py`, %s. Each figure: the median of %d runs (the least–the greatest)." % (
                  os.cpu_count(), os.uname().machine, os.uname().release, load_at_start,
                  os.getloadavg()[0], time.strftime("%Y-%m-%d"), RUNS))
    print(header)
    print("\n".join(lines))
    print(modbus)
    print(held)
    print(remote)
    print(vclock)
    if TRIAL:
        return
    with open(os.path.join(ROOT, "bench", "RESULTS.md"), "w") as results:
        results.write("# Benchmark results\n\n%s\n\n%s\n\n%s\n\n%s\n\n%s\n%s\n%s\n%s" %
                      (header, "\n".join(lines), METHOD, SOAK, modbus, held, remote, vclock))


if __name__ == "__main__":
    sys.exit(main())
