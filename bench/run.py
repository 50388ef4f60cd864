#!/usr/bin/env python3
"""Runs the benchmarks and prints their tables, which it also writes to bench/RESULTS.md.

    bench/run.py            (installs what is missing, builds bench/ in build-bench/)
    bench/run.py modbus     (only vlxsim serve beside its references; the rest of RESULTS.md stays)

Start-up and memory are measured on a virtual X display, with the real program and a minimal
Qt dialog of as many widgets, side by side in one run. `vlxsim serve` is measured beside a bare
libmodbus server and pymodbus's server, under the same load, in one run.
"""
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build-bench")
RUNS = 10
SOAK = """The soak is run apart, for about 17 minutes:
`QT_QPA_PLATFORM=offscreen build-bench/bench/quillmere_soak 100000 > /dev/null` (its report goes
to standard error; it fails unless one font was made and no connection is left open)."""
MODBUS_CLIENTS = (1, 8, 32)
MODBUS_ROUNDS = 3
MODBUS_SECONDS = 2
MODBUS_HEADING = "## vlxsim serve on Modbus/TCP"
# Debian's pymodbus is for Debian's interpreter, whichever python3 runs this.
SYSTEM_PYTHON = "/usr/bin/python3"


def run(*command, **options):
    return subprocess.run(command, check=True, cwd=ROOT, **options)


def build():
    run("scripts/install-deps.sh", "--tests", "--screenshots")
    run("cmake", "-S", ".", "-B", BUILD, "-DCMAKE_BUILD_TYPE=Release", "-DQUILLMERE_BENCH=ON",
        "-DBUILD_TESTING=OFF", stdout=subprocess.DEVNULL)
    run("cmake", "--build", BUILD, "-j", str(os.cpu_count()), stdout=subprocess.DEVNULL)


def benchmarks():
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        run(os.path.join(BUILD, "bench", "quillmere_bench"), "--benchmark_out=" + out.name,
            "--benchmark_out_format=json", env=dict(os.environ, QT_QPA_PLATFORM="offscreen"),
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # Keyed by the name before any "/iterations:1/manual_time", keeping each argument.
        return {b["name"].split("/iterations")[0]: b for b in json.load(open(out.name))["benchmarks"]}


def window_shown(title, display):
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % title],
                           env=dict(os.environ, DISPLAY=display), capture_output=True)
    return found.returncode == 0 and found.stdout.strip() != b""


def peak_resident_kb(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def start_up(program, title, display, environment):
    """Seconds from the start to the window shown, and the peak resident memory (kB)."""
    started = time.monotonic()
    process = subprocess.Popen([program], env=dict(os.environ, DISPLAY=display, QT_QPA_PLATFORM="xcb",
                                                   **environment),
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        while not window_shown(title, display):
            if time.monotonic() - started > 20:
                raise RuntimeError("%s showed no window" % program)
            time.sleep(0.002)
        shown = time.monotonic() - started
        time.sleep(0.5)
        return shown, peak_resident_kb(process.pid)
    finally:
        process.kill()
        process.wait()


def start_up_side_by_side():
    display = ":95"
    xvfb = subprocess.Popen(["Xvfb", display, "-screen", "0", "800x600x24", "-nolisten", "tcp"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1)
    try:
        results = {"quillmere": [], "baseline": []}
        with tempfile.TemporaryDirectory() as directory:
            backplane = {"VLXSIM_BACKPLANE": os.path.join(directory, "backplane")}
            for _ in range(RUNS):  # alternated, so that both see the same machine
                results["quillmere"].append(start_up(os.path.join(BUILD, "quillmere"), "Quillmere",
                                                     display, backplane))
                results["baseline"].append(start_up(os.path.join(BUILD, "bench", "baseline_dialog"),
                                                    "Baseline", display, {}))
        return {name: (statistics.median(s for s, _ in runs), max(kb for _, kb in runs))
                for name, runs in results.items()}
    finally:
        xvfb.kill()


def start_server(command, environment):
    """A server that prints "listening on 127.0.0.1:PORT" once it listens, and its port."""
    process = subprocess.Popen(command, env=environment, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, text=True)
    found = re.search(r"listening on 127\.0\.0\.1:(\d+)", process.stdout.readline())
    if not found:
        process.kill()
        raise RuntimeError("%s did not listen" % command[0])
    return process, int(found.group(1))


def modbus_side_by_side():
    """Requests a second and p99 latency for each server and client count: the servers take
    turns within each round, so that all see the same machine; the medians of the rounds."""
    servers = {
        "serve": [os.path.join(BUILD, "vlxsim", "vlxsim"), "serve", "--listen", "127.0.0.1:0"],
        "bare": [os.path.join(BUILD, "bench", "bare_modbus_server")],
        "pymodbus": [SYSTEM_PYTHON, os.path.join(ROOT, "bench", "pymodbus_server.py")],
    }
    runs = {(name, clients): [] for name in servers for clients in MODBUS_CLIENTS}
    with tempfile.TemporaryDirectory() as directory:
        environment = dict(os.environ, VLXSIM_BACKPLANE=os.path.join(directory, "backplane"))
        started = {name: start_server(command, environment) for name, command in servers.items()}
        try:
            for _ in range(MODBUS_ROUNDS):
                for clients in MODBUS_CLIENTS:
                    for name, (_, port) in started.items():
                        load = subprocess.run(
                            [os.path.join(BUILD, "bench", "modbus_load"), str(port), str(clients),
                             str(MODBUS_SECONDS)], check=True, capture_output=True, text=True)
                        runs[(name, clients)].append(json.loads(load.stdout))
        finally:
            for process, _ in started.values():
                process.terminate()
                process.wait(timeout=10)
    return {key: (statistics.median(r["per_second"] for r in results),
                  statistics.median(r["p99_ms"] for r in results)) for key, results in runs.items()}


def modbus_section():
    measured = modbus_side_by_side()
    rows = []
    for clients in MODBUS_CLIENTS:
        (serve, serve_p99), (bare, bare_p99), (slow, slow_p99) = (
            measured[(name, clients)] for name in ("serve", "bare", "pymodbus"))
        met = serve >= 0.8 * bare and serve >= 5 * slow
        rows.append((
            "%d client%s: requests a second, p99 (bare libmodbus; pymodbus)" % (clients, "s" * (clients > 1)),
            "%.0f, %.2f ms (%.0f, %.2f ms; %.0f, %.2f ms)" % (serve, serve_p99, bare, bare_p99, slow, slow_p99),
            "≥ 0.8 × bare, ≥ 5 × pymodbus: %s (%.2f ×, %.1f ×)" % ("met" if met else "missed", serve / bare,
                                                                  serve / slow)))
    table = ["| Measure | Result | Goal |", "|---|---|---|"] + ["| %s | %s | %s |" % row for row in rows]
    about = ("Run: `bench/run.py modbus` (also part of `bench/run.py`), %s. On loopback, each client keeps one "
             "request in flight, in turn reading registers 0 to 13, reading coils 0 to 31 and refreshing the "
             "watchdog (register 6); the three servers take turns, %d rounds of %d s each, medians shown." % (
                 time.strftime("%Y-%m-%d"), MODBUS_ROUNDS, MODBUS_SECONDS))
    return "%s\n\n%s\n\n%s\n" % (MODBUS_HEADING, about, "\n".join(table))


def modbus_only():
    build()
    section = modbus_section()
    print(section)
    path = os.path.join(ROOT, "bench", "RESULTS.md")
    with open(path) as results:
        kept = results.read().split("\n" + MODBUS_HEADING)[0].rstrip("\n")
    with open(path, "w") as results:
        results.write("%s\n\n%s" % (kept, section))


def main():
    if sys.argv[1:] == ["modbus"]:
        return modbus_only()
    build()
    marks = benchmarks()
    startup = start_up_side_by_side()
    modbus = modbus_section()
    tick = marks["BM_RefreshTick"]
    rate = marks["BM_TickRateDefaultTimeout"]["ticks_per_second"]
    callback = marks["BM_DeadlineToCallback"]
    text = marks["BM_DeadlineToTimeoutText"]
    (tool_s, tool_kb), (base_s, base_kb) = startup["quillmere"], startup["baseline"]
    rows = [
        ("Refresh tick without its sleep (calls, texts, redraw)", "%.1f µs" % tick["real_time"], ""),
        ("Tick rate, timeout \"10\"", "%.2f a second" % rate, "≥ 9.8: %s" % ("met" if rate >= 9.8 else "missed")),
        ("Deadline to callback start, p50 / p99", "%.3f / %.3f ms" % (callback["p50_ms"], callback["p99_ms"]),
         "< 1 ms p99: %s" % ("met" if callback["p99_ms"] < 1 else "missed")),
        ("Deadline to \"WDT timeout!!\" on the idle dialog, p50 / p99",
         "%.3f / %.3f ms" % (text["p50_ms"], text["p99_ms"]),
         "< 5 ms p99: %s" % ("met" if text["p99_ms"] < 5 else "missed")),
    ]
    for name, mark in sorted(marks.items()):
        if name.startswith("BM_LibraryCall/"):
            rows.append(("Library call with open and close: %s" % mark["label"], "%.0f ns" % mark["real_time"], ""))
    rows += [
        ("Start-up to dialog shown, median of %d (baseline)" % RUNS, "%.0f ms (%.0f ms)" % (tool_s * 1000, base_s * 1000),
         "≤ 1.2 × baseline: %s (%.2f ×)" % ("met" if tool_s <= 1.2 * base_s else "missed", tool_s / base_s)),
        ("Peak resident memory (baseline)", "%.1f MB (%.1f MB)" % (tool_kb / 1024, base_kb / 1024),
         "≤ 1.2 × baseline: %s (%.2f ×)" % ("met" if tool_kb <= 1.2 * base_kb else "missed", tool_kb / base_kb)),
    ]
    table = ["| Measure | Result | Goal |", "|---|---|---|"] + ["| %s | %s | %s |" % row for row in rows]
    header = "Machine: %d cores, %s. Run: `bench/run.py`, %s." % (
        os.cpu_count(), os.uname().machine, time.strftime("%Y-%m-%d"))
    print(header)
    print("\n".join(table))
    print(modbus)
    with open(os.path.join(ROOT, "bench", "RESULTS.md"), "w") as results:
        results.write("# Benchmark results\n\n%s\n\n%s\n\n%s\n\n%s" % (header, "\n".join(table), SOAK, modbus))


if __name__ == "__main__":
    sys.exit(main())
