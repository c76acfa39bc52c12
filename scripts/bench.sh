#!/usr/bin/env bash
# Builds and runs the benchmarks and measuring tools, one section each.
#
#   bash scripts/bench.sh [SECTION...]   sections: spool transport poll bridge (default: all)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh >/dev/null

sections=("$@")
[ ${#sections[@]} -eq 0 ] && sections=(spool transport poll bridge)

for s in "${sections[@]}"; do
  case "$s" in
    spool|transport)
      echo "== $s"
      "build/bench_$s"
      ;;
    poll)
      echo "== poll: rook send -> event block, alarm lateness"
      build/bench_poll_latency build/rook
      ;;
    bridge)
      # Two homes stand for two machines, each with its own bridge, and one local nats-server.
      echo "== bridge: raw client baseline, throughput through two bridges, rook send latency"
      if [ -x build/bench_bridge ]; then
        build/bench_bridge build/rook "${KIV_BRIDGE_MESSAGES:-1000}" "${KIV_BRIDGE_SENDS:-30}"
      else
        echo "built without the NATS bridge (libnats-dev missing): skipped"
      fi
      ;;
    *)
      echo "unknown section '$s' (spool transport poll bridge)" >&2
      exit 2
      ;;
  esac
done
