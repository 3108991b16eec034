#!/usr/bin/python3
# A WebSocket origin for the relay's end-to-end runs: echoes every message back.
#   ws-echo.py PORT      listens on 127.0.0.1:PORT until killed
import asyncio
import sys

import websockets


async def echo(socket, path=None):
    async for message in socket:
        await socket.send(message)


async def main(port):
    async with websockets.serve(echo, "127.0.0.1", port):
        await asyncio.Future()


asyncio.run(main(int(sys.argv[1])))
