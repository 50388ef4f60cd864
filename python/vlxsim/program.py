"""A program under test, started on a backplane with its environment, its output read as lines."""

import os
import re
import signal
import subprocess
import threading
import time
import tty

from .durations import to_ms

# How long a program has after SIGTERM before SIGKILL ends it, as `vlxsim run` gives it.
_TERM_GRACE_S = 1.5


class Program:
    """A program started in a session of its own, its standard output and error read line by line.

    expect_line(pattern, within=...) waits for a line after the last one matched; stop() sends
    SIGTERM, as a scenario's `stop` does; end() ends it and whatever it started in its session."""

    def __init__(self, command, env=None, cwd=None, pty=True, clock=None):
        if isinstance(command, (str, bytes)) or not command:
            raise TypeError("a command is a list of its program and arguments")
        command = [os.fspath(word) for word in command]
        self.command = command
        self._lines = []  # (stream, line) in the order read
        self._next = 0  # the first line expect_line has not used up
        self._changed = threading.Condition()
        self._open_streams = 2
        self._started = time.monotonic()
        # A VirtualClock the program runs on: its waits below move that clock rather than
        # waiting out real time.
        self._clock = clock
        if clock is not None:
            env = dict(os.environ if env is None else env)
            env.update(clock.environment(env.get("LD_PRELOAD")))
            self._started_ns = clock.now_ns()
        # Standard output a pseudo-terminal, as `vlxsim run` gives it, so that the program's
        # stdio writes each line as it ends rather than when a pipe's block fills; raw: no echo,
        # no \r added. Standard error a pipe of its own.
        terminal = None
        if pty:
            master, terminal = os.openpty()
            tty.setraw(terminal)
            output = os.fdopen(master, "rb", buffering=0)
        try:
            self._process = subprocess.Popen(
                command, env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                stdout=terminal if pty else subprocess.PIPE, stderr=subprocess.PIPE,
                start_new_session=True)
        except BaseException:
            if pty:
                output.close()
            raise
        finally:
            if terminal is not None:
                os.close(terminal)  # the program's end is the program's alone
        if not pty:
            output = self._process.stdout
        self._readers = [
            threading.Thread(target=self._read, args=(stream, name), daemon=True)
            for stream, name in ((output, "out"), (self._process.stderr, "err"))]
        for reader in self._readers:
            reader.start()
        if clock is not None:
            clock.watch(self._process.pid)

    def _read(self, stream, name):
        pending = b""
        while True:
            try:
                chunk = os.read(stream.fileno(), 65536)
            except OSError:  # EIO: the terminal's other end has closed
                chunk = b""
            if not chunk:
                break
            *complete, pending = (pending + chunk).split(b"\n")
            self._take(name, complete)
        if pending:
            self._take(name, [pending])  # its last line, without a newline
        stream.close()
        with self._changed:
            self._open_streams -= 1
            self._changed.notify_all()

    def _take(self, name, lines):
        with self._changed:
            for raw in lines:
                self._lines.append((name, raw.decode(errors="backslashreplace").rstrip("\r")))
            self._changed.notify_all()

    @property
    def pid(self):
        return self._process.pid

    @property
    def returncode(self):
        """The exit status (negative: the signal that ended it), or None while it runs."""
        return self._process.poll()

    def lines(self, stream=None):
        """What it wrote so far, line by line: "out", "err" or both."""
        with self._changed:
            return [line for name, line in self._lines if stream in (None, name)]

    def _since(self):
        if self._clock is not None:
            return (f"{(self._clock.now_ns() - self._started_ns) / 1e9:.3f} s after it started, "
                    f"on the virtual clock")
        return f"{time.monotonic() - self._started:.3f} s after it started"

    def _found_line(self, compiled):
        for index in range(self._next, len(self._lines)):
            found = compiled.search(self._lines[index][1])
            if found:
                self._next = index + 1
                return found
        return None

    def _ended_and_read(self):
        return self._open_streams == 0 and self._process.poll() is not None

    def _expect_line_on_clock(self, compiled, within_ns):
        # Each look after a step: what the program wrote at that moment has been read by then,
        # as the step returns once every thread (the readers here too) waits again.
        deadline = self._clock.now_ns() + within_ns
        self._clock.settle()
        while True:
            with self._changed:
                found = self._found_line(compiled)
                if found or self._ended_and_read():
                    return found
            if self._clock.now_ns() >= deadline:
                return None
            self._clock.step(deadline)

    def expect_line(self, pattern, within=1.0):
        """The first line after the last matched (on either stream) in which the regular
        expression is found, waiting up to within; its match. AssertionError otherwise."""
        if isinstance(pattern, str):
            compiled = re.compile(pattern)
        elif isinstance(pattern, re.Pattern):
            compiled = pattern
        else:
            raise TypeError(f"a pattern is a text, not {type(pattern).__name__}")
        within_ms = to_ms(within, "within")
        if self._clock is not None:
            found = self._expect_line_on_clock(compiled, within_ms * 1_000_000)
            if found:
                return found
        deadline = time.monotonic() + within_ms / 1000
        with self._changed:
            while self._clock is None:
                found = self._found_line(compiled)
                if found:
                    return found
                left = deadline - time.monotonic()
                if left <= 0 or self._ended_and_read():
                    break
                self._changed.wait(min(left, 0.05))
            last = self._lines[-1][1] if self._lines else None
            found = "no such line" + (f"; the last was {last!r}" if last is not None else
                                      "; it wrote none")
            if self._process.poll() is not None:
                found += f"; it exited {self._process.returncode}"
        raise AssertionError(f"expected a line matching {compiled.pattern!r} within "
                             f"{to_ms(within)} ms of {' '.join(self.command)}; found {found}; "
                             f"at {self._since()}")

    def expect_exit(self, status=0, within=1.0):
        """It exits with the status within the time; AssertionError otherwise."""
        try:
            code = self._wait(to_ms(within, "within") / 1000)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"expected exit {status} within {to_ms(within)} ms of "
                                 f"{' '.join(self.command)}; found it still running; at "
                                 f"{self._since()}") from None
        if code != status:
            raise AssertionError(f"expected exit {status} of {' '.join(self.command)}; found "
                                 f"exit {code}; at {self._since()}")

    def _wait(self, seconds):
        """Its exit status once it exits within the seconds (on its clock), else TimeoutExpired."""
        if self._clock is None:
            return self._process.wait(seconds)
        deadline = self._clock.now_ns() + int(seconds * 1e9)
        self._clock.settle()
        while self._process.poll() is None:
            if self._clock.now_ns() >= deadline:
                raise subprocess.TimeoutExpired(self.command, seconds)
            self._clock.step(deadline)
        return self._process.returncode

    def stop(self):
        """SIGTERM, as a scenario's `stop` sends it; the program ends as it will."""
        if self._process.poll() is None:
            self._process.send_signal(signal.SIGTERM)

    def end(self):
        """Ends it and every process of its session: SIGTERM, and SIGKILL after 1.5 s; its exit
        status."""
        self._signal_session(signal.SIGTERM)
        try:
            self._wait(_TERM_GRACE_S)
        except (subprocess.TimeoutExpired, AssertionError):  # AssertionError: the clock stuck
            pass
        self._signal_session(signal.SIGKILL)
        code = self._process.wait()
        for reader in self._readers:
            reader.join(_TERM_GRACE_S)
        return code

    def _signal_session(self, number):
        # The session it leads has its pid for its group; the program may have gone already.
        try:
            os.killpg(self._process.pid, number)
        except (ProcessLookupError, PermissionError):
            pass

    def __repr__(self):
        return f"<vlxsim.Program {self.pid} {' '.join(self.command)!r}>"
