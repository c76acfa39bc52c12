#!/usr/bin/env bash
# Installs the npm packages that tests drive rook with (scripts/npm/package.json, pinned by its
# package-lock.json) into a cache outside the source tree, once for every checkout, and again
# only when the lock file changed.
#   bash scripts/npm-install.sh              install when missing; print the directory
#   bash scripts/npm-install.sh COMMAND...   then run COMMAND with KIV_NPM_DIR set to it
# KIV_NPM_DIR chooses the directory (default: $XDG_CACHE_HOME/kiv/npm, else ~/.cache/kiv/npm).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
dir="${KIV_NPM_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/kiv/npm}"
mkdir -p "$dir"
command -v npm >/dev/null || { echo "npm-install: npm is missing (bash scripts/setup.sh test)" >&2; exit 1; }
(
  # One installer at a time, whichever checkout it runs from.
  flock 9
  if ! cmp -s "$here/npm/package-lock.json" "$dir/package-lock.json" ||
     [ ! -d "$dir/node_modules/@modelcontextprotocol/sdk" ]; then
    cp "$here/npm/package.json" "$here/npm/package-lock.json" "$dir/"
    echo "npm-install: installing the test clients into $dir" >&2
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error >&2)
  fi
) 9>"$dir.lock"
if [ $# -eq 0 ]; then
  echo "$dir"
else
  KIV_NPM_DIR="$dir" exec "$@"
fi
