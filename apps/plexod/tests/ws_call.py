#!/usr/bin/python3
"""Sends one text message over a WebSocket and prints the first answer.

Usage: ws_call.py URL MESSAGE
"""
import asyncio
import sys

import websockets


async def main():
    async with websockets.connect(sys.argv[1], close_timeout=5) as ws:
        await ws.send(sys.argv[2])
        print(await asyncio.wait_for(ws.recv(), 20), flush=True)


asyncio.run(main())
