"""Runs `vlxsim watch` on a pseudo-terminal of 100 columns and 30 rows, makes it 50 columns and
6 rows once a frame is drawn to its end, and presses q once a frame is drawn at the new size.
Prints what the program wrote before the change of size, a line "--- narrowed ---", what it
wrote after; its exit status (or "killed" when it did not end in time) goes to standard error.
Every wait is bounded."""

import fcntl
import os
import pty
import signal
import struct
import sys
import termios
import time

sys.dont_write_bytecode = True  # the tests leave the source tree as it was
from pty_reading import drain, read_until

FRAME = b"SLOT"


def set_size(fd, columns, rows):
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))


def main():
    program = sys.argv[1:]
    pid, fd = pty.fork()
    if pid == 0:
        set_size(0, 100, 30)  # before the program starts, which would take it for a change
        os.execv(program[0], program)
    seen = bytearray()
    read_until(fd, seen, FRAME, 0, 10)
    # The whole first frame, to its clearing of the rest of the screen, and no more: a frame
    # read only in part when the size changes would show its wide rest as drawn after it.
    table = max(seen.find(FRAME), 0)
    read_until(fd, seen, b"\x1b[J", table, 10)
    end = seen.find(b"\x1b[J", table)
    before = end + 3 if end >= 0 else len(seen)
    set_size(fd, 50, 6)  # the kernel sends the program SIGWINCH
    # A frame drawn after the change: it begins by homing the cursor.
    read_until(fd, seen, b"\x1b[H", before, 10)
    home = seen.find(b"\x1b[H", before)
    read_until(fd, seen, b"\x1b[J", max(home, before), 10)
    os.write(fd, b"q")
    status = "killed"
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        read_until(fd, seen, b"\x1b[?1049l", before, 0.1)
        done, code = os.waitpid(pid, os.WNOHANG)
        if done:
            status = str(os.waitstatus_to_exitcode(code))
            break
    else:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
    drain(fd, seen)
    sys.stdout.buffer.write(bytes(seen[:before]) + b"\n--- narrowed ---\n" + bytes(seen[before:]))
    sys.stderr.write(status + "\n")


main()
