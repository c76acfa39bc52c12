#!/usr/bin/env bash
# Prepare a Debian 12 (bookworm) machine for the Windows cross build:
#   - mingw-w64 cross compilers (POSIX thread model) for x86_64-w64-mingw32
#   - wine (64-bit only, headless) to run the tests
#   - GoogleTest sources (/usr/src/googletest) for the cross build
#   - the header-only libraries the build takes from the host (nlohmann/json, CLI11)
#   - the SQLite amalgamation (sqlite3.c, sqlite3.h, sqlite3ext.h), made from
#     Debian's own sqlite3 source package, written into OUT_DIR
#
#   scripts/setup-windows.sh [OUT_DIR]    (default: build-win/third_party/sqlite)
#
# Idempotent: installs only missing packages; skips the amalgamation when
# OUT_DIR already holds one of the same Debian source version. Needs root
# (or sudo) for apt-get and the deb-src entry.
set -euo pipefail

if [[ $# -gt 1 ]]; then
  echo "usage: setup-windows.sh [OUT_DIR]   (OUT_DIR receives sqlite3.c/sqlite3.h)" >&2
  exit 2
fi
repo="$(cd "$(dirname "$0")/.." && pwd)"
target="${1:-$repo/build-win/third_party/sqlite}"
out_dir="$(mkdir -p "$target" && cd "$target" && pwd)"

SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

log() { echo "setup-windows.sh: $*" >&2; }

apt_updated=0
apt_update_once() {
  if [[ $apt_updated -eq 0 ]]; then
    $SUDO apt-get -o DPkg::Lock::Timeout=600 update -qq
    apt_updated=1
  fi
}

install_missing() {
  local missing=() p
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
      missing+=("$p")
    fi
  done
  if [[ ${#missing[@]} -gt 0 ]]; then
    log "installing: ${missing[*]}"
    apt_update_once
    $SUDO apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
}

# 1. Cross toolchain, wine (64-bit only: wine32 would need the i386 architecture
#    and is not needed for x86_64 programs), GoogleTest sources, build tools.
#    --no-install-recommends keeps wine headless and small (no X, fonts, gstreamer).
install_missing \
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix \
  binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev \
  wine wine64 \
  googletest cmake ninja-build nlohmann-json3-dev libcli11-dev

# 2. SQLite amalgamation from Debian's source package.
#    Building it needs a host C compiler, make and tclsh (the amalgamation
#    generator is a Tcl script); dpkg-dev for `apt-get source`, xz-utils to unpack.
install_missing gcc libc6-dev make tcl dpkg-dev xz-utils

src_ver="$(dpkg-query -W -f='${Version}' libsqlite3-0 2>/dev/null || true)"
if [[ -f "$out_dir/sqlite3.c" && -f "$out_dir/sqlite3.h" && -f "$out_dir/.debian-source-version" ]] \
   && [[ -z "$src_ver" || "$(cat "$out_dir/.debian-source-version")" == "sqlite3 $src_ver" ]]; then
  log "SQLite amalgamation already in $out_dir ($(cat "$out_dir/.debian-source-version"))"
  exit 0
fi

# deb-src entries mirroring the existing deb822 'Types: deb' stanzas.
if ! grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/ \
   && ! grep -qs '^deb-src ' /etc/apt/sources.list; then
  src_file=/etc/apt/sources.list.d/debian-src.sources
  log "adding deb-src entries to $src_file"
  tmp="$(mktemp)"
  for f in /etc/apt/sources.list.d/*.sources; do
    [[ -f "$f" ]] || continue
    # Copy each stanza whose Types has 'deb', turning it into 'deb-src'.
    awk 'BEGIN{RS=""; ORS="\n\n"}
         /(^|\n)Types:[^\n]*(^|[ \t])deb([ \t]|\n|$)/ {
           sub(/Types:[^\n]*/, "Types: deb-src"); print }' "$f" >>"$tmp"
  done
  if [[ ! -s "$tmp" ]] && grep -qs '^deb ' /etc/apt/sources.list; then
    # Old one-line format: mirror it instead.
    sed -n 's/^deb /deb-src /p' /etc/apt/sources.list >"$tmp"
    src_file=/etc/apt/sources.list.d/debian-src.list
  fi
  if [[ ! -s "$tmp" ]]; then
    log "no Debian 'deb' sources found to mirror as deb-src"; rm -f "$tmp"; exit 1
  fi
  $SUDO install -m 0644 "$tmp" "$src_file"
  rm -f "$tmp"
  apt_updated=0
fi
apt_update_once

work="$(mktemp -d "${TMPDIR:-/tmp}/sqlite-src.XXXXXX")"
trap 'rm -rf "$work"' EXIT
log "fetching Debian sqlite3 source into $work"
(cd "$work" && apt-get source -qq sqlite3 >/dev/null 2>&1) || {
  # _apt cannot write into root-only temp dirs: retry with the sandbox user off.
  (cd "$work" && apt-get source -qq -o APT::Sandbox::User=root sqlite3 >/dev/null)
}
srcdir="$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'sqlite3-*' | head -n1)"
dsc="$(find "$work" -maxdepth 1 -name 'sqlite3_*.dsc' | head -n1)"
if [[ -z "$srcdir" || -z "$dsc" ]]; then log "apt-get source sqlite3 failed"; exit 1; fi
deb_ver="$(sed -n 's/^Version: //p' "$dsc")"

if [[ -f "$srcdir/sqlite3.c" && -f "$srcdir/sqlite3.h" ]]; then
  cp "$srcdir/sqlite3.c" "$srcdir/sqlite3.h" "$out_dir/"
else
  # The source package is the canonical tree (Debian patches applied), not the
  # amalgamation: configure (host build, no Tcl extension) and `make sqlite3.c`.
  log "building the amalgamation (sqlite3 $deb_ver)"
  mkdir -p "$work/build"
  (cd "$work/build" \
    && "$srcdir/configure" --disable-tcl --disable-readline --disable-shared >configure.log 2>&1 \
    && make -j"$(nproc)" sqlite3.c >make.log 2>&1) || {
      log "amalgamation build failed; logs:"; tail -n 30 "$work/build/configure.log" "$work/build/make.log" >&2 || true; exit 1; }
  cp "$work/build/sqlite3.c" "$work/build/sqlite3.h" "$work/build/sqlite3ext.h" "$out_dir/"
fi
cp "$srcdir/LICENSE.md" "$out_dir/LICENSE.md" 2>/dev/null || true
echo "sqlite3 $deb_ver" >"$out_dir/.debian-source-version"
log "SQLite amalgamation (sqlite3 $deb_ver) written to $out_dir"
