"""Durations as the scenario language writes them ("250ms", "1.5s", "2m"), or as seconds."""

import datetime
import math
import re

# The longest duration a scenario takes: a week.
LONGEST_MS = 7 * 24 * 3600 * 1000

_UNITS = {"ms": 1, "s": 1000, "m": 60000}
_TEXT = re.compile(r"([0-9]*)(?:\.([0-9]*))?([a-z]*)\Z")


def parse_text(text):
    """Whole milliseconds of a duration text, or None when the scenario language refuses it.

    The same rule as the scenario's: digits, a fraction of one to six digits, and ms, s or m;
    nothing finer than a millisecond, and a week at most."""
    match = _TEXT.match(text)
    if match is None:
        return None
    whole, fraction, unit = match.groups()
    if unit not in _UNITS or not whole or len(whole) > 18 or (len(whole) > 1 and whole[0] == "0"):
        return None  # digits as the scenario reads a decimal: no leading zero
    if fraction is not None and (not fraction or len(fraction) > 6):
        return None  # "1.s", or more fraction than any unit needs
    unit_ms = _UNITS[unit]
    ms = int(whole) * unit_ms
    if fraction:
        numerator = int(fraction) * unit_ms
        denominator = 10 ** len(fraction)
        if numerator % denominator:
            return None  # finer than a millisecond
        ms += numerator // denominator
    if ms > LONGEST_MS:
        return None
    return ms


def to_ms(duration, what="a duration"):
    """Whole milliseconds of a duration: seconds (int or float), a timedelta, or a text."""
    if isinstance(duration, bool):
        raise TypeError(f"{what} is seconds or a text such as \"500ms\", not a bool")
    if isinstance(duration, str):
        ms = parse_text(duration)
        if ms is None:
            raise ValueError(
                f"{what} is written as \"250ms\", \"1.5s\" or \"2m\" (whole milliseconds, "
                f"a week at most), not {duration!r}")
        return ms
    if isinstance(duration, datetime.timedelta):
        duration = duration.total_seconds()
    if not isinstance(duration, (int, float)):
        raise TypeError(
            f"{what} is seconds or a text such as \"500ms\", not {type(duration).__name__}")
    if isinstance(duration, float) and not math.isfinite(duration):
        raise ValueError(f"{what} must be finite, not {duration!r}")
    exact = duration * 1000
    ms = round(exact)
    if duration < 0 or ms > LONGEST_MS:
        raise ValueError(f"{what} is from 0 to a week, not {duration!r} s")
    if abs(exact - ms) > 1e-6:
        raise ValueError(f"{what} is whole milliseconds, not {duration!r} s")
    return ms


def text(ms):
    """The scenario language's text of whole milliseconds."""
    return f"{ms}ms"
