#!/usr/bin/env bash
# Runs every fuzz target for a fixed time from its seed corpus in
# fuzz/corpus/<target>/. New inputs go to a scratch copy, so the seeds in the
# tree stay as they are. A crash, leak, time-out or sanitizer report fails
# the run; the input that caused it is kept under the scratch directory.
#   fuzz/run.sh [seconds per target] [build directory]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-30}"
build="${2:-build/fuzz}"
scratch="$(mktemp -d /tmp/vantle-fuzz.XXXXXX)"
# Reports name functions and lines, not bare addresses.
export ASAN_SYMBOLIZER_PATH="${ASAN_SYMBOLIZER_PATH:-/usr/lib/llvm-16/bin/llvm-symbolizer}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
status=0

for seeds in fuzz/corpus/*/; do
  name="$(basename "$seeds")"
  program="$build/fuzz/fuzz_$name"
  work="$scratch/$name"
  mkdir -p "$work/corpus" "$work/found"
  cp "$seeds"* "$work/corpus/"
  echo "fuzz_$name: ${seconds}s from $(ls "$seeds" | wc -l) seeds"
  if ! "$program" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$work/found/" "$work/corpus" \
      >"$work/log" 2>&1; then
    status=1
    echo "fuzz_$name FAILED; the input is in $work/found/"
    tail -n 60 "$work/log"
  fi
  grep -E "^stat::number_of_executed_units|^stat::peak_rss_mb" "$work/log" | sed "s/^/  /" || true
  echo "  corpus: $(ls "$work/corpus" | wc -l) inputs"
done

[ "$status" -eq 0 ] && rm -rf "$scratch"
exit "$status"
