#!/usr/bin/env python3
"""Refuses an include that reaches up the dependency order of src/ folders."""
import pathlib
import re
import sys

# Each folder and the folders it may use directly; uses are transitive.
DEPS = {
    "util": [],
    "json": ["util"],
    "logging": ["json"],
    "config": ["logging"],
    "runtime": ["util"],
    "platform": ["util"],
    "models": ["config", "json"],
    "metrics": ["logging", "json"],
    "guardrail": ["models"],
    "sse": ["util"],
    "cache": ["config", "runtime", "platform", "metrics"],
    "compressor": ["models"],
    "optimizer": ["models"],
    "http": ["runtime", "logging", "platform"],
    "upstream": ["runtime", "logging", "platform"],
    "proxy": ["sse", "guardrail", "cache", "http", "upstream"],
    "router": ["proxy", "compressor", "optimizer"],
    "server": ["router"],
    "main.cpp": ["server"],
}


def closure(name, seen=None):
    seen = set() if seen is None else seen
    for d in DEPS.get(name, []):
        if d not in seen:
            seen.add(d)
            closure(d, seen)
    return seen


def main():
    src = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "src")
    include = re.compile(r'^\s*#\s*include\s+"([^/"]+)/')
    bad = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".hpp", ".cpp", ".h"):
            continue
        rel = path.relative_to(src)
        owner = rel.parts[0] if len(rel.parts) > 1 else rel.name
        allowed = closure(owner) | {owner}
        for n, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            m = include.match(line)
            if m and m.group(1) not in allowed:
                bad.append(f"{rel}:{n}: {owner} may not include {m.group(1)}/")
    for b in bad:
        print(b)
    print(f"{len(bad)} layering violations")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
