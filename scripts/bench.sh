#!/usr/bin/env bash
# Builds in Release into build-bench/ and prints one table: each figure of the real programs
# beside its baseline, measured in the same run. Loopback only; every step is bounded.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  cat <<'EOF'
Usage: bash scripts/bench.sh [--quick]

Builds rook and the benchmark programs in Release (build-bench/), then measures a live
`rook poll` and prints one table: measure | kiv | baseline | ratio | goal. Every baseline is
measured in the same run. The measures whose cost depends on a size (alarms in a file, rows
queued, records printed) run at 1,000, 10,000 and 100,000 (rook log also at 1,000,000), and a
line under the table says how each cost grows. Takes about 20 minutes after the build; --quick
takes fewer samples and stops at 10,000 (about 5 minutes, for trying the script, not for
figures: its idle perches are watched for less than one guard look). Progress goes to
standard error.
KIV_BENCH_ROOK=<path> measures that rook instead of the one built (another build's, to put
old and new side by side); the measuring programs are still the ones built here.
Exit 0 when every measure ran (whether or not it met its goal), 1 when one failed, 2 on a
bad argument.
EOF
}

quick=0
case "${1:-}" in
  "") ;;
  --quick) quick=1 ;;
  -h | --help) usage; exit 0 ;;
  *) echo "bench: unknown argument '$1' (see --help)" >&2; exit 2 ;;
esac

# Sample counts: alarms are one a second, so they set most of the run time. Many idle perches
# are watched for two guard looks (a minute each) in a full run.
if [ "$quick" = 1 ]; then
  alarms=5 silent_alarms=3 floor=20 frames=400 stored=100 idle_secs=10 sends=10 bursts=3
  many_secs=15 greps=2 follows=5 scale_rounds=2 largest=10000
else
  alarms=30 silent_alarms=8 floor=50 frames=3000 stored=600 idle_secs=40 sends=40 bursts=10
  many_secs=120 greps=7 follows=20 scale_rounds=5 largest=100000
fi

bash scripts/setup.sh bench
echo "bench: building (Release, build-bench/)" >&2
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DKIV_BUILD_TESTS=OFF \
  -DKIV_BUILD_BENCHMARKS=ON >/dev/null
cmake --build build-bench -j "$(nproc)" --target rook bench_poll_latency bench_lookup_floor bench_spool \
  bench_scale bench_mcp >/dev/null
# The bridge's figures need libnats; a build without it skips them.
cmake --build build-bench -j "$(nproc)" --target bench_bridge >/dev/null 2>&1 || true

rook=${KIV_BENCH_ROOK:-build-bench/rook}
drive=build-bench/bench_poll_latency
scale=build-bench/bench_scale
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# step NAME COMMAND...: runs one measure, its "name value" lines kept in $out/NAME; what it
# wrote on standard error is shown only when it fails.
step() {
  local name=$1
  shift
  echo "bench: $name" >&2
  "$@" >"$out/$name" 2>"$out/$name.err" || {
    cat "$out/$name.err" >&2
    echo "bench: $name failed" >&2
    exit 1
  }
}

step floor "$drive" "$rook" sleep-floor "$floor"
step alarms "$drive" "$rook" alarms "$alarms"
step silent "$drive" "$rook" alarms-silent "$silent_alarms"
step sync "$drive" "$rook" alarms-sync "$alarms"
step silent_sync "$drive" "$rook" alarms-silent-sync "$silent_alarms"
step alarm_add "$scale" "$rook" alarm-add "$scale_rounds" "$largest"
step alarm_pending "$scale" "$rook" alarm-pending "$scale_rounds" "$largest"
step alarm_startup "$scale" "$rook" alarm-startup "$scale_rounds" "$largest"
step drain "$scale" "$rook" drain "$scale_rounds" "$largest"
step big_frame "$scale" "$rook" big-frame "$scale_rounds"
step log_print "$scale" "$rook" log-print "$scale_rounds" "$largest"
step alarm_burst "$drive" "$rook" alarm-burst "$bursts"
step raw "$drive" "$rook" raw-burst "$frames"
step burst "$drive" "$rook" burst "$frames"
step sqlite build-bench/bench_spool --benchmark_filter='BM_enqueue_batched_baseline' \
  --benchmark_min_time=1 --benchmark_format=csv
step stored "$drive" "$rook" burst-stored "$stored"
step journal "$drive" "$rook" journal-cost "$frames"
step socket "$drive" "$rook" socket-burst "$frames"
step loggrep "$drive" "$rook" log-grep "$greps"
step follow "$drive" "$rook" log-follow "$follows"
step cost "$drive" "$rook" send-cost "$sends"
step idle env ROOK="$rook" bash bench/poll_idle.sh "$idle_secs"
step idle100 env ROOK="$rook" bash bench/idle_perches.sh 100 "$many_secs"
step idle1000 env ROOK="$rook" bash bench/idle_perches.sh 1000 "$many_secs"
step storm "$drive" "$rook" storm 10
step mcp build-bench/bench_mcp "$rook" "$sends"

# The Google Benchmark figure (its CSV column items_per_second) as a "name value" line.
awk -F, '/^name,/ { for (i = 1; i <= NF; ++i) if ($i == "items_per_second") c = i; next }
         c && NF >= c { print "rows_per_s", $c; exit }' "$out/sqlite" >"$out/sqlite.txt"
sed -E -n 's/.*= ([0-9.]+)% of one core; RSS ([0-9.]+) MiB \(peak ([0-9.]+) MiB\).*/cpu_pct \1\
rss_mib \3/p' "$out/idle" >"$out/idle.txt"

val() { awk -v k="$2" '$1 == k { print $2; found = 1 } END { if (!found) print "nan" }' "$out/$1"; }
count() { awk -v k="$2" '$1 == k { printf "%d", $2; found = 1 } END { if (!found) print "?" }' "$out/$1"; }

# row MEASURE KIV BASELINE UNIT GOAL_TEXT GOAL_TEST: GOAL_TEST is an awk condition on k (kiv)
# and b (baseline), unused when GOAL_TEXT is "-"; BASELINE is "-" where there is none. A kiv
# figure that ran into its bound has a leading ">=" and counts as the number after it.
row_awk='function fmt(x) { return sprintf(x < 1 ? "%.3f" : x < 10 ? "%.2f" : x < 1000 ? "%.1f" : "%.0f", x) }
BEGIN {
  bounded = k ~ /^>=/; sub(/^>=/, "", k); k += 0
  kv = (bounded ? ">=" : "") fmt(k) " " u
  if (b == "-") { bv = "-"; r = "-" } else {
    b += 0; bv = fmt(b) " " u; r = b > 0 ? fmt(k / b) "x" : "-"
  }
  if (g != "-") g = g ((GOAL) ? " (met)" : " (missed)")
  printf "%s|%s|%s|%s|%s", m, kv, bv, r, g
}'
sizes=(1000 10000 100000)
[ "$largest" = 100000 ] || sizes=(1000 10000)
log_sizes=("${sizes[@]}" "$((largest * 10))")
size_text() { echo "$1" | sed -E ':a; s/([0-9])([0-9]{3})($|,)/\1,\2\3/; ta'; }

rows=()
row() {
  rows+=("$(awk -v m="$1" -v k="$2" -v b="$3" -v u="$4" -v g="$5" "${row_awk/GOAL/$6}")")
}

late() { # the lateness figure of a step, marked when some alarms hit the bound
  local v
  v=$(val "$1" "alarm_lateness_ms_$2")
  [ "$(count "$1" alarm_lateness_missed)" = 0 ] || v=">=$v"
  echo "$v"
}

row "alarm lateness p99, 500 ms interval" "$(late alarms p99)" "$(val floor sleep_floor_ms_p99)" \
  ms "<= 3 ms p99" "k <= 3"
row "alarm lateness median, 500 ms interval" "$(late alarms median)" \
  "$(val floor sleep_floor_ms_median)" ms "-" "1"
row "100 alarms due at start-up: start to all stored (median)" \
  "$(val alarm_burst alarm_burst_ms_median)" - ms "-" "1"
row "frames from 8 senders, idle marker present" "$(val burst burst_msgs_per_s)" "$(val raw raw_msgs_per_s)" \
  msg/s ">= 10000 msg/s or >= 1/3 raw" "k >= 10000 || k * 3 >= b"
row "frames from 8 senders, idle marker absent" "$(val stored stored_msgs_per_s)" \
  "$(val sqlite.txt rows_per_s)" msg/s ">= 2000 msg/s" "k >= 2000"
row "frames from 8 senders, idle marker present: journal on vs off" \
  "$(val journal burst_journal_on_msgs_per_s)" "$(val journal burst_journal_off_msgs_per_s)" msg/s \
  ">= 0.95x journal off" "k >= 0.95 * b"
row "frames from 8 senders, idle marker absent: journal on vs off" \
  "$(val journal stored_journal_on_msgs_per_s)" "$(val journal stored_journal_off_msgs_per_s)" \
  msg/s ">= 0.95x journal off" "k >= 0.95 * b"
row "frames from 8 senders, idle marker present: local socket vs TCP" \
  "$(val socket socket_burst_msgs_per_s)" "$(val socket tcp_burst_msgs_per_s)" msg/s \
  ">= 1x TCP" "k >= b"
row "rook log --since '1 hour ago' --grep, 1M records over a day" \
  "$(val loggrep log_grep_day_ms_median)" - ms "<= 200 ms" "k <= 200"
row "the same, all 1M records in the last hour" "$(val loggrep log_grep_hour_ms_median)" - ms \
  "<= 200 ms" "k <= 200"
row "rook log --follow: a new record to its line (median)" "$(val follow log_follow_ms_median)" \
  - ms "<= 1000 ms" "k <= 1000"
row "alarm lateness p99, 3 silent peers, 10 s interval" "$(late silent p99)" \
  "$(val floor sleep_floor_ms_p99)" ms "<= 20 ms p99" "k <= 20"
row "alarm lateness median, 3 silent peers, 10 s" "$(late silent median)" \
  "$(val floor sleep_floor_ms_median)" ms "-" "1"
row "alarm lateness p99, 500 ms, another process syncing files" "$(late sync p99)" \
  "$(val floor sleep_floor_ms_p99)" ms "<= 20 ms p99" "k <= 20"
row "the same with 3 silent peers, 10 s interval" "$(late silent_sync p99)" \
  "$(val floor sleep_floor_ms_p99)" ms "<= 20 ms p99" "k <= 20"
for n in "${sizes[@]}"; do
  row "rook alarm adding one alarm to a file of $(size_text "$n")" \
    "$(val alarm_add "alarm_add_${n}_ms")" "$(val alarm_add "alarm_add_floor_${n}_ms")" ms \
    "<= 1.5x floor" "k <= 1.5 * b"
done
for n in "${sizes[@]}"; do
  row "lateness of one firing, $(size_text "$n") alarms pending (median)" \
    "$(val alarm_pending "alarm_pending_${n}_ms")" "$(val floor sleep_floor_ms_median)" ms \
    "<= 20 ms" "k <= 20"
done
for n in "${sizes[@]}"; do
  row "$(size_text "$n") alarms due at start-up: cost per alarm to printed" \
    "$(val alarm_startup "alarm_startup_${n}_us")" "$(val alarm_startup "alarm_startup_${sizes[0]}_us")" \
    us "flat: <= 1.5x at $(size_text "${sizes[0]}")" "k <= 1.5 * b"
done
for n in "${sizes[@]}"; do
  row "start-up drain of $(size_text "$n") queued rows, to the last block" \
    "$(val drain "drain_${n}_ms")" "$(val drain "drain_floor_${n}_ms")" ms "<= 10x sqlite3" \
    "k <= 10 * b"
done
row "a 16 MiB frame to its printed block" "$(val big_frame big_frame_ms)" \
  "$(val big_frame big_frame_floor_ms)" ms "<= 5x raw loopback" "k <= 5 * b"
for n in "${log_sizes[@]}"; do
  row "rook log printing $(size_text "$n") records" "$(val log_print "log_print_${n}_ms")" \
    "$(val log_print "log_print_floor_${n}_ms")" ms "<= 1.5x sqlite3" "k <= 1.5 * b"
done
for n in "${log_sizes[@]}"; do
  row "rook log printing $(size_text "$n") records: peak RSS" \
    "$(val log_print "log_print_rss_${n}_mib")" - MiB "<= 64 MiB" "k <= 64"
done
row "idle rook poll, 500 ms: CPU" "$(val idle.txt cpu_pct)" - "% core" "<= 0.1 %" "k <= 0.1"
row "idle rook poll, 500 ms: peak RSS" "$(val idle.txt rss_mib)" - MiB "<= 8 MiB" "k <= 8"
row "rook send to a live perch: CPU (median)" "$(val cost send_cpu_ms_median)" \
  "$(val cost true_cpu_ms_median)" ms "<= 2x /bin/true" "k <= 2 * b"
row "a process that only looks the perch up: CPU" "$(val cost lookup_cpu_ms_median)" \
  "$(val cost true_cpu_ms_median)" ms "-" "1"
row "rook send CPU beside the look-up alone" "$(val cost send_cpu_ms_median)" \
  "$(val cost lookup_cpu_ms_median)" ms "<= 1.2x look-up" "k <= 1.2 * b"
row "rook send to a live perch: wall (median)" "$(val cost send_wall_ms_median)" \
  "$(val cost true_wall_ms_median)" ms "<= 2x /bin/true" "k <= 2 * b"
row "100 idle perches, 16 KiB plugin list: CPU" "$(val idle100 cpu_pct)" - "% core" "<= 0.5 %" \
  "k <= 0.5"
row "1,000 idle perches, 16 KiB plugin list: CPU" "$(val idle1000 cpu_pct)" - "% core" \
  "<= 5 %" "k <= 5"
row "watched idle perch: wake-ups (of 100)" "$(val idle100 wakeups_per_s_watched)" - /s \
  "<= 0.1 /s" "k <= 0.1"
row "watched idle perch: wake-ups (of 1,000)" "$(val idle1000 wakeups_per_s_watched)" - /s \
  "<= 0.1 /s" "k <= 0.1"
row "idle perch: PSS (mean of 1,000)" "$(awk '$1 == "pss_kib" { print $2 / 1024 }' "$out/idle1000")" \
  - MiB "-" "1"
row "60 perches x 10 rook sends: printed once" "$(val storm storm_printed_once)" \
  "$(val storm storm_messages)" msgs "all of them" "k == b"
row "60 perches x 10 rook sends: send to print p99" "$(val storm storm_latency_ms_p99)" - ms "-" \
  "1"
row "60 perches x 10 rook sends: first send to last print" "$(val storm storm_wall_ms)" - ms "-" \
  "1"
row "MCP send to the block on a live perch (median)" "$(val mcp mcp_send_ms_median)" \
  "$(val mcp rook_send_ms_median)" ms "<= 1.5x rook send" "k <= 1.5 * b"
row "MCP wait waking after a send (median)" "$(val mcp mcp_wake_ms_median)" - ms "<= 10 ms" \
  "k <= 10"

{
  echo "measure|kiv|baseline|ratio|goal"
  printf '%s\n' "${rows[@]}"
} | awk -F'|' '
  { for (i = 1; i <= NF; ++i) { cell[NR, i] = $i; if (length($i) > w[i]) w[i] = length($i) } }
  END {
    for (r = 1; r <= NR; ++r) {
      line = ""
      for (i = 1; i <= 5; ++i) line = line sprintf("%s%-*s", (i > 1 ? " | " : ""), w[i], cell[r, i])
      print line
      if (r == 1) { sep = ""; for (i = 1; i <= 5; ++i) sep = sep (i > 1 ? "-+-" : "") sprintf("%*s", w[i], ""); gsub(/ /, "-", sep); print sep }
    }
  }'

# growth LABEL FILE KIV_NAME FLOOR_NAME PER: the exponent k of cost ~ n^k between the smallest
# and the largest size, for kiv and its floor ("-" for none); names hold N for the size; PER
# is 1 when the figure is a cost per item (then the whole cost's exponent is shown).
# missed FILE PREFIX: the sum of PREFIX_<size>_* lines of FILE.
missed() { awk -v p="$2_" 'index($1, p) == 1 { n += $2 } END { printf "%d", n }' "$out/$1"; }

growth() {
  local first=${5:-${sizes[0]}} last=${6:-${sizes[-1]}}
  awk -v label="$1" -v a="$(val "$2" "${3//N/$first}")" -v b="$(val "$2" "${3//N/$last}")" \
    -v fa="$( [ "$4" = - ] && echo nan || val "$2" "${4//N/$first}")" \
    -v fb="$( [ "$4" = - ] && echo nan || val "$2" "${4//N/$last}")" -v per="$7" \
    -v n1="$first" -v n2="$last" 'function k(x, y) {
      if (x + 0 <= 0 || y + 0 <= 0 || x == "nan" || y == "nan") return "?"
      return sprintf("%.2f", log(y / x) / log(n2 / n1) + per)
    }
    BEGIN { s = label ": n^" k(a, b); if (fa != "nan") s = s " (floor n^" k(fa, fb) ")"; print s }'
}
growth_lines=(
  "$(growth "rook alarm" alarm_add alarm_add_N_ms alarm_add_floor_N_ms "" "" 0)"
  "$(growth "firing lateness" alarm_pending alarm_pending_N_ms - "" "" 0)"
  "$(growth "alarms due at start-up" alarm_startup alarm_startup_N_us - "" "" 1)"
  "$(growth "start-up drain" drain drain_N_ms drain_floor_N_ms "" "" 0)"
  "$(growth "rook log" log_print log_print_N_ms log_print_floor_N_ms "${log_sizes[0]}" \
     "${log_sizes[-1]}" 0)"
  "$(growth "rook log's peak RSS" log_print log_print_rss_N_mib - "${log_sizes[0]}" \
     "${log_sizes[-1]}" 0)"
)

cat <<EOF

how each cost grows with the size, smallest to largest (n^1 grows as the work does):
$(printf '  %s\n' "${growth_lines[@]}")

baselines: alarm rows, a thread sleeping until an instant (the scheduling floor); senders with
the idle marker present, the same senders against a plain accept-and-read loop; stored, SQLite
with one connection and 100 rows per transaction; rook send, /bin/true. The journal rows
compare the same two measures with KIV_JOURNAL=on and off: the median of 9 rounds each, in
alternating order and each in a fresh home (stored with half as many frames); the socket row,
the same senders writing kiv's local frames to the perch's local socket against TCP frames,
the median of 7 rounds each, taken the same way. The grep rows
time the whole rook log process over a journal of 1,000,000 records (one body in 1000
matches), spread evenly over the last 24 hours or all within the last hour; the follow row, a
record written as a poll loop writes one, to its line on a running rook log --follow.
The look-up row is a
process that only opens the registry and reads one row, against /bin/true: the part of a
sender's cost that any program reading the registry pays. The syncing process writes 1 MiB
and fsyncs it, over and over, on the home's file system. The sized rows, each the median of
$scale_rounds rounds (fewer at the largest size) alternating with its floor: rook alarm beside
a process that reads the file, parses it with nlohmann, appends, writes, renames and syncs it;
the lateness of one alarm set among those pending, beside the sleeping thread; alarms already
due when rook poll starts, from its start to the last block; queued rows, from the start to
the last block, beside sqlite3 reading the same rows; the 16 MiB frame, from its connection
to its block, beside the same bytes written and read over a raw loopback connection; rook
log printing every record to a pipe, beside sqlite3 running the same query. The MCP rows:
a send tool call of a running rook mcp session, from its request to the perch's block, beside a
rook send process to the same block, taken in turn; a wait tool call that sleeps, from the
start of a send to its perch to the tool's result. Ratio is kiv/baseline.
burst: $(count burst burst_printed) of $frames printed, $(count burst burst_doubled) doubled; \
stored: $(count stored stored_lost) of $stored not stored; \
rook send: $(count cost send_cost_lost) of $sends not printed; \
MCP send: $(count mcp mcp_send_missed) of $sends not printed.
alarms past their bound: $(count alarms alarm_lateness_missed) of $alarms (500 ms), \
$(count silent alarm_lateness_missed) of $silent_alarms (silent peers); \
alarm bursts not all printed: $(count alarm_burst alarm_burst_missed) of $bursts; \
past their bound while a process syncs: $(count sync alarm_lateness_missed) of $alarms, \
$(count silent_sync alarm_lateness_missed) of $silent_alarms (silent peers).
rounds past their bound: alarm firing $(missed alarm_pending alarm_pending_missed), \
start-up alarms $(missed alarm_startup alarm_startup_missed), \
drain $(missed drain drain_missed), 16 MiB frame $(count big_frame big_frame_missed); \
runs that failed: rook alarm $(missed alarm_add alarm_add_failed), \
rook log $(missed log_print log_print_failed).
many idle perches: inotify limit $(count idle1000 inotify_limit) per user \
($( [ "$(count idle1000 inotify_namespace)" = 1 ] && echo "set in a user namespace of their own" \
  || echo "the host's: no user namespace here")); of 1,000, $(count idle1000 watched_inotify) \
watched through inotify, $(count idle1000 watched_dnotify) through directory notifications; \
measured over $many_secs s each.
storm: $(count storm storm_doubled) doubled, $(count storm storm_lost) lost, \
$(count storm storm_send_failed) sends failed; baseline column: messages sent.
EOF

# Across machines: two homes stand for two machines, each with its own bridge, and one local
# nats-server; beside a raw publish/consume loop of the same client library.
if [[ -x build-bench/bench_bridge ]] && command -v nats-server >/dev/null; then
  echo
  echo "bridge (two homes as machines m1 and m2, one local nats-server, raw client beside):"
  build-bench/bench_bridge "$rook" "${KIV_BRIDGE_MESSAGES:-1000}" \
    "${KIV_BRIDGE_SENDS:-30}" || echo "bridge measures failed" >&2
fi
