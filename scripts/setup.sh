#!/usr/bin/env bash
# Installs the Debian packages that a task needs, only those that are missing.
# Usage: scripts/setup.sh [build|test|fuzz|bench ...]   (build by default)
#   build  compiling kiv and running the scenarios (the bridge's NATS client included)
#   test   build, and what the tests start or inspect: nats-server, openssl, the package tools
#   fuzz   build, and clang with its runtime libraries for the libFuzzer targets
#   bench  test, as the benchmarks also measure the bridge through a nats-server, and sqlite3
set -euo pipefail

build=(g++ cmake make pkg-config libsqlite3-dev nlohmann-json3-dev libcli11-dev
       libgtest-dev libbenchmark-dev tzdata libnats-dev libssl-dev)
# dpkg-shlibdeps computes the package's dependencies; openssl makes the tests' certificates;
# tmux is the terminal that `rook top` is tested on; python3 reads the TOML that
# `rook mcp --print-config codex` prints, and (with node) the poll loop's output as a host's
# line reader does; systemd-analyze (in systemd) verifies the packaged units
test=(nats-server dpkg-dev file openssl tmux python3 systemd)
# node and npm run the official MCP client that `rook mcp` is tested with (installed by
# scripts/npm-install.sh, below); a node of another origin may bring its own npm, which
# Debian's npm package would conflict with, so only missing commands are installed
node_tools=()
command -v node >/dev/null || node_tools+=(nodejs)
command -v npm >/dev/null || node_tools+=(npm)
# sqlite3 reads the same rows as kiv does, beside it, in the benchmarks
bench=(sqlite3)
fuzz=(clang libclang-rt-14-dev)

packages=("${build[@]}")
npm_clients=0
for task in "${@:-build}"; do
  case "$task" in
    build) ;;
    test) packages+=("${test[@]}" "${node_tools[@]}"); npm_clients=1 ;;
    bench) packages+=("${test[@]}" "${bench[@]}" "${node_tools[@]}"); npm_clients=1 ;;
    fuzz) packages+=("${fuzz[@]}") ;;
    *) echo "setup: unknown task $task (build, test, fuzz or bench)" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}" >&2
  sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || { echo "setup: need root (or sudo) to install ${missing[*]}" >&2; exit 1; }
    sudo=(sudo)
  fi
  export DEBIAN_FRONTEND=noninteractive
  # Another apt run (an unattended upgrade, say) may hold the lock for a while.
  "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 update -qq
  "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}"
fi

# The npm clients the tests drive rook with, pinned by their lock file, in a cache of their own.
if [ "$npm_clients" -eq 1 ]; then
  bash "$(dirname "$0")/npm-install.sh" >/dev/null
fi
