#!/usr/bin/env bash
# Builds the project and runs both alarm delivery scenarios.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
exec build/kiv-scenarios --gtest_also_run_disabled_tests "$@"
