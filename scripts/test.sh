#!/usr/bin/env bash
# Builds the project and runs every test through CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh test
bash scripts/build.sh
ctest --test-dir build --output-on-failure -j "$(nproc)" --timeout 300 "$@"
