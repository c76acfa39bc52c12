#!/usr/bin/env bash
# Run a command (typically ctest on a mingw-w64 build tree) with a ready,
# headless wine environment, and always shut wine down afterwards.
#
#   run-under-wine.sh [--timeout SECONDS] [--prefix DIR | --fresh] -- COMMAND [ARGS...]
#
#   --timeout S  overall bound for COMMAND (default: $WINE_RUN_TIMEOUT or 1800);
#                on expiry COMMAND gets SIGTERM, then SIGKILL 15 s later (exit 124/137)
#   --prefix D   WINEPREFIX to use/create (default: $WINEPREFIX, else
#                ${XDG_CACHE_HOME:-$HOME/.cache}/wine-x86_64-test); kept for reuse
#   --fresh      use a throw-away WINEPREFIX in a temp dir (removed at exit)
#
# Exit status is COMMAND's (124 on timeout).
#
# Example:
#   run-under-wine.sh --timeout 1200 -- ctest --test-dir build-win --output-on-failure
set -euo pipefail

timeout_s="${WINE_RUN_TIMEOUT:-1800}"
prefix="${WINEPREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/wine-x86_64-test}"
fresh=0
while [[ $# -gt 0 ]]; do
  case "$1" in
    --timeout) timeout_s="$2"; shift 2 ;;
    --prefix) prefix="$2"; shift 2 ;;
    --fresh) fresh=1; shift ;;
    --) shift; break ;;
    -*) echo "run-under-wine.sh: unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
if [[ $# -eq 0 ]]; then
  echo "usage: run-under-wine.sh [--timeout S] [--prefix DIR|--fresh] -- COMMAND [ARGS...]" >&2
  exit 2
fi

# Debian 12 ships the 64-bit loader as /usr/lib/wine/wine64 (no wine64 on PATH);
# /usr/bin/wine is a wrapper that falls back to it when wine32 is absent.
wine_bin=""
for c in wine64 /usr/lib/wine/wine64 wine; do
  if command -v "$c" >/dev/null 2>&1; then wine_bin="$(command -v "$c")"; break; fi
done
wineserver_bin=""
for c in wineserver /usr/lib/wine/wineserver64 /usr/lib/wine/wineserver; do
  if command -v "$c" >/dev/null 2>&1; then wineserver_bin="$(command -v "$c")"; break; fi
done
if [[ -z "$wine_bin" || -z "$wineserver_bin" ]]; then
  echo "run-under-wine.sh: wine not installed (run setup-windows.sh)" >&2
  exit 127
fi

if [[ $fresh -eq 1 ]]; then
  prefix="$(mktemp -d "${TMPDIR:-/tmp}/wineprefix.XXXXXX")"
fi
mkdir -p "$prefix"

# Headless and quiet:
#  - no DISPLAY/WAYLAND_DISPLAY: console programs need none; with them unset wine
#    never tries to open windows (and cannot hang on an unreachable X server)
#  - WINEDEBUG=-all: no fixme/err chatter mixed into test output
#  - mscoree/mshtml disabled: wineboot does not try to install wine-mono / gecko
export WINEPREFIX="$prefix"
export WINEARCH=win64
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
unset DISPLAY WAYLAND_DISPLAY
export WINELOADER="$wine_bin"

cleanup() {
  local rc=$?
  # Ask every wine process of this prefix to end, then wait (bounded) for the server.
  "$wineserver_bin" -k >/dev/null 2>&1 || true
  timeout 20 "$wineserver_bin" -w >/dev/null 2>&1 || true
  if [[ $fresh -eq 1 ]]; then rm -rf "$prefix"; fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# One-time prefix creation (a few seconds; rerun when wine's version changes).
stamp="$prefix/.prepared-for"
wine_ver="$("$wine_bin" --version 2>/dev/null || echo unknown)"
if [[ ! -f "$stamp" || "$(cat "$stamp")" != "$wine_ver" || ! -d "$prefix/drive_c/windows" ]]; then
  start=$(date +%s)
  # wineboot starts its own wineserver; keep its output (and inherited fds) away
  # from the caller so nothing holds a pipe open after wineboot returns.
  timeout 300 "$wine_bin" wineboot --init </dev/null >"$prefix/.wineboot.log" 2>&1 || {
    echo "run-under-wine.sh: wineboot failed, see $prefix/.wineboot.log" >&2
    exit 1
  }
  # Debian's wine 8 creates a "Windows 7" prefix; make it report Windows 10
  # (GetVersionExW then says 6.2.9200, as on a real Windows 10 without manifest).
  timeout 120 "$wine_bin" winecfg -v win10 </dev/null >>"$prefix/.wineboot.log" 2>&1 || true
  timeout 60 "$wineserver_bin" -w >/dev/null 2>&1 || true
  echo "$wine_ver" >"$stamp"
  echo "run-under-wine.sh: prepared WINEPREFIX $prefix in $(( $(date +%s) - start )) s" >&2
fi

# Persistent wineserver started up front with its stdio on /dev/null. Without it
# the first .exe launched by ctest spawns wineserver, which inherits ctest's
# output pipe and keeps it open (ctest then waits for EOF: hang / slow tests).
# (Exit status 2 = a server for this prefix is already running: fine, it is reused
# and stopped at exit like our own.)
"$wineserver_bin" -p </dev/null >/dev/null 2>&1 || true
# Warm-up: the first wine process of a session also launches wine's background
# services (services.exe, winedevice.exe, plugplay.exe, rpcss.exe, explorer.exe
# /desktop, ...). They live as long as the server and inherit the stdio of the
# process that triggered them. Trigger them here, on /dev/null, not under ctest
# (where gtest_discover_tests / execute_process would wait forever for EOF).
timeout 120 "$wine_bin" cmd.exe /c exit 0 </dev/null >/dev/null 2>&1 || true

set +e
timeout --kill-after=15 "$timeout_s" "$@"
rc=$?
set -e
if [[ $rc -eq 124 ]]; then
  echo "run-under-wine.sh: command timed out after ${timeout_s} s" >&2
fi
exit "$rc"
