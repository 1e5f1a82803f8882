#!/usr/bin/python3
"""A WebSocket client for the transport tests.

Usage: ws_client.py URL [--origin O] STEP...
Steps: text:<message>   send a text message and print the answer
       binary:<message> send the UTF-8 bytes as a binary message and print the answer
       badbinary        send invalid UTF-8 as a binary message (no answer expected)
       ping             send a ping and wait for its pong
       close            send a Close message and wait for the closing handshake
       wait-closed      wait until the server ends the connection
Each answer is printed on its own line; "CLOSED <code>" when the connection ends.
"""
import asyncio
import sys

import websockets


async def main():
    url = sys.argv[1]
    args = sys.argv[2:]
    origin = None
    if args and args[0] == "--origin":
        origin = args[1]
        args = args[2:]
    async with websockets.connect(url, origin=origin, max_size=None, close_timeout=5) as ws:
        for step in args:
            if step.startswith("text:"):
                await ws.send(step[5:])
                print(await ws.recv(), flush=True)
            elif step.startswith("binary:"):
                await ws.send(step[7:].encode("utf-8"))
                answer = await ws.recv()
                print(("TEXT " if isinstance(answer, str) else "BINARY ") + str(answer), flush=True)
            elif step == "badbinary":
                await ws.send(b"\xff\xfe")
            elif step == "ping":
                pong = await ws.ping()
                await pong
                print("PONG", flush=True)
            elif step == "close":
                await ws.close()
                print("CLOSED", ws.close_code, flush=True)
                return
            elif step == "wait-closed":
                try:
                    await ws.recv()
                except websockets.ConnectionClosed as e:
                    print("CLOSED", e.code, flush=True)
                    return


try:
    asyncio.run(main())
except websockets.InvalidStatusCode as e:
    print("STATUS", e.status_code, flush=True)
    sys.exit(0)
