#!/usr/bin/env bash
# Cross-builds kiv for 64-bit Windows (mingw-w64) into build-win/ and runs, under wine, every
# unit test through CTest and then both alarm scenarios. Installs what is missing first.
#
#   bash scripts/test-windows.sh [CTEST_ARGS...]
#
# KIV_WINDOWS_TIMEOUT bounds the wine part (default 1800 s).
set -euo pipefail
cd "$(dirname "$0")/.."
repo="$PWD"

bash scripts/setup-windows.sh "$repo/build-win/third_party/sqlite"

cmake -S . -B build-win -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-w64-x86_64.cmake" \
  -DKIV_SQLITE_AMALGAMATION_DIR="$repo/build-win/third_party/sqlite" \
  -DKIV_GTEST_SOURCE_DIR=/usr/src/googletest \
  -DKIV_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build build-win -j "$(nproc)"

# Tests that only make sense on POSIX (scripts/windows-excluded-tests.txt says why).
excluded="$(sed -e 's/#.*//' -e 's/[[:space:]]*$//' -e '/^$/d' -e 's/\./\\./g' \
  scripts/windows-excluded-tests.txt | sed 's/.*/^&$/' | paste -sd '|')"
export KIV_EXCLUDED_TESTS="$excluded"

# One wine session for both steps: prefix, persistent wineserver and warm-up, always stopped.
bash scripts/run-under-wine.sh --timeout "${KIV_WINDOWS_TIMEOUT:-1800}" -- bash -c '
  set -eo pipefail
  run_tests() {
    ctest --test-dir build-win --output-on-failure -j 4 --timeout 300 -E "$KIV_EXCLUDED_TESTS" "$@"
  }
  # A failure is a failure, with one exception: on a loaded machine wine now and then cannot
  # start a process at all. Tests that failed only so run once more; any other failure stands.
  if ! run_tests "$@"; then
    verdicts="$(awk -f scripts/wine-start-failures.awk build-win/Testing/Temporary/LastTest.log)"
    if [ -z "$verdicts" ] || grep -q "^test " <<<"$verdicts"; then exit 1; fi
    echo "test-windows: wine could not start these; running them once more:" $(cut -d" " -f2- <<<"$verdicts") >&2
    run_tests --rerun-failed
  fi
  # The same exception for the scenario program: once more only when wine could not start it.
  scenarios_log="build-win/Testing/Temporary/scenarios.log"
  if ! "$WINELOADER" build-win/kiv-scenarios.exe --gtest_also_run_disabled_tests </dev/null \
      2>&1 | tee "$scenarios_log"; then
    if [ -s "$scenarios_log" ] && ! grep -q "^wine client error:" "$scenarios_log"; then exit 1; fi
    echo "test-windows: wine could not start kiv-scenarios; running it once more" >&2
    "$WINELOADER" build-win/kiv-scenarios.exe --gtest_also_run_disabled_tests </dev/null
  fi
' test-windows "$@"
