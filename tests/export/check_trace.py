#!/usr/bin/env python3
"""Checks the trace events vlxsim export wrote against the recording they came from.

usage: check_trace.py TRACE.json RECORDING.jsonl
Structure: every event has a phase, a numeric ts (but metadata), pid and tid; every X has a
numeric dur >= 0; counters' values are numbers; the slices of each thread nest. Content: a
process named for each process of the recording, a time-left counter for each slot that was
refreshed, an instant for each expiry and each interrupt. Exits 1 with the reasons."""
import json
import sys

trace = json.load(open(sys.argv[1]))
recording = [json.loads(line) for line in open(sys.argv[2]) if line.strip()]
problems = []


def number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool)


events = trace["traceEvents"]
slices = {}
for event in events:
    phase = event.get("ph")
    if phase not in ("M", "X", "C", "i"):
        problems.append(f"an unexpected phase {phase!r}")
    if not number(event.get("pid")):
        problems.append(f"no numeric pid: {event}")
    if phase != "M" and not number(event.get("ts")):
        problems.append(f"no numeric ts: {event}")
    if phase == "X":
        if not number(event.get("dur")) or event["dur"] < 0:
            problems.append(f"an X without a dur: {event}")
        slices.setdefault((event["pid"], event.get("tid")), []).append(
            (event["ts"], event["ts"] + event["dur"]))
    if phase == "C" and not all(number(v) for v in event.get("args", {}).values()):
        problems.append(f"a counter with a value that is no number: {event}")

for thread, spans in slices.items():
    spans.sort(key=lambda span: (span[0], -span[1]))
    open_spans = []
    for start, end in spans:
        while open_spans and open_spans[-1] <= start:
            open_spans.pop()
        if open_spans and end > open_spans[-1]:
            problems.append(f"slices of thread {thread} overlap without nesting at {start}")
        open_spans.append(end)

names = {e["args"]["name"] for e in events if e.get("ph") == "M" and e["name"] == "process_name"}
for pid in {line["pid"] for line in recording if "pid" in line}:
    if f"process {pid}" not in names:
        problems.append(f"no track for process {pid}")
counters = {e["name"] for e in events if e.get("ph") == "C"}
for slot in {line["slot"] for line in recording if line["event"] == "refresh"}:
    if f"slot{slot} time left (ms)" not in counters:
        problems.append(f"no time-left counter for slot {slot}")
calls = sum(1 for line in recording if line["event"] == "call")
if sum(1 for e in events if e.get("ph") == "X") != calls:
    problems.append(f"not one slice for each of the {calls} calls")
for kind in ("expire", "interrupt"):
    want = sum(1 for line in recording if line["event"] == kind)
    have = sum(1 for e in events if e.get("ph") == "i" and e["name"].startswith(kind + " "))
    if have != want:
        problems.append(f"{have} instants of {kind}, not {want}")

for problem in problems:
    print(problem)
sys.exit(1 if problems else 0)
