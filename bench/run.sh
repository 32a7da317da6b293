#!/usr/bin/env bash
# Runs every benchmark of a build: the Google Benchmark executables found in
# BUILD_DIR/bench/*/, then the relay benchmark (bench/relay/run.sh).
#
#   bench/run.sh BUILD_DIR        (make bench passes build/release)
#
# BENCH_MIN_TIME sets --benchmark_min_time in seconds (0.2).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
min_time=${BENCH_MIN_TIME:-0.2}
failed=()

# The prompt bench reads the relay bench's large request.
body=$(mktemp "${TMPDIR:-/tmp}/prompt-body.XXXXXX")
trap 'rm -f "$body"' EXIT
python3 "$here/relay/fixtures.py" body large "$body"
export PROMPT_BENCH_BODY=$body

shopt -s nullglob
for exe in "$build"/bench/*/*; do
  [[ -f $exe && -x $exe ]] || continue
  echo "== $(basename "$(dirname "$exe")")/$(basename "$exe")"
  "$exe" --benchmark_min_time="$min_time" || failed+=("$exe")
done

echo "== relay"
"$here/relay/run.sh" "$build" || failed+=("relay")

if ((${#failed[@]})); then
  echo "bench: failed: ${failed[*]}" >&2
  exit 1
fi
