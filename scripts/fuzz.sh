#!/usr/bin/env bash
# Runs the libFuzzer targets of a fuzz build for a bounded time each.
#   scripts/fuzz.sh BUILD_DIR [TARGET...]   (default: every target with a corpus under fuzz/corpus)
# FUZZ_SECONDS (default 300) per target, FUZZ_JOBS (default 4) targets at once, each under nice.
# New inputs go to BUILD_DIR/fuzz-work/<target>, the committed seeds are read as a second corpus; crashes land in
# BUILD_DIR/fuzz-crashes/<target>/ and the log of each run in BUILD_DIR/fuzz-logs/<target>.log.
# A target's dictionary is fuzz/<target>.dict and its own libFuzzer flags, one a line, fuzz/<target>.flags
# (lines starting with # are comments); both are optional.
set -uo pipefail

build=$(cd "$1" && pwd)
shift
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${FUZZ_SECONDS:-300}
jobs=${FUZZ_JOBS:-4}

targets=("$@")
if ((${#targets[@]} == 0)); then
  for dir in "$root"/fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi

run_one() {
  local t=$1
  local extra=()
  [[ -f "$root/fuzz/$t.dict" ]] && extra+=("-dict=$root/fuzz/$t.dict")
  if [[ -f "$root/fuzz/$t.flags" ]]; then
    while read -r flag; do
      [[ -z "$flag" || "$flag" == \#* ]] || extra+=("$flag")
    done <"$root/fuzz/$t.flags"
  fi
  mkdir -p "$build/fuzz-work/$t" "$build/fuzz-crashes/$t" "$build/fuzz-logs"
  local log="$build/fuzz-logs/$t.log"
  : >"$log"
  # With -fork the seeds first go through a merge that only notes an input that fails and exits 0: replay them
  # in one process first, so that a failing seed ends the run as a failure, with its input saved.
  local single=()
  for flag in "${extra[@]}"; do [[ "$flag" == -fork=* ]] || single+=("$flag"); done
  if ((${#single[@]} != ${#extra[@]})); then
    echo "replaying the seeds of $t in one process" >>"$log"
    if ! nice -n 10 "$build/fuzz/fuzz_$t" -runs=0 -timeout=30 "${single[@]}" \
      -artifact_prefix="$build/fuzz-crashes/$t/" "$root/fuzz/corpus/$t" >>"$log" 2>&1; then
      echo "a seed failed: not fuzzing $t" >>"$log"
      return
    fi
  fi
  nice -n 10 "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=30 -print_final_stats=1 "${extra[@]}" \
    -artifact_prefix="$build/fuzz-crashes/$t/" "$build/fuzz-work/$t" "$root/fuzz/corpus/$t" \
    >>"$log" 2>&1
}

failed=0
running=0
for t in "${targets[@]}"; do
  if [[ ! -x "$build/fuzz/fuzz_$t" ]]; then
    echo "no fuzz target $t in $build/fuzz" >&2
    failed=1
    continue
  fi
  echo "fuzzing $t for ${seconds}s"
  run_one "$t" &
  running=$((running + 1))
  if ((running >= jobs)); then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

for t in "${targets[@]}"; do
  log="$build/fuzz-logs/$t.log"
  [[ -f "$log" ]] || continue
  execs=$(grep -m1 'stat::number_of_executed_units' "$log" | awk '{print $2}')
  # A -fork run gives its total in each progress line instead.
  [[ -n "$execs" ]] || execs=$(grep -oE '^#[0-9]+:' "$log" | tail -1 | tr -d '#:')
  if ls "$build/fuzz-crashes/$t"/* >/dev/null 2>&1 || grep -q -E '^==[0-9]+==ERROR|fuzz check failed|runtime error|a seed failed' "$log"; then
    echo "FOUND $t: ${execs:-?} executions; see $log and $build/fuzz-crashes/$t/"
    failed=1
  else
    echo "clean $t: ${execs:-?} executions"
  fi
done
exit $failed
