"""The example controller under pytest: the checks of examples/scenarios, each a test.

Run beside the built controller: CONTROLLER=../controller/controller pytest -q
Each test has a shared backplane file of its own, which the controller is pointed at."""

import os

import pytest

from vlxsim import (expect_interrupt, expect_margin, expect_outputs, expect_refreshed,
                    expect_state, expect_status)

CONTROLLER = os.environ.get("CONTROLLER", "./controller")

pytestmark = pytest.mark.vlxsim_modules("0:32")


def test_keeps_alive(program):
    controller = program(CONTROLLER, "--slot", "0", "--timeout", "1", "--period", "100",
                         "--outputs", "0xff", "--safe", "0x0f")
    controller.expect_line("armed slot 0", within="2s")
    expect_state(0, "running", within="1s")
    expect_refreshed(0, every_le="300ms", for_="1s")
    expect_margin(0, at_least="600ms")
    expect_outputs(0, 0xff)
    controller.stop()
    controller.expect_line("stopped", within="2s")
    controller.expect_exit(0, within="2s")
    expect_state(0, "off")


def test_hung(program):
    controller = program(CONTROLLER, "--slot", "0", "--timeout", "1", "--period", "100",
                         "--hang-after", "300")
    controller.expect_line("armed slot 0", within="2s")
    controller.expect_line("hung", within="2s")
    expect_outputs(0, 0xff)
    expect_outputs(0, 0x0, within="1.2s")
    expect_status(0, "EN,TO,INT,SAFE")
    controller.expect_line("watchdog interrupt on slot 0", within="1s")


def test_slow_bus(program, shared_backplane):
    controller = program(CONTROLLER, "--slot", "0", "--timeout", "1", "--period", "500",
                         "--outputs", "0xff", "--safe", "0x0f")
    controller.expect_line("armed slot 0", within="2s")
    shared_backplane[0].delay("600ms", "RefreshModuleWDT")
    expect_state(0, "expired", within="3s")
    expect_outputs(0, 0x0f)
    controller.expect_line("watchdog interrupt on slot 0", within="2s")


def test_failing_module(program, shared_backplane):
    controller = program(CONTROLLER, "--slot", "0", "--timeout", "1", "--period", "100")
    controller.expect_line("armed slot 0", within="2s")
    shared_backplane[0].fail()
    controller.expect_line("refresh failed on slot 0", within="1s")
    controller.expect_exit(3, within="2s")


def test_interrupt_seen(program, shared_backplane):
    controller = program(CONTROLLER, "--slot", "0", "--timeout", "10", "--period", "100",
                         "--outputs", "0xff", "--safe", "0x0f")
    controller.expect_line("armed slot 0", within="2s")
    shared_backplane[0].expire()
    expect_interrupt(0, within="1s")
    expect_outputs(0, 0x0f)
    controller.expect_line("watchdog interrupt on slot 0", within="1s")
