#!/usr/bin/env python3
"""Opens many streamed chat requests to the proxy and keeps them open.

Each client sends the request from --body, waits for the first data frame
and then keeps reading. When every client is either streaming or has failed,
"<streaming> <failed> [first failure]" is written to --ready. They hang up after
--hold seconds (or on SIGTERM).

  slow_clients.py --port PORT --body FILE --ready FILE [--count 1000] [--hold 60]
"""

import argparse
import asyncio
import signal


def settle(counts: dict, done: asyncio.Event) -> None:
    if counts["streaming"] + counts["failed"] >= counts["total"]:
        done.set()


async def client(port: int, request: bytes, gate: asyncio.Semaphore,
                 done: asyncio.Event, counts: dict) -> None:
    writer = None
    started = False
    stage = "connect"
    try:
        async with gate:
            reader, writer = await asyncio.wait_for(
                asyncio.open_connection("127.0.0.1", port), timeout=10)
            writer.write(request)
            await writer.drain()
            stage = "head"
            head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), timeout=20)
            if not head.startswith(b"HTTP/1.1 200"):
                raise ConnectionError(head.split(b"\r\n", 1)[0].decode(errors="replace"))
            stage = "first frame"
            seen = b""
            while b"\ndata: " not in seen:
                data = await asyncio.wait_for(reader.read(65536), timeout=20)
                if not data:
                    raise ConnectionError("closed before the first frame")
                seen = seen[-8:] + data
        started = True
        counts["streaming"] += 1
        settle(counts, done)
        while await reader.read(65536):
            pass
        counts["ended_early"] += 1
    except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError, asyncio.LimitOverrunError) as e:
        if started:
            counts["ended_early"] += 1
        else:
            counts["failed"] += 1
            counts.setdefault("first_error", f"{stage}: {e!r}")
            settle(counts, done)
    finally:
        if writer is not None:
            writer.close()


async def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--body", required=True)
    ap.add_argument("--ready", required=True)
    ap.add_argument("--count", type=int, default=1000)
    ap.add_argument("--hold", type=float, default=60.0)
    args = ap.parse_args()
    with open(args.body, "rb") as f:
        body = f.read()
    request = (b"POST /v1/chat/completions HTTP/1.1\r\n"
               b"Host: 127.0.0.1\r\n"
               b"Content-Type: application/json\r\n"
               b"Accept: text/event-stream\r\n"
               b"Content-Length: %d\r\n\r\n" % len(body)) + body

    counts = {"total": args.count, "streaming": 0, "failed": 0, "ended_early": 0}
    done, stop = asyncio.Event(), asyncio.Event()
    asyncio.get_running_loop().add_signal_handler(signal.SIGTERM, stop.set)
    gate = asyncio.Semaphore(100)  # connects in flight, to stay inside listen backlogs
    tasks = [asyncio.create_task(client(args.port, request, gate, done, counts))
             for _ in range(args.count)]
    try:
        await asyncio.wait_for(done.wait(), timeout=args.hold)
    except asyncio.TimeoutError:
        pass
    with open(args.ready, "w") as f:
        f.write(f"{counts['streaming']} {counts['failed']} {counts.get('first_error', '')}\n")
    try:
        await asyncio.wait_for(stop.wait(), timeout=args.hold)
    except asyncio.TimeoutError:
        pass
    print(f"streaming={counts['streaming']} failed={counts['failed']}"
          f" ended_early={counts['ended_early']}", flush=True)
    for t in tasks:
        t.cancel()
    await asyncio.gather(*tasks, return_exceptions=True)


if __name__ == "__main__":
    asyncio.run(main())
