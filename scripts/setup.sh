#!/usr/bin/env bash
# Installs the Debian packages the build needs, only those that are missing.
set -euo pipefail

# clang and its runtime libraries build the fuzz targets (scripts/fuzz.sh).
packages=(g++ cmake make pkg-config libsqlite3-dev nlohmann-json3-dev libcli11-dev
          libgtest-dev libbenchmark-dev tzdata clang libclang-rt-14-dev
          dpkg-dev file)  # the Debian package: dpkg-shlibdeps computes its dependencies
# The bridge to other machines: the NATS C client, and the server its tests start.
packages+=(libnats-dev nats-server)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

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
