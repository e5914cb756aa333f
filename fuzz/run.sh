#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a bounded time and prints the
# executions and exec/s of each. Any crash, leak, timeout or sanitizer
# report fails the run: its input is minimised and the path printed, to be
# kept under fuzz/regressions/<target>/ (which `make test` replays).
#
# usage: fuzz/run.sh BUILD_DIR SECONDS_PER_TARGET [TARGET...]
#   FUZZ_JOBS=N   run N targets at once (default 1)
#   FUZZ_FIRMWARE directory of the firmware corpus (default ../shared/firmware)
# The corpus each target grows is kept in BUILD_DIR/fuzz/corpus/<target>/.
set -uo pipefail

if [[ $# -lt 2 || "$1" == "--help" ]]; then
  sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'
  [[ $# -lt 2 ]] && exit 2 || exit 0
fi
build=$(cd "$1" && pwd) || exit 2
seconds=$2
shift 2
src=$(cd "$(dirname "$0")" && pwd)
targets=("$@")
[[ ${#targets[@]} -eq 0 ]] && targets=(legacy_boot efi_boot date match dmiscan_input c_table explain)
firmware=${FUZZ_FIRMWARE:-$src/../../shared/firmware}
jobs=${FUZZ_JOBS:-1}

work=$build/fuzz
seeds=$work/seeds
"$work/fuzz_seeds" "$seeds" "$firmware" >/dev/null || { echo "fuzz: writing the seed corpus failed" >&2; exit 1; }

# Entry points and tables of real machines reach 17 KiB; an F segment's
# worth of table bytes is the most any layout needs.
max_len=70000

run_one() {
  local t=$1 bin=$work/fuzz_$1
  local corpus=$work/corpus/$t artifacts=$work/artifacts/$t log=$work/logs/$t.log
  rm -rf "$artifacts"
  mkdir -p "$corpus" "$artifacts" "$(dirname "$log")" "$seeds/$t"
  [[ -x $bin ]] || { echo "fuzz: $bin missing (build the fuzzers target)" >&2; return 1; }
  local extra=()
  [[ -d $src/regressions/$t ]] && extra+=("$src/regressions/$t")
  # The stack of an ordinary shell and of CI, whatever the caller set: a
  # recursion that firmware bytes can drive deep enough fails here too.
  ulimit -s 8192
  # A target that reads text of its own kind has its own words.
  local dict=$src/dmi.dict
  [[ -f $src/$t.dict ]] && dict=$src/$t.dict
  "$bin" -max_total_time="$seconds" -max_len=$max_len -timeout=10 -rss_limit_mb=2048 \
    -dict="$dict" -print_final_stats=1 -artifact_prefix="$artifacts/" \
    "$corpus" "$seeds/$t" "${extra[@]}" >"$log" 2>&1
  echo $? >"$log.rc"
}

# Targets in parallel batches of $jobs.
pids=()
for t in "${targets[@]}"; do
  run_one "$t" &
  pids+=($!)
  if [[ ${#pids[@]} -ge $jobs ]]; then
    wait "${pids[0]}"
    pids=("${pids[@]:1}")
  fi
done
wait

status=0
total=0
printf '%-14s %14s %10s %8s  %s\n' target executions exec/s corpus result
for t in "${targets[@]}"; do
  log=$work/logs/$t.log
  rc=$(cat "$log.rc" 2>/dev/null || echo 1)
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  units=$(find "$work/corpus/$t" -type f | wc -l)
  result=ok
  if [[ $rc -ne 0 ]] || grep -qE '^(==[0-9]+==ERROR|SUMMARY: )' "$log"; then
    result="FAILED (see $log)"
    status=1
  fi
  total=$((total + ${execs:-0}))
  printf '%-14s %14s %10s %8s  %s\n' "$t" "${execs:-?}" "${rate:-?}" "$units" "$result"
done
printf '%-14s %14s\n' total "$total"

# Each failure: its message and a minimised input to keep.
for t in "${targets[@]}"; do
  for a in "$work/artifacts/$t"/{crash,leak,timeout,oom}-*; do
    [[ -f $a && $a != *.min ]] || continue
    echo
    echo "== $t: $(basename "$a")"
    grep -a -m1 -E '^fuzz: |^sim: |ERROR: |SUMMARY: ' "$work/logs/$t.log" || true
    "$work/fuzz_$t" -minimize_crash=1 -max_total_time=30 -exact_artifact_path="$a.min" "$a" >/dev/null 2>&1
    [[ -f $a.min ]] || cp "$a" "$a.min"
    echo "minimised: $a.min ($(stat -c %s "$a.min") bytes); keep it as fuzz/regressions/$t/<name>"
  done
done
exit $status
