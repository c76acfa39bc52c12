#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into build-fuzz/ and runs each one for
# KIV_FUZZ_SECONDS (60 by default), as many at once as there are cores, starting from its seed
# corpus in fuzz/corpus/<target>.
# Inputs that reach new code are kept in build-fuzz/corpus/<target>; a finding is written to
# build-fuzz/findings/ and ends the script with exit 1. Usage: scripts/fuzz.sh [target ...]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh fuzz
seconds="${KIV_FUZZ_SECONDS:-60}"
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(frame_reader info_record alarm_file render utf8 wire)

cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DKIV_BUILD_FUZZERS=ON -DKIV_BUILD_TESTS=OFF -DKIV_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build build-fuzz -j "$(nproc)" --target "${targets[@]/#/fuzz_}"

mkdir -p build-fuzz/findings
status=0
# run_target T: one target for its time; 1 when it found a fault.
run_target() {
  local t="$1" log="build-fuzz/fuzz_$1.log"
  mkdir -p "build-fuzz/corpus/$t"
  echo "fuzz: $t for ${seconds}s" >&2
  if ! "build-fuzz/fuzz_$t" -max_total_time="$seconds" -print_final_stats=1 -rss_limit_mb=2048 \
      -artifact_prefix="build-fuzz/findings/$t-" "build-fuzz/corpus/$t" "fuzz/corpus/$t" \
      >"$log" 2>&1; then
    echo "fuzz: $t FOUND A FAULT; see $log and build-fuzz/findings/" >&2
    tail -n 40 "$log" >&2
    return 1
  fi
}

# As many targets at once as there are cores: each runs for its time on a core of its own.
cores="$(nproc)"
pids=()
for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$cores" ]; do sleep 1; done
  run_target "$t" &
  pids+=("$!")
done
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
for t in "${targets[@]}"; do
  log="build-fuzz/fuzz_$t.log"
  # libFuzzer's last status line ("#N DONE cov: C ft: F corp: ...") and its exec count.
  grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -n 1 | sed "s/^/fuzz: $t: /" >&2 || true
  grep -E '^stat::number_of_executed_units' "$log" | sed "s/^/fuzz: $t: /" >&2 || true
done
exit "$status"
