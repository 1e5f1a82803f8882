#!/usr/bin/python3
"""One WebSocket connection driven line by line, so a C++ test can talk through it like a socket.

Usage: ws_pipe.py URL
Commands on standard input, one per line:
  S <text>   send <text> as a text message
  R          print the next message received (one line), or "CLOSED <code>"
  Q          close the connection and exit
Prints "OPEN" once connected, or "STATUS <code>" when the upgrade is refused. Messages are
read only when asked for with R: until then they stay in the socket, so a client that sends no R
stops reading like a slow client does.
"""
import asyncio
import sys

import websockets


async def main():
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    try:
        ws = await websockets.connect(sys.argv[1], max_size=None, max_queue=1, read_limit=4096,
                                      close_timeout=5)
    except websockets.InvalidStatusCode as e:
        print("STATUS", e.status_code, flush=True)
        return
    print("OPEN", flush=True)
    while True:
        line = await reader.readline()
        if not line:
            break
        line = line.decode("utf-8").rstrip("\n")
        if line.startswith("S "):
            await ws.send(line[2:])
        elif line == "R":
            try:
                message = await ws.recv()
                print(message if isinstance(message, str) else message.decode("utf-8"), flush=True)
            except websockets.ConnectionClosed as e:
                print("CLOSED", e.code, flush=True)
        elif line == "Q":
            break
    await ws.close()


asyncio.run(main())
