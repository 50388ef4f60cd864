"""A stand-in for a Modbus/TCP coupler of 16 digital outputs with a communication watchdog,
made from the register description in vlxsim/modbus/README.md ("The coupler"), for tests:

    /usr/bin/python3 tests/support/coupler_standin.py   (on a loopback port the system picks)

It prints "coupler: listening on 127.0.0.1:PORT", then one line for each change of its state:
"outputs 0x00ff", "started 1000" (the countdown's milliseconds), "restarted", "expired",
"off". It ends on SIGTERM or SIGINT.
"""
import asyncio
import logging
import signal

from pymodbus.datastore import ModbusServerContext
from pymodbus.interfaces import IModbusSlaveContext
from pymodbus.server.async_io import ModbusTcpServer

OUTPUTS, TIMEOUT, RESTART, STATUS, EXPIRIES = 0x0000, 0x1000, 0x1001, 0x1002, 0x1003
READABLE = {OUTPUTS, TIMEOUT, RESTART, STATUS, EXPIRIES}
WRITABLE = {OUTPUTS, TIMEOUT, RESTART}
RAN_OUT, HELD = 0x1, 0x2  # the status register's bits
READ, WRITE_ONE, WRITE_SEVERAL = 3, 6, 16


class Refused(Exception):
    """What the device cannot do now: pymodbus answers it with exception 04."""


class Coupler(IModbusSlaveContext):
    def __init__(self, loop):
        self.loop = loop
        self.outputs = self.timeout = self.restart = self.status = self.expiries = 0
        self.countdown = None

    @staticmethod
    def say(line):
        print(line, flush=True)

    def validate(self, function, address, count=1):
        span = set(range(address, address + count))
        if function == READ:
            return span <= READABLE
        return function in (WRITE_ONE, WRITE_SEVERAL) and span <= WRITABLE

    def getValues(self, function, address, count=1):
        values = {OUTPUTS: self.outputs, TIMEOUT: self.timeout, RESTART: self.restart,
                  STATUS: self.status, EXPIRIES: self.expiries}
        return [values[a] for a in range(address, address + count)]

    def setValues(self, function, address, values):
        for offset, value in enumerate(values):
            self.write(address + offset, value)

    def write(self, address, value):
        if address == OUTPUTS:
            if self.status & HELD:
                raise Refused("the outputs are held at 0")
            self.outputs = value
            self.say("outputs 0x%04x" % value)
        elif address == TIMEOUT:
            self.timeout = value
            self.stop_countdown()
            if value:
                self.status = 0
                self.start_countdown()
                self.say("started %d" % value)
            else:
                self.status &= ~HELD
                self.say("off")
        elif address == RESTART:
            if self.timeout == 0 or self.status & HELD:
                raise Refused("the watchdog is off or has run out")
            self.restart = value
            self.stop_countdown()
            self.start_countdown()
            self.say("restarted")

    def start_countdown(self):
        self.countdown = self.loop.call_later(self.timeout / 1000, self.expire)

    def stop_countdown(self):
        if self.countdown is not None:
            self.countdown.cancel()
            self.countdown = None

    def expire(self):
        self.countdown = None
        self.outputs = 0
        self.status = RAN_OUT | HELD
        self.expiries = (self.expiries + 1) & 0xFFFF
        self.say("expired")


async def serve():
    loop = asyncio.get_running_loop()
    server = ModbusTcpServer(ModbusServerContext(slaves={1: Coupler(loop)}, single=False),
                             address=("127.0.0.1", 0))
    serving = asyncio.ensure_future(server.serve_forever())
    await server.serving
    print("coupler: listening on 127.0.0.1:%d" % server.server.sockets[0].getsockname()[1],
          flush=True)
    stop = asyncio.Event()
    for number in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(number, stop.set)
    await stop.wait()
    await server.server_close()
    serving.cancel()


if __name__ == "__main__":
    logging.getLogger("pymodbus").setLevel(logging.CRITICAL)  # refusals are answers, not errors
    asyncio.run(serve())
