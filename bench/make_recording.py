#!/usr/bin/env python3
"""Writes a recording as `vlxsim record` writes it, of about EVENTS events, to standard output.

    bench/make_recording.py EVENTS [--messy] [--seed N] > recording.jsonl

Eight slots, each armed and refreshed about every 100 ms with the calls around it, expiries with
their outputs and callbacks now and then, Modbus requests, faults, resets and lost counts: the
mix of a busy backplane. --messy adds what a recording put together by hand or damaged holds:
lines out of time order, damaged lines, unknown events and fields, a slot refreshed before any
arming. The same EVENTS and seed give the same file.
"""
import random
import sys


def main():
    args = sys.argv[1:]
    if not args or not args[0].isdigit():
        sys.exit(__doc__)
    total = int(args[0])
    messy = "--messy" in args
    seed = int(args[args.index("--seed") + 1]) if "--seed" in args else 1
    rng = random.Random(seed)
    out = sys.stdout
    write = out.write
    write('{"t":0.000000,"event":"start","version":1,"backplane":"/run/user/1000/vlxsim/backplane",'
          '"t0":"2026-12-21T19:32:40.123456Z"}\n')
    t = 0.0
    written = 0
    armed = [False] * 8
    timeout = [1 + s % 3 for s in range(8)]
    last = [0.0] * 8
    outputs = [0] * 8
    held = []  # lines kept back, written a little late (out of order)
    while written < total:
        t += rng.expovariate(8 / 0.1) * 0.5
        slot = rng.randrange(8)
        pid = 5000 + slot
        lines = []
        if messy and not armed[slot] and rng.random() < 0.3:
            # A watchdog armed before the recording: a refresh comes first.
            lines.append('{"t":%.6f,"event":"refresh","slot":%d,"pid":%d,"left_ms":%.3f}'
                         % (t, slot, pid, rng.uniform(100, 900)))
            armed[slot] = True
        elif not armed[slot]:
            lines.append('{"t":%.6f,"event":"arm","slot":%d,"pid":%d,"timeout_s":%d,"safe":%d}'
                         % (t, slot, pid, timeout[slot], 0xA5))
            lines.append('{"t":%.6f,"event":"call","slot":%d,"pid":%d,"op":"vlx_SetModuleWDTConfig",'
                         '"args":[%d,%d,%d,1,0],"result":1}' % (t, slot, pid, slot, slot, timeout[slot]))
            armed[slot] = True
            last[slot] = t
        else:
            roll = rng.random()
            if roll < 0.55:
                left = max(0.0, timeout[slot] * 1000 - (t - last[slot]) * 1000)
                lines.append('{"t":%.6f,"event":"refresh","slot":%d,"pid":%d,"left_ms":%.3f}'
                             % (t, slot, pid, left))
                lines.append('{"t":%.6f,"event":"call","slot":%d,"pid":%d,"op":"vlx_RefreshModuleWDT",'
                             '"args":[%d,%d],"result":1}' % (t, slot, pid, slot, slot))
                last[slot] = t
            elif roll < 0.75:
                new = rng.getrandbits(32)
                lines.append('{"t":%.6f,"event":"outputs","slot":%d,"pid":%d,"from":%d,"to":%d,'
                             '"cause":"write"}' % (t, slot, pid, outputs[slot], new))
                lines.append('{"t":%.6f,"event":"call","slot":%d,"pid":%d,"op":"vlx_WriteDO",'
                             '"args":[%d,%d,32,%d],"result":1}' % (t, slot, pid, slot, slot, new))
                outputs[slot] = new
            elif roll < 0.78:
                late = rng.uniform(0, 2)
                lines.append('{"t":%.6f,"event":"expire","slot":%d,"pid":%d,"late_ms":%.3f}'
                             % (t, slot, pid, late))
                lines.append('{"t":%.6f,"event":"outputs","slot":%d,"pid":%d,"from":%d,"to":%d,'
                             '"cause":"expiry"}' % (t, slot, pid, outputs[slot], 0xA5))
                lines.append('{"t":%.6f,"event":"interrupt","slot":%d,"pid":%d,"latency_ms":%.3f}'
                             % (t + 0.0001, slot, pid, late + 0.1))
                outputs[slot] = 0xA5
                armed[slot] = False
                t += 0.0001  # the lines stay in time order
            elif roll < 0.80:
                lines.append('{"t":%.6f,"event":"disarm","slot":%d,"pid":%d}' % (t, slot, pid))
                armed[slot] = False
            elif roll < 0.97:
                lines.append('{"t":%.6f,"event":"modbus","slot":%d,"pid":900,"peer":"127.0.0.1:%d",'
                             '"unit":%d,"function":3,"address":0,"count":2,"exception":0}'
                             % (t, slot, 40000 + slot, slot + 1))
            elif roll < 0.985:
                lines.append('{"t":%.6f,"event":"fault","pid":%d}' % (t, pid))
                lines.append('{"t":%.6f,"event":"heal","pid":%d}' % (t, pid))
            elif roll < 0.99:
                lines.append('{"t":%.6f,"event":"reset","pid":%d}' % (t, pid))
                armed = [False] * 8
            else:
                lines.append('{"t":%.6f,"event":"lost","count":%d}' % (t, rng.randrange(1, 600)))
        if messy:
            roll = rng.random()
            if roll < 0.002:
                lines.append('{"t":%.6f,"event":"arm","slot":9}' % t)  # damaged: no slot 9
            elif roll < 0.004:
                lines.append("noise " * rng.randrange(1, 5))
            elif roll < 0.006:
                lines.append('{"t":%.6f,"event":"gauge","slot":%d,"pid":%d,"level":%d}'
                             % (t, slot, pid, rng.randrange(100)))
            elif roll < 0.008:
                lines.append('{"t":%.6f,"event":"refresh","slot":%d,"pid":%d,"left_ms":%.3f,'
                             '"note":"=1+1","extra":[1,{"a":2}]}' % (t, slot, pid, 10.0))
            if rng.random() < 0.003:
                held.extend(lines)  # written after the next few, out of order
                lines = []
            elif held and rng.random() < 0.3:
                lines.extend(held)
                held = []
        for line in lines:
            write(line + "\n")
        written += len(lines)
    for line in held:
        write(line + "\n")
    write('{"t":%.6f,"event":"end","lost":0}\n' % (t + 0.01))


if __name__ == "__main__":
    main()
