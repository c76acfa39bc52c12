#!/usr/bin/env bash
# Builds the project twice more, each into its own directory, and runs the whole CTest suite
# (both alarm scenarios included) on each build:
#   build-asan/  -fsanitize=address,undefined, stopping at the first report
#   build-tsan/  -fsanitize=thread, stopping at the first report
# The delivery stress run (label "stress") stays out, as in scripts/test.sh.
# Usage: scripts/test-sanitizers.sh [asan|tsan ...] (both by default). Prints how long each
# leg took to build and to test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh test
legs=("$@")
[ ${#legs[@]} -eq 0 ] && legs=(asan tsan)

asan_options="halt_on_error=1:abort_on_error=1:detect_leaks=1:detect_stack_use_after_return=1"
ubsan_options="halt_on_error=1:abort_on_error=1:print_stacktrace=1"
tsan_options="halt_on_error=1:abort_on_error=1:second_deadlock_stack=1"

for leg in "${legs[@]}"; do
  case "$leg" in
    # g++ 12 warns of values "maybe used uninitialized" inside libstdc++'s <regex> once
    # AddressSanitizer instruments it; the warning is known to be false under that option.
    asan) flags="-fsanitize=address,undefined -fno-sanitize-recover=all -Wno-maybe-uninitialized" ;;
    tsan) flags="-fsanitize=thread" ;;
    *) echo "test-sanitizers: unknown leg '$leg' (asan or tsan)" >&2; exit 2 ;;
  esac
  flags="$flags -fno-omit-frame-pointer"
  echo "test-sanitizers: $leg" >&2
  began=$SECONDS
  # Reports also go to files: a program the tests start may be stopped by its report without
  # the test noticing (a loop that was about to be killed anyway, say).
  reports="$PWD/build-$leg/sanitizer-reports"
  rm -rf "$reports" && mkdir -p "$reports"
  export ASAN_OPTIONS="$asan_options:log_path=$reports/asan"
  export UBSAN_OPTIONS="$ubsan_options:log_path=$reports/ubsan"
  export TSAN_OPTIONS="$tsan_options:log_path=$reports/tsan:suppressions=$PWD/scripts/tsan-suppressions.txt"
  # Line tables (-g1) are all a report needs, and much quicker to build than full debug data.
  cmake -S . -B "build-$leg" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIV_BUILD_BENCHMARKS=OFF \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
    -DKIV_TEST_TIMEOUT=600 \
    -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_C_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
  cmake --build "build-$leg" -j "$(nproc)"
  built=$SECONDS
  echo "test-sanitizers: $leg built in $((built - began))s" >&2
  status=0
  ctest --test-dir "build-$leg" --output-on-failure -j "$(nproc)" --timeout 600 -LE stress ||
    status=$?
  echo "test-sanitizers: $leg tested in $((SECONDS - built))s" >&2
  if [ -n "$(ls -A "$reports")" ]; then
    echo "test-sanitizers: $leg: the sanitizer reported, see $reports:" >&2
    head -n 60 "$reports"/* >&2
    status=1
  fi
  [ "$status" -eq 0 ] || exit "$status"
done
