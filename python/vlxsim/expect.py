"""The scenario language's expectations, checked on this process's backplane by the library that
`vlxsim run` checks them with (libvlxsim-expect.so.1's vlxsim_Expect).

Each holds or raises AssertionError saying what was expected, what was found and when. On the
manual clock a `within` or a `for` moves the clock on; on the system's it is waited out."""

import ctypes

from . import _library as L
from .backplane import VlxsimError, in_callback
from .durations import text as _text
from .durations import to_ms

_STATES = ("off", "running", "expired")
_BITS = (("EN", L.STATUS_ENABLED), ("TO", L.STATUS_TIMEOUT), ("INT", L.STATUS_INT_ENABLED),
         ("SAFE", L.STATUS_SAFE_OUTPUTS))


class NotAnExpectation(ValueError):
    """A text vlxsim_Expect cannot read as an expectation; the message says why."""


def expect(expectation):
    """Checks one expectation as a scenario writes it after `expect`, e.g.
    "outputs 1 == 0xff within 500ms"."""
    __tracebackhide__ = True  # pytest shows the test's line, not this one
    if not isinstance(expectation, str):
        raise TypeError(f"an expectation is a text, not {type(expectation).__name__}")
    if "\0" in expectation:
        raise NotAnExpectation("an expectation holds no NUL")
    if in_callback():
        # Its `within` may wait for this very callback to return.
        raise VlxsimError("an expectation is checked from the test, not from an on_timeout "
                          "callback")
    message = ctypes.create_string_buffer(1024)
    held = L.expect_library().vlxsim_Expect(expectation.encode(), message, len(message))
    text = message.value.decode(errors="replace")
    if held == 1:
        return
    if held == 0:
        raise AssertionError(text)
    raise NotAnExpectation(text)


def _slot(slot):
    if isinstance(slot, bool) or not isinstance(slot, int):
        raise TypeError(f"a slot is an int from 0 to 7, not {type(slot).__name__}")
    return str(slot)


def _within(within):
    return "" if within is None else f" within {_text(to_ms(within, 'within'))}"


def _value(value):
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"a value is an int of 32 bits, not {type(value).__name__}")
    return f"{value:#x}" if value >= 0 else str(value)


def expect_outputs(slot, value, within=None):
    __tracebackhide__ = True  # pytest shows the test's line, not this one
    expect(f"outputs {_slot(slot)} == {_value(value)}{_within(within)}")


def expect_state(slot, state, within=None):
    __tracebackhide__ = True  # pytest shows the test's line, not this one
    if state not in _STATES:
        raise ValueError(f"a watchdog's state is off, running or expired, not {state!r}")
    expect(f"state {_slot(slot)} {state}{_within(within)}")


def _status_word(status):
    if hasattr(status, "word"):
        return status.word
    if isinstance(status, str):
        return status  # as the scenario writes it: "EN,INT" or "0x5"
    if isinstance(status, (list, tuple, set, frozenset)):
        if not all(isinstance(name, str) for name in status):
            raise TypeError("status bits are named by texts such as \"EN\"")
        return ",".join(sorted(status)) or "0"
    return _value(status)


def expect_status(slot, status, within=None):
    """status: a word (0x5), a Status, bit names as vlxsim status prints them ("EN,INT"), or a
    collection of them."""
    __tracebackhide__ = True  # pytest shows the test's line, not this one
    word = _status_word(status)
    expect(f"status {_slot(slot)} == {word}{_within(within)}")


def expect_refreshed(slot, every_le, for_):
    __tracebackhide__ = True  # pytest shows the test's line, not this one
    expect(f"refreshed {_slot(slot)} every <= {_text(to_ms(every_le, 'every_le'))} "
           f"for {_text(to_ms(for_, 'for_'))}")


def expect_margin(slot, at_least):
    __tracebackhide__ = True  # pytest shows the test's line, not this one
    expect(f"margin {_slot(slot)} >= {_text(to_ms(at_least, 'at_least'))}")


def expect_no_expiry(slot, for_):
    __tracebackhide__ = True  # pytest shows the test's line, not this one
    expect(f"no expiry {_slot(slot)} for {_text(to_ms(for_, 'for_'))}")


def expect_interrupt(slot, within=0):
    __tracebackhide__ = True  # pytest shows the test's line, not this one
    expect(f"interrupt {_slot(slot)} within {_text(to_ms(within, 'within'))}")


def expect_raised(slot, within=0):
    __tracebackhide__ = True  # pytest shows the test's line, not this one
    expect(f"raised {_slot(slot)} within {_text(to_ms(within, 'within'))}")
