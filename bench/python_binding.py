#!/usr/bin/env python3
"""What a refresh costs through the Python binding, beside the same call from C and the floor of
any ctypes call (a bare call of getpid through ctypes), in the same rounds.

    bench/python_binding.py BUILD_FOLDER   (a table; bench/run.py python writes it to RESULTS.md)

Each round takes the four in turn, COUNT calls each, on one shared backplane file in a scratch
folder of the run's own: Slot.refresh() of the binding; vlx_RefreshModuleWDT called bare through
ctypes; the same call from a C program (bench/RefreshFromC.cpp), timed in that program; and
libc's getpid through ctypes. Each is the time a call took on average over its COUNT; the ratios
are taken round by round."""

import ctypes
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
COUNT = 200_000
ROUNDS = int(os.environ.get("QUILLMERE_BENCH_ROUNDS", 5))


def per_call_ns(call, count=COUNT):
    start = time.perf_counter_ns()
    for _ in range(count):
        call()
    return (time.perf_counter_ns() - start) / count


def spread(values, form):
    return "%s (%s–%s)" % (form % statistics.median(values), form % min(values), form % max(values))


def rounds(build):
    os.environ["VLXSIM_LIBRARY"] = os.path.join(build, "vlxsim", "libvlxsdk.so.1")
    sys.path.insert(0, os.path.join(ROOT, "python"))
    import vlxsim  # noqa: E402 - the library it loads is chosen above
    from vlxsim import _library

    libc = ctypes.CDLL(None)
    getpid = libc.getpid
    getpid.restype = ctypes.c_int
    getpid.argtypes = []
    figures = {"binding": [], "ctypes": [], "c": [], "getpid": []}
    with vlxsim.Backplane.scratch("0:32") as backplane:
        environment = dict(os.environ, **backplane.environment())
        slot = backplane[0]
        slot.arm(3600)
        refresh = _library.library().vlx_RefreshModuleWDT
        handle = backplane.handle
        for _ in range(ROUNDS):
            figures["binding"].append(per_call_ns(slot.refresh))
            figures["ctypes"].append(per_call_ns(lambda: refresh(handle, 0)))
            peer = subprocess.run([os.path.join(build, "bench", "refresh_from_c"), str(COUNT)],
                                  env=environment, check=True, capture_output=True, text=True)
            figures["c"].append(json.loads(peer.stdout)["ns"])
            figures["getpid"].append(per_call_ns(getpid))
        assert slot.status().enabled and not slot.status().timeout  # every refresh was made
    return figures


def table(figures):
    binding, bare, c, floor = (figures[k] for k in ("binding", "ctypes", "c", "getpid"))
    over_c = [b / p for b, p in zip(binding, c)]
    above = [b - p for b, p in zip(binding, c)]
    over_floor = [(b - p) / f for b, p, f in zip(binding, c, floor)]
    bare_above = [b - p for b, p in zip(bare, c)]
    rows = [
        ("Slot.refresh() through the binding", spread(binding, "%.0f") + " ns"),
        ("— vlx_RefreshModuleWDT through ctypes, bare", spread(bare, "%.0f") + " ns"),
        ("— the same call from C", spread(c, "%.0f") + " ns"),
        ("— floor: getpid through ctypes, bare", spread(floor, "%.0f") + " ns"),
        ("The binding ÷ C, per round", spread(over_c, "%.2f") + " ×"),
        ("The binding above C, per round; bare ctypes above C", "%s; %s ns" % (
            spread(above, "%.0f"), spread(bare_above, "%.0f"))),
        ("The binding above C ÷ the floor, per round", spread(over_floor, "%.2f") + " ×"),
    ]
    return ["| Measure | Result |", "|---|---|"] + ["| %s | %s |" % row for row in rows]


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build-bench")
    with tempfile.TemporaryDirectory() as scratch:
        os.environ["TMPDIR"] = scratch  # the backplane's scratch folder goes inside
        figures = rounds(build)
    print("%d rounds of %d calls each." % (ROUNDS, COUNT))
    print("\n".join(table(figures)))


if __name__ == "__main__":
    main()
