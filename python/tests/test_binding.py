"""The binding over the real library: its calls, what it refuses, and its callbacks."""

import json
import logging
import os
import threading

import pytest

import vlxsim
from vlxsim import _library as L
from vlxsim.durations import parse_text


@pytest.fixture
def bp():
    with vlxsim.Backplane("0:32,1:16") as made:
        yield made


def test_slot_calls_reach_the_backplane(bp):
    slot = bp[1]
    slot.write(0x1ffff)
    assert slot.read() == 0xffff  # a 16-channel module drops the bits above
    assert slot.safe(0x00f0) == 0x00f0
    slot.arm("2s")
    module = slot.module()
    assert (module.state, module.timeout, module.channels) == ("running", 2, 16)
    bp.advance("1500ms")
    slot.refresh()
    bp.advance(1.5)
    assert slot.module().least_margin == 0.5
    assert slot.status() == vlxsim.Status(word=0x1, enabled=True, timeout=False,
                                          int_enabled=False, safe_outputs=False)
    bp.advance("0.5s")
    assert slot.status().word == L.STATUS_ENABLED | L.STATUS_TIMEOUT | L.STATUS_SAFE_OUTPUTS
    assert slot.read() == 0x00f0
    slot.disarm()
    assert slot.status().word == L.STATUS_TIMEOUT  # latched until armed again
    slot.write(0x1)
    assert slot.read() == 0x1


def test_status_bits_are_the_librarys():
    for word in range(16):
        status = vlxsim.Status.of(word)
        bits = (status.enabled, status.timeout, status.int_enabled, status.safe_outputs)
        assert bits == tuple(bool(word & bit) for bit in (
            L.STATUS_ENABLED, L.STATUS_TIMEOUT, L.STATUS_INT_ENABLED, L.STATUS_SAFE_OUTPUTS))


def test_a_refused_call_says_why(bp):
    slot = bp[0]
    slot.arm(1)
    bp.advance(1)
    with pytest.raises(vlxsim.VlxsimError, match=r"vlx_WriteDO on slot 0 failed: the watchdog "
                                                 r"has run out"):
        slot.write(1)
    slot.disarm()
    with pytest.raises(vlxsim.VlxsimError, match="vlx_RefreshModuleWDT on slot 0 failed: the "
                                                 "watchdog is off"):
        slot.refresh()
    slot.fail()
    with pytest.raises(vlxsim.VlxsimError, match="slot 0 fails every call"):
        slot.read()
    slot.heal()
    slot.fail("ReadDO", 1)
    with pytest.raises(vlxsim.VlxsimError, match="vlx_ReadDO on slot 0 failed"):
        slot.read()
    slot.read()  # the one call only
    with pytest.raises(vlxsim.VlxsimError, match="no module in slot 2"):
        bp[2].write(1)


def test_modules_refused_with_the_librarys_reason(bp):
    reason = L.library()
    with pytest.raises(vlxsim.VlxsimError, match="the modules cannot be read: ") as raised:
        bp.config("0:99")
    assert "99" in str(raised.value)
    assert bp.config() == "0:32,1:16"  # nothing changed
    assert bp.config("3:8") == "3:8"
    assert reason is L.library()


def test_a_backplane_file_refused_with_the_librarys_reason(tmp_path):
    folder = tmp_path / "open"
    folder.mkdir()
    os.chmod(folder, 0o777)
    with pytest.raises(vlxsim.VlxsimError, match=r"the backplane cannot be used: .*open to "
                                                 r"others"):
        vlxsim.Backplane.user(folder / "backplane")
    with vlxsim.Backplane("0:8") as again:  # the refusal left nothing open
        assert again.config() == "0:8"


@pytest.mark.parametrize("call, error", [
    (lambda bp: bp["0"], TypeError),
    (lambda bp: bp[0.0], TypeError),
    (lambda bp: bp[True], TypeError),
    (lambda bp: bp[8], ValueError),
    (lambda bp: bp[-1], ValueError),
    (lambda bp: bp[0].write("0xff"), TypeError),
    (lambda bp: bp[0].write(-1), ValueError),
    (lambda bp: bp[0].write(1 << 32), ValueError),
    (lambda bp: bp[0].safe(1.5), TypeError),
    (lambda bp: bp[0].arm("1500ms"), ValueError),
    (lambda bp: bp[0].arm(0), ValueError),
    (lambda bp: bp[0].arm(1, on_timeout=5), TypeError),
    (lambda bp: bp[0].delay("fast"), ValueError),
    (lambda bp: bp[0].delay("2h"), ValueError),
    (lambda bp: bp[0].delay("1s", op="Frobnicate"), ValueError),
    (lambda bp: bp[0].fail("ReadDO", 0), ValueError),
    (lambda bp: bp[0].fail(["ReadDO"]), TypeError),
    (lambda bp: bp.advance("1 s"), ValueError),
    (lambda bp: bp.advance(-1), ValueError),
    (lambda bp: bp.advance(float("nan")), ValueError),
    (lambda bp: bp.advance(0.0001), ValueError),
    (lambda bp: bp.advance(None), TypeError),
    (lambda bp: bp.config(5), TypeError),
    (lambda bp: vlxsim.expect_outputs("0", 1), TypeError),
    (lambda bp: vlxsim.expect_state(0, "asleep"), ValueError),
    (lambda bp: vlxsim.expect(b"outputs 0 == 1"), TypeError),
    (lambda bp: vlxsim.expect("outputs 0 == 1\nstate 0 off"), vlxsim.NotAnExpectation),
    (lambda bp: vlxsim.expect("line \"x\" within 1s"), vlxsim.NotAnExpectation),
    (lambda bp: vlxsim.expect("outputs 9 == 1"), vlxsim.NotAnExpectation),
])
def test_bad_input_is_refused_before_the_library(bp, call, error):
    before = bp[0].module()
    with pytest.raises(error):
        call(bp)
    assert bp[0].module() == before


def test_one_backplane_at_a_time(bp):
    with pytest.raises(vlxsim.VlxsimError, match="another Backplane is open"):
        vlxsim.Backplane()
    assert not bp.closed
    bp.close()
    with vlxsim.Backplane() as next_one:
        assert not next_one.closed


def test_a_closed_backplane_refuses_every_call():
    bp = vlxsim.Backplane("0:32")
    slot = bp[0]
    bp.close()
    bp.close()  # a second close does nothing
    calls = [lambda: slot.write(1), slot.read, slot.refresh, slot.disarm, slot.status,
             lambda: slot.arm(1), slot.expire, slot.module, lambda: bp.advance(1), bp.reset,
             bp.config, bp.now, lambda: bp[1], bp.heal, lambda: bp.expect("state 0 off"),
             lambda: bp.record().__enter__()]
    for call in calls:
        with pytest.raises(vlxsim.BackplaneClosed):
            call()


def test_a_callback_runs_on_the_librarys_thread(bp):
    threads = []
    bp[0].arm(1, on_timeout=lambda: threads.append(threading.current_thread()))
    bp.advance(1)  # returns once the callback has returned
    assert len(threads) == 1 and threads[0] is not threading.main_thread()
    assert bp[0].module().callback_registered


def test_a_callback_that_raises_is_reported_not_lost(bp, caplog):
    calls = []

    def broken():
        calls.append(1)
        raise ValueError("the callback's own fault")

    bp[0].arm(1, on_timeout=broken)
    with caplog.at_level(logging.ERROR, logger="vlxsim"):
        with pytest.raises(vlxsim.CallbackError, match="slot 0 raised ValueError: the "
                                                       "callback's own fault") as raised:
            bp.advance(1)
    assert isinstance(raised.value.__cause__, ValueError)
    assert "on_timeout callback of slot 0 raised" in caplog.text
    bp[0].arm(1)  # reported once, then the backplane goes on
    bp[0].refresh()
    with pytest.raises(vlxsim.CallbackError):
        bp.advance(1)  # raised again, at its next timeout
    assert len(calls) == 2
    bp[0].arm(1)
    L.library().vlxsim_AdvanceClock(1000)  # past the binding: the error waits unreported
    assert len(calls) == 3
    with pytest.raises(vlxsim.CallbackError):
        bp.close()  # then raised as the backplane closes
    assert bp.closed


def test_closing_unregisters_the_callbacks():
    called = []
    with vlxsim.Backplane("0:32") as bp:
        bp[0].arm(1, on_timeout=lambda: called.append(1))
        assert bp[0].module().callback_registered
    # The next backplane raises interrupts that call nothing of the closed one.
    with vlxsim.Backplane("0:32") as bp:
        bp[0].arm(1)
        bp[0].interrupt(True)
        bp.advance(1)
        assert bp[0].module().interrupts == 1
        assert not bp[0].module().callback_registered
    assert called == []


def test_the_rings_events_as_dicts(bp):
    with bp.record() as recording:
        bp[0].arm(1, safe=0x3)
        bp.advance("400ms")
        bp[0].refresh()
        bp.advance(1)
        bp[0].status()  # the library notices the expiry as a call comes
    kinds = [event["kind"] for event in recording.of("arm") + recording.of("refresh") +
             recording.of("expire") + recording.of("outputs", slot=0)]
    assert kinds == ["arm", "refresh", "expire", "outputs"]
    assert recording.of("arm")[0]["timeout"] == 1 and recording.of("arm")[0]["safe_value"] == 3
    assert recording.of("refresh")[0]["time_left_ns"] == 600_000_000
    change = recording.of("outputs", slot=0)[0]
    assert (change["to_value"], change["cause"]) == (3, "expiry")
    calls = [event["op"] for event in recording.of("call")]
    assert "vlx_RefreshModuleWDT" in calls and "vlx_SetModuleWDTConfig" in calls
    assert recording.lost == 0


def test_a_scratch_backplane_is_a_file_of_its_own():
    with vlxsim.Backplane.scratch("0:32") as bp:
        path = bp.path
        assert bp.environment() == {"VLXSIM_BACKPLANE": path}
        assert os.path.isfile(path)
        assert os.stat(os.path.dirname(path)).st_mode & 0o777 == 0o700
        bp[0].write(5)
        assert not bp.manual_clock
    assert not os.path.exists(os.path.dirname(path))


def test_a_private_backplane_has_no_environment(bp):
    assert bp.path is None
    with pytest.raises(vlxsim.VlxsimError, match="shared with no program"):
        bp.environment()


# Duration texts against the scenario language's own reading of them (vlxsim_Expect's parser):
# the same milliseconds, or refused by both.
DURATIONS = ["0ms", "250ms", "1.5s", "2m", "0.001s", "1.0005s", "1.s", ".5s", "5", "5 ms", "5MS",
             "007ms", "1.123456s", "1.1234567s", "10080m", "10081m", "604800s", "604800.001s",
             "1.0001m", "0.0001m", "0.00001m", "99999999999999999999ms", "", "-1s", "1e3ms",
             "1,5s", "0.5ms", "3600000ms", "604800000ms", "604800001ms"]


@pytest.mark.parametrize("text", DURATIONS)
def test_durations_read_as_the_scenario_language_reads_them(bp, text):
    python = parse_text(text)
    try:
        vlxsim.expect(f"margin 0 >= {text}")
        read = "held"
    except vlxsim.NotAnExpectation:
        read = None
    except AssertionError as failed:
        read = str(failed)
    if python is None:
        assert read is None, f"the scenario language reads {text!r}: {read}"
    else:
        assert read == f"expected a least margin of {python} ms or more, found no refresh since " \
                       "arming, at 0 ms on the manual clock"


def test_numbers_of_seconds_are_whole_milliseconds():
    assert vlxsim.to_ms(1) == 1000 and vlxsim.to_ms(0.25) == 250 and vlxsim.to_ms(0.3) == 300
    assert vlxsim.to_ms(0.1 * 3) == 300  # a float's own error is not a fraction of a millisecond
    with pytest.raises(ValueError):
        vlxsim.to_ms(0.0005)
    with pytest.raises(TypeError):
        vlxsim.to_ms(True)


def test_expectations_count_this_processs_own_callbacks_once(bp):
    bp[0].arm(1, on_timeout=lambda: None)
    with pytest.raises(AssertionError, match="found none, and the backplane raised no interrupt, "
                                             "at 0 ms on the manual clock"):
        vlxsim.expect_interrupt(0)
    vlxsim.expect_interrupt(0, within="1s")  # the manual clock is moved on to the deadline
    with pytest.raises(AssertionError, match="none, though the backplane raised 1 interrupt"):
        vlxsim.expect_interrupt(0)
    bp.expect("raised 0 within 0ms")
    vlxsim.expect_status(0, {"EN", "TO", "INT", "SAFE"})
    vlxsim.expect_status(0, bp[0].status())


def test_an_expectation_from_a_callback_is_refused_rather_than_waited_on(bp):
    def expects():
        vlxsim.expect_state(0, "expired", within="1s")

    bp[0].arm(1, on_timeout=expects)
    # The test's expectation moves the clock on to the deadline and waits for the callback.
    vlxsim.expect_state(0, "expired", within="2s")
    with pytest.raises(vlxsim.CallbackError, match="checked from the test, not from an "
                                                   "on_timeout callback"):
        bp.now()


def test_a_long_stretch_of_calls_is_recorded_whole(bp, tmp_path):
    bp.start_recording(tmp_path / "calls.jsonl")
    bp[0].arm(3600)
    for _ in range(2000):  # far more events than a ring holds, with no advance between
        bp[0].refresh()
    path = bp.end_recording()
    with open(path, encoding="utf-8") as recording:
        lines = [json.loads(line) for line in recording]
    assert sum(line["event"] == "refresh" for line in lines) == 2000
    assert lines[-1] == {"t": 0, "event": "end", "lost": 0}
