#!/usr/bin/env bash
# Relay benchmark: streamed chat requests through palvo-proxy against a fast
# fake upstream (nginx serving a fixed 50-frame event stream), compared with
# the upstream itself and with nginx as a plain streaming reverse proxy; then
# the proxy's memory while it holds many slow streams open.
#
#   bench/relay/run.sh BUILD_DIR        (e.g. build/release)
#
# Knobs (environment): RELAY_DURATION seconds per wrk run (10),
# RELAY_CONNECTIONS (64), RELAY_THREADS (2), RELAY_SLOW_STREAMS (1000).
# PALVO_* variables not set here (redaction, compression, ...) pass through.
# Loopback only; every process started here is stopped on exit.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
proxy_bin=$build/src/palvo-proxy
duration=${RELAY_DURATION:-10}
connections=${RELAY_CONNECTIONS:-64}
threads=${RELAY_THREADS:-2}
slow_streams=${RELAY_SLOW_STREAMS:-1000}

for tool in wrk nginx python3 curl; do
  command -v "$tool" >/dev/null || { echo "relay: $tool is missing (PALVO_SETUP_BENCH=1 tools/setup-deps.sh)" >&2; exit 2; }
done
[[ -x $proxy_bin ]] || { echo "relay: no proxy binary at $proxy_bin" >&2; exit 2; }

# Two sockets per slow stream inside the proxy, one on each side outside it.
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

work=$(mktemp -d "${TMPDIR:-/tmp}/palvo-relay.XXXXXX")
pids=()
failures=()

cleanup() {
  local pid
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fail() {
  echo "relay: FAIL: $*" >&2
  failures+=("$*")
}

free_ports() {
  python3 - "$1" <<'EOF'
import socket, sys
socks = [socket.socket() for _ in range(int(sys.argv[1]))]
for s in socks:
    s.bind(("127.0.0.1", 0))
print(" ".join(str(s.getsockname()[1]) for s in socks))
EOF
}

wait_http() {  # url, seconds
  local i
  for ((i = 0; i < $2 * 10; i++)); do
    curl -s -o /dev/null --max-time 1 "$1" && return 0
    sleep 0.1
  done
  return 1
}

forget_pid() {  # a reaped id may be reused: never signal it again
  local kept=() p
  for p in "${pids[@]}"; do
    [[ $p == "$1" ]] || kept+=("$p")
  done
  pids=("${kept[@]}")
}

# TERM, not INT: background jobs of a script start with SIGINT ignored.
stop_pid() {  # pid; a graceful signal first, then KILL after 10 s
  local pid=$1 i
  forget_pid "$pid"
  kill -TERM "$pid" 2>/dev/null || return 0
  for ((i = 0; i < 100; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }

cpu_ticks() {  # user+system clock ticks of the given processes
  local total=0 pid
  for pid in "$@"; do
    total=$((total + $(awk '{ print $14 + $15 }' "/proc/$pid/stat" 2>/dev/null || echo 0)))
  done
  echo "$total"
}
clk_tck=$(getconf CLK_TCK)

read -r up_port rp_port px_port px_metrics slow_port <<<"$(free_ports 5)"
load_start=$(cut -d' ' -f1-3 /proc/loadavg)

# --- fixtures and the nginx pair ------------------------------------------
python3 "$here/fixtures.py" body "$work/body.json"
mkdir -p "$work/nginx/www"
chmod 755 "$work" "$work/nginx" "$work/nginx/www"  # nginx workers drop to an unprivileged user under root
python3 "$here/fixtures.py" sse "$work/nginx/www/stream.sse"
sed -e "s|@PREFIX@|$work/nginx|g" -e "s|@UPSTREAM_PORT@|$up_port|g" \
    -e "s|@PROXY_PORT@|$rp_port|g" -e "s|@WORKERS@|auto|g" \
    "$here/nginx.conf.in" >"$work/nginx/nginx.conf"
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
nginx_pid=$!
pids+=("$nginx_pid")
wait_http "http://127.0.0.1:$up_port/" 10 || { echo "relay: nginx did not start" >&2; cat "$work/nginx/error.log" >&2; exit 1; }

export RELAY_BODY_FILE=$work/body.json

check_stream() {  # label, url, fixtures-check flags...; one curl, whole answer compared
  local label=$1 url=$2
  shift 2
  if ! curl -sS --max-time 10 -o "$work/answer" -D "$work/answer.head" \
      -H 'content-type: application/json' --data-binary "@$work/body.json" "$url"; then
    fail "$label: curl failed"
    return 1
  fi
  if ! python3 "$here/fixtures.py" check "$work/answer" "$@"; then
    head -c 300 "$work/answer.head" "$work/answer" >&2
    fail "$label: answer is not the complete stream"
    return 1
  fi
}

declare -A rps p50 p99 cpu

to_ms() {  # wrk latency text (us, ms, s) to milliseconds
  awk -v v="$1" 'BEGIN {
    n = v + 0
    if (v ~ /us$/) n /= 1000; else if (v ~ /ms$/) n += 0; else if (v ~ /s$/) n *= 1000
    printf "%.3f", n }'
}

run_wrk() {  # key, label, url, pids whose CPU time is charged to the run...
  local key=$1 label=$2 url=$3 out=$work/wrk-$1.txt t0 t1 done_requests
  shift 3
  echo "relay: ($key) $label: wrk -t$threads -c$connections -d${duration}s"
  t0=$(cpu_ticks "$@")
  wrk -t"$threads" -c"$connections" -d"${duration}s" --timeout 10s --latency \
    -s "$here/post.lua" "$url" >"$out" 2>&1 &
  local wrk_pid=$! prev=$t0 now stalled=0
  pids+=("$wrk_pid")
  # A server that stops working while wrk still waits would only show as a low
  # rate: count the half seconds in which it used no CPU at all.
  while sleep 0.5; kill -0 "$wrk_pid" 2>/dev/null; do
    now=$(cpu_ticks "$@")
    ((now == prev)) && stalled=$((stalled + 1))
    prev=$now
  done
  forget_pid "$wrk_pid"
  wait "$wrk_pid" || fail "($key) wrk exited with an error"
  t1=$(cpu_ticks "$@")
  ((stalled == 0)) || fail "($key) the server used no CPU for $stalled half-second(s) while wrk was waiting"
  done_requests=$(awk '/ requests in / { print $1 }' "$out")
  cpu[$key]=$(awk -v t=$((t1 - t0)) -v hz="$clk_tck" -v n="${done_requests:-0}" \
    'BEGIN { if (n > 0) printf "%.3f", t * 1000 / hz / n; else print "n/a" }')
  sed 's/^/    /' "$out"
  rps[$key]=$(awk '/^Requests\/sec:/ { print $2 }' "$out")
  p50[$key]=$(to_ms "$(awk '$1 == "50%" { print $2 }' "$out")")
  p99[$key]=$(to_ms "$(awk '$1 == "99%" { print $2 }' "$out")")
  local non2xx sockerr
  non2xx=$(awk -F: '/Non-2xx or 3xx responses/ { gsub(/ /, "", $2); print $2 }' "$out")
  sockerr=$(grep -E '^ *Socket errors:' "$out" || true)
  [[ -z $non2xx ]] || fail "($key) $non2xx non-2xx answers"
  [[ -z $sockerr ]] || fail "($key) ${sockerr# *}"
  awk -v r="${rps[$key]:-0}" 'BEGIN { exit !(r > 0) }' || fail "($key) no requests completed"
}

start_proxy() {  # name, upstream port, extra VAR=value...
  local name=$1 port=$2
  shift 2
  env -u PALVO_LOG \
    PALVO_LISTEN_ADDR="127.0.0.1:$px_port" PALVO_METRICS_ADDR="127.0.0.1:$px_metrics" \
    PALVO_UPSTREAM_URL="http://127.0.0.1:$port" PALVO_CACHE_DB="$work/$name.db" \
    PALVO_CACHE_HIT_DELAY_MS=0 "$@" \
    "$proxy_bin" >"$work/proxy-$name.log" 2>&1 &
  proxy_pid=$!
  pids+=("$proxy_pid")
  if ! wait_http "http://127.0.0.1:$px_port/healthz" 10; then
    echo "relay: palvo-proxy ($name) did not start:" >&2
    cat "$work/proxy-$name.log" >&2
    exit 1
  fi
}

# --- (a) upstream, (b) nginx reverse proxy ---------------------------------
check_stream "(a) upstream" "http://127.0.0.1:$up_port/v1/chat/completions" || true
mapfile -t nginx_workers < <(ps -o pid= --ppid "$nginx_pid" | awk '{ print $1 }')
run_wrk a "upstream direct" "http://127.0.0.1:$up_port/v1/chat/completions" "${nginx_workers[@]}"
check_stream "(b) nginx" "http://127.0.0.1:$rp_port/v1/chat/completions" || true
run_wrk b "nginx reverse proxy" "http://127.0.0.1:$rp_port/v1/chat/completions" "${nginx_workers[@]}"

# --- (c) palvo-proxy relaying, caching off ---------------------------------
start_proxy relay "$up_port" PALVO_ENABLE_CACHE=false
check_stream "(c) palvo" "http://127.0.0.1:$px_port/v1/chat/completions" --bootstrap || true
run_wrk c "palvo-proxy, cache off" "http://127.0.0.1:$px_port/v1/chat/completions" "$proxy_pid"
stop_pid "$proxy_pid"

# --- (d) palvo-proxy answering every request from the cache ----------------
start_proxy hit "$up_port" PALVO_ENABLE_CACHE=true
check_stream "(d) warm-up" "http://127.0.0.1:$px_port/v1/chat/completions" --bootstrap || true
hit=no
for ((i = 0; i < 50; i++)); do  # the store is written after the stream ends, off the request path
  check_stream "(d) palvo hit" "http://127.0.0.1:$px_port/v1/chat/completions" --bootstrap || break
  if grep -qi '^x-quorvanel-cache: *HIT' "$work/answer.head"; then hit=yes; break; fi
  sleep 0.1
done
[[ $hit == yes ]] || fail "(d) the warmed request is not answered from the cache"
run_wrk d "palvo-proxy, every request a cache hit" "http://127.0.0.1:$px_port/v1/chat/completions" "$proxy_pid"
check_stream "(d) palvo hit after the run" "http://127.0.0.1:$px_port/v1/chat/completions" --bootstrap || true
grep -qi '^x-quorvanel-cache: *HIT' "$work/answer.head" || fail "(d) answers stopped being cache hits"
stop_pid "$proxy_pid"

# --- memory: idle, then holding many slow streams ---------------------------
python3 "$here/slow_upstream.py" --port "$slow_port" --interval 3 --lifetime 300 >"$work/slow-upstream.log" 2>&1 &
slow_pid=$!
pids+=("$slow_pid")
start_proxy slow "$slow_port" PALVO_ENABLE_CACHE=false
sleep 1
rss_idle=$(rss_kib "$proxy_pid")
echo "relay: opening $slow_streams slow streams"
python3 "$here/slow_clients.py" --port "$px_port" --body "$work/body.json" \
  --ready "$work/slow.ready" --count "$slow_streams" --hold 90 >"$work/slow-clients.log" 2>&1 &
clients_pid=$!
pids+=("$clients_pid")
for ((i = 0; i < 1000; i++)); do
  [[ -s $work/slow.ready ]] && break
  sleep 0.1
done
read -r streaming slow_failed slow_error <"$work/slow.ready" || true
sleep 2  # a frame or so on every stream before the reading
rss_open=$(rss_kib "$proxy_pid")
fds_open=$(find "/proc/$proxy_pid/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l)
kill -0 "$proxy_pid" 2>/dev/null || fail "palvo-proxy exited while holding the slow streams"
kill -TERM "$clients_pid" 2>/dev/null || true
wait "$clients_pid" 2>/dev/null || true
forget_pid "$clients_pid"
cat "$work/slow-clients.log"
[[ ${streaming:-0} == "$slow_streams" ]] ||
  fail "slow streams: ${streaming:-0} of $slow_streams streaming, ${slow_failed:-?} failed ${slow_error:-}"
stop_pid "$proxy_pid"
stop_pid "$slow_pid"
stop_pid "$nginx_pid"

# --- table -------------------------------------------------------------------
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
verdict() {  # value, op, limit
  awk -v v="$1" -v op="$2" -v l="$3" 'BEGIN {
    ok = (op == ">=") ? (v >= l) : (v <= l)
    if (v == "n/a") print "n/a"; else print (ok ? "met" : "NOT met") }'
}

c_b_rps=$(ratio "${rps[c]:-0}" "${rps[b]:-0}")
c_b_p99=$(ratio "${p99[c]:-0}" "${p99[b]:-0}")
d_c_rps=$(ratio "${rps[d]:-0}" "${rps[c]:-0}")
d_b_rps=$(ratio "${rps[d]:-0}" "${rps[b]:-0}")

echo
echo "relay benchmark: $connections connections, $threads wrk threads, ${duration} s per run, 4 KiB request, 50-frame answer"
echo "machine: nproc $(nproc), load average at start $load_start, at end $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-40s %12s %10s %10s %12s\n' "run" "requests/s" "p50 ms" "p99 ms" "CPU ms/req"
for key in a b c d; do
  case $key in
    a) label="(a) upstream direct" ;;
    b) label="(b) nginx reverse proxy" ;;
    c) label="(c) palvo-proxy, cache off" ;;
    d) label="(d) palvo-proxy, cache hit" ;;
  esac
  printf '%-40s %12s %10s %10s %12s\n' "$label" "${rps[$key]:-n/a}" "${p50[$key]:-n/a}" "${p99[$key]:-n/a}" "${cpu[$key]:-n/a}"
done
echo "(CPU ms/req: all nginx workers for (a) and (b), upstream role included; the palvo-proxy process alone for (c) and (d))"
printf '%-40s %8s   goal %-7s %s\n' "(c)/(b) requests/s" "$c_b_rps" ">= 0.7" "$(verdict "$c_b_rps" ">=" 0.7)"
printf '%-40s %8s   goal %-7s %s\n' "(c)/(b) p99" "$c_b_p99" "<= 2.0" "$(verdict "$c_b_p99" "<=" 2.0)"
printf '%-40s %8s   goal %-7s %s\n' "(d)/(c) requests/s" "$d_c_rps" ">= 2.0" "$(verdict "$d_c_rps" ">=" 2.0)"
printf '%-40s %8s   goal %-7s %s\n' "(d)/(b) requests/s" "$d_b_rps" ">= 1.0" "$(verdict "$d_b_rps" ">=" 1.0)"
awk -v idle="$rss_idle" -v open="$rss_open" -v n="${streaming:-0}" -v fds="$fds_open" 'BEGIN {
  printf "palvo-proxy RSS idle %.1f MiB; holding %d open slow streams %.1f MiB (%.1f KiB per stream, %d fds)\n",
    idle / 1024, n, open / 1024, (n > 0 ? (open - idle) / n : 0), fds }'

if ((${#failures[@]})); then
  echo "relay: ${#failures[@]} check(s) failed:"
  printf '  %s\n' "${failures[@]}"
  exit 1
fi
