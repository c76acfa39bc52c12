#!/usr/bin/env bash
# Measures many idle `rook poll` processes in one home: idle marker present, nothing arriving,
# 500 ms interval, with a host plugin list of about 16 KiB that names the measured rook as the
# installed messenger (so no hand-off is due, as on a host that runs the installed copy).
#
# Usage: bench/idle_perches.sh COUNT [SECONDS] (default 60: two guard looks of a watched loop);
# run after a build. ROOK names the
# program to measure (default build/rook). The loops run under the default inotify limit of 128
# instances per user: inside a user namespace of their own whose limit is set to
# KIV_BENCH_INOTIFY_LIMIT (default 128) where the system allows one, else under the host's limit.
#
# Prints "name value" lines: inotify_limit (the limit that applied), inotify_namespace (1 when a
# user namespace of our own set it), perches, watched_inotify and watched_dnotify (loops holding
# an inotify instance, loops watching through directory notifications), watched (either),
# cpu_pct (share of one core of all loops together), cpu_pct_per_perch, wakeups_per_s (one
# loop's wake-ups: voluntary context switches, mean over all loops; also for the watched and the
# unwatched ones apart), pss_kib (proportional set size per loop, mean), start_s (until every
# loop was up).
set -euo pipefail
self=$(realpath "$0")
cd "$(dirname "$self")/.."
count=${1:?usage: bench/idle_perches.sh COUNT [SECONDS]}
secs=${2:-60}
limit=${KIV_BENCH_INOTIFY_LIMIT:-128}
rook=$(realpath "${ROOK:-build/rook}")
[ -x "$rook" ] || { echo "build first: bash scripts/build.sh" >&2; exit 1; }

# Into a user namespace of our own first, where its inotify limit is ours to set; the limit is
# enforced for every process inside.
if [ -z "${KIV_BENCH_IN_NAMESPACE:-}" ]; then
  if unshare -U -r true 2>/dev/null; then
    exec env KIV_BENCH_IN_NAMESPACE=1 ROOK="$rook" unshare -U -r bash "$self" "$@"
  fi
  KIV_BENCH_IN_NAMESPACE=0
fi
if [ "$KIV_BENCH_IN_NAMESPACE" = 1 ]; then
  echo "$limit" >/proc/sys/user/max_inotify_instances
  echo "inotify_limit $(cat /proc/sys/user/max_inotify_instances)"
else
  echo "inotify_limit $(cat /proc/sys/fs/inotify/max_user_instances)"
fi
echo "inotify_namespace $KIV_BENCH_IN_NAMESPACE"
echo "perches $count"

base=$(mktemp -d)
pids=()
cleanup() {
  [ "${#pids[@]}" -gt 0 ] && kill "${pids[@]}" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$base"
}
trap cleanup EXIT

# The plugin list: other plugins up to about 16 KiB, then ours.
mkdir -p "$base/profile/.claude/plugins" "$base/work"
{
  printf '{\n  "version": 2,\n  "plugins": {\n'
  for i in $(seq 0 39); do
    printf '    "plugin-%d@market": [\n      {\n        "scope": "user",\n' "$i"
    printf '        "installPath": "/home/u/.claude/plugins/cache/market/plugin-%d/1.0.%d",\n' "$i" "$i"
    printf '        "version": "1.0.%d",\n        "installedAt": "2025-01-01T00:00:00.000Z",\n' "$i"
    printf '        "lastUpdated": "2025-01-01T00:00:00.000Z",\n'
    printf '        "gitCommitSha": "0123456789abcdef0123456789abcdef01234567"\n      }\n    ],\n'
  done
  printf '    "kiv@tessel": [\n      {\n        "scope": "user",\n'
  printf '        "installPath": "%s",\n        "version": "1.10.5"\n      }\n    ]\n  }\n}\n' \
    "$(dirname "$rook")"
} >"$base/profile/.claude/plugins/installed_plugins.json"

export KIV_HOME="$base/kiv" USERPROFILE="$base/profile" HOME="$base/profile"
unset LOCALAPPDATA KIV_TRACE ROOK_SESSION_ID ROOK_HANDOFF_CHILD ROOK_UNDER_WRAPPER
cd "$base/work"
t0=$(date +%s.%N)
for i in $(seq 1 "$count"); do
  "$rook" poll "idle-$i" --force --interval-ms 500 >/dev/null 2>>"$base/err" &
  pids+=($!)
  # A few at a time, so start-up's writes to the registry do not pile up.
  (( i % 50 == 0 )) && sleep 0.2
done
# Up: every loop's idle marker is there (made once its listener is bound).
for i in $(seq 1 "$count"); do
  for _ in $(seq 1 600); do
    [ -e "$KIV_HOME/rookery/idle-$i/.idle-ready" ] && break
    sleep 0.1
  done
  [ -e "$KIV_HOME/rookery/idle-$i/.idle-ready" ] || { echo "idle-$i did not start" >&2; cat "$base/err" >&2; exit 1; }
done
t1=$(date +%s.%N)
sleep 3  # start-up's own work done

# How each loop watches: an inotify instance, directory notifications (read through a
# signalfd), or nothing.
watched=()
inotify=0 dnotify=0
for pid in "${pids[@]}"; do
  fds=$(ls -l "/proc/$pid/fd" 2>/dev/null || true)
  if grep -q 'anon_inode:inotify' <<<"$fds"; then
    inotify=$((inotify + 1)); watched+=("$pid")
  elif grep -q 'anon_inode:\[signalfd\]' <<<"$fds"; then
    dnotify=$((dnotify + 1)); watched+=("$pid")
  fi
done
echo "watched_inotify $inotify"
echo "watched_dnotify $dnotify"

# Run time in nanoseconds (schedstat) and voluntary context switches, per process.
sample() {
  for pid in "${pids[@]}"; do
    cs=$(awk '/^voluntary_ctxt_switches/ { print $2 }' "/proc/$pid/status")
    echo "$pid $(cat /proc/"$pid"/task/*/schedstat | awk '{ ns += $1 } END { print ns }') $cs"
  done
}
s0=$(date +%s.%N)
sample >"$base/a"
sleep "$secs"
sample >"$base/b"
s1=$(date +%s.%N)
for pid in "${pids[@]}"; do
  awk '/^Pss:/ { print $2 }' "/proc/$pid/smaps_rollup"
done >"$base/pss"
printf '%s\n' "${watched[@]}" >"$base/watched"

awk -v wall="$(echo "$s1 - $s0" | bc)" -v n="$count" -v start="$(echo "$t1 - $t0" | bc)" '
  FILENAME == ARGV[1] { w[$1] = 1; next }
  FILENAME == ARGV[2] { ns0[$1] = $2; cs0[$1] = $3; next }
  FILENAME == ARGV[3] {
    ns += $2 - ns0[$1]; cs = $3 - cs0[$1]
    if ($1 in w) { wcs += cs; wn++ } else { ucs += cs; un++ }
    next
  }
  { pss += $1; pn++ }
  END {
    printf "watched %d\n", wn
    printf "cpu_pct %.3f\n", 100 * ns / 1e9 / wall
    printf "cpu_pct_per_perch %.5f\n", 100 * ns / 1e9 / wall / n
    printf "wakeups_per_s %.3f\n", (wcs + ucs) / (wn + un) / wall
    if (wn) printf "wakeups_per_s_watched %.3f\n", wcs / wn / wall
    if (un) printf "wakeups_per_s_unwatched %.3f\n", ucs / un / wall
    printf "pss_kib %.0f\n", pss / pn
    printf "start_s %.1f\n", start
  }' "$base/watched" "$base/a" "$base/b" "$base/pss"
