"""The simulated backplane of this process, its slots and its events, over the library's C calls.

The library keeps one backplane for the whole process, so one Backplane is open at a time."""

import contextlib
import ctypes
import dataclasses
import logging
import os
import shutil
import tempfile
import threading

from . import _library as L
from .durations import to_ms

log = logging.getLogger("vlxsim")


class VlxsimError(Exception):
    """A call the library refused, with why as far as the library and the backplane tell."""


class BackplaneClosed(VlxsimError):
    """A call on a Backplane after it was closed."""


class CallbackError(VlxsimError):
    """An on_timeout callback raised; the first such exception is its __cause__."""


@dataclasses.dataclass(frozen=True)
class Status:
    """The watchdog status word, vlx_GetModuleWDTStatus's, and its bits by the library's names."""

    word: int
    enabled: bool  # VLXSIM_STATUS_ENABLED: on, running or expired
    timeout: bool  # VLXSIM_STATUS_TIMEOUT: ran out since it was last armed (latched)
    int_enabled: bool  # VLXSIM_STATUS_INT_ENABLED: the timeout interrupt is on
    safe_outputs: bool  # VLXSIM_STATUS_SAFE_OUTPUTS: outputs held at the safe value

    @classmethod
    def of(cls, word):
        return cls(word, bool(word & L.STATUS_ENABLED), bool(word & L.STATUS_TIMEOUT),
                   bool(word & L.STATUS_INT_ENABLED), bool(word & L.STATUS_SAFE_OUTPUTS))


@dataclasses.dataclass(frozen=True)
class Module:
    """A slot's module as vlxsim_ReadModule gives it; times in seconds."""

    present: bool
    channels: int
    outputs: int
    safe_value: int
    state: str  # off, running or expired
    timeout: int  # seconds, of the last arming
    time_left: float
    least_margin: float  # None: no refresh since arming
    status: Status
    interrupt_enabled: bool
    callback_registered: bool
    failing: bool
    interrupts: int
    refreshes: int
    expiries: int
    damaged: bool


def _slot_number(slot):
    if isinstance(slot, bool) or not isinstance(slot, int):
        raise TypeError(f"a slot is an int from 0 to 7, not {type(slot).__name__}")
    if not 0 <= slot < L.SLOTS:
        raise ValueError(f"a slot is from 0 to 7, not {slot}")
    return slot


def _value32(value, what="a value"):
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{what} is an int of 32 bits, not {type(value).__name__}")
    if not 0 <= value <= 0xFFFFFFFF:
        raise ValueError(f"{what} is of 32 bits, from 0 to 0xffffffff, not {value:#x}")
    return value


def _count(count, least=1):
    if isinstance(count, bool) or not isinstance(count, int):
        raise TypeError(f"a count is an int, not {type(count).__name__}")
    if not least <= count <= 0x7FFFFFFF:
        raise ValueError(f"a count is from {least}, not {count}")
    return count


def op_number(op):
    """The library's number of an operation named as the library names it, with or without its
    prefix ("RefreshModuleWDT", "vlx_RefreshModuleWDT"), or given as its number."""
    names = L.op_names()
    if isinstance(op, int) and not isinstance(op, bool):
        if 0 <= op < L.OP_COUNT:
            return op
        raise ValueError(f"an operation's number is from 0 to {L.OP_COUNT - 1}, not {op}")
    if not isinstance(op, str):
        raise TypeError(f"an operation is named by a text, not {type(op).__name__}")
    for number, name in enumerate(names):
        if op == name or op == name.split("_", 1)[1]:
            return number
    raise ValueError(f"no operation is called {op!r}: one of " + ", ".join(names))


_EVENT_KINDS = {1: "call", 2: "arm", 3: "disarm", 4: "refresh", 5: "expire", 6: "outputs",
                7: "interrupt", 8: "fault", 9: "heal", 10: "config", 11: "reset", 12: "modbus"}
_CAUSES = ("write", "expiry", "reset", "config")


def _event_dict(event, names):
    kind = _EVENT_KINDS.get(event.kind, str(event.kind))
    values = list(event.values)
    entry = {"kind": kind, "time_ns": event.timeNs, "slot": None if event.slot < 0 else event.slot,
             "pid": event.pid, "ring": event.ring, "sequence": event.sequence}
    if kind == "call":
        count = max(0, min(event.argCount, L.EVENT_VALUES - 1))
        entry.update(op=names[event.op] if 0 <= event.op < L.OP_COUNT else str(event.op),
                     args=values[:count], result=values[count])
    elif kind == "arm":
        entry.update(timeout=values[0], safe_value=values[1])
    elif kind == "refresh":
        entry.update(time_left_ns=values[0])
    elif kind == "expire":
        entry.update(late_ns=values[0])
    elif kind == "outputs":
        entry.update(from_value=values[0], to_value=values[1],
                     cause=_CAUSES[values[2]] if 0 <= values[2] < len(_CAUSES) else values[2])
    elif kind == "interrupt":
        entry.update(latency_ns=values[0])
    else:
        entry.update(values=values)
    return entry


class Recording:
    """The backplane's events from the start of a `record()` block, as dicts in the rings' order
    (each ring in its order). Read as the block goes (read()) and once more at its end."""

    def __init__(self, backplane):
        self._backplane = backplane
        self._cursor = L.EventCursor()
        self.events = []
        if not L.library().vlxsim_EventsStart(ctypes.byref(self._cursor), 0):
            raise VlxsimError("the backplane's events cannot be read: " + _refusal())

    @property
    def lost(self):
        """Events the writers overwrote before they were read, and entries found damaged."""
        return self._cursor.lost + self._cursor.damaged

    def read(self):
        """Takes the events written since the last read; returns every event so far."""
        lib = L.library()
        names = L.op_names()
        buffer = (L.Event * 256)()
        while True:
            got = lib.vlxsim_EventsRead(ctypes.byref(self._cursor), buffer, len(buffer))
            if got < 0:
                raise VlxsimError("the backplane's events cannot be read: " + _refusal())
            self.events.extend(_event_dict(buffer[i], names) for i in range(got))
            if got < len(buffer):
                return self.events

    def __iter__(self):
        return iter(self.events)

    def __len__(self):
        return len(self.events)

    def of(self, kind, slot=None):
        """The events of one kind ("refresh", "expire", "call", ...), of one slot if given."""
        return [e for e in self.events if e["kind"] == kind and (slot is None or e["slot"] == slot)]


def _refusal():
    lib = L.library()
    size = lib.vlxsim_BackplaneRefusal(None, 0) + 1
    buffer = ctypes.create_string_buffer(size)
    lib.vlxsim_BackplaneRefusal(buffer, size)
    return buffer.value.decode(errors="replace") or "the library gives no reason"


def _modules_refusal(modules):
    buffer = ctypes.create_string_buffer(256)
    if L.library().vlxsim_CheckModules(modules.encode(), buffer, len(buffer)):
        return None
    return buffer.value.decode(errors="replace")


# Set on the library's interrupt thread while an on_timeout function runs.
_in_callback = threading.local()


def in_callback():
    """Whether this thread runs an on_timeout function now."""
    return getattr(_in_callback, "active", False)


# A slot's call writes two events or three; a ring holds 512.
_CALLS_PER_READ = 64

_open_lock = threading.Lock()
_open_backplane = None


class Backplane:
    """The backplane this process's library works on.

    Backplane(modules) is a private one on the manual clock (manual_clock=False: the system's
    clock), shared with no other process; Backplane.scratch(modules) a shared backplane file in a
    folder of its own, for programs started with its environment(); Backplane.user() the one
    VLXSIM_BACKPLANE names, or the default one. Closing it (or leaving its `with` block)
    unregisters its callbacks and closes its connection; a scratch backplane's folder goes."""

    def __init__(self, modules="default", *, manual_clock=True, _kind="private", _path=None):
        global _open_backplane
        if modules is not None and not isinstance(modules, str):
            raise TypeError(f"modules are a text such as \"0:32,1:16\", not "
                            f"{type(modules).__name__}")
        self._lib = L.library()
        self._closed = True
        self._kind = _kind
        self._folder = None
        self._handle = 0
        self._callbacks = {}
        self._retired = []  # callbacks replaced, kept until the close unregisters every slot
        self._callback_errors = []
        self._errors_lock = threading.Lock()
        self._slots = {}
        self._manual = False
        self._recording = None
        self._calls_unread = 0  # slot calls since the recording was last read
        if modules is not None:
            why = _modules_refusal(modules)
            if why is not None:
                raise VlxsimError(f"the modules cannot be read: {why}")
        with _open_lock:
            if _open_backplane is not None:
                raise VlxsimError("another Backplane is open in this process, which has one "
                                  "backplane: close it first")
            _open_backplane = self
        try:
            self._open(modules, manual_clock, _path)
        except BaseException:
            self._let_go()
            raise
        self._closed = False

    def _open(self, modules, manual_clock, path):
        lib = self._lib
        if self._kind == "private":
            if not lib.vlxsim_UsePrivateBackplane(modules.encode() if modules else None):
                raise VlxsimError("no private backplane could be made")
            if manual_clock:
                lib.vlxsim_UseManualClock(1)
                self._manual = True
        else:
            if self._kind == "scratch":
                base = os.environ.get("TMPDIR", "")
                self._folder = tempfile.mkdtemp(prefix="vlxsim-py-",
                                                dir=base if base.startswith("/") else None)
                path = os.path.join(self._folder, "backplane")
            if not lib.vlxsim_UseBackplaneFile(path.encode() if path else None):
                raise VlxsimError("the backplane cannot be used: " + _refusal())
            if modules is not None and not lib.vlxsim_Configure(modules.encode()):
                raise VlxsimError(f"the modules cannot be set: {modules!r}")
        self._handle = lib.uart_Open(b"")
        if self._handle == 0:
            raise VlxsimError("the backplane refuses a connection (uart_Open)")
        self._from_now()

    def _from_now(self):
        """Expectations count what comes from now, on this backplane."""
        try:
            L.expect_library().vlxsim_ExpectFromNow()
        except OSError:
            pass  # without the expectations' library there is nothing to count

    @classmethod
    def scratch(cls, modules="default"):
        """A shared backplane file in a 0700 folder of its own under $TMPDIR, removed at close."""
        return cls(modules, _kind="scratch")

    @classmethod
    def user(cls, path=None, modules=None):
        """The user's shared backplane: the file at path, or the one VLXSIM_BACKPLANE names, or
        the default. Its modules change only when modules are given."""
        if path is not None and not isinstance(path, (str, os.PathLike)):
            raise TypeError(f"a path is a text, not {type(path).__name__}")
        return cls(modules, _kind="user", _path=os.fspath(path) if path is not None else None)

    # --- the whole backplane

    def _check(self):
        if self._closed:
            raise BackplaneClosed("the backplane is closed")
        if self._callback_errors:  # looked at without the lock: the lock is for taking them
            self.raise_callback_errors()

    def raise_callback_errors(self):
        """Raises CallbackError for an on_timeout callback that raised since the last look."""
        with self._errors_lock:
            errors, self._callback_errors = self._callback_errors, []
        if errors:
            more = f" (and {len(errors) - 1} more)" if len(errors) > 1 else ""
            slot, error = errors[0]
            raise CallbackError(f"the on_timeout callback of slot {slot} raised "
                                f"{type(error).__name__}: {error}{more}") from error

    @property
    def closed(self):
        return self._closed

    @property
    def kind(self):
        """private, scratch or user."""
        return self._kind

    @property
    def manual_clock(self):
        return self._manual

    @property
    def path(self):
        """The backplane's file, or None for a private one."""
        self._check()
        path = self._lib.vlxsim_BackplanePath().decode()
        return path or None

    def environment(self):
        """What a program started on this backplane needs in its environment."""
        path = self.path
        if path is None:
            raise VlxsimError("a private backplane is shared with no program: use "
                              "Backplane.scratch()")
        return {"VLXSIM_BACKPLANE": path}

    @property
    def handle(self):
        """The connection the slots' calls go through (uart_Open's)."""
        self._check()
        return self._handle

    def slot(self, number):
        self._check()
        number = _slot_number(number)
        if number not in self._slots:
            self._slots[number] = Slot(self, number)
        return self._slots[number]

    __getitem__ = slot

    def now(self):
        """The clock the deadlines are on, in seconds."""
        self._check()
        return self._lib.vlxsim_ClockNs() / 1e9

    def advance(self, duration):
        """Moves the manual clock on, and returns once every callback due by then has returned."""
        self._check()
        ms = to_ms(duration)
        if not self._manual:
            raise VlxsimError("advance needs the manual clock: a backplane on the system's "
                              "clock is waited on")
        if not self._lib.vlxsim_AdvanceClock(ms):
            raise VlxsimError("the manual clock cannot be moved on")
        self.read_recording()
        self.raise_callback_errors()

    def reset(self):
        """Every module back to power-on, faults healed; the configuration stays."""
        self._check()
        self._lib.vlxsim_Reset()

    def config(self, modules=None):
        """Sets which slots hold a module ("0:32,1:16,5"); returns them as they are."""
        self._check()
        if modules is not None:
            if not isinstance(modules, str):
                raise TypeError(f"modules are a text such as \"0:32,1:16\", not "
                                f"{type(modules).__name__}")
            why = _modules_refusal(modules)
            if why is not None:
                raise VlxsimError(f"the modules cannot be read: {why}")
            if not self._lib.vlxsim_Configure(modules.encode()):
                raise VlxsimError(f"the modules cannot be set: {modules!r}")
        present = []
        for number in range(L.SLOTS):
            state = L.ModuleState()
            if self._lib.vlxsim_ReadModule(number, ctypes.byref(state)) and state.present:
                present.append(f"{number}:{state.channels}")
        return ",".join(present)

    def fail(self, op, count=1):
        """The next count calls of the operation, on any slot, fail."""
        self._check()
        if not self._lib.vlxsim_FailNext(L.ALL_SLOTS, op_number(op), _count(count)):
            raise VlxsimError(f"the fault cannot be set on {L.op_names()[op_number(op)]}")

    def heal(self):
        """Every fault and delay on every slot and the connections ends."""
        self._check()
        self._lib.vlxsim_Heal(L.ALL_SLOTS)

    @contextlib.contextmanager
    def record(self):
        """The events of the backplane's rings while the block runs: a Recording of dicts."""
        self._check()
        recording = Recording(self)
        try:
            yield recording
        finally:
            if not self._closed:
                recording.read()

    def start_recording(self, path):
        """Records the backplane's events into the file, in the format `vlxsim record` writes,
        until end_recording() or close(): read at each advance() and expectation, and written
        whole at the end. "t" counts on the backplane's clock (the manual one, if it is)."""
        self._check()
        if self._recording is not None:
            raise VlxsimError(f"the backplane is being recorded already, into {self._recording}")
        path = os.fspath(path)
        message = ctypes.create_string_buffer(512)
        if not L.expect_library().vlxsim_RecordStart(path.encode(), message, len(message)):
            raise VlxsimError(message.value.decode(errors="replace"))
        self._recording = path

    def read_recording(self):
        """Takes the rings' events into the recording, as advance(), the expectations and every
        few dozen calls of the slots do, before a ring of 512 events laps."""
        self._calls_unread = 0
        if self._recording is not None:
            L.expect_library().vlxsim_RecordRead()

    def end_recording(self):
        """Ends the recording and writes it whole; its file."""
        path, self._recording = self._recording, None
        if path is None:
            raise VlxsimError("the backplane is not being recorded")
        message = ctypes.create_string_buffer(512)
        if not L.expect_library().vlxsim_RecordEnd(message, len(message)):
            raise VlxsimError(message.value.decode(errors="replace"))
        return path

    def close(self):
        """Unregisters the callbacks, closes the connection, and lets go of the backplane; raises
        CallbackError last if a callback raised and no call has reported it yet."""
        if self._closed:
            return
        unrecorded = None
        if self._recording is not None:
            try:
                self.end_recording()
            except VlxsimError as error:
                unrecorded = error  # raised once the rest is let go
        self._closed = True
        lib = self._lib
        for number in list(self._callbacks):
            lib.vlx_UnregisterSlotInterrupt(number)
        if self._handle:
            lib.uart_Close(self._handle)
            self._handle = 0
        if self._manual:
            lib.vlxsim_UseManualClock(0)
        self._let_go()
        self._callbacks.clear()  # none of them is called now, nor will be
        self._retired.clear()
        self.raise_callback_errors()
        if unrecorded is not None:
            raise unrecorded

    def _retire(self, number):
        if number in self._callbacks:
            self._retired.append(self._callbacks.pop(number))

    def _let_go(self):
        global _open_backplane
        if self._kind != "user":
            # A fresh private backplane, so that nothing reaches the file before it goes.
            self._lib.vlxsim_UsePrivateBackplane(None)
        if self._folder is not None:
            shutil.rmtree(self._folder, ignore_errors=True)
            self._folder = None
        with _open_lock:
            if _open_backplane is self:
                _open_backplane = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __repr__(self):
        state = "closed" if self._closed else "open"
        return f"<vlxsim.Backplane {self._kind} {state}>"

    # --- the expectations, as the scenario language means them

    def expect(self, expectation):
        """Checks an expectation written as in a scenario without `expect`."""
        self._check()
        from .expect import expect
        expect(expectation)
        self.raise_callback_errors()


class Slot:
    """A slot of the backplane and its module, through the backplane's connection."""

    def __init__(self, backplane, number):
        self._backplane = backplane
        self.number = number

    def __repr__(self):
        return f"<vlxsim.Slot {self.number}>"

    @property
    def _lib(self):
        backplane = self._backplane
        backplane._check()
        if backplane._recording is not None:
            backplane._calls_unread += 1
            if backplane._calls_unread >= _CALLS_PER_READ:
                backplane.read_recording()
        return backplane._lib

    def _failed(self, call):
        """Why a call on the slot failed, as far as the backplane tells."""
        lib = self._backplane._lib
        state = L.ModuleState()
        faults = (ctypes.c_int32 * L.OP_COUNT)()
        why = "the library refused it"
        if lib.vlxsim_ReadModule(self.number, ctypes.byref(state)):
            if not state.present:
                why = f"no module in slot {self.number}"
            elif state.damaged:
                why = f"slot {self.number}'s record in the backplane file is damaged"
            elif state.failing:
                why = f"slot {self.number} fails every call (fail)"
            elif state.wdtState == 2 and call in ("vlx_WriteDO", "vlx_RefreshModuleWDT"):
                why = "the watchdog has run out: the outputs are held at the safe value"
            elif state.wdtState == 0 and call == "vlx_RefreshModuleWDT":
                why = "the watchdog is off"
        if why == "the library refused it" and lib.vlxsim_ReadFaults(self.number, faults):
            why = "the library refused it (a fault set with fail may have fired)"
        return VlxsimError(f"{call} on slot {self.number} failed: {why}")

    def module(self):
        """The module as the backplane holds it now."""
        lib = self._lib
        state = L.ModuleState()
        if not lib.vlxsim_ReadModule(self.number, ctypes.byref(state)):
            raise self._failed("vlxsim_ReadModule")
        return Module(
            present=bool(state.present), channels=state.channels, outputs=state.outputs,
            safe_value=state.safeValue,
            state=L.WDT_STATES[state.wdtState] if 0 <= state.wdtState < 3 else str(state.wdtState),
            timeout=state.timeoutSeconds, time_left=state.timeLeftMs / 1000,
            least_margin=None if state.leastMarginMs < 0 else state.leastMarginMs / 1000,
            status=Status.of(state.status), interrupt_enabled=bool(state.interruptEnabled),
            callback_registered=bool(state.callbackRegistered), failing=bool(state.failing),
            interrupts=state.interrupts, refreshes=state.refreshes, expiries=state.expiries,
            damaged=bool(state.damaged))

    def _channels(self):
        state = L.ModuleState()
        lib = self._lib
        if not lib.vlxsim_ReadModule(self.number, ctypes.byref(state)) or not state.present:
            raise VlxsimError(f"no module in slot {self.number}")
        return state.channels

    def write(self, value):
        """Sets the outputs (bits above the module's channels are dropped)."""
        value = _value32(value)
        channels = self._channels()
        if not self._lib.vlx_WriteDO(self._backplane._handle, self.number, channels, value):
            raise self._failed("vlx_WriteDO")

    def read(self):
        """The outputs."""
        channels = self._channels()
        value = ctypes.c_uint32()
        if not self._lib.vlx_ReadDO(self._backplane._handle, self.number, channels,
                                    ctypes.byref(value)):
            raise self._failed("vlx_ReadDO")
        return value.value

    def safe(self, value=None):
        """Sets the safe value, the outputs the module takes at an expiry; returns it."""
        channels = self._channels()
        handle = self._backplane._handle
        if value is not None:
            value = _value32(value, "a safe value")
            if not self._lib.vlx_WriteModuleSafeValueDO(handle, self.number, channels, value):
                raise self._failed("vlx_WriteModuleSafeValueDO")
        read = ctypes.c_uint32()
        if not self._lib.vlx_ReadModuleSafeValueDO(handle, self.number, channels,
                                                   ctypes.byref(read)):
            raise self._failed("vlx_ReadModuleSafeValueDO")
        return read.value

    def arm(self, timeout, safe=None, on_timeout=None):
        """Arms the watchdog with the timeout (whole seconds, 1 or more: 2, "2s"); with safe, the
        safe value first; with on_timeout, a function called (on the library's interrupt thread,
        with no argument) at each timeout interrupt, and the interrupt turned on."""
        ms = to_ms(timeout, "a timeout")
        if ms % 1000 or ms == 0:
            raise ValueError(f"a watchdog's timeout is whole seconds, 1 or more, not {timeout!r}")
        if on_timeout is not None and not callable(on_timeout):
            raise TypeError(f"on_timeout is a function, not {type(on_timeout).__name__}")
        if safe is not None:
            self.safe(safe)
        if on_timeout is not None:
            self.on_timeout(on_timeout)
        if not self._lib.vlx_SetModuleWDTConfig(self._backplane._handle, self.number, 1,
                                                ms // 1000, 0):
            raise self._failed("vlx_SetModuleWDTConfig")

    def on_timeout(self, function):
        """Registers the slot's timeout callback (None: drops it) and turns its interrupt on or
        off. An exception it raises is logged and raised at the backplane's next call."""
        lib = self._lib
        backplane = self._backplane
        if function is None:
            lib.vlx_UnregisterSlotInterrupt(self.number)
            backplane._retire(self.number)
            lib.vlx_SetModuleWDTInterruptStatus(self.number, 0)
            return
        if not callable(function):
            raise TypeError(f"on_timeout is a function, not {type(function).__name__}")
        number = self.number

        def called():
            _in_callback.active = True
            try:
                function()
            except BaseException as error:  # noqa: B902 - nothing may unwind into the library
                log.error("the on_timeout callback of slot %d raised", number, exc_info=True)
                with backplane._errors_lock:
                    backplane._callback_errors.append((number, error))
            finally:
                _in_callback.active = False
            return 0

        callback = L.CALLBACK(called)
        if not lib.vlx_InitModuleWDTInterrupt(number, callback):
            raise self._failed("vlx_InitModuleWDTInterrupt")
        # The library calls it until it is unregistered: it lives as long. The one it replaces
        # may be running on the interrupt thread still, so it lives until the backplane closes.
        backplane._retire(number)
        backplane._callbacks[number] = (callback, function)
        if not lib.vlx_SetModuleWDTInterruptStatus(number, 1):
            raise self._failed("vlx_SetModuleWDTInterruptStatus")

    def interrupt(self, on=True):
        """Turns the slot's timeout interrupt on or off (a setting every process sees)."""
        if not self._lib.vlx_SetModuleWDTInterruptStatus(self.number, 1 if on else 0):
            raise self._failed("vlx_SetModuleWDTInterruptStatus")

    def refresh(self):
        """The deadline becomes the timeout from now."""
        if not self._lib.vlx_RefreshModuleWDT(self._backplane._handle, self.number):
            raise self._failed("vlx_RefreshModuleWDT")

    def disarm(self):
        """Turns the watchdog off, which frees an expired module's outputs."""
        if not self._lib.vlx_SetModuleWDTConfig(self._backplane._handle, self.number, 0, 0, 0):
            raise self._failed("vlx_SetModuleWDTConfig")

    def status(self):
        """The status word, as vlx_GetModuleWDTStatus gives it, with its bits named."""
        return Status.of(self._lib.vlx_GetModuleWDTStatus(self._backplane._handle, self.number))

    def fail(self, op=None, count=1):
        """Every call on the slot fails until healed; with op, the next count calls of it."""
        lib = self._lib
        if op is None:
            done = lib.vlxsim_FailSlot(self.number)
        else:
            done = lib.vlxsim_FailNext(self.number, op_number(op), _count(count))
        if not done:
            raise VlxsimError(f"the fault cannot be set on slot {self.number}")

    def delay(self, duration, op="RefreshModuleWDT", count=None):
        """A slow bus: the operation's next count calls (None: every call until healed) take the
        duration longer; on the manual clock they move it on instead."""
        ms = to_ms(duration, "a delay")
        if ms > L.LONGEST_DELAY_MS:
            raise ValueError(f"a delay is an hour at most, not {duration!r}")
        calls = L.EVERY_CALL if count is None else _count(count)
        if not self._lib.vlxsim_DelayNext(self.number, op_number(op), ms, calls):
            raise VlxsimError(f"the delay cannot be set on slot {self.number}")

    def heal(self):
        """The slot's faults and delays end."""
        self._lib.vlxsim_Heal(self.number)

    def expire(self):
        """The watchdog, if running, runs out now, with its interrupt."""
        if not self._lib.vlxsim_ExpireNow(self.number):
            raise self._failed("vlxsim_ExpireNow")
        self._backplane.raise_callback_errors()
