#!/usr/bin/env python3
"""Reads the CSV vlxsim export wrote with Python's csv module and holds it against the
recording it came from (the sound lines of it, all of them).

usage: check_csv.py EXPORT.csv RECORDING.jsonl
One row for each sound line in the same order, the header as documented, each row's time,
slot, event and process as the line's, and the columns of refreshes, expiries, armings and
changes of the outputs as their fields. Exits 1 with the reasons."""
import csv
import json
import sys

HEADER = ["t_s", "slot", "event", "pid", "outputs", "safe", "left_ms", "late_ms", "detail"]
with open(sys.argv[1], newline="") as file:
    rows = list(csv.reader(file, strict=True))
lines = []
for text in open(sys.argv[2]):
    try:
        line = json.loads(text)
    except ValueError:
        continue
    if isinstance(line, dict) and "event" in line:
        lines.append(line)
lines.sort(key=lambda line: line.get("t", 0))
problems = []
if rows[0] != HEADER:
    problems.append(f"the header is {rows[0]}")
if len(rows) - 1 != len(lines):
    problems.append(f"{len(rows) - 1} rows for {len(lines)} lines")
for row, line in zip(rows[1:], lines):
    fields = dict(zip(HEADER, row))
    if len(row) != len(HEADER):
        problems.append(f"a row of {len(row)} fields: {row}")
        continue
    if abs(float(fields["t_s"]) - line.get("t", 0)) > 1e-6:
        problems.append(f"time {fields['t_s']} for {line}")
    if fields["event"] != line["event"]:
        problems.append(f"event {fields['event']} for {line}")
    if fields["slot"] != str(line.get("slot", "")) or fields["pid"] != str(line.get("pid", "")):
        problems.append(f"slot or pid {row} for {line}")
    checks = {"refresh": ("left_ms", "left_ms"), "expire": ("late_ms", "late_ms")}
    if line["event"] in checks:
        column, field = checks[line["event"]]
        if abs(float(fields[column]) - line[field]) > 1e-3:
            problems.append(f"{column} {fields[column]} for {line}")
    if line["event"] == "outputs" and int(fields["outputs"], 16) != line["to"]:
        problems.append(f"outputs {fields['outputs']} for {line}")
    if line["event"] == "arm" and int(fields["safe"], 16) != line["safe"]:
        problems.append(f"safe {fields['safe']} for {line}")

for problem in problems:
    print(problem)
sys.exit(1 if problems else 0)
