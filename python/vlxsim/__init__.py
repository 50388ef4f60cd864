"""The simulated I/O backplane from Python: a Backplane of this process, its slots' calls, faults,
the manual clock and the events of its rings, over the library's exported C interface; and the
scenario language's expectations (vlxsim.expect) checked by the same code as `vlxsim run`."""

from .backplane import (Backplane, BackplaneClosed, CallbackError, Module, Recording, Slot,
                        Status, VlxsimError, op_number)
from .durations import to_ms
from .expect import (NotAnExpectation, expect, expect_interrupt, expect_margin,
                     expect_no_expiry, expect_outputs, expect_raised, expect_refreshed,
                     expect_state, expect_status)

__all__ = [
    "Backplane", "BackplaneClosed", "CallbackError", "Module", "Recording", "Slot", "Status",
    "VlxsimError", "op_number", "to_ms", "NotAnExpectation", "expect", "expect_interrupt",
    "expect_margin", "expect_no_expiry", "expect_outputs", "expect_raised", "expect_refreshed",
    "expect_state", "expect_status",
]
