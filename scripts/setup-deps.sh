#!/usr/bin/env bash
# Installs, with apt, everything the build, the program and the tests need.
# Does nothing when every package is already present.
set -euo pipefail

PACKAGES=(
  # build
  cmake ninja-build g++ pkg-config ccache clang-format
  # libraries
  qtbase5-dev libcurl4-openssl-dev libboost-dev libzip-dev libpugixml-dev
  nlohmann-json3-dev libsodium-dev libsqlite3-dev libbz2-dev libssl-dev
  # tests
  libgtest-dev libgmock-dev libcpp-httplib-dev
  chromium xvfb xauth x11-utils imagemagick fonts-noto-cjk fonts-noto-color-emoji
  python3 python3-openpyxl tinyproxy dante-server bsdiff openssl strace
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
echo "安装缺少的软件包：${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
# The proxy servers are started by the tests themselves; keep apt from starting them as services.
policy=/usr/sbin/policy-rc.d
made_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
  $SUDO chmod +x "$policy"
  made_policy=1
fi
trap '[ $made_policy -eq 1 ] && $SUDO rm -f "$policy"' EXIT
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
