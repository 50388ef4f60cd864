"""A virtual clock for this process and the programs a test starts (libvlxsim-testclock.so).

The I/O library in this process follows the clock only when it was loaded through the clock's
library, the clock's interposer ahead of the C library in its search order (RTLD_DEEPBIND): so
the package loads it that way once prefer_virtual_clock() has been called, before anything
loads the library. Time on the clock moves only when every thread of this process (but the one
that started the clock) and of the programs waits; an expectation's `within`, expect_line and
the end of a program move it through step()."""

import ctypes
import os

from . import _library as L

TESTCLOCK_NAME = "libvlxsim-testclock.so"
FOREVER_NS = 2**63 - 1

_PROTOTYPES = {
    "vlxsim_TestClockStart": (ctypes.c_int, [ctypes.c_char_p, ctypes.c_int64, ctypes.c_int64,
                                             ctypes.c_char_p, ctypes.c_int32]),
    "vlxsim_TestClockReaches": (ctypes.c_int, [ctypes.c_char_p, ctypes.c_char_p,
                                               ctypes.c_char_p, ctypes.c_int32]),
    "vlxsim_TestClockEnvironment": (ctypes.c_int, [ctypes.c_char_p, ctypes.c_char_p,
                                                   ctypes.c_int32]),
    "vlxsim_TestClockWatch": (None, [ctypes.c_int32]),
    "vlxsim_TestClockNowNs": (ctypes.c_int64, []),
    "vlxsim_TestClockStep": (ctypes.c_int, [ctypes.c_int64, ctypes.c_int64, ctypes.c_char_p,
                                            ctypes.c_int32]),
    "vlxsim_TestClockEnd": (None, []),
}


class ClockUnavailable(RuntimeError):
    """This process cannot run on a virtual clock; the message says why."""


class ClockStuck(AssertionError):
    """Nothing on the clock made progress within the bound; the message names every thread."""


def prefer_virtual_clock():
    """Loads the I/O library, when nothing has yet, so that this process can go on a virtual
    clock; returns why it cannot, or None."""
    return L.load_for_virtual_clock()


class VirtualClock:
    """The clock, made in folder and this process put on it; end() lets go of it."""

    def __init__(self, folder, quantum_ns=0, bound_ns=0):
        why = L.testclock_unavailable()
        if why:
            raise ClockUnavailable(why)
        self._lib = L.testclock_library()
        message = ctypes.create_string_buffer(1024)
        if not self._lib.vlxsim_TestClockStart(os.fsencode(folder), quantum_ns, bound_ns,
                                               message, len(message)):
            raise ClockUnavailable(message.value.decode(errors="replace"))
        self._started_ns = self.now_ns()
        self._ended = False
        # The package's own handle on the I/O library must be the copy the clock reaches.
        if L.library().vlxsim_ClockNs() != self._started_ns:
            self.end()
            raise ClockUnavailable(f"{L.library_path()} is not the I/O library the virtual "
                                   f"clock's library loaded")

    def now_ns(self):
        return self._lib.vlxsim_TestClockNowNs()

    def elapsed_s(self):
        """Seconds on the clock since it was made."""
        return (self.now_ns() - self._started_ns) / 1e9

    def reaches(self, program, search_path=None):
        """Why the clock cannot reach the program (static, set-uid, Go), or None; a program
        that cannot start at all is left to its start to report."""
        message = ctypes.create_string_buffer(1024)
        path = None if search_path is None else os.fsencode(search_path)
        verdict = self._lib.vlxsim_TestClockReaches(os.fsencode(program), path, message,
                                                    len(message))
        return message.value.decode(errors="replace") if verdict == 0 else None

    def environment(self, ld_preload=None):
        """The variables a program needs to run on the clock."""
        text = ctypes.create_string_buffer(16384)
        preload = None if ld_preload is None else os.fsencode(ld_preload)
        if not self._lib.vlxsim_TestClockEnvironment(preload, text, len(text)):
            raise ClockUnavailable("the clock's environment does not fit")
        variables = {}
        for line in text.value.decode().splitlines():
            name, _, value = line.partition("=")
            variables[name] = value
        return variables

    def watch(self, pid):
        self._lib.vlxsim_TestClockWatch(pid)

    def step(self, limit_ns, deadline_ns=FOREVER_NS):
        """Moves the clock on to the earliest moment a thread is due, deadline_ns and limit_ns;
        with limit_ns reached, only waits until every thread waits. ClockStuck when nothing
        made progress within the bound."""
        message = ctypes.create_string_buffer(16384)
        if not self._lib.vlxsim_TestClockStep(limit_ns, deadline_ns, message, len(message)):
            raise ClockStuck("the virtual clock could not move: " +
                             message.value.decode(errors="replace"))

    def settle(self):
        """Waits until what this process's calls woke has done what it does at this moment."""
        self.step(self.now_ns())

    def end(self):
        if not self._ended:
            self._ended = True
            self._lib.vlxsim_TestClockEnd()
