"""Runs `vlxsim watch` on a pseudo-terminal of 100 columns and 30 rows, makes it 50 columns and
6 rows once a frame is drawn, and presses q once a frame is drawn at the new width. Prints what the program wrote
before the change of size, a line "--- narrowed ---", what it wrote after; its exit status
(or "killed" when it did not end in time) goes to standard error. Every wait is bounded."""

import fcntl
import os
import pty
import select
import signal
import struct
import sys
import termios
import time

FRAME = b"SLOT"


def set_size(fd, columns, rows):
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))


def read_until(fd, seen, wanted, start, seconds):
    """Reads into seen until wanted appears past start, or the time is up."""
    deadline = time.monotonic() + seconds
    while seen.find(wanted, start) < 0 and time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], 0.05)
        if ready:
            try:
                chunk = os.read(fd, 65536)
            except OSError:
                return False
            if not chunk:
                return False
            seen.extend(chunk)
    return seen.find(wanted, start) >= 0


def drain(fd, seen):
    """Reads what is left to read, for a tenth of a second at most."""
    deadline = time.monotonic() + 0.1
    while time.monotonic() < deadline and select.select([fd], [], [], 0.02)[0]:
        try:
            chunk = os.read(fd, 65536)
        except OSError:
            return
        if not chunk:
            return
        seen.extend(chunk)


def main():
    program = sys.argv[1:]
    pid, fd = pty.fork()
    if pid == 0:
        os.execv(program[0], program)
    set_size(fd, 100, 30)
    seen = bytearray()
    read_until(fd, seen, FRAME, 0, 10)
    before = len(seen)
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
