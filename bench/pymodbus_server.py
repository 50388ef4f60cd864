"""The second reference for `vlxsim serve`: pymodbus's asyncio TCP server on a data store of
the same shape (32 coils, 4 discrete inputs, 14 holding registers) for every unit.

    /usr/bin/python3 bench/pymodbus_server.py   (a loopback port the system picks, printed)
"""
import asyncio
import signal

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.server.async_io import ModbusTcpServer


async def serve():
    store = ModbusSlaveContext(di=ModbusSequentialDataBlock(0, [0] * 4),
                               co=ModbusSequentialDataBlock(0, [0] * 32),
                               hr=ModbusSequentialDataBlock(0, [0] * 14),
                               ir=ModbusSequentialDataBlock(0, [0]), zero_mode=True)
    server = ModbusTcpServer(ModbusServerContext(slaves=store, single=True),
                             address=("127.0.0.1", 0), backlog=128)
    serving = asyncio.ensure_future(server.serve_forever())
    await server.serving
    print("pymodbus server: listening on 127.0.0.1:%d" % server.server.sockets[0].getsockname()[1],
          flush=True)
    stop = asyncio.Event()
    for number in (signal.SIGTERM, signal.SIGINT):
        asyncio.get_running_loop().add_signal_handler(number, stop.set)
    await stop.wait()
    await server.server_close()
    serving.cancel()


if __name__ == "__main__":
    asyncio.run(serve())
