"""The pytest plugin, run by pytest's pytester on test files of its own."""

import json
import os
import xml.etree.ElementTree as ElementTree

from conftest import PLUGIN

PASSING_AND_FAILING = """
import pytest
import vlxsim

def test_kept_alive(backplane):
    slot = backplane[0]
    slot.write(0xff)
    slot.arm(2, safe=0x0f)
    for _ in range(8):
        backplane.advance("500ms")
        slot.refresh()
    vlxsim.expect_state(0, "running")
    vlxsim.expect_outputs(0, 0xff)
    vlxsim.expect_no_expiry(0, for_="1s")

def test_left_to_run_out(backplane):
    slot = backplane[0]
    slot.write(0xff)
    slot.arm(1, safe=0x0f)
    backplane.advance("1500ms")
    vlxsim.expect_outputs(0, 0xff)
"""


def test_a_passing_and_a_failing_test(pytester):
    pytester.makepyfile(test_two=PASSING_AND_FAILING)
    result = pytester.runpytest(*PLUGIN)
    result.assert_outcomes(passed=1, failed=1)
    result.stdout.fnmatch_lines([
        "*AssertionError: expected outputs 0x000000ff, found outputs 0x0000000f, at 1500 ms on "
        "the manual clock*"])


def test_the_failed_tests_recording_and_timeline_are_named(pytester):
    pytester.makepyfile(test_two=PASSING_AND_FAILING)
    record = pytester.path / "records"
    junit = pytester.path / "report.xml"
    result = pytester.runpytest(*PLUGIN, f"--vlxsim-record={record}", f"--junitxml={junit}")
    result.assert_outcomes(passed=1, failed=1)
    cases = {case.get("name"): case for case in ElementTree.parse(junit).iter("testcase")}
    properties = {prop.get("name"): prop.get("value")
                  for prop in cases["test_left_to_run_out"].iter("property")}
    assert sorted(properties) == ["recording", "timeline"]
    assert list(cases["test_kept_alive"].iter("property")) == []  # named only on failure
    recording, timeline = properties["recording"], properties["timeline"]
    assert recording == str(record / "test_two.py.test_left_to_run_out.jsonl")
    result.stdout.fnmatch_lines([f"*recording: {recording}*", f"*timeline: {timeline}*"])
    lines = [json.loads(line) for line in open(recording, encoding="utf-8")]
    assert (lines[0]["event"], lines[-1]["event"]) == ("start", "end")
    # On the manual clock: armed at 0, and the expiry noticed by the read at 1.5 s, 500 ms after
    # its deadline.
    arm = next(line for line in lines if line["event"] == "arm")
    expiry = next(line for line in lines if line["event"] == "expire")
    assert (arm["t"], arm["timeout_s"], arm["safe"]) == (0, 1, 15)
    assert (expiry["t"], expiry["late_ms"]) == (1.5, 500)
    # Each expectation where it was decided, numbered among the test's; the test's own reads
    # left out, as vlxsim run leaves out its looks.
    expectations = [line for line in lines if line["event"] == "expect"]
    assert [(line["t"], line["line"], line["held"], line["found"]) for line in expectations] == [
        (1.5, 1, False, "outputs 0x0000000f")]
    assert lines[0]["scenario"] == "test_two.py.test_left_to_run_out"
    assert lines[-1]["runner_reads_left_out"] > 0
    with open(timeline, encoding="utf-8") as page:
        assert "<svg" in page.read()
    # The passing test was recorded too, and drew no timeline.
    assert (record / "test_two.py.test_kept_alive.jsonl").is_file()
    assert not (record / "test_two.py.test_kept_alive.html").exists()


def test_modules_from_the_marker_or_the_option(pytester):
    pytester.makepyfile(test_modules="""
        import pytest

        @pytest.mark.vlxsim_modules("0:16,3:8")
        def test_marked(backplane):
            assert backplane.config() == "0:16,3:8"

        def test_option(backplane):
            assert backplane.config() == "1:32"
    """)
    pytester.runpytest(*PLUGIN, "--vlxsim-modules=1:32").assert_outcomes(passed=2)
    result = pytester.runpytest(*PLUGIN)
    result.assert_outcomes(passed=1, failed=1)  # eight of 32 by default
    result.stdout.fnmatch_lines(["FAILED test_modules.py::test_option - AssertionError*"])


def test_cleanup_after_a_failure(pytester, controller, tmp_path):
    left = tmp_path / "left.json"
    pytester.makepyfile(test_cleanup=f"""
        import json, os
        import vlxsim

        seen = {{}}

        def test_fails_with_everything_open(program, shared_backplane, monkeypatch):
            started = program({controller!r}, "--slot", "0", "--timeout", "1", "--period", "100")
            started.expect_line("armed slot 0", within="2s")
            child = program("sh", "-c", "sleep 60 & wait")
            shared_backplane[1].arm(1, on_timeout=lambda: None)
            seen.update(pids=[started.pid, child.pid], path=shared_backplane.path,
                        backplane=shared_backplane)
            with open({str(left)!r}, "w") as out:
                json.dump(dict(pids=seen["pids"], path=seen["path"]), out)
            assert os.environ["VLXSIM_BACKPLANE"] == shared_backplane.path
            vlxsim.expect_state(0, "expired", within="300ms")

        def test_after(backplane):
            assert seen["backplane"].closed
            assert not os.path.exists(os.path.dirname(seen["path"]))
            assert os.environ.get("VLXSIM_BACKPLANE") != seen["path"]
            assert not backplane[1].module().callback_registered
    """)
    result = pytester.runpytest(*PLUGIN)
    result.assert_outcomes(passed=1, failed=1)
    result.stdout.fnmatch_lines(["*expected expired, found running, at 300 ms on the virtual "
                                 "clock*"])
    for pid in json.loads(left.read_text())["pids"]:
        # Ended and reaped: no such process, or none of this test's any more.
        assert not os.path.exists(f"/proc/{pid}") or \
            open(f"/proc/{pid}/stat").read().split()[3] != str(os.getpid())


def test_a_callback_that_raises_fails_its_test(pytester):
    pytester.makepyfile(test_callback="""
        def test_raising_callback(backplane):
            def broken():
                raise RuntimeError("lost in the interrupt thread")
            backplane[0].arm(1, on_timeout=broken)
            backplane.advance(1)
    """)
    result = pytester.runpytest(*PLUGIN)
    result.assert_outcomes(failed=1)
    result.stdout.fnmatch_lines(["*CallbackError: the on_timeout callback of slot 0 raised "
                                 "RuntimeError: lost in the interrupt thread*"])


def test_the_program_fixture_expects_lines(pytester):
    pytester.makepyfile(test_lines="""
        import sys

        def test_line_found(program):
            echo = program("sh", "-c", "echo one; echo two >&2; sleep 0.2; echo three")
            assert echo.expect_line("t(w|h)", within="1s").group(1) == "w"
            echo.expect_line("three", within="1s")
            echo.expect_exit(0, within="1s")

        def test_output_is_a_terminal_unless_asked(program):
            script = "import sys, time; print(sys.stdout.isatty()); time.sleep(30)"
            program(sys.executable, "-c", script).expect_line("^True$", within="2s")
            piped = program(sys.executable, "-c", script.replace("30", "0"), pty=False)
            piped.expect_line("^False$", within="5s")

        def test_line_missing(program):
            echo = program("sh", "-c", "echo one")
            echo.expect_line("two", within="200ms")
    """)
    result = pytester.runpytest(*PLUGIN)
    result.assert_outcomes(passed=2, failed=1)
    result.stdout.fnmatch_lines(["*AssertionError: expected a line matching 'two' within 200 ms "
                                 "of sh -c echo one; found no such line; the last was 'one'*"])


def test_the_readme_shows_the_example_file_as_it_is():
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    with open(os.path.join(root, "examples", "pytest", "test_controller.py"),
              encoding="utf-8") as example:
        shown = "```python\n" + example.read().rstrip("\n") + "\n```"
    with open(os.path.join(root, "README.md"), encoding="utf-8") as readme:
        assert shown in readme.read()


def test_tests_whose_names_read_alike_get_files_of_their_own(pytester):
    pytester.makepyfile(test_alike="""
        import pytest

        @pytest.mark.parametrize("name", ["a b", "a/b"])
        def test_alike(backplane, name):
            backplane[0].write(len(name))
    """)
    record = pytester.path / "records"
    pytester.runpytest(*PLUGIN, f"--vlxsim-record={record}").assert_outcomes(passed=2)
    assert sorted(path.name for path in record.iterdir()) == [
        "test_alike.py.test_alike_a_b-2.jsonl", "test_alike.py.test_alike_a_b.jsonl"]
