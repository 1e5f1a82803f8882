#!/usr/bin/python3
"""Sends requests over one WebSocket in order, each after the answer to the one before, then keeps
reading notifications until one carries a final offline-update phase (or 20 s pass). Prints every
message received, one per line.

Usage: ws_session.py URL MESSAGE...
"""
import asyncio
import json
import sys

import websockets

FINAL = {"ready_on_device", "done", "up_to_date", "failed", "cancelled"}


def is_final(message):
    params = json.loads(message).get("params") or {}
    return isinstance(params, dict) and params.get("phase") in FINAL


async def main():
    final_seen = False
    async with websockets.connect(sys.argv[1], close_timeout=5) as ws:
        for text in sys.argv[2:]:
            wanted = json.loads(text)["id"]
            await ws.send(text)
            while True:
                message = await asyncio.wait_for(ws.recv(), 20)
                print(message, flush=True)
                final_seen = final_seen or is_final(message)
                if json.loads(message).get("id") == wanted:
                    break
        while not final_seen:
            message = await asyncio.wait_for(ws.recv(), 20)
            print(message, flush=True)
            final_seen = is_final(message)


asyncio.run(main())
