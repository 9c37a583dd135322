#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzzing build (KORVID_FUZZ) for a while
# and reports executions, speed, coverage and findings per target.
#
#   scripts/fuzz.sh BUILD_DIR [SECONDS_PER_TARGET] [MAX_RUNS]
#
# FUZZ_PARALLEL targets run at once (default: the number of cores). New
# inputs go to BUILD_DIR/fuzz/NAME/corpus, findings (crash-, leak-, timeout-,
# oom- files) to BUILD_DIR/fuzz/NAME/findings; the seed corpora in the source
# tree are only read. Add a finding to the seed corpus, and its input as a
# case to the library's unit tests, once it is fixed. Exits 1 when any target
# found something.
set -uo pipefail

build=${1:?usage: fuzz.sh BUILD_DIR [SECONDS] [MAX_RUNS]}
seconds=${2:-600}
max_runs=${3:-}
parallel=${FUZZ_PARALLEL:-$(nproc)}
list="$build/fuzzers.tsv"
[ -s "$list" ] || { echo "fuzz: $list missing; build with -DKORVID_FUZZ=ON first" >&2; exit 2; }

run_one() {
  local name=$1 binary=$2 seeds=$3 dict=$4
  local dir="$build/fuzz/$name"
  mkdir -p "$dir/corpus" "$dir/findings"
  local args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
              -artifact_prefix="$dir/findings/")
  [ -n "$max_runs" ] && args+=(-runs="$max_runs")
  [ -n "$dict" ] && args+=(-dict="$dict")
  "$binary" "${args[@]}" "$dir/corpus" "$seeds" >"$dir/log" 2>&1
  echo $? >"$dir/status"
}

names=()
while IFS=$'\t' read -r name binary seeds dict; do
  [ -n "$name" ] || continue
  names+=("$name")
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n; done
  echo "fuzz: $name for up to ${seconds}s${max_runs:+ or $max_runs runs}"
  run_one "$name" "$binary" "$seeds" "$dict" &
done <"$list"
wait

found=0
printf '%-20s %14s %10s %8s %8s %8s %9s\n' target executions exec/s cov ft corpus findings
for name in "${names[@]}"; do
  dir="$build/fuzz/$name"
  stat() { sed -n "s/^stat::$1: *//p" "$dir/log" | tail -n1; }
  last=$(grep -E '^#[0-9]+.*cov: ' "$dir/log" | tail -n1)
  field() { sed -n "s/.* $1: \([0-9]*[a-zA-Z]*\).*/\1/p" <<<"$last"; }
  findings=$(find "$dir/findings" -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)
  printf '%-20s %14s %10s %8s %8s %8s %9s\n' "$name" "$(stat number_of_executed_units)" \
    "$(stat average_exec_per_sec)" "$(field cov)" "$(field ft)" "$(field corp)" "$findings"
  if [ "$findings" -gt 0 ] || [ "$(cat "$dir/status")" -ne 0 ]; then
    found=1
    echo "  $name: status $(cat "$dir/status"); see $dir/log and $dir/findings" >&2
  fi
done
exit $found
