#!/usr/bin/env bash
# Measures an idle `rook poll`: idle marker present, nothing arriving, 500 ms interval.
# Prints the CPU share of one core and the resident memory (now and peak) over the window.
# Usage: bench/poll_idle.sh [seconds] (default 60); run after a build. ROOK names the program
# to measure (default build/rook).
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-60}
rook=${ROOK:-build/rook}
[ -x "$rook" ] || { echo "build first: bash scripts/build.sh" >&2; exit 1; }

home=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$home"' EXIT
KIV_HOME="$home" USERPROFILE="$home" HOME="$home" "$rook" poll idle-bench --force --interval-ms 500 \
  >/dev/null 2>"$home/err" &
pid=$!
sleep 2  # start-up done, listener bound, idle marker present

# CPU seconds of all the loop's threads: run time in nanoseconds from schedstat where the kernel
# keeps it, else user + system clock ticks (10 ms steps, too coarse for short windows).
cpu_secs() {
  if [ -r "/proc/$pid/schedstat" ]; then
    cat "/proc/$pid"/task/*/schedstat | awk '{ ns += $1 } END { printf "%.6f", ns / 1e9 }'
  else
    awk -v hz="$(getconf CLK_TCK)" '{ printf "%.6f", ($14 + $15) / hz }' "/proc/$pid/stat"
  fi
}
c0=$(cpu_secs); s0=$(date +%s.%N)
sleep "$secs"
c1=$(cpu_secs); s1=$(date +%s.%N)
hwm=$(awk '/VmHWM/ {print $2}' "/proc/$pid/status")
rss=$(awk '/VmRSS/ {print $2}' "/proc/$pid/status")

awk -v c0="$c0" -v c1="$c1" -v s0="$s0" -v s1="$s1" -v hwm="$hwm" -v rss="$rss" 'BEGIN {
  wall = s1 - s0; cpu = c1 - c0;
  printf "idle rook poll over %.1f s: cpu %.4f s = %.3f%% of one core; RSS %.2f MiB (peak %.2f MiB)\n",
         wall, cpu, 100 * cpu / wall, rss / 1024, hwm / 1024 }'
