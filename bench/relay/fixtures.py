#!/usr/bin/env python3
"""Fixed requests and answers of the relay benchmark, and the answer check.

Two kinds: "small" is a 4 KiB streamed chat request (/v1/chat/completions) with a
50-frame answer; "large" a ~200 KB streamed messages request (/v1/messages) as a
coding assistant sends it, with a message_start .. message_stop answer.

  fixtures.py body KIND FILE
                write the request; the digits of SEQ_MARKER in its last user
                text are there to be replaced, so that requests differ
  fixtures.py sse KIND FILE [--bootstrap]
                write the event stream the upstream sends (as the proxy relays
                it, after its bootstrap comment, with --bootstrap)
  fixtures.py check KIND FILE [--bootstrap]
                exit 0 when FILE holds exactly that stream (after the proxy's
                bootstrap comment with --bootstrap)

Everything is generated from fixed seeds: the same bytes on every run.
"""

import json
import random
import sys

BOOTSTRAP = b": quorvanel bootstrap stream\n\n"
# Spliced into the last user text; post.lua overwrites the digits in place.
SEQ_MARKER = "relay-seq-" + "0" * 18
SMALL_BODY_SIZE = 4096
SMALL_FRAMES = 50  # the last one is the done marker
LARGE_DELTAS = 50
# Redaction has these two to replace; neither may appear in an answer.
OPENAI_STYLE_KEY = "sk-" + "Zq4Lr8Vt2Nw6Hb0Xc3Jm7Ps1Ky5Fd9Ga"
ASSIGNED_KEY = "7f3c9a1e5b2d8046c1e9f7a3b5d20c4e"


def compact(value) -> str:
    # Sorted members, no spaces, ASCII: the form the proxy writes when it rewrites
    # a frame, so the relayed bytes can be compared with what the upstream sent.
    return json.dumps(value, separators=(",", ":"), sort_keys=True)


# --- small ------------------------------------------------------------------

def small_body() -> bytes:
    head = ('{"model":"m","stream":true,"messages":['
            '{"role":"system","content":"You are a terse assistant."},'
            '{"role":"user","content":"')
    tail = " " + SEQ_MARKER + '"}]}'
    words = "relay benchmark padding text "
    pad = SMALL_BODY_SIZE - len(head) - len(tail)
    content = (words * (pad // len(words) + 1))[:pad]
    body = (head + content + tail).encode()
    json.loads(body)  # stays valid JSON whatever the padding
    assert len(body) == SMALL_BODY_SIZE
    return body


def small_frame(i: int, last: bool) -> bytes:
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


def small_sse() -> bytes:
    frames = [small_frame(i, i == SMALL_FRAMES - 2) for i in range(SMALL_FRAMES - 1)]
    frames.append(b"data: [DONE]\n\n")
    return b"".join(frames)


# --- large: an agent's conversation -----------------------------------------

TOOL_NAMES = [
    "read_file", "write_file", "edit_file", "multi_edit", "list_dir", "glob", "grep", "bash",
    "bash_output", "kill_shell", "web_fetch", "web_search", "todo_write", "task", "notebook_read",
    "notebook_edit", "exit_plan_mode", "lsp_diagnostics", "lsp_references", "lsp_definition",
    "git_diff", "git_log", "run_tests", "format_file",
]
WORDS = ("the of file function returns value when error buffer request stream cache key test build "
         "module line path config parse write read check handler client server thread queue timeout "
         "retry update change call result list index field option default").split()
MODULES = ["parser", "session", "storage", "router", "worker", "codec", "scheduler", "metrics"]


def sentence(rng: random.Random, n: int) -> str:
    words = [rng.choice(WORDS) for _ in range(n)]
    return " ".join(words).capitalize() + "."


def paragraph(rng: random.Random, sentences: int) -> str:
    return " ".join(sentence(rng, rng.randint(8, 18)) for _ in range(sentences))


def schema_property(rng: random.Random, name: str) -> dict:
    kind = rng.choice(["string", "string", "integer", "boolean", "array"])
    prop = {"type": kind, "description": sentence(rng, rng.randint(6, 16))}
    if kind == "array":
        prop["items"] = {"type": "string"}
    if kind == "integer":
        prop["minimum"] = 0
    if kind == "string" and name.endswith("mode"):
        prop["enum"] = ["content", "files_with_matches", "count"]
    return prop


def tools(rng: random.Random) -> list:
    props = ["path", "pattern", "command", "content", "old_string", "new_string", "limit", "offset",
             "timeout", "glob", "output_mode", "recursive", "description", "url", "query", "replace_all"]
    out = []
    for name in TOOL_NAMES:
        names = rng.sample(props, rng.randint(2, 6))
        out.append({
            "name": name,
            "description": "\n\n".join(paragraph(rng, rng.randint(3, 8)) for _ in range(rng.randint(2, 4))),
            "input_schema": {
                "type": "object",
                "properties": {p: schema_property(rng, p) for p in names},
                "required": names[:rng.randint(1, 2)],
                "additionalProperties": False,
                "$schema": "http://json-schema.org/draft-07/schema#",
            },
        })
    return out


def source_file(rng: random.Random, module: str, version: int) -> str:
    """A C++-like file; versions of one module share most of their lines."""
    lines = [f"// {module}.cpp", f'#include "{module}.hpp"', "", "#include <string>", "#include <vector>", "",
             f"namespace app::{module} {{", ""]
    frng = random.Random(module)  # the same body for every version
    for f in range(22):
        fname = f"{frng.choice(WORDS)}_{frng.choice(WORDS)}_{f}"
        lines.append(f"std::size_t {fname}(const std::vector<std::string>& items, std::size_t limit) {{")
        lines.append("  std::size_t total = 0;")
        lines.append("  for (const auto& item : items) {")
        lines.append(f"    if (item.size() > limit) continue;  // {sentence(frng, 5)}")
        lines.append("    total += item.size();")
        if version > 0 and f % 4 == version % 4:
            lines.append(f"    if (total > {1000 * version}) break;  // added in step {version}")
        lines.append("  }")
        lines.append("  return total;")
        lines.append("}")
        lines.append("")
    lines.append(f"}}  // namespace app::{module}")
    return "\n".join(lines) + "\n"


def file_listing(rng: random.Random) -> str:
    rows = ["total 184"]
    for d in ["src", "tests", "bench", "tools", "docs"]:
        rows.append(f"drwxr-xr-x  {rng.randint(2, 9)} dev dev  4096 Mar {rng.randint(1, 28):2d} 10:{rng.randint(10, 59)} {d}")
    for m in MODULES:
        for ext in ("cpp", "hpp"):
            rows.append(f"-rw-r--r--  1 dev dev {rng.randint(800, 24000):5d} Mar {rng.randint(1, 28):2d} "
                        f"11:{rng.randint(10, 59)} src/{m}.{ext}")
    return "\n".join(rows) + "\n"


def test_output(rng: random.Random, step: int) -> str:
    rows = [f"[{i + 1:3d}/112] Building CXX object src/CMakeFiles/app.dir/{rng.choice(MODULES)}.cpp.o"
            for i in range(0, 112, 3)]
    rows += [f"{i + 1}/24 Test #{i + 1}: {rng.choice(MODULES)}_{rng.choice(WORDS)} ....   Passed    0.0{rng.randint(1, 9)} sec"
             for i in range(24)]
    failed = step % 3
    rows.append(f"{100 - failed * 4}% tests passed, {failed} tests failed out of 24")
    return "\n".join(rows) + "\n"


def tool_use(rng: random.Random, step: int, name: str, module: str) -> dict:
    if name == "edit_file":
        old = source_file(rng, module, step - 1).splitlines()[20:26]
        new = old[:3] + [f"    if (total > {1000 * step}) break;  // added in step {step}"] + old[3:]
        tool_input = {"path": f"src/{module}.cpp", "old_string": "\n".join(old), "new_string": "\n".join(new)}
    elif name == "bash":
        tool_input = {"command": "cmake --build build -j6 && ctest --test-dir build", "timeout": 600000,
                      "description": "Build and run the tests"}
    elif name == "list_dir":
        tool_input = {"path": ".", "recursive": False}
    elif name == "grep":
        tool_input = {"pattern": f"{rng.choice(WORDS)}_{rng.choice(WORDS)}", "path": "src", "output_mode": "content"}
    else:
        tool_input = {"path": f"src/{module}.cpp", "offset": 0, "limit": 2000}
    return {"type": "tool_use", "id": f"toolu_{step:02d}{rng.getrandbits(64):016x}", "name": name, "input": tool_input}


def tool_result(rng: random.Random, step: int, call: dict, module: str) -> dict:
    name = call["name"]
    if name == "read_file":
        content = source_file(rng, module, step)
    elif name == "list_dir":
        content = file_listing(rng)
    elif name == "bash":
        content = test_output(rng, step)
    elif name == "grep":
        src = source_file(rng, module, step).splitlines()
        content = "\n".join(f"src/{module}.cpp:{i + 1}:{src[i]}" for i in range(0, len(src), 3)) + "\n"
    else:
        content = f"The file src/{module}.cpp has been updated. Here is a snippet of the edited file:\n" + \
                  "".join(f"{i + 20:6d}\t{line}\n" for i, line in enumerate(source_file(rng, module, step).splitlines()[20:40]))
    return {"type": "tool_result", "tool_use_id": call["id"], "content": content}


def user_text(rng: random.Random, step: int) -> str:
    text = paragraph(rng, rng.randint(2, 4))
    if step == 6:
        text += ("\n\nThe old deployment key " + OPENAI_STYLE_KEY +
                 " was revoked last week, do not use it in the examples.")
    if step == 14:
        text += ("\n\nThis is the settings module I mentioned:\n\n```python\nimport os\n\n"
                 f'api_key = "{ASSIGNED_KEY}"\nbase_url = os.environ.get("BASE_URL", "http://localhost:9000")\n'
                 "timeout = 30\n```\n\nKeep it working with the new loader.")
    return text


def large_body_value() -> dict:
    rng = random.Random(22)
    system = [
        {"type": "text", "text": "You are an interactive command line tool that helps users with software "
                                 "engineering tasks. " + paragraph(rng, 6)},
        {"type": "text", "text": "\n\n".join(["# Tone and style\n" + paragraph(rng, 24),
                                              "# Doing tasks\n" + paragraph(rng, 40),
                                              "# Tool usage policy\n" + paragraph(rng, 30),
                                              "<env>\nWorking directory: /home/dev/app\nIs directory a git repo: Yes\n"
                                              "Platform: linux\n</env>"]),
         "cache_control": {"type": "ephemeral"}},
        {"type": "text", "text": "gitStatus: This is the git status at the start of the conversation.\n"
                                 "Current branch: main\n\nStatus:\n" +
                                 "".join(f" M src/{m}.cpp\n" for m in MODULES[:4]) +
                                 "\nRecent commits:\n" +
                                 "".join(f"{rng.getrandbits(28):07x} {sentence(rng, 7)}\n" for _ in range(5))},
    ]
    messages = [{"role": "user", "content": [
        {"type": "text", "text": "<system-reminder>\n" + paragraph(rng, 3) + "\n</system-reminder>"},
        {"type": "text", "text": "Make the worker modules stop early once their totals pass a limit. " +
                                 paragraph(rng, 3)},
    ]}]
    cycle = ["read_file", "edit_file", "bash", "grep", "read_file", "list_dir"]
    for step in range(1, 31):
        module = MODULES[step % len(MODULES)]
        call = tool_use(rng, step, cycle[step % len(cycle)], module)
        said = paragraph(rng, rng.randint(1, 3))
        if step % 5 == 0:
            said += ("\n\nThe loop now reads:\n\n```cpp\n" +
                     "\n".join(source_file(rng, module, step).splitlines()[8:20]) + "\n```")
        messages.append({"role": "assistant", "content": [{"type": "text", "text": said}, call]})
        result = tool_result(rng, step, call, module)
        content = [result]
        if step % 4 == 2 or step in (6, 14):
            content.append({"type": "text", "text": user_text(rng, step)})
        if step == 30:
            content.append({"type": "text", "text": "Now run the whole suite again and summarise what changed. " +
                                                    SEQ_MARKER})
        messages.append({"role": "user", "content": content})
    return {
        "model": "m",
        "max_tokens": 32000,
        "stream": True,
        "system": system,
        "tools": tools(rng),
        "tool_choice": {"type": "auto"},
        "metadata": {"user_id": "user_relaybench_session_0001"},
        "temperature": 1,
        "messages": messages,
    }


def large_body() -> bytes:
    body = json.dumps(large_body_value(), separators=(",", ":")).encode()
    assert body.count(SEQ_MARKER.encode()) == 1
    return body


def event(name: str, data: dict) -> bytes:
    return f"event: {name}\ndata: {compact(data)}\n\n".encode()


def large_sse() -> bytes:
    rng = random.Random(2201)
    out = [event("message_start", {"type": "message_start", "message": {
        "id": "msg_relaybench", "type": "message", "role": "assistant", "model": "m", "content": [],
        "stop_reason": None, "stop_sequence": None, "usage": {"input_tokens": 52000, "output_tokens": 1,
                                                              "cache_read_input_tokens": 48000}}})]
    out.append(event("content_block_start", {"type": "content_block_start", "index": 0,
                                             "content_block": {"type": "text", "text": ""}}))
    for i in range(LARGE_DELTAS):
        text = f"{rng.choice(WORDS)} {rng.choice(WORDS)} "
        if i % 10 == 9:
            text += '`total > limit`\n\n```cpp\n  if (total > 1000) break;\n```\n'
        out.append(event("content_block_delta", {"type": "content_block_delta", "index": 0,
                                                 "delta": {"type": "text_delta", "text": text}}))
    out.append(event("content_block_stop", {"type": "content_block_stop", "index": 0}))
    out.append(event("message_delta", {"type": "message_delta", "delta": {"stop_reason": "end_turn",
                                                                          "stop_sequence": None},
                                       "usage": {"output_tokens": 412}}))
    out.append(event("message_stop", {"type": "message_stop"}))
    return b"".join(out)


KINDS = {"small": (small_body, small_sse), "large": (large_body, large_sse)}


def main(argv: list[str]) -> int:
    if len(argv) < 4 or argv[2] not in KINDS:
        print(__doc__, file=sys.stderr)
        return 2
    cmd, kind, path = argv[1], argv[2], argv[3]
    make_body, make_sse = KINDS[kind]
    if cmd == "body":
        with open(path, "wb") as f:
            f.write(make_body())
        return 0
    if cmd == "sse":
        with open(path, "wb") as f:
            f.write((BOOTSTRAP if "--bootstrap" in argv[4:] else b"") + make_sse())
        return 0
    if cmd == "check":
        want = (BOOTSTRAP if "--bootstrap" in argv[4:] else b"") + make_sse()
        with open(path, "rb") as f:
            got = f.read()
        if got == want:
            return 0
        at = next((i for i, (a, b) in enumerate(zip(got, want)) if a != b), min(len(got), len(want)))
        print(f"incomplete or altered stream: {len(got)} bytes, want {len(want)}; first difference at byte {at};"
              f" {got.count(b'data: ')} data lines, want {want.count(b'data: ')}", file=sys.stderr)
        return 1
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
