#!/usr/bin/env python3
"""vlxsim serve of this tree beside another build's, each beside the thread-per-client libmodbus
server, in the same rounds: the three take turns within each round under bench/ModbusLoad.cpp's
load, and each serve's figures are taken over the peer's of the same round.

    bench/serve_beside.py OTHER_VLXSIM [ROUNDS] [CLIENTS,...]

OTHER_VLXSIM is the other build's vlxsim program (e.g. an earlier commit built as RESULTS.md
says, in a tree of its own). This tree's build-bench must be built. Prints, for each client
count, each serve's requests a second and p99 over the peer's: the median of the rounds (the
least–the greatest)."""

import itertools
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build-bench")
SECONDS = 2


def start(command, environment):
    process = subprocess.Popen(command, stdout=subprocess.PIPE, env=environment, text=True)
    line = process.stdout.readline()
    return process, int(re.search(r"127\.0\.0\.1:(\d+)", line).group(1))


def measure(port, clients):
    """One run of the load against the server on the port: its JSON line, read."""
    load = [os.path.join(BUILD, "bench", "modbus_load"), str(port), str(clients), str(SECONDS)]
    return json.loads(subprocess.run(load, check=True, capture_output=True, text=True).stdout)


def spread(values):
    return "%.2f (%.2f–%.2f)" % (statistics.median(values), min(values), max(values))


def main():
    if len(sys.argv) not in (2, 3, 4):
        sys.exit(__doc__)
    other = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    counts = [int(c) for c in (sys.argv[3] if len(sys.argv) > 3 else "32,128").split(",")]
    with tempfile.TemporaryDirectory() as directory:
        os.chmod(directory, 0o700)
        serve = ["serve", "--listen", "127.0.0.1:0", "--max-clients", str(max(counts))]
        commands = {
            "this tree": [os.path.join(BUILD, "vlxsim", "vlxsim")] + serve,
            "other build": [other] + serve,
            "peer": [os.path.join(BUILD, "bench", "bare_modbus_server"), "threads"],
        }
        started = {}
        try:
            for name, command in commands.items():
                environment = dict(os.environ, VLXSIM_BACKPLANE=os.path.join(
                    directory, name.replace(" ", "-")))
                started[name] = start(command, environment)
            results = {(name, c): [] for name in commands for c in counts}
            at_start = os.getloadavg()[0]
            # Round by round, each client count in turn, the three servers in turn.
            turns = itertools.product(range(rounds), counts, started.items())
            for _, clients, (name, (_, port)) in turns:
                results[(name, clients)].append(measure(port, clients))
        finally:
            for process, _ in started.values():
                process.terminate()
                process.wait(timeout=10)
    print("load average %.1f at the start, %.1f at the end; %d rounds of %d s" % (
        at_start, os.getloadavg()[0], rounds, SECONDS))
    for clients in counts:
        peer = results[("peer", clients)]
        for name in ("this tree", "other build"):
            mine = results[(name, clients)]
            rate = [a["per_second"] / b["per_second"] for a, b in zip(mine, peer)]
            p99 = [a["p99_ms"] / b["p99_ms"] for a, b in zip(mine, peer)]
            print("%d clients, %s: requests a second ÷ the peer's %s ×; p99 ÷ the peer's %s ×" % (
                clients, name, spread(rate), spread(p99)))


if __name__ == "__main__":
    main()
