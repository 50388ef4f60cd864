"""Loads the simulated I/O library and declares the calls of its exported C interface.

The library is looked for, in order: the file VLXSIM_LIBRARY names; the build tree beside this
source tree (for its own tests); the installed one, by its soname. The expectations' library,
libvlxsim-expect.so.1, is looked for beside it first (VLXSIM_EXPECT_LIBRARY wins), then by its
soname.
"""

import ctypes
import ctypes.util
import os
import sysconfig
import threading

SLOTS = 8
MAX_CHANNELS = 32
ALL_SLOTS = -1
EVERY_CALL = -1
LONGEST_DELAY_MS = 3600000
OP_COUNT = 12
EVENT_RINGS = SLOTS + 1
EVENT_VALUES = 7

STATUS_ENABLED = 0x1
STATUS_TIMEOUT = 0x2
STATUS_INT_ENABLED = 0x4
STATUS_SAFE_OUTPUTS = 0x8

WDT_STATES = ("off", "running", "expired")

SONAME = "libvlxsdk.so.1"
EXPECT_SONAME = "libvlxsim-expect.so.1"

CALLBACK = ctypes.CFUNCTYPE(ctypes.c_int32)


class ModuleState(ctypes.Structure):
    _fields_ = [
        ("present", ctypes.c_int32),
        ("channels", ctypes.c_int32),
        ("outputs", ctypes.c_uint32),
        ("safeValue", ctypes.c_uint32),
        ("wdtState", ctypes.c_int32),
        ("timeoutSeconds", ctypes.c_int32),
        ("timeLeftMs", ctypes.c_int64),
        ("deadlineNs", ctypes.c_int64),
        ("leastMarginMs", ctypes.c_int64),
        ("status", ctypes.c_uint32),
        ("interruptEnabled", ctypes.c_int32),
        ("callbackRegistered", ctypes.c_int32),
        ("failing", ctypes.c_int32),
        ("interrupts", ctypes.c_uint64),
        ("refreshes", ctypes.c_uint64),
        ("damaged", ctypes.c_int32),
        ("expiries", ctypes.c_uint64),
    ]


class Event(ctypes.Structure):
    _fields_ = [
        ("sequence", ctypes.c_uint64),
        ("ring", ctypes.c_int32),
        ("kind", ctypes.c_int32),
        ("timeNs", ctypes.c_int64),
        ("slot", ctypes.c_int32),
        ("pid", ctypes.c_int32),
        ("op", ctypes.c_int32),
        ("argCount", ctypes.c_int32),
        ("values", ctypes.c_int64 * EVENT_VALUES),
    ]


class EventCursor(ctypes.Structure):
    _fields_ = [
        ("next", ctypes.c_uint64 * EVENT_RINGS),
        ("unpublishedSinceNs", ctypes.c_int64 * EVENT_RINGS),
        ("lost", ctypes.c_uint64),
        ("damaged", ctypes.c_uint64),
    ]


_i32 = ctypes.c_int32
_u32 = ctypes.c_uint32
_int = ctypes.c_int
_char_p = ctypes.c_char_p

# name: (result, arguments)
_PROTOTYPES = {
    "uart_Open": (_i32, [_char_p]),
    "uart_Close": (_i32, [_i32]),
    "vlx_WriteDO": (_i32, [_i32, _i32, _i32, _u32]),
    "vlx_ReadDO": (_i32, [_i32, _i32, _i32, ctypes.POINTER(_u32)]),
    "vlx_WriteModuleSafeValueDO": (_i32, [_i32, _i32, _i32, _u32]),
    "vlx_ReadModuleSafeValueDO": (_i32, [_i32, _i32, _i32, ctypes.POINTER(_u32)]),
    "vlx_SetModuleWDTConfig": (_i32, [_i32, _i32, _i32, _i32, _i32]),
    "vlx_RefreshModuleWDT": (_i32, [_i32, _i32]),
    "vlx_GetModuleWDTStatus": (_u32, [_i32, _i32]),
    "vlx_InitModuleWDTInterrupt": (_i32, [_i32, CALLBACK]),
    "vlx_SetModuleWDTInterruptStatus": (_i32, [_i32, _i32]),
    "vlx_UnregisterSlotInterrupt": (_i32, [ctypes.c_uint8]),
    "vlxsim_UsePrivateBackplane": (_int, [_char_p]),
    "vlxsim_Configure": (_int, [_char_p]),
    "vlxsim_CheckModules": (_int, [_char_p, _char_p, _i32]),
    "vlxsim_FailSlot": (_int, [_i32]),
    "vlxsim_FailNext": (_int, [_i32, _i32, _i32]),
    "vlxsim_Heal": (_int, [_i32]),
    "vlxsim_ReadFaults": (_int, [_i32, _i32 * OP_COUNT]),
    "vlxsim_DelayNext": (_int, [_i32, _i32, _i32, _i32]),
    "vlxsim_ReadDelay": (_int, [_i32, _i32, ctypes.POINTER(_i32), ctypes.POINTER(_i32)]),
    "vlxsim_ExpireNow": (_int, [_i32]),
    "vlxsim_Reset": (None, []),
    "vlxsim_UseManualClock": (_int, [_int]),
    "vlxsim_AdvanceClock": (_int, [ctypes.c_int64]),
    "vlxsim_ClockNs": (ctypes.c_int64, []),
    "vlxsim_ReadModule": (_int, [_i32, ctypes.POINTER(ModuleState)]),
    "vlxsim_OpName": (_char_p, [_i32]),
    "vlxsim_UseBackplaneFile": (_int, [_char_p]),
    "vlxsim_BackplaneUsable": (_int, []),
    "vlxsim_BackplaneRefusal": (_int, [_char_p, _i32]),
    "vlxsim_BackplanePath": (_char_p, []),
    "vlxsim_SharedBackplanePath": (_char_p, []),
    "vlxsim_EventsStart": (_int, [ctypes.POINTER(EventCursor), _int]),
    "vlxsim_EventsRead": (_int, [ctypes.POINTER(EventCursor), ctypes.POINTER(Event), _int]),
}

_EXPECT_PROTOTYPES = {
    "vlxsim_Expect": (_int, [_char_p, _char_p, _i32]),
    "vlxsim_ExpectFromNow": (None, []),
    "vlxsim_RecordStart": (_int, [_char_p, _char_p, _i32]),
    "vlxsim_RecordRead": (None, []),
    "vlxsim_RecordEnd": (_int, [_char_p, _i32]),
}

_lock = threading.Lock()
_library = None
_expect_library = None
_testclock_library = None
_testclock_refusal = "the virtual clock was not asked for before the library was loaded"
TESTCLOCK_NAME = "libvlxsim-testclock.so"


def _source_build_trees():
    """The build trees beside the source tree this package lies in, if it lies in one."""
    here = os.path.dirname(os.path.abspath(__file__))
    source = os.path.dirname(os.path.dirname(here))
    if not os.path.isfile(os.path.join(source, "vlxsim", "vlxsim.h")):
        return []
    return [os.path.join(source, name, "vlxsim") for name in ("build",)]


def _find(soname, variable, beside=None):
    named = os.environ.get(variable)
    if named:
        return named
    folders = ([beside] if beside else []) + _source_build_trees()
    for folder in folders:
        candidate = os.path.join(folder, soname)
        if os.path.isfile(candidate):
            return candidate
    found = ctypes.util.find_library(soname[3:].split(".so")[0])
    return found or soname


def _declare(library, prototypes):
    for name, (result, arguments) in prototypes.items():
        function = getattr(library, name)
        function.restype = result
        function.argtypes = arguments


def library():
    """The simulated I/O library, loaded once; OSError when it cannot be found."""
    global _library
    with _lock:
        if _library is None:
            path = _find(SONAME, "VLXSIM_LIBRARY")
            loaded = ctypes.CDLL(path)
            _declare(loaded, _PROTOTYPES)
            _library = loaded
        return _library


def _testclock_candidates(library_file):
    """Where the test clock's library may lie: VLXSIM_TESTCLOCK_LIBRARY, beside the I/O library
    (the build tree), or in vlxsim's folder beside it (installed, with vlxsim); for a library
    found by its soname, in vlxsim's folder of the system's library folders."""
    named = os.environ.get("VLXSIM_TESTCLOCK_LIBRARY")
    if named:
        return [named]
    if os.path.isabs(library_file):
        folders = [os.path.dirname(os.path.realpath(library_file))]
    else:
        multiarch = sysconfig.get_config_var("MULTIARCH") or ""
        folders = [os.path.join(prefix, "lib", multiarch) for prefix in ("/usr/local", "/usr")]
    candidates = []
    for folder in folders:
        candidates += [os.path.join(folder, TESTCLOCK_NAME),
                       os.path.join(folder, "vlxsim", TESTCLOCK_NAME)]
    return candidates


def load_for_virtual_clock():
    """Loads the I/O library through the test clock's library, so that this process can go on a
    virtual clock: its dependencies (the clock's interposer ahead of the C library, the I/O and
    expectations' libraries) opened with RTLD_DEEPBIND take their own search order, in which the
    interposer's calls come first. None, or why the clock cannot be had."""
    global _library, _testclock_library, _testclock_refusal
    with _lock:
        if _testclock_library is not None:
            return None
        if _library is not None:
            _testclock_refusal = ("the I/O library was loaded in this process before the "
                                  "virtual clock was asked for")
            return _testclock_refusal
        path = _find(SONAME, "VLXSIM_LIBRARY")
        candidates = _testclock_candidates(path)
        for candidate in candidates:
            if os.path.isfile(candidate):
                break
        else:
            _testclock_refusal = f"no {TESTCLOCK_NAME} at {' or '.join(candidates)}"
            return _testclock_refusal
        try:
            clock = ctypes.CDLL(candidate, mode=os.RTLD_NOW | os.RTLD_DEEPBIND)
        except OSError as error:
            _testclock_refusal = f"{candidate}: {error}"
            return _testclock_refusal
        from .virtual_clock import _PROTOTYPES as clock_prototypes
        _declare(clock, clock_prototypes)
        # The one the clock's library loaded: the same file, or the same soname.
        loaded = ctypes.CDLL(path)
        _declare(loaded, _PROTOTYPES)
        _library = loaded
        _testclock_library = clock
        _testclock_refusal = None
        return None


def testclock_unavailable():
    """Why this process cannot go on a virtual clock, or None."""
    return _testclock_refusal


def testclock_library():
    return _testclock_library


def library_path():
    """The file the library was loaded from."""
    lib = library()
    return lib._name


def expect_library():
    """The expectations' library, which checks on the backplane of this process."""
    global _expect_library
    lib = library()
    with _lock:
        if _expect_library is None:
            beside = os.path.dirname(lib._name) if os.path.isabs(lib._name) else None
            loaded = ctypes.CDLL(_find(EXPECT_SONAME, "VLXSIM_EXPECT_LIBRARY", beside))
            _declare(loaded, _EXPECT_PROTOTYPES)
            _expect_library = loaded
        return _expect_library


def op_names():
    """The twelve operations' names as the library gives them, by number."""
    lib = library()
    return [lib.vlxsim_OpName(op).decode() for op in range(OP_COUNT)]
