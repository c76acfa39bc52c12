#!/usr/bin/env bash
# Builds the Debian package from a configured and built tree, unpacks it into a scratch root
# with dpkg-deb -x, and runs what it installed: rook --version, then a send/peek round trip.
# Usage: package-test.sh BUILD_DIR VERSION
set -euo pipefail
build=$(cd "$1" && pwd)
version=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failed=0
check() {  # check DESCRIPTION EXPECTED ACTUAL
  if [ "$2" = "$3" ]; then return; fi
  echo "package-test: $1: expected [$2], got [$3]" >&2
  failed=1
}

# Other tests run the build's programs meanwhile: packaging must take them as they stand, never
# rebuild or relink one under them (a program being linked cannot be started).
programs() { find "$build" -maxdepth 1 -type f -perm -u+x -printf '%f %i %T@\n' | sort; }
before=$(programs)
if ! cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log" >&2
  exit 1
fi
after=$(programs)
if [ "$before" != "$after" ]; then
  echo "package-test: packaging rebuilt programs of $build that other tests run:" >&2
  diff <(echo "$before") <(echo "$after") >&2 || true
  exit 1
fi
deb="$work/out/kiv_${version}_amd64.deb"
[ -f "$deb" ] || { echo "package-test: no $deb; cpack made: $(ls "$work/out")" >&2; exit 1; }

depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libsqlite3-0 libstdc++6; do
  case ", $depends," in
    *", $lib "* | *", $lib,"*) ;;
    *) echo "package-test: Depends lacks $lib: $depends" >&2; failed=1 ;;
  esac
done

# With the bridge, rook loads libnats only when a link connects, so no link names it: the
# package recommends it by name instead.
if grep -q '^KIV_NATS_PACKAGE:INTERNAL=.' "$build/CMakeCache.txt"; then
  nats=$(sed -n 's/^KIV_NATS_PACKAGE:INTERNAL=//p' "$build/CMakeCache.txt")
  check "Recommends" "$nats" "$(dpkg-deb -f "$deb" Recommends)"
fi

root="$work/root"
dpkg-deb -x "$deb" "$root"
for f in usr/bin/rook usr/bin/kiv-scenarios usr/share/man/man1/rook.1 \
         usr/share/bash-completion/completions/rook usr/lib/systemd/user/kiv-nats.service \
         usr/lib/systemd/user/rook-bridge.service usr/lib/systemd/user/rook-poll@.service; do
  [ -f "$root/$f" ] || { echo "package-test: $f missing from the package" >&2; failed=1; }
done
# The units start what the package installed.
check "rook-bridge.service" "ExecStart=/usr/bin/rook bridge \$KIV_BRIDGE_OPTIONS" \
  "$(grep '^ExecStart=' "$root/usr/lib/systemd/user/rook-bridge.service")"
check "rook-poll@.service" "ExecStart=/usr/bin/rook poll %i \$KIV_POLL_OPTIONS" \
  "$(grep '^ExecStart=' "$root/usr/lib/systemd/user/rook-poll@.service")"
if command -v systemd-analyze >/dev/null; then
  for unit in "$root"/usr/lib/systemd/user/*.service; do
    # The unit's own keys and values; the programs it names are not installed here.
    out=$(systemd-analyze verify --man=no "$unit" 2>&1 | grep -v "is not executable" || true)
    [ -z "$out" ] || { echo "package-test: $unit: $out" >&2; failed=1; }
  done
fi

rook="$root/usr/bin/rook"
check "rook --version" "rook (kiv) $version" "$("$rook" --version)"
export KIV_HOME="$work/home"
"$rook" send pkg-perch "from the package"
peeked=$("$rook" peek pkg-perch)
pattern='^\{"id":1,"from":"","body":"from the package","created_at":[0-9]+\}$'
if ! [[ $peeked =~ $pattern ]]; then
  echo "package-test: peek after send printed [$peeked]" >&2
  failed=1
fi

[ $failed -eq 0 ] && echo "package-test: kiv_${version}_amd64.deb installs and runs"
exit $failed
