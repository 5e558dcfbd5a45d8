#!/usr/bin/python3
"""python-hl7's asyncio MLLP server, the yardstick of the network benchmarks.

  python_hl7_server.py <port> decode   parses every message and answers nothing;
                                       closes a connection at the end of its stream
  python_hl7_server.py <port> ack      parses every message and answers it with
                                       create_ack()

Prints "listening" once the server accepts connections.
"""

import asyncio
import socket
import sys

import hl7
import hl7.mllp


async def decode(reader, writer):
    try:
        while True:
            await reader.readmessage()
    except asyncio.IncompleteReadError:
        pass
    writer.close()


async def acknowledge(reader, writer):
    try:
        while True:
            message = await reader.readmessage()
            writer.writemessage(message.create_ack())
            await writer.drain()
    except (asyncio.IncompleteReadError, ConnectionError):
        pass
    writer.close()


async def main(port, handler):
    # A fixed receive buffer (inherited by every accepted socket) keeps what
    # waits in the kernel small, so that the load's final drain stays short;
    # the rate it measures does not depend on it.
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
    listener.bind(("127.0.0.1", port))
    server = await hl7.mllp.start_hl7_server(handler, sock=listener, encoding="utf-8")
    print("listening", flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    handlers = {"decode": decode, "ack": acknowledge}
    asyncio.run(main(int(sys.argv[1]), handlers[sys.argv[2]]))
