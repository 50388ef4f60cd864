"""A pymodbus client that a test steers one line at a time, on standard input:

    HOST PORT                  (the first line: where to connect)
    read_coils UNIT ADDRESS COUNT
    read_discrete_inputs UNIT ADDRESS COUNT
    read_holding_registers UNIT ADDRESS COUNT
    write_coil UNIT ADDRESS 0|1
    write_register UNIT ADDRESS VALUE
    write_registers UNIT ADDRESS VALUE...

and answers each with one line: "ok" and the values read, "exception CODE", or "error TEXT".
"""
import sys

from pymodbus.client import ModbusTcpClient
from pymodbus.pdu import ExceptionResponse


def answer(client, words):
    name, unit, address, rest = words[0], int(words[1]), int(words[2]), [int(w, 0) for w in words[3:]]
    if name == "write_coil":
        result = client.write_coil(address, rest[0] != 0, slave=unit)
    elif name == "write_registers":
        result = client.write_registers(address, rest, slave=unit)
    elif name in ("read_coils", "read_discrete_inputs", "read_holding_registers", "write_register"):
        result = getattr(client, name)(address, rest[0], slave=unit)
    else:
        return "error no request " + name
    if isinstance(result, ExceptionResponse):
        return "exception %d" % result.exception_code
    if result.isError():
        return "error " + str(result)
    if name.startswith("read_coils") or name.startswith("read_discrete"):
        return " ".join(["ok"] + [str(int(bit)) for bit in result.bits[:rest[0]]])
    if name == "read_holding_registers":
        return " ".join(["ok"] + [str(value) for value in result.registers])
    return "ok"


def main():
    host, port = sys.stdin.readline().split()
    client = ModbusTcpClient(host, int(port), timeout=5, retries=0)
    if not client.connect():
        print("error cannot connect", flush=True)
        return 1
    for line in sys.stdin:
        if line.strip():
            try:
                print(answer(client, line.split()), flush=True)
            except Exception as error:  # the test reads what went wrong
                print("error %s" % error, flush=True)
    client.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
