#!/usr/bin/env python3
"""Slow model endpoint: answers every POST with an event stream that never ends.

It sends the head and one frame at once, then one frame every --interval
seconds until the peer goes away. Stops by itself after --lifetime seconds.

  slow_upstream.py --port PORT [--interval 3] [--lifetime 300]
"""

import argparse
import asyncio
import json
import sys

HEAD = (b"HTTP/1.1 200 OK\r\n"
        b"Content-Type: text/event-stream\r\n"
        b"Cache-Control: no-cache\r\n"
        b"Transfer-Encoding: chunked\r\n\r\n")


def chunk(i: int) -> bytes:
    payload = {"object": "chat.completion.chunk", "model": "m",
               "choices": [{"index": 0, "delta": {"content": f"slow token {i} "}}]}
    frame = b"data: " + json.dumps(payload, separators=(",", ":")).encode() + b"\n\n"
    return b"%x\r\n%s\r\n" % (len(frame), frame)


async def read_request(reader: asyncio.StreamReader) -> bool:
    head = await reader.readuntil(b"\r\n\r\n")
    length, chunked = 0, False
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        name, value = name.strip().lower(), value.strip().lower()
        if name == b"content-length":
            length = int(value)
        elif name == b"transfer-encoding" and b"chunked" in value:
            chunked = True
    if chunked:
        while True:
            size = int((await reader.readuntil(b"\r\n")).split(b";")[0], 16)
            await reader.readexactly(size + 2)
            if size == 0:
                break
    elif length:
        await reader.readexactly(length)
    return True


async def serve(reader, writer, interval: float) -> None:
    try:
        await read_request(reader)
        writer.write(HEAD + chunk(0))
        await writer.drain()
        i = 1
        while True:
            await asyncio.sleep(interval)
            writer.write(chunk(i))
            await writer.drain()
            i += 1
    except (ConnectionError, asyncio.IncompleteReadError, asyncio.LimitOverrunError, ValueError):
        pass
    finally:
        writer.close()


async def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--interval", type=float, default=3.0)
    ap.add_argument("--lifetime", type=float, default=300.0)
    args = ap.parse_args()
    server = await asyncio.start_server(
        lambda r, w: serve(r, w, args.interval), "127.0.0.1", args.port, backlog=4096)
    print(f"slow upstream on 127.0.0.1:{args.port}", flush=True)
    async with server:
        try:
            await asyncio.wait_for(server.serve_forever(), timeout=args.lifetime)
        except asyncio.TimeoutError:
            pass


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
