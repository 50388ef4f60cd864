"""Runs `vlxsim watch` as a job in the foreground of a pseudo-terminal, as a shell with job
control does. Once a frame is drawn it presses Ctrl+Z; once the job has stopped it says whether
the terminal echoed again meanwhile, puts the job back in the foreground and continues it, and
presses q once a frame is drawn again. Prints what the program wrote, then a line
"--- report ---" and what the shell saw: "stopped echo=1", then "exit 0" (or "killed" when
something did not happen in time). Every wait is bounded."""

import os
import pty
import signal
import sys
import termios

sys.dont_write_bytecode = True  # the tests leave the source tree as it was
from pty_reading import read_until


def shell(program, report):
    """The session's leader: starts the job in its own process group in the foreground."""
    signal.signal(signal.SIGTTOU, signal.SIG_IGN)  # a shell may hand the terminal around
    job = os.fork()
    if job == 0:
        os.setpgid(0, 0)
        os.tcsetpgrp(0, os.getpgrp())
        signal.signal(signal.SIGTTOU, signal.SIG_DFL)
        os.execv(program[0], program)
    try:
        os.setpgid(job, job)  # as the job does itself, whichever runs first
    except OSError:
        pass  # the job has set it and gone on to exec
    _, status = os.waitpid(job, os.WUNTRACED)
    if not os.WIFSTOPPED(status):
        os.write(report, b"ended before it stopped\n")
        os._exit(0)
    echo = termios.tcgetattr(0)[3] & termios.ECHO != 0
    os.write(report, b"stopped echo=%d\n" % echo)
    os.tcsetpgrp(0, job)
    os.kill(-job, signal.SIGCONT)
    _, status = os.waitpid(job, 0)
    os.write(report, b"exit %d\n" % os.waitstatus_to_exitcode(status))
    os._exit(0)


def main():
    reports, report = os.pipe()
    pid, fd = pty.fork()
    if pid == 0:
        os.close(reports)
        shell(sys.argv[1:], report)
    os.close(report)
    seen = bytearray()
    said = bytearray()
    read_until(fd, seen, b"\x1b[J", 0, 10)
    os.write(fd, b"\x1a")  # Ctrl+Z
    read_until(reports, said, b"stopped", 0, 10)
    continued = len(seen)
    read_until(fd, seen, b"\x1b[?1049h", continued, 10)
    read_until(fd, seen, b"\x1b[J", continued, 10)
    os.write(fd, b"q")
    if not read_until(reports, said, b"exit", 0, 10):
        os.kill(pid, signal.SIGKILL)
        said.extend(b"killed\n")
    os.waitpid(pid, 0)
    sys.stdout.buffer.write(bytes(seen) + b"\n--- report ---\n" + bytes(said))


main()
