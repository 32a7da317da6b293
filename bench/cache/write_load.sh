#!/usr/bin/env bash
# The cache write path under a load of streams that all miss (every request new, as
# an agent's growing conversation is): the proxy's peak memory, how far its cache
# writes fall behind, and how soon after the load a new stream's repeat is a hit.
# Once with a 4 KiB request, once with a ~200 KiB one; the upstream is nginx sending
# the relay benchmark's 50-frame stream.
#
#   bench/cache/write_load.sh PROXY_BINARY     (e.g. build/release/src/palvo-proxy)
#
# Knobs (environment): LOAD_DURATION seconds per run (20), LOAD_CONNECTIONS (32).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
relay=$here/../relay
proxy_bin=$(realpath "${1:?usage: $0 PROXY_BINARY}")
duration=${LOAD_DURATION:-20}
connections=${LOAD_CONNECTIONS:-32}

for tool in wrk nginx python3 curl; do
  command -v "$tool" >/dev/null || { echo "write_load: $tool is missing" >&2; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/palvo-write-load.XXXXXX")
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

read -r up_port px_port px_metrics <<<"$(python3 -c '
import socket
s = [socket.socket() for _ in range(3)]
for x in s: x.bind(("127.0.0.1", 0))
print(" ".join(str(x.getsockname()[1]) for x in s))')"

wait_http() {
  local i
  for ((i = 0; i < 100; i++)); do
    curl -s -o /dev/null --max-time 1 "$1" && return 0
    sleep 0.1
  done
  return 1
}

# --- upstream ------------------------------------------------------------------
mkdir -p "$work/nginx/www"
chmod 755 "$work" "$work/nginx" "$work/nginx/www"
python3 "$relay/fixtures.py" sse "$work/nginx/www/stream.sse"
sed -e "s|@PREFIX@|$work/nginx|g" -e "s|@UPSTREAM_PORT@|$up_port|g" \
    -e "s|@WORKERS@|2|g" \
    "$relay/nginx.conf.in" | awk '/# \(b\) the reference/ { exit } { print }' >"$work/nginx/nginx.conf"
echo "}" >>"$work/nginx/nginx.conf"
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
pids+=($!)
wait_http "http://127.0.0.1:$up_port/" || { echo "write_load: nginx did not start" >&2; exit 1; }

# --- requests: the last user turn carries a marker the script makes unique -----
python3 - "$work" <<'EOF'
import json, sys
work = sys.argv[1]
def small():
    pad = "relay benchmark padding text " * 140
    return {"model": "m", "stream": True, "messages": [
        {"role": "system", "content": "You are a terse assistant."},
        {"role": "user", "content": "@@UNIQ@@ " + pad[:3900]}]}
def large():
    code = "def handler(event, context):\n    return {'status': 200, 'body': event}\n" * 40
    msgs = [{"role": "system", "content": "You are a coding agent. " + "Follow the rules. " * 200}]
    for turn in range(60):
        msgs.append({"role": "user", "content": f"Step {turn}: change the handler.\n```python\n{code}```"})
        msgs.append({"role": "assistant", "content": f"Done with step {turn}. " + "ok " * 60})
    msgs.append({"role": "user", "content": "@@UNIQ@@ and now the tests"})
    return {"model": "m", "stream": True, "messages": msgs}
for name, body in (("small", small()), ("large", large())):
    with open(f"{work}/{name}.json", "w") as f:
        json.dump(body, f, separators=(",", ":"))
EOF
cat >"$work/unique.lua" <<'EOF'
local f = assert(io.open(os.getenv("LOAD_BODY_FILE"), "rb"))
local body = f:read("*a")
f:close()
local n = 0
local id = 0
function setup(thread)
  id = id + 1
  thread:set("tid", id)
end
function request()
  n = n + 1
  local b = body:gsub("@@UNIQ@@", "q" .. tid .. "-" .. n, 1)
  return wrk.format("POST", nil, {["Content-Type"] = "application/json"}, b)
end
EOF

metric() {  # series name; 0 when absent
  curl -s "http://127.0.0.1:$px_metrics/metrics" | awk -v s="$1" '$1 == s { print $2; found = 1 } END { if (!found) print 0 }'
}

declare -A rps peak pending dropped stored hit_after
for kind in small large; do
  rm -f "$work/cache.db"*
  env -u PALVO_LOG PALVO_LISTEN_ADDR="127.0.0.1:$px_port" PALVO_METRICS_ADDR="127.0.0.1:$px_metrics" \
    PALVO_UPSTREAM_URL="http://127.0.0.1:$up_port" PALVO_CACHE_DB="$work/cache.db" PALVO_CACHE_HIT_DELAY_MS=0 \
    "$proxy_bin" >"$work/proxy-$kind.log" 2>&1 &
  proxy_pid=$!
  pids+=("$proxy_pid")
  wait_http "http://127.0.0.1:$px_port/healthz" || { cat "$work/proxy-$kind.log" >&2; exit 1; }

  echo "write_load: $kind requests, wrk -t2 -c$connections -d${duration}s, every request new"
  LOAD_BODY_FILE="$work/$kind.json" wrk -t2 -c"$connections" -d"${duration}s" --timeout 20s \
    -s "$work/unique.lua" "http://127.0.0.1:$px_port/v1/chat/completions" >"$work/wrk-$kind.txt" 2>&1
  sed 's/^/    /' "$work/wrk-$kind.txt"
  rps[$kind]=$(awk '/^Requests\/sec:/ { print $2 }' "$work/wrk-$kind.txt")
  misses=$(metric 'palvo_cache_misses_total{provider="openai"}')
  stored[$kind]=$(metric 'palvo_cache_stores_total{provider="openai"}')
  dropped[$kind]=$(metric 'palvo_cache_evictions_total{reason="write_queue_full"}')
  # Streams cut by wrk at its end count here too (at most one per connection).
  pending[$kind]=$(awk -v m="$misses" -v s="${stored[$kind]}" -v d="${dropped[$kind]}" 'BEGIN { print m - s - d }')

  # Right after the load: a new stream, then its repeat until it is a hit.
  sed "s/@@UNIQ@@/after-the-load-$kind/" "$work/$kind.json" >"$work/after.json"
  curl -s -o /dev/null --max-time 30 -H 'content-type: application/json' --data-binary "@$work/after.json" \
    "http://127.0.0.1:$px_port/v1/chat/completions"
  start=$(date +%s.%N)
  hit_after[$kind]=">60"
  while awk -v s="$start" -v n="$(date +%s.%N)" 'BEGIN { exit !(n - s < 60) }'; do
    if curl -s -D - -o /dev/null --max-time 30 -H 'content-type: application/json' --data-binary "@$work/after.json" \
        "http://127.0.0.1:$px_port/v1/chat/completions" | grep -qi '^x-quorvanel-cache: *HIT'; then
      hit_after[$kind]=$(awk -v s="$start" -v n="$(date +%s.%N)" 'BEGIN { printf "%.2f", n - s }')
      break
    fi
    sleep 0.05
  done
  peak[$kind]=$(awk '/^VmHWM:/ { printf "%.1f", $2 / 1024 }' "/proc/$proxy_pid/status")
  kill -TERM "$proxy_pid"
  wait "$proxy_pid" 2>/dev/null || true
done

echo
echo "cache write path, all misses: $connections connections, ${duration} s per run; $(basename "$proxy_bin")"
printf '%-8s %12s %14s %12s %10s %16s %18s\n' request requests/s "peak RSS MiB" stored dropped "behind at end" "repeat hit after s"
for kind in small large; do
  printf '%-8s %12s %14s %12s %10s %16s %18s\n' "$kind" "${rps[$kind]}" "${peak[$kind]}" "${stored[$kind]}" \
    "${dropped[$kind]}" "${pending[$kind]}" "${hit_after[$kind]}"
done
