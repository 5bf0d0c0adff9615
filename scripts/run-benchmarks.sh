#!/usr/bin/env bash
# Runs every benchmark program of a benchmark build, each case repeated
# (BENCH_REPETITIONS, 3 by default), and prints one table of the medians:
# case, the system's figure, the raw figure, their ratio and the goal. The
# programs' own output and JSON stay in the build's bench-results folder.
set -euo pipefail
build=${1:-build-bench}
repetitions=${BENCH_REPETITIONS:-3}
results="$build/bench-results"
mkdir -p "$results"
rm -f "$results"/*.json
shopt -s nullglob
for b in "$build"/bench/bench_*; do
  [[ -x "$b" ]] || continue
  name=$(basename "$b")
  echo "running $name" >&2
  "$b" --benchmark_repetitions="$repetitions" --benchmark_report_aggregates_only=true \
    --benchmark_out="$results/$name.json" --benchmark_out_format=json >"$results/$name.txt" 2>&1 ||
    echo "$name failed: see $results/$name.txt" >&2
done
python3 "$(dirname "$0")/bench-table.py" "$results"/*.json
