"""The pytest plugin: a backplane for each test, programs under test on it, and each test's
recording on request.

Fixtures: `backplane` (private, on the manual clock; its modules from the marker
@pytest.mark.vlxsim_modules("0:32,1:16"), else --vlxsim-modules, else eight of 32 channels),
`shared_backplane` (a scratch backplane file of its own, which VLXSIM_BACKPLANE names for the
programs the test starts) and `program` (starts a program under test on the shared backplane, on
a virtual clock it shares with this process unless --vlxsim-clock real or
@pytest.mark.vlxsim_clock("real") says otherwise).
Each is cleaned up after the test, failed or not: programs ended, callbacks unregistered,
the scratch file removed.

--vlxsim-record DIR records each test's backplane as DIR/NAME.jsonl, as `vlxsim record` writes
it; a failed test gets its HTML timeline too (`vlxsim export`), and both are named in its report
and as the JUnit properties `recording` and `timeline`, as `vlxsim run --junit` names them."""

import os
import re
import shutil
import subprocess
import warnings

import pytest

from . import _library as L
from .backplane import Backplane
from .expect import (expect, expect_interrupt, expect_margin, expect_no_expiry, expect_outputs,
                     expect_raised, expect_refreshed, expect_state, expect_status)
from .program import Program
from .virtual_clock import ClockUnavailable, VirtualClock, prefer_virtual_clock

__all__ = ["expect", "expect_interrupt", "expect_margin", "expect_no_expiry", "expect_outputs",
           "expect_raised", "expect_refreshed", "expect_state", "expect_status"]

_RECORD_KEY = pytest.StashKey[dict]()
_TAKEN_KEY = pytest.StashKey[set]()


def pytest_addoption(parser):
    group = parser.getgroup("vlxsim", "the simulated I/O backplane")
    group.addoption("--vlxsim-modules", metavar="MODULES", default=None,
                    help="the modules of each test's backplane, as vlxsim config takes them "
                         "(default: eight of 32 channels); a vlxsim_modules marker wins")
    group.addoption("--vlxsim-record", metavar="DIR", default=None,
                    help="record each test's backplane as DIR/NAME.jsonl, and draw a failed "
                         "test's timeline as DIR/NAME.html")
    group.addoption("--vlxsim-clock", choices=("virtual", "real"), default="virtual",
                    help="the clock the programs a test starts run on, with the test's own "
                         "library calls (default: virtual); a vlxsim_clock marker wins")


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "vlxsim_modules(modules): the modules of the test's backplane, as vlxsim "
                   "config takes them: \"0:32,1:16\"")
    config.addinivalue_line(
        "markers", "vlxsim_clock(clock): \"virtual\" or \"real\": the clock the test's "
                   "programs run on")
    if config.getoption("vlxsim_clock") == "virtual":
        # Before anything loads the I/O library: only then can this process go on the clock.
        prefer_virtual_clock()


def _clock_wanted(request):
    marker = request.node.get_closest_marker("vlxsim_clock")
    if marker is not None:
        if len(marker.args) != 1 or marker.args[0] not in ("virtual", "real"):
            raise pytest.UsageError("vlxsim_clock takes \"virtual\" or \"real\"")
        return marker.args[0] == "virtual"
    return request.config.getoption("vlxsim_clock") == "virtual"


def _modules(request):
    marker = request.node.get_closest_marker("vlxsim_modules")
    if marker is not None:
        if len(marker.args) != 1 or not isinstance(marker.args[0], str):
            raise pytest.UsageError("vlxsim_modules takes one text, such as \"0:32,1:16\"")
        return marker.args[0]
    return request.config.getoption("vlxsim_modules") or "default"


def vlxsim_program():
    """The vlxsim command: VLXSIM_PROGRAM, the build tree beside this source tree, or PATH's."""
    named = os.environ.get("VLXSIM_PROGRAM")
    if named:
        return named
    for folder in L._source_build_trees():
        candidate = os.path.join(folder, "vlxsim")
        if os.access(candidate, os.X_OK):
            return candidate
    return shutil.which("vlxsim") or "vlxsim"


def _file_name(nodeid):
    """A test's name as a file name: its path and name, each odd character an underscore."""
    return re.sub(r"[^A-Za-z0-9_.-]+", "_", nodeid.replace("::", ".")).strip("._")[:200]


def _start_recording(request, backplane):
    folder = request.config.getoption("vlxsim_record")
    if not folder:
        return None
    os.makedirs(folder, exist_ok=True)
    # Two tests whose names read alike as files get a number each after the first.
    taken = request.config.stash.setdefault(_TAKEN_KEY, set())
    name = _file_name(request.node.nodeid)
    number = 1
    while (name if number == 1 else f"{name}-{number}") in taken:
        number += 1
    name = name if number == 1 else f"{name}-{number}"
    taken.add(name)
    path = os.path.join(folder, name + ".jsonl")
    backplane.start_recording(path)
    return path


def _end_recording(request, backplane, path):
    if path is None:
        return
    backplane.end_recording()
    record = request.node.stash.setdefault(_RECORD_KEY, {})
    record["recording"] = path


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    if report.when == "call":
        item.stash.setdefault(_RECORD_KEY, {})["failed"] = report.failed


def _name_files(request):
    """After the test: a failed test's recording and timeline, named in its report and JUnit."""
    record = request.node.stash.get(_RECORD_KEY, {})
    if "recording" not in record or not record.get("failed"):
        return
    recording = record["recording"]
    timeline = os.path.splitext(recording)[0] + ".html"
    drawn = subprocess.run([vlxsim_program(), "export", recording, "-o", timeline],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                           timeout=60)
    properties = [("recording", recording)]
    lines = [f"recording: {recording}"]
    if drawn.returncode == 0:
        properties.append(("timeline", timeline))
        lines.append(f"timeline: {timeline}")
    else:
        lines.append(f"timeline: not drawn: {drawn.stdout.strip()}")
    for name, value in properties:
        request.node.user_properties.append((name, value))
    request.node.add_report_section("teardown", "vlxsim", "\n".join(lines))


@pytest.fixture
def backplane(request):
    """A private backplane on the manual clock, with the test's modules."""
    with Backplane(_modules(request)) as made:
        recording = _start_recording(request, made)
        try:
            yield made
        finally:
            _end_recording(request, made, recording)
    _name_files(request)


@pytest.fixture
def shared_backplane(request, monkeypatch):
    """A shared backplane file of the test's own, in a scratch folder; VLXSIM_BACKPLANE names it
    for the programs the test starts."""
    if "program" in request.fixturenames:
        # The clock first, so that the backplane and its recording are on it from the start.
        request.getfixturevalue("_vlxsim_clock")
    with Backplane.scratch(_modules(request)) as made:
        monkeypatch.setenv("VLXSIM_BACKPLANE", made.path)
        monkeypatch.delenv("VLXSDK_TARGET", raising=False)
        recording = _start_recording(request, made)
        try:
            yield made
        finally:
            _end_recording(request, made, recording)
    _name_files(request)


@pytest.fixture
def _vlxsim_clock(request, tmp_path_factory):
    """The test's virtual clock, this process on it; None on the system's clock: asked for, or
    (with a warning that says why) when this process cannot go on one."""
    if not _clock_wanted(request):
        yield None
        return
    try:
        clock = VirtualClock(tmp_path_factory.mktemp("vlxsim-clock"))
    except ClockUnavailable as why:
        warnings.warn(pytest.PytestWarning(f"the test's programs run on the system's clock: "
                                           f"{why}"))
        yield None
        return
    try:
        yield clock
    finally:
        clock.end()


@pytest.fixture
def program(_vlxsim_clock, shared_backplane):
    """Starts a program under test on the test's shared backplane: program("./controller",
    "--slot", "0") gives a Program, whose expect_line(pattern, within=...) and stop() drive it;
    its standard output is a pseudo-terminal (pty=False: a pipe), its standard error a pipe.
    Every program started ends with the test, and every process of its session. It runs on the
    virtual clock with the test's own library calls (--vlxsim-clock, the vlxsim_clock marker),
    time moving only when every thread of both waits; a program the clock cannot reach
    (statically linked, set-uid, Go) fails the test, saying why."""
    started = []
    environment = dict(os.environ, **shared_backplane.environment())
    clock = _vlxsim_clock

    def start(*command, env=None, cwd=None, pty=True):
        if len(command) == 1 and isinstance(command[0], (list, tuple)):
            command = tuple(command[0])
        given = dict(environment, **(env or {}))
        if clock is not None and command:
            why = clock.reaches(os.fspath(command[0]), given.get("PATH"))
            if why:
                pytest.fail(f"{os.fspath(command[0])}: {why}: the virtual clock cannot run it; "
                            f"@pytest.mark.vlxsim_clock(\"real\") or --vlxsim-clock real runs "
                            f"it on the system's clock", pytrace=False)
        made = Program(list(command), env=given, cwd=cwd, pty=pty, clock=clock)
        started.append(made)
        return made

    try:
        yield start
    finally:
        for made in started:
            made.end()
