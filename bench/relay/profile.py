#!/usr/bin/env python3
"""Groups the samples of a CPU profile of palvo-proxy by subsystem.

  perf record -e cpu-clock --call-graph dwarf -p PID -o FILE -- sleep N
  perf script -i FILE -F comm,tid,period,ip,sym,dso | profile.py [--top 3]

A sample whose innermost frames are the allocator or the kernel's page handling
goes to "allocator / page faults"; any other to the subsystem of its innermost
frame that one names (so a socket write counts for whoever wrote, and the JSON
written for the cache key as cache key). Under each group, where the work was
asked for: the step of the request handler, or the innermost function of the
program.
"""

import argparse
import re
import sys
from collections import Counter, defaultdict

# Leaf-side frames (libc, libstdc++, the kernel) that are the allocator at work.
ALLOCATOR = re.compile(
    r"^(malloc|free|cfree|calloc|realloc|_int_malloc|_int_free|_int_realloc|malloc_consolidate|sysmalloc|"
    r"systrim|tcache_|__libc_malloc|__libc_free|__libc_calloc|__libc_realloc|operator new|operator delete|"
    r"__mmap|mmap64|__munmap|munmap|mremap|__madvise|madvise|brk|__brk|__sbrk|"
    r"asm_exc_page_fault|exc_page_fault|do_user_addr_fault|handle_mm_fault|__handle_mm_fault|"
    r"do_anonymous_page|clear_page|__do_munmap|do_vmi_munmap|__vm_munmap|unmap_region|zap_pte_range|"
    r"unmap_page_range|flush_tlb|native_flush_tlb|tlb_finish_mmu|smp_call_function|__x64_sys_munmap|"
    r"__x64_sys_mmap|__x64_sys_madvise|__x64_sys_brk|do_mmap|mmap_region)")
LEAF_SIDE = ("libc.so.6", "libstdc++.so.6.0.30", "[kernel.kallsyms]", "[unknown]")

# The innermost frame that a FIRST rule matches names the group (rules in order
# for a frame that several match); without one, the innermost that a THEN rule
# matches. Names are matched without template and call arguments.
FIRST = [
    ("cache store (SQLite, zstd)", r"sqlite3|libsqlite|cache::store|cache::database|cache::encoding|"
                                   r"cache::entry|cache::eviction|store_entry|ZSTD|libzstd"),
    ("cache key (material, copy, hash)", r"cache::semantic|cache_key|key_material|"
                                         r"apply_(openai|anthropic)_middleware"),
    ("redaction", r"guardrail::|re2::|libre2"),
    ("block removal", r"compressor::"),
    ("JSON parse", r"nlohmann::.*(parser|lexer|sax)|json::read|json_body|exceeds_json_depth|is_valid_utf8"),
    ("serialisation", r"json::write|json::to_compact|::serialize|serialized_size|write_record|size_hint|"
                      r"write_string"),
    ("model conversion", r"models::|optimizer::"),
    ("SSE pipeline (relay, restore, replay)", r"proxy::|sse::"),
    ("metrics", r"metrics::|prometheus"),
    ("curl bridge (upstream client)", r"upstream::|libcurl|curl_|Curl_"),
    ("HTTP server (router, Beast)", r"http::|router::|server::|boost::beast"),
]
THEN = [
    ("model conversion", r"nlohmann::"),
    ("Asio runtime (scheduling, wake-ups)", r"boost::asio|runtime::"),
]
FIRST = [(name, re.compile(p)) for name, p in FIRST]
THEN = [(name, re.compile(p)) for name, p in THEN]


def samples(lines):
    """Yields (period, [(symbol, dso), ...] innermost first) per sample."""
    period, frames = 0, None
    for line in lines:
        if line.strip() and not line[0].isspace():
            if frames is not None:
                yield period, frames
            fields = line.split()
            period = int(fields[-1]) if fields[-1].isdigit() else 1
            frames = []
            continue
        m = re.match(r"\s*[0-9a-f]+ (.*) \((.*)\)$", line)
        if m and frames is not None:
            sym = re.sub(r"\+0x[0-9a-f]+$| \(inlined\)$", "", m.group(1))
            frames.append((plain(sym), m.group(2)))
    if frames is not None:
        yield period, frames


def plain(sym: str) -> str:
    """The name without template and call arguments."""
    sym = sym.replace("(anonymous namespace)", "{anon}")
    for bracket in (r"<[^<>]*>", r"\([^()]*\)"):
        while True:
            shorter = re.sub(bracket, "", sym)
            if shorter == sym:
                break
            sym = shorter
    return sym


LIBRARY = ("std::", "__gnu_cxx::", "boost::", "nlohmann::")


def stage(frames) -> str:
    """Where the sample's work was asked for: what a request handler called, or else
    the innermost function of the program itself."""
    for i, (sym, _) in enumerate(frames):
        if sym.startswith("router::handlers::") and sym.endswith("::handle"):
            for inner, dso in reversed(frames[:i]):
                if dso.endswith("palvo-proxy") and not inner.startswith(LIBRARY):
                    return "handle > " + inner
            return sym
    for sym, dso in frames:
        if dso.endswith("palvo-proxy") and not sym.startswith(LIBRARY):
            return sym
    return "(no frame of the program)"


def classify(frames) -> str:
    for sym, dso in frames:
        if not dso.endswith(LEAF_SIDE):
            break
        if ALLOCATOR.match(sym):
            return "allocator / page faults"
    for rules in (FIRST, THEN):
        for sym, dso in frames:
            for name, pattern in rules:
                if pattern.search(sym) or pattern.search(dso):
                    return name
    return "kernel, other" if frames and "kernel" in frames[0][1] else "other"


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--top", type=int, default=3, help="functions listed per group")
    ap.add_argument("file", nargs="?", help="perf script output (stdin without it)")
    args = ap.parse_args()
    src = open(args.file, encoding="utf-8", errors="replace") if args.file else sys.stdin
    total = 0
    groups = Counter()
    funcs = defaultdict(Counter)
    for period, frames in samples(src):
        total += period
        g = classify(frames)
        groups[g] += period
        funcs[g][stage(frames)] += period
    if total == 0:
        print("no samples", file=sys.stderr)
        return 1
    for g, v in groups.most_common():
        print(f"{100.0 * v / total:5.1f}%  {g}")
        for f, fv in funcs[g].most_common(args.top):
            print(f"        {100.0 * fv / total:5.1f}%  {f if len(f) <= 100 else f[:97] + '...'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
