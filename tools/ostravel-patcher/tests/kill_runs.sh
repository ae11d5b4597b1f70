# shellcheck shell=bash
# What the kill tests share (sourced): runs of the patcher killed at random moments.
#
#   kill_runs KILLS LONGEST_MS LOG PATCHER ARG...
# Starts PATCHER ARG... KILLS times and kills each run with SIGKILL after 20 ms to
# LONGEST_MS (below 1000); a run that ends first must succeed. Then one more run must
# finish. The output of the last run is in LOG; a failure prints it and exits the script.
kill_runs() {
  local kills="$1" longest="$2" log="$3"
  shift 3
  local finished_early=0 i pid
  for ((i = 1; i <= kills; i++)); do
    "$@" >"$log" 2>&1 &
    pid=$!
    sleep "0.$(printf '%03d' $((RANDOM % (longest - 20) + 20)))"
    if kill -KILL "$pid" 2>/dev/null; then
      wait "$pid" 2>/dev/null || true
    else
      wait "$pid" || { echo "run $i failed on its own:"; cat "$log"; exit 1; }
      finished_early=$((finished_early + 1))
    fi
  done
  echo "killed $((kills - finished_early)) of $kills runs"
  if ! "$@" >"$log" 2>&1; then
    echo "the final run failed:"
    cat "$log"
    exit 1
  fi
}
