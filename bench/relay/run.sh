#!/usr/bin/env bash
# Relay benchmark: CPU time per request of palvo-proxy against nginx as a plain
# streaming reverse proxy, both in front of a fast fake upstream (a second nginx
# serving fixed event streams); then the proxy's memory while it holds many slow
# streams open.
#
#   bench/relay/run.sh BUILD_DIR        (e.g. build/release)
#
# Two requests (fixtures.py): "small", a 4 KiB chat request with a 50-frame answer,
# and "large", a ~200 KB messages request of a coding assistant's conversation.
# Each round runs three configs of the proxy: the cache off, the cache on with
# every request new, and every request answered from the cache; each right after
# the nginx relay under the same load, which its ratios are taken against. CPU ms
# per request is the user + system time of the relay's own processes over a wrk
# run, divided by the requests it completed. Figures are medians over the rounds;
# ratios are medians of each round's ratio.
#
# Knobs (environment):
#   RELAY_ROUNDS (3)               rounds, interleaved
#   RELAY_DURATION (4)             seconds per wrk run
#   RELAY_CONNECTIONS (32)         connections of the CPU runs
#   RELAY_THROUGHPUT_CONNECTIONS (64)  connections of the requests/s comparison
#   RELAY_THREADS (2)              wrk threads
#   RELAY_BASELINE_BIN             a second palvo-proxy binary (build-at.sh makes
#                                  one from any commit): its rows run beside
#   RELAY_SUSTAIN_DURATION (10)    seconds of each of the three all-miss runs on one
#                                  proxy, for its memory and a repeat right after
#   RELAY_FRESH_LIMIT (30)         seconds to wait for a new stream's repeat to hit
#   RELAY_SLOW_STREAMS (1000)      slow streams held open at the end (0: skip)
#   RELAY_PROFILE_DIR              when set: after the rounds, a CPU profile (perf)
#                                  of the proxy under all-miss load, small and large,
#                                  grouped by subsystem (profile.py); data and
#                                  reports are kept there
# PALVO_* variables not set here pass through to both proxies.
# Loopback only; every process started here is stopped on exit.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
proxy_bin=$build/src/palvo-proxy
base_bin=${RELAY_BASELINE_BIN:-}
rounds=${RELAY_ROUNDS:-3}
duration=${RELAY_DURATION:-4}
connections=${RELAY_CONNECTIONS:-32}
tp_connections=${RELAY_THROUGHPUT_CONNECTIONS:-64}
threads=${RELAY_THREADS:-2}
fresh_limit=${RELAY_FRESH_LIMIT:-30}
sustain_duration=${RELAY_SUSTAIN_DURATION:-10}
slow_streams=${RELAY_SLOW_STREAMS:-1000}

for tool in wrk nginx python3 curl; do
  command -v "$tool" >/dev/null || { echo "relay: $tool is missing (PALVO_SETUP_BENCH=1 tools/setup-deps.sh)" >&2; exit 2; }
done
# The interpreter itself: a version manager's wrapper can take seconds per start.
py=$(python3 -c 'import sys; print(sys.executable)')
[[ -x $proxy_bin ]] || { echo "relay: no proxy binary at $proxy_bin" >&2; exit 2; }
[[ -z $base_bin || -x $base_bin ]] || { echo "relay: RELAY_BASELINE_BIN $base_bin is not executable" >&2; exit 2; }
base_bin=${base_bin:+$(realpath "$base_bin")}

# Two sockets per slow stream inside the proxy, one on each side outside it.
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

work=$(mktemp -d "${TMPDIR:-/tmp}/relay-bench.XXXXXX")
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
  "$py" - "$1" <<'EOF'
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

listening() {  # pid, label, url, log: the process answers at url, or the run ends
  pids+=("$1")
  wait_http "$3" 10 && return 0
  echo "relay: $2 did not start:" >&2
  cat "$4" >&2
  exit 1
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

status_kib() { awk -v f="$2:" '$1 == f { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }

cpu_ticks() {  # user+system clock ticks of the given processes (their names hold no blank)
  local pid
  for pid in "$@"; do
    cat "/proc/$pid/stat" 2>/dev/null || true
  done | awk '{ t += $14 + $15 } END { print t + 0 }'
}
clk_tck=$(getconf CLK_TCK)

now_s() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$(now_s)" 'BEGIN { printf "%.1f", b - a }'; }

read -r up_port rp_port px_port px_metrics slow_port <<<"$(free_ports 5)"
load_start=$(cut -d' ' -f1-3 /proc/loadavg)
started_at=$(now_s)

path_of() { [[ $1 == small ]] && echo /v1/chat/completions || echo /v1/messages; }

# --- fixtures and the two nginx instances -------------------------------------
chmod 755 "$work"  # nginx workers drop to an unprivileged user under root
for kind in small large; do
  "$py" "$here/fixtures.py" body "$kind" "$work/$kind.json"
  "$py" "$here/fixtures.py" sse "$kind" "$work/$kind.relayed" --bootstrap
  "$py" "$here/fixtures.py" sse "$kind" "$work/$kind.sent"
done
start_nginx() {  # name, conf template, port; sets nginx_pid
  local dir=$work/$1
  mkdir -p "$dir/www"
  chmod 755 "$dir" "$dir/www"
  sed -e "s|@PREFIX@|$dir|g" -e "s|@PORT@|$3|g" -e "s|@UPSTREAM_PORT@|$up_port|g" -e "s|@WORKERS@|auto|g" \
    "$here/$2" >"$dir/nginx.conf"
  cp "$work/small.sent" "$dir/www/small.sse"
  cp "$work/large.sent" "$dir/www/large.sse"
  nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" &
  nginx_pid=$!
  listening "$nginx_pid" "nginx ($1)" "http://127.0.0.1:$3/" "$dir/error.log"
}
start_nginx upstream upstream.conf.in "$up_port"
upstream_pid=$nginx_pid
start_nginx relay relay.conf.in "$rp_port"
relay_pid=$nginx_pid

# One curl, the whole answer compared with what the upstream sends (after the
# proxy's bootstrap comment with --bootstrap).
check_stream() {  # label, base url, kind, body file, [--bootstrap]
  local label=$1 url=$2$(path_of "$3") kind=$3 body=$4 want=$work/$3.sent
  shift 4
  [[ ${1:-} != --bootstrap ]] || want=$work/$kind.relayed
  if ! curl -sS --max-time 20 -o "$work/answer" -D "$work/answer.head" \
      -H 'content-type: application/json' --data-binary "@$body" "$url"; then
    fail "$label: curl failed"
    return 1
  fi
  if ! cmp -s "$work/answer" "$want"; then
    "$py" "$here/fixtures.py" check "$kind" "$work/answer" "$@" || true
    head -c 300 "$work/answer.head" "$work/answer" >&2
    fail "$label: answer is not the complete stream"
    return 1
  fi
}
is_hit() { grep -qi '^x-quorvanel-cache: *HIT' "$work/answer.head"; }

tag_seq=0
tagged=$work/tagged.json
new_body() {  # kind; writes to $tagged a body no earlier request of this run had
  tag_seq=$((tag_seq + 1))
  sed "s/relay-seq-0\{18\}/relay-seq-$(printf '9%017d' "$tag_seq")/" "$work/$1.json" >"$tagged"
}

# Results, keyed "bin.config.kind:round"; bin is nginx, now or base.
declare -A cpu rps tail_ms hwm fresh
run_no=0

# wrk for RELAY_DURATION; the CPU ticks of the pids over it are charged to the key.
run_wrk() {  # key, base url, kind, connections, vary (0/1), pids...
  local key=$1 url=$2$(path_of "$3") kind=$3 conns=$4 vary=$5 out t0 t1 done_requests
  shift 5
  run_no=$((run_no + 1))
  out=$work/wrk-$run_no.txt
  echo "relay: [$(elapsed "$started_at") s] $key: wrk -t$threads -c$conns -d${duration}s"
  t0=$(cpu_ticks "$@")
  RELAY_BODY_FILE=$work/$kind.json RELAY_VARY=$vary RELAY_RUN=$run_no \
    wrk -t"$threads" -c"$conns" -d"${duration}s" --timeout 10s -s "$here/post.lua" "$url" >"$out" 2>&1 &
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
  wait "$wrk_pid" || fail "$key: wrk exited with an error"
  t1=$(cpu_ticks "$@")
  ((stalled == 0)) || fail "$key: the server used no CPU for $stalled half-second(s) while wrk was waiting"
  done_requests=$(awk '/ requests in / { print $1 }' "$out")
  cpu[$key]=$(awk -v t=$((t1 - t0)) -v hz="$clk_tck" -v n="${done_requests:-0}" \
    'BEGIN { if (n > 0) printf "%.4f", t * 1000 / hz / n; else print "n/a" }')
  rps[$key]=$(awk '/^Requests\/sec:/ { print $2 }' "$out")
  local non2xx sockerr
  non2xx=$(awk -F: '/Non-2xx or 3xx responses/ { gsub(/ /, "", $2); print $2 }' "$out")
  sockerr=$(grep -E '^ *Socket errors:' "$out" || true)
  [[ -z $non2xx ]] || fail "$key: $non2xx non-2xx answers"
  [[ -z $sockerr ]] || fail "$key: ${sockerr# *}"
  awk -v r="${rps[$key]:-0}" 'BEGIN { exit !(r > 0) }' || { fail "$key: no requests completed"; sed 's/^/    /' "$out"; }
  echo "    ${done_requests:-0} requests, ${rps[$key]:-0}/s, ${cpu[$key]} ms CPU each"
  last_requests=${done_requests:-0}
}

# Work a relay goes on doing after wrk stopped (writes left queued) is kept apart
# in tail_ms; the next run starts when the relay is quiet (or after 30 s).
settle() {  # key, pid
  local key=$1 pid=$2 t0 prev now i
  t0=$(cpu_ticks "$pid")
  prev=$t0
  for ((i = 0; i < 60; i++)); do
    sleep 0.5
    now=$(cpu_ticks "$pid")
    ((now - prev <= 1)) && break
    prev=$now
  done
  tail_ms[$key]=$(awk -v t=$((now - t0)) -v hz="$clk_tck" -v n="$last_requests" \
    'BEGIN { if (n > 0) printf "%.4f", t * 1000 / hz / n; else print 0 }')
  ((i < 60)) || fail "$key: the proxy was still busy 30 s after the run"
}

metric_sum() {  # name: the sum of its samples on the proxy's /metrics (empty without it)
  curl -s --max-time 5 "http://127.0.0.1:$px_metrics/metrics" |
    awk -v n="$1" '$1 == n || index($1, n "{") == 1 { s += $NF; seen = 1 } END { if (seen) print s }'
}

no_hits() {  # key: the proxy answered none of the run's requests from its cache
  local hits
  hits=$(metric_sum palvo_cache_hits_total)
  [[ -z $hits || $hits == 0 ]] || fail "$1: $hits cache hits among the misses"
}

start_proxy() {  # name, binary, extra VAR=value...; sets proxy_pid
  local name=$1 bin=$2
  shift 2
  rm -f "$work/$name.db" "$work/$name.db-wal" "$work/$name.db-shm"
  env -u PALVO_LOG \
    PALVO_LISTEN_ADDR="127.0.0.1:$px_port" PALVO_METRICS_ADDR="127.0.0.1:$px_metrics" \
    PALVO_UPSTREAM_URL="http://127.0.0.1:$up_port" PALVO_CACHE_DB="$work/$name.db" \
    PALVO_CACHE_HIT_DELAY_MS=0 "$@" \
    "$bin" >"$work/proxy-$name.log" 2>&1 &
  proxy_pid=$!
  listening "$proxy_pid" "palvo-proxy ($name)" "http://127.0.0.1:$px_port/healthz" "$work/proxy-$name.log"
}

px_url=http://127.0.0.1:$px_port
rp_url=http://127.0.0.1:$rp_port

# A new stream, then its repeat until the cache answers it: the seconds that took.
freshness() {  # key
  local key=$1 t0
  new_body small
  fresh[$key]=n/a
  t0=$(now_s)
  check_stream "$key: new stream" "$px_url" small "$tagged" --bootstrap || return 0
  while check_stream "$key: its repeat" "$px_url" small "$tagged" --bootstrap; do
    if is_hit; then
      fresh[$key]=$(elapsed "$t0")
      return 0
    fi
    if awk -v e="$(elapsed "$t0")" -v l="$fresh_limit" 'BEGIN { exit !(e > l) }'; then
      fresh[$key]=">$fresh_limit"
      return 0
    fi
    sleep 0.05
  done
}

# The nginx relay, just before the proxies of a config: its figures for their ratios.
nginx_config() {  # round, config (off/miss/hit)
  local r=$1 config=$2 kind relay_pids
  mapfile -t relay_pids < <(echo "$relay_pid"; ps -o pid= --ppid "$relay_pid" | awk '{ print $1 }')
  for kind in small large; do
    [[ $r$config != 1off ]] || check_stream "nginx $kind" "$rp_url" "$kind" "$work/$kind.json" || true
    run_wrk "nginx.$config.$kind:$r" "$rp_url" "$kind" "$connections" 1 "${relay_pids[@]}"
  done
  [[ $config != miss ]] || run_wrk "nginx.miss.small64:$r" "$rp_url" small "$tp_connections" 1 "${relay_pids[@]}"
}

# The all-miss runs: small and large at the CPU runs' connections, then small64.
connections_of() { [[ $1 == small64 ]] && echo "$tp_connections" || echo "$connections"; }

proxy_config() {  # round, bin (now/base), binary, config (off/miss/hit)
  local r=$1 bin=$2 exe=$3 config=$4 kind key
  case $config in
    off)
      start_proxy "$bin-off" "$exe" PALVO_ENABLE_CACHE=false
      for kind in small large; do
        new_body "$kind"
        check_stream "$bin cache off $kind" "$px_url" "$kind" "$tagged" --bootstrap || true
        key=$bin.off.$kind:$r
        run_wrk "$key" "$px_url" "$kind" "$connections" 1 "$proxy_pid"
        settle "$key" "$proxy_pid"
      done
      local redactions
      redactions=$(metric_sum palvo_redactions_total)
      [[ -z $redactions ]] || awk -v n="$redactions" 'BEGIN { exit !(n > 0) }' ||
        fail "$bin cache off: nothing was redacted in the large requests"
      ;;
    miss)
      # A proxy of its own per run: what a run costs does not hang on how many
      # entries the runs before it left.
      local run
      for run in small large small64; do
        kind=${run%64}
        start_proxy "$bin-miss-$run" "$exe" PALVO_ENABLE_CACHE=true
        new_body "$kind"
        check_stream "$bin cache miss $kind" "$px_url" "$kind" "$tagged" --bootstrap || true
        ! is_hit || fail "$bin cache miss $kind: a new request was answered from the cache"
        key=$bin.miss.$run:$r
        run_wrk "$key" "$px_url" "$kind" "$(connections_of "$run")" 1 "$proxy_pid"
        no_hits "$key"
        settle "$key" "$proxy_pid"
        stop_pid "$proxy_pid"
      done
      ;;
    hit)
      start_proxy "$bin-hit" "$exe" PALVO_ENABLE_CACHE=true
      for kind in small large; do
        local i warm=no
        # The store is written after the stream ends, off the request path.
        for ((i = 0; i < 100; i++)); do
          check_stream "$bin cache hit $kind" "$px_url" "$kind" "$work/$kind.json" --bootstrap || break
          if is_hit; then warm=yes; break; fi
          sleep 0.1
        done
        [[ $warm == yes ]] || { fail "$bin cache hit $kind: the warmed request is not answered from the cache"; continue; }
        key=$bin.hit.$kind:$r
        run_wrk "$key" "$px_url" "$kind" "$connections" 0 "$proxy_pid"
        settle "$key" "$proxy_pid"
        check_stream "$bin cache hit $kind, after the run" "$px_url" "$kind" "$work/$kind.json" --bootstrap || true
        is_hit || fail "$bin cache hit $kind: answers stopped being cache hits"
      done
      ;;
  esac
  stop_pid "$proxy_pid"
}

bins=(now)
[[ -z $base_bin ]] || bins+=(base)
binary_of() { [[ $1 == now ]] && echo "$proxy_bin" || echo "$base_bin"; }

for ((round = 1; round <= rounds; round++)); do
  echo "relay: round $round of $rounds"
  order=("${bins[@]}")
  # Each binary goes first every other round: neither always meets what the other left.
  ((round % 2)) || order=($(printf '%s\n' "${bins[@]}" | tac))
  for config in off miss hit; do
    nginx_config "$round" "$config"
    for bin in "${order[@]}"; do
      proxy_config "$round" "$bin" "$(binary_of "$bin")" "$config"
    done
  done
done

# --- one proxy under all-miss load for a while: its memory, then a repeat --------
# The largest RSS over the load, then how soon the cache answers a new stream's
# repeat: writes that pile up show in both.
sustained() {  # bin, binary
  local bin=$1 run
  start_proxy "$1-sustained" "$2" PALVO_ENABLE_CACHE=true
  for run in small large small64; do
    duration=$sustain_duration run_wrk "$bin.sustained.$run" "$px_url" "${run%64}" "$(connections_of "$run")" 1 "$proxy_pid"
  done
  hwm[$bin]=$(status_kib "$proxy_pid" VmHWM)
  no_hits "$bin sustained all-miss load"
  freshness "$bin"
  echo "    largest RSS $(awk -v k="${hwm[$bin]}" 'BEGIN { printf "%.1f", k / 1024 }') MiB;" \
    "a new stream's repeat was answered from the cache after ${fresh[$bin]} s"
  stop_pid "$proxy_pid"
}
for bin in "${bins[@]}"; do
  sustained "$bin" "$(binary_of "$bin")"
done

# --- profile of the proxy serving misses ------------------------------------------
profile_dir=${RELAY_PROFILE_DIR:-}
if [[ -n $profile_dir ]]; then
  command -v perf >/dev/null || { echo "relay: perf is missing (linux-perf)" >&2; exit 2; }
  mkdir -p "$profile_dir"
  profile_dir=$(cd "$profile_dir" && pwd)
  for kind in small large; do
    start_proxy "profile-$kind" "$proxy_bin" PALVO_ENABLE_CACHE=true
    # The call graph from DWARF: release builds keep no frame pointers.
    perf record -q -e cpu-clock -F 999 --call-graph dwarf,16384 -p "$proxy_pid" -o "$profile_dir/miss-$kind.data" \
      -- sleep "$duration" 2>"$profile_dir/miss-$kind.perf.log" &
    perf_pid=$!
    pids+=("$perf_pid")
    run_wrk "profile.miss.$kind" "$px_url" "$kind" "$connections" 1 "$proxy_pid"
    wait "$perf_pid" || fail "perf record ($kind) failed: $(tail -1 "$profile_dir/miss-$kind.perf.log")"
    forget_pid "$perf_pid"
    stop_pid "$proxy_pid"
    perf script -i "$profile_dir/miss-$kind.data" -F comm,tid,period,ip,sym,dso 2>/dev/null |
      "$py" "$here/profile.py" --top 4 >"$profile_dir/miss-$kind.txt" || fail "profile of $kind: no samples"
  done
fi

# --- memory: idle, then holding many slow streams ------------------------------
if ((slow_streams > 0)); then
  "$py" "$here/slow_upstream.py" --port "$slow_port" --interval 3 --lifetime 300 >"$work/slow-upstream.log" 2>&1 &
  slow_pid=$!
  pids+=("$slow_pid")
  start_proxy slow "$proxy_bin" PALVO_ENABLE_CACHE=false PALVO_UPSTREAM_URL="http://127.0.0.1:$slow_port"
  sleep 1
  rss_idle=$(status_kib "$proxy_pid" VmRSS)
  echo "relay: opening $slow_streams slow streams"
  "$py" "$here/slow_clients.py" --port "$px_port" --body "$work/small.json" \
    --ready "$work/slow.ready" --count "$slow_streams" --hold 90 >"$work/slow-clients.log" 2>&1 &
  clients_pid=$!
  pids+=("$clients_pid")
  for ((i = 0; i < 1000; i++)); do
    [[ -s $work/slow.ready ]] && break
    sleep 0.1
  done
  read -r streaming slow_failed slow_error <"$work/slow.ready" || true
  sleep 2  # a frame or so on every stream before the reading
  rss_open=$(status_kib "$proxy_pid" VmRSS)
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
fi
stop_pid "$relay_pid"
stop_pid "$upstream_pid"

# --- report ------------------------------------------------------------------------
. "$here/report.sh"
print_report

if ((slow_streams > 0)); then
  awk -v idle="${rss_idle:-0}" -v open="${rss_open:-0}" -v n="${streaming:-0}" -v fds="${fds_open:-0}" 'BEGIN {
    printf "\npalvo-proxy RSS idle %.1f MiB; holding %d open slow streams %.1f MiB (%.1f KiB per stream, %d fds)\n",
      idle / 1024, n, open / 1024, (n > 0 ? (open - idle) / n : 0), fds }'
fi

if ((${#failures[@]})); then
  echo "relay: ${#failures[@]} check(s) failed:"
  printf '  %s\n' "${failures[@]}"
  tail -n 5 "$work/upstream/error.log" "$work/relay/error.log"
  exit 1
fi
