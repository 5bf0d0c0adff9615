#!/usr/bin/env bash
# Runs every fuzz target of the fuzz build (`make fuzz`) for a number of
# executions or seconds and writes one Markdown table of the run, to
# standard output and to <out>/report.md (each run also keeps its own
# report-<time>.md beside it).
#
#   scripts/fuzz-run.sh [target...]   (default: every target the fuzz build made)
#
# Settings, from the environment (make fuzz-run passes its own variables on):
#   FUZZ_RUNS     executions per target; 0: no limit, one process of
#                 FUZZ_SECONDS per target                          (10000000)
#   FUZZ_SECONDS  seconds a fuzzer process runs at most; 0: no limit  (3600)
#   FUZZ_UNTIL    a time (as date -d reads it) by which every fuzzer has
#                 stopped and no more start, so that a run on a shared
#                 machine ends with its table in time; empty: none     ()
#   FUZZ_JOBS     fuzzer processes at the same time          (number of CPUs)
#   FUZZ_PIECE    executions of one process: a target's executions are
#                 shared by processes of this many, which run side by side
#                 on one corpus when jobs are free                  (500000)
#   FUZZ_NICE     niceness of the fuzzers                               (19)
#   FUZZ_BUILD    the fuzz build                                (build-fuzz)
#   FUZZ_OUT      corpora, logs, findings and reports    (<build>/fuzz-run)
#
# Targets run slowest first by the rates of the last report. The corpus a
# target grows stays in <out>/corpus/<target> and seeds the next run; the
# committed seeds (fuzz/corpus/<target>) and regression inputs
# (fuzz/regressions/<target>) are only read. An input that makes a target
# fail is copied to fuzz/regressions/<target>/, which the replay test of
# both builds runs: commit it with the fix. Exits 1 when a run found
# something or a fuzzer failed.
set -euo pipefail
# Read whole before it runs: a run takes an hour, and a checkout or edit of
# this file meanwhile must not change what the running shell reads next.
{

root=$(cd "$(dirname "$0")/.." && pwd)
runs=${FUZZ_RUNS:-10000000}
seconds=${FUZZ_SECONDS:-3600}
until=0
if [[ -n ${FUZZ_UNTIL:-} ]]; then until=$(date -d "$FUZZ_UNTIL" +%s); fi
jobs=${FUZZ_JOBS:-$(nproc)}
piece=${FUZZ_PIECE:-500000}
niceness=${FUZZ_NICE:-19}
build=${FUZZ_BUILD:-$root/build-fuzz}
out=${FUZZ_OUT:-$build/fuzz-run}

if (($# > 0)); then
  targets=("$@")
else
  targets=()
  for program in "$build"/fuzz/fuzz_*; do
    name=$(basename "$program")
    name=${name#fuzz_}
    [[ -x $program && $name != seed_writer ]] && targets+=("$name")
  done
  if ((${#targets[@]} == 0)); then
    echo "no fuzz targets in $build/fuzz: build them with make fuzz" >&2
    exit 2
  fi
fi
for target in "${targets[@]}"; do
  if [[ ! -x $build/fuzz/fuzz_$target ]]; then
    echo "no fuzz target $build/fuzz/fuzz_$target: build it with make fuzz" >&2
    exit 2
  fi
done

# The executions per second the last report gives a target, or 0.
last_rate() {
  [[ -f $out/report.md ]] || { echo 0; return; }
  awk -F' *[|] *' -v target="$1" '$2 == target && $4 ~ /^[0-9]+$/ { print $4; found = 1 } END { if (!found) print 0 }' \
    "$out/report.md"
}

mapfile -t targets < <(for target in "${targets[@]}"; do echo "$(last_rate "$target") $target"; done |
  sort -k1,1n -k2,2 | cut -d' ' -f2)

# The fuzzers' private directories lie in one directory of this run, on the
# memory file system when there is one; it goes when the run ends, with
# whatever a crashed fuzzer left there.
scratch=$(mktemp -d /dev/shm/fuzz-run.XXXXXX 2>/dev/null || mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export TMPDIR=$scratch

if ((runs > 0)); then pieces=$(((runs + piece - 1) / piece)); else pieces=1; fi
rm -rf "$out/logs" "$out/findings"
mkdir -p "$out/logs" "$out/findings"
for target in "${targets[@]}"; do mkdir -p "$out/corpus/$target" "$out/findings/$target"; done
# The code the fuzzers run: the tree as the run starts.
revision=$(git -C "$root" describe --always --dirty 2>/dev/null || echo unknown)
began=$(date -u '+%Y-%m-%d %H:%M UTC')

# The executions of piece `index`: what is left of the target's runs.
piece_runs() {
  if ((runs == 0)); then echo -1; else echo $((runs - $1 * piece < piece ? runs - $1 * piece : piece)); fi
}

# The seconds a process that starts now may run: FUZZ_SECONDS, cut to what
# is left until FUZZ_UNTIL; nothing once that has passed.
time_limit() {
  local left
  ((until > 0)) || { echo "$seconds"; return; }
  left=$((until - $(date +%s)))
  if ((left <= 0)); then echo; elif ((seconds == 0 || left < seconds)); then echo "$left"; else echo "$seconds"; fi
}

# One process of a target; its log, and a status file with the exit code,
# start and end (in milliseconds). No more processes start once the target
# found something, or once FUZZ_UNTIL has passed.
run_piece() {
  local target=$1 index=$2 code=0 start limit
  [[ -z $(ls -A "$out/findings/$target") ]] || return 0
  limit=$(time_limit)
  [[ -n $limit ]] || return 0
  local inputs=("$out/corpus/$target" "$root/fuzz/corpus/$target")
  [[ -d $root/fuzz/regressions/$target ]] && inputs+=("$root/fuzz/regressions/$target")
  start=$(date +%s%3N)
  nice -n "$niceness" "$build/fuzz/fuzz_$target" -runs="$(piece_runs "$index")" -max_total_time="$limit" \
    -print_final_stats=1 -close_fd_mask=1 -artifact_prefix="$out/findings/$target/" "${inputs[@]}" \
    >"$out/logs/$target.$index.log" 2>&1 || code=$?
  echo "$code $start $(date +%s%3N)" >"$out/logs/$target.$index.status"
  echo "$target: process $((index + 1)) of $pieces ended ($code)" >&2
}

echo "fuzzing ${#targets[@]} targets in $pieces processes each, $jobs at a time; logs in $out/logs" >&2
running=0
for ((index = 0; index < pieces; index++)); do
  for target in "${targets[@]}"; do
    if ((running >= jobs)); then
      wait -n || true
      running=$((running - 1))
    fi
    run_piece "$target" "$index" &
    running=$((running + 1))
  done
done
wait

# The sum of libFuzzer's final statistic `name` over a target's processes.
stat_sum() { cat "$out/logs/$2".*.log | sed -n "s/^stat::$1: *\([0-9]*\).*/\1/p" | awk '{ s += $1 } END { print s + 0 }'; }

# "<end> (+<new>)" for a coverage counter ("cov" edges or "ft" features):
# from the end of corpus loading in the first process to the most that any
# process reached.
growth() {
  local start end
  start=$(sed -n "s/.*INITED.* $1: \([0-9]*\).*/\1/p" "$out/logs/$2.0.log" | head -n 1)
  end=$(cat "$out/logs/$2".*.log | sed -n "s/^#[0-9].* $1: \([0-9]*\).*/\1/p" | sort -n | tail -n 1)
  if [[ -n $start && -n $end ]]; then echo "$end (+$((end - start)))"; else echo -; fi
}

# Copies what a target's processes left in its findings folder into the
# source tree's regression inputs, and names them; or names a process that
# failed without leaving an input.
findings() {
  local target=$1 names=() code status
  for file in "$out/findings/$target"/*; do
    [[ -f $file ]] || continue
    mkdir -p "$root/fuzz/regressions/$target"
    cp "$file" "$root/fuzz/regressions/$target/"
    names+=("fuzz/regressions/$target/$(basename "$file")")
  done
  if ((${#names[@]} == 0)); then
    for status in "$out/logs/$target".*.status; do
      read -r code _ <"$status"
      [[ $code == 0 ]] || names+=("exit $code: ${status%.status}.log")
    done
  fi
  if ((${#names[@]} == 0)); then echo none; else echo "${names[*]}"; fi
}

stamp=$(date -u +%Y%m%d-%H%M%S)
report=$out/report-$stamp.md
failed=0
{
  echo "Fuzz run of $revision, $began to $(date -u '+%H:%M UTC'), on $(nproc) CPUs:" \
    "runs $runs, seconds $seconds, jobs $jobs, piece $piece${FUZZ_UNTIL:+, until $FUZZ_UNTIL}."
  echo
  echo "| target | executions | exec/s | processes | seconds | 10M takes (min) | edges (new) | features (new) | new units | findings |"
  echo "| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | --- |"
  for target in "${targets[@]}"; do
    executions=$(stat_sum number_of_executed_units "$target")
    processes=0 busy=0 first= last=0
    for status in "$out/logs/$target".*.status; do
      [[ -f $status ]] || continue
      read -r _ start end <"$status"
      processes=$((processes + 1)) busy=$((busy + end - start))
      [[ -n $first && $first -le $start ]] || first=$start
      ((end <= last)) || last=$end
    done
    rate=$((busy > 0 ? executions * 1000 / busy : 0))
    took=$((processes > 0 ? (last - first + 500) / 1000 : 0))
    minutes=$((rate > 0 ? (10000000 / rate + 59) / 60 : 0))
    units=$(stat_sum new_units_added "$target")
    found=$(findings "$target")
    [[ $found == none ]] || failed=1
    echo "| $target | $executions | $rate | $processes | $took | $minutes | $(growth cov "$target") |" \
      "$(growth ft "$target") | $units | $found |"
  done
} >"$report"
cat "$report"
cp "$report" "$out/report.md"
echo "report: $report; grown corpora: $out/corpus" >&2
exit "$failed"
}
