# Times the steps of a run and prints them at its end, so every CI log shows
# where the time went. Sourced by .ci/run and scripts/cross-mipsel.sh; the
# times go to the file VANTLE_STEP_TIMES names, which .ci/run sets for both.
#   step NAME COMMAND...   runs COMMAND, adds "NAME SECONDS" to the file
#   print_steps            prints the table, the slowest step named
step() {
  local name="$1" start status=0
  shift
  start=$EPOCHREALTIME
  # A subshell outside any || list, so that set -e still holds in a shell
  # function the step runs.
  set +e
  (set -e; "$@")
  status=$?
  set -e
  if [ -n "${VANTLE_STEP_TIMES:-}" ]; then
    awk -v name="$name" -v a="$start" -v b="$EPOCHREALTIME" -v s="$status" \
      'BEGIN { printf "%s %.1f %s\n", name, b - a, s == 0 ? "ok" : "FAILED(" s ")" }' \
      >> "$VANTLE_STEP_TIMES"
  fi
  return "$status"
}

print_steps() {
  [ -s "${VANTLE_STEP_TIMES:-}" ] || return 0
  echo
  echo "Step times ($(nproc) cores):"
  awk '{ printf "  %-24s %8.1f s  %s\n", $1, $2, $3; total += $2
         if ($2 > most) { most = $2; slowest = $1 } }
       END { printf "  %-24s %8.1f s  (%.1f min)\n  slowest: %s\n", "total", total, total / 60, slowest }' \
    "$VANTLE_STEP_TIMES"
}
