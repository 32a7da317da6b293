# The report of the relay benchmark: medians, ratios and verdicts over the
# figures run.sh gathered (sourced by it; reads its variables and arrays).

median() {  # values...; "n/a" ones are left out
  printf '%s\n' "$@" | awk '$1 != "n/a" && $1 != "" { v[n++] = $1 + 0 } END {
    if (n == 0) { print "n/a"; exit }
    for (i = 0; i < n; i++) for (j = i + 1; j < n; j++) if (v[j] < v[i]) { t = v[i]; v[i] = v[j]; v[j] = t }
    printf "%.4f", (n % 2) ? v[int(n / 2)] : (v[n / 2 - 1] + v[n / 2]) / 2 }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a != "n/a" && b != "n/a" && b > 0) printf "%.4f", a / b; else print "n/a" }'; }
# The median over the rounds of a figure (array name, keys without the round).
med_of() {
  local -n arr=$1
  local r key vals=()
  for key in "${@:2}"; do
    for ((r = 1; r <= rounds; r++)); do vals+=("${arr[$key:$r]:-n/a}"); done
  done
  median "${vals[@]}"
}
# The median over the rounds of key_a / key_b of the same round.
med_ratio() {  # array name, key a, key b
  local -n arr=$1
  local r vals=()
  for ((r = 1; r <= rounds; r++)); do vals+=("$(ratio "${arr[$2:$r]:-n/a}" "${arr[$3:$r]:-n/a}")"); done
  median "${vals[@]}"
}
# The lowest and highest of the rounds' ratios, "(low-high)".
ratio_range() {  # array name, key a, key b
  local -n arr=$1
  local r
  for ((r = 1; r <= rounds; r++)); do ratio "${arr[$2:$r]:-n/a}" "${arr[$3:$r]:-n/a}"; echo; done |
    awk '$1 != "n/a" && $1 != "" { v = $1 + 0; if (n++ == 0 || v < lo) lo = v; if (n == 1 || v > hi) hi = v }
      END { if (n > 1) printf "(%.2f-%.2f)", lo, hi }'
}
fmt() { awk -v v="$1" -v f="$2" 'BEGIN { if (v == "n/a" || v ~ /^>/) print v; else printf f, v }'; }
verdict() {  # value, op, limit
  awk -v v="$1" -v op="$2" -v l="$3" 'BEGIN {
    if (v == "n/a") { print "n/a"; exit }
    if (v ~ /^>/) { print "NOT met"; exit }
    ok = (op == ">=") ? (v >= l) : (op == "<") ? (v < l) : (v <= l)
    print (ok ? "met" : "NOT met") }'
}

goal() {  # label, now, baseline, op, limit, format
  printf '%-52s %-10s %-10s %-8s %s\n' "$1" "$(fmt "$2" "$6")" "$(fmt "$3" "$6")" "$4 $5" "$(verdict "$2" "$4" "$5")"
}
cpu_goal() {  # label, config.kind, op, limit
  local b=n/a
  [[ -z $base_bin ]] || b=$(med_ratio cpu "base.$2" "nginx.$2")
  goal "$1" "$(med_ratio cpu "now.$2" "nginx.$2")" "$b" "$3" "$4" %.2fx
}
mib() { awk -v k="$1" 'BEGIN { if (k == "n/a") print k; else printf "%.1f", k / 1024 }'; }

print_report() {
  local kind bin config line w t tp_base
  echo
  echo "relay benchmark: $rounds round(s), ${duration} s per wrk run, $connections connections" \
    "($tp_connections for requests/s), $threads wrk threads"
  echo "machine: nproc $(nproc), load average at start $load_start, at end $(cut -d' ' -f1-3 /proc/loadavg);" \
    "$(elapsed "$started_at") s in all"
  echo "now: $proxy_bin"
  [[ -z $base_bin ]] || echo "baseline: $base_bin"
  echo
  echo "CPU ms per request (median over rounds) and its ratio to the nginx relay (median of the rounds' ratios);"
  [[ -z $base_bin ]] || echo "now/base: median of the rounds' ratios (lowest-highest)"
  printf '%-16s %-13s %-19s %-22s %-19s\n' "request" "nginx relay" "cache off" "cache on, all misses" "cache hit"
  for kind in small large; do
    for bin in "${bins[@]}"; do
      line=$(printf '%-16s ' "$kind $bin")
      if [[ $bin == now ]]; then
        line+=$(printf '%-13s ' "$(fmt "$(med_of cpu "nginx.off.$kind" "nginx.miss.$kind" "nginx.hit.$kind")" %.3f) 1.00x")
      else
        line+=$(printf '%-13s ' "")
      fi
      for config in off miss hit; do
        w=19
        [[ $config == miss ]] && w=22
        line+=$(printf "%-${w}s " "$(fmt "$(med_of cpu "$bin.$config.$kind")" %.3f) $(fmt "$(med_ratio cpu "$bin.$config.$kind" "nginx.$config.$kind")" %.2fx)")
      done
      echo "$line"
    done
    if [[ -n $base_bin ]]; then
      line=$(printf '%-16s %-13s ' "$kind now/base" "")
      for config in off miss hit; do
        w=19
        [[ $config == miss ]] && w=22
        line+=$(printf "%-${w}s " "$(fmt "$(med_ratio cpu "now.$config.$kind" "base.$config.$kind")" %.2fx) $(ratio_range cpu "now.$config.$kind" "base.$config.$kind")")
      done
      echo "$line"
    fi
  done
  echo "(nginx relay: its master and workers; the proxy: its one process. The fake upstream is charged to no one.)"
  for bin in "${bins[@]}"; do
    line=""
    for config in off miss hit; do
      for kind in small large; do
        t=$(med_of tail_ms "$bin.$config.$kind")
        awk -v t="$t" 'BEGIN { exit !(t != "n/a" && t >= 0.01) }' && line+=" $config $kind $(fmt "$t" %.3f);"
      done
    done
    [[ -z $line ]] || echo "$bin: CPU ms per request still spent after the runs ended (not in the table):$line"
  done

  echo
  printf '%-52s %-10s %-10s %-8s %s\n' "goal" "now" "baseline" "limit" "verdict"
  cpu_goal "cache on, all misses, small / nginx" miss.small "<=" 1.5
  cpu_goal "cache on, all misses, large / nginx" miss.large "<=" 2.0
  cpu_goal "cache off, small / nginx" off.small "<=" 1.0
  cpu_goal "cache off, large / nginx" off.large "<=" 1.5
  cpu_goal "cache hit, small / nginx" hit.small "<=" 0.6
  cpu_goal "cache hit, large / nginx" hit.large "<=" 1.0
  tp_base=n/a
  [[ -z $base_bin ]] || tp_base=$(med_ratio rps base.miss.small64 nginx.miss.small64)
  goal "small misses requests/s at $tp_connections connections / nginx" \
    "$(med_ratio rps now.miss.small64 nginx.miss.small64)" "$tp_base" ">=" 1.0 %.2fx
  echo "  (requests/s, median: nginx $(fmt "$(med_of rps nginx.miss.small64)" %.0f)," \
    "now $(fmt "$(med_of rps now.miss.small64)" %.0f)$([[ -z $base_bin ]] || echo ", baseline $(fmt "$(med_of rps base.miss.small64)" %.0f)"))"
  goal "largest RSS of the cache-on proxy, all misses (MiB)" "$(mib "${hwm[now]:-n/a}")" \
    "$(mib "${hwm[base]:-n/a}")" "<" 160 %.1f
  goal "a new stream's repeat is a hit after the load (s)" "${fresh[now]:-n/a}" "${fresh[base]:-n/a}" "<=" 10 %.1f
  echo "  (memory and repeat: one proxy, ${sustain_duration} s each of small, large and small at" \
    "$tp_connections connections, all misses)"

  for kind in small large; do
    [[ -n $profile_dir && -s $profile_dir/miss-$kind.txt ]] || continue
    echo
    echo "CPU profile of the proxy, cache on, all misses, $kind request (share of its samples; $profile_dir):"
    cat "$profile_dir/miss-$kind.txt"
  done
}
