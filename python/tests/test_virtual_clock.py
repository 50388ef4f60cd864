"""The program fixture on the virtual clock: the test process and its programs on one clock that
moves only when every thread of both waits, the same every run; a program the clock cannot reach
fails its test, saying why; a process that cannot go on the clock runs on the system's."""

import os
import re

import pytest

from conftest import PLUGIN

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
README_TESTS = os.path.join(ROOT, "examples", "pytest", "test_controller.py")

# Beside the README's five, checks whose failures tell the exact moments and margins they saw.
TELLING = """
    import os
    import vlxsim

    CONTROLLER = os.environ["CONTROLLER"]

    def test_tells_its_margin(program):
        controller = program(CONTROLLER, "--slot", "0", "--timeout", "1", "--period", "250")
        controller.expect_line("armed slot 0", within="2s")
        vlxsim.expect_refreshed(0, every_le="300ms", for_="2s")
        vlxsim.expect_margin(0, at_least="1s")

    def test_tells_its_line(program):
        controller = program(CONTROLLER, "--slot", "0", "--timeout", "1", "--period", "100",
                             "--hang-after", "700")
        controller.expect_line("armed slot 0", within="2s")
        vlxsim.expect_state(0, "expired", within="2s")
        controller.expect_line("never written", within="350ms")
"""


def _failures(result):
    return [line for line in result.outlines if line.startswith("E ")]


def test_the_readme_tests_run_on_the_virtual_clock_the_same_every_run(pytester, controller):
    pytester.makepyfile(test_controller=open(README_TESTS, encoding="utf-8").read(),
                        test_telling=TELLING)
    runs = [pytester.runpytest(*PLUGIN, "-p", "no:randomly") for _ in range(2)]
    for result in runs:
        result.assert_outcomes(passed=5, failed=2)
    first, second = (_failures(result) for result in runs)
    assert first == second
    # Each failure is told in the clock's moments: the program's and the test's one time.
    told = "\n".join(first)
    assert re.search(r"least margin of \d+ ms, at \d+ ms on the virtual clock", told), told
    assert re.search(r"'never written' within 350 ms .* after it started, on the virtual clock",
                     told), told


def test_a_program_the_clock_cannot_reach_fails_its_test_saying_why(pytester):
    static = os.environ.get("STATIC_PROGRAM")
    if not static or not os.access(static, os.X_OK):
        pytest.fail("STATIC_PROGRAM names no statically linked program")
    pytester.makepyfile(test_static=f"""
        import pytest

        def test_static_on_the_virtual_clock(program):
            program({static!r})

        @pytest.mark.vlxsim_clock("real")
        def test_static_on_the_real_clock(program):
            program({static!r}).expect_exit(0, within="5s")
    """)
    result = pytester.runpytest(*PLUGIN)
    result.assert_outcomes(passed=1, failed=1)
    result.stdout.fnmatch_lines([f"*{static}: *statically linked*: the virtual clock cannot run "
                                 f"it; @pytest.mark.vlxsim_clock(\"real\") or --vlxsim-clock "
                                 f"real runs it on the system's clock*"])


def test_a_process_that_cannot_go_on_the_clock_runs_on_the_systems_with_a_warning(
        pytester, controller, monkeypatch):
    # A process of its own: this one is on the clock's library already.
    monkeypatch.setenv("VLXSIM_TESTCLOCK_LIBRARY", str(pytester.path / "no-such-library.so"))
    pytester.makepyfile(test_real="""
        import os
        import vlxsim

        def test_on_the_systems_clock(program):
            controller = program(os.environ["CONTROLLER"], "--slot", "0", "--timeout", "1",
                                 "--period", "100")
            controller.expect_line("armed slot 0", within="2s")
            vlxsim.expect_state(0, "expired", within="50ms")
    """)
    result = pytester.runpytest_subprocess(*PLUGIN)
    result.assert_outcomes(failed=1, warnings=1)
    result.stdout.fnmatch_lines([
        "*expected expired, found running, at * ms on the system's clock*",
        "*the test's programs run on the system's clock: no libvlxsim-testclock.so at "
        "*no-such-library.so*"])
