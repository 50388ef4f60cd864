"""Reading what a program writes on a pseudo-terminal (or a pipe), every wait bounded."""

import os
import select
import time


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
