#!/usr/bin/env python3
"""Fixed request and answer of the relay benchmark, and the answer check.

  fixtures.py body FILE         write the 4 KiB streamed chat request
  fixtures.py sse FILE          write the 50-frame event stream the upstream sends
  fixtures.py check FILE [--bootstrap]
                                exit 0 when FILE holds exactly that stream (after
                                the proxy's bootstrap comment with --bootstrap)
"""

import json
import sys

BODY_SIZE = 4096
FRAMES = 50  # the last one is the done marker
BOOTSTRAP = b": quorvanel bootstrap stream\n\n"


def request_body() -> bytes:
    head = ('{"model":"m","stream":true,"messages":['
            '{"role":"system","content":"You are a terse assistant."},'
            '{"role":"user","content":"')
    tail = '"}]}'
    words = "relay benchmark padding text "
    pad = BODY_SIZE - len(head) - len(tail)
    content = (words * (pad // len(words) + 1))[:pad]
    body = (head + content + tail).encode()
    json.loads(body)  # stays valid JSON whatever the padding
    assert len(body) == BODY_SIZE
    return body


def sse_frame(i: int, last: bool) -> bytes:
    chunk = {
        "id": "chatcmpl-relaybench",
        "object": "chat.completion.chunk",
        "created": 1700000000,
        "model": "m",
        "choices": [{
            "index": 0,
            "delta": {"content": f"token {i:02d} of the fixed answer "},
            "finish_reason": "stop" if last else None,
        }],
    }
    return b"data: " + json.dumps(chunk, separators=(",", ":")).encode() + b"\n\n"


def sse_body() -> bytes:
    frames = [sse_frame(i, i == FRAMES - 2) for i in range(FRAMES - 1)]
    frames.append(b"data: [DONE]\n\n")
    return b"".join(frames)


def main(argv: list[str]) -> int:
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    cmd, path = argv[1], argv[2]
    if cmd == "body":
        with open(path, "wb") as f:
            f.write(request_body())
        return 0
    if cmd == "sse":
        with open(path, "wb") as f:
            f.write(sse_body())
        return 0
    if cmd == "check":
        want = (BOOTSTRAP if "--bootstrap" in argv[3:] else b"") + sse_body()
        with open(path, "rb") as f:
            got = f.read()
        if got == want:
            return 0
        print(f"incomplete or altered stream: {len(got)} bytes, want {len(want)};"
              f" {got.count(b'data: ')} data lines, want {FRAMES}", file=sys.stderr)
        return 1
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
