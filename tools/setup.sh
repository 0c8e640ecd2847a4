#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs the Debian packages the build, the programs and the tests need.
# Idempotent and quiet: packages already present are left alone.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev qt6-charts-dev libqt6opengl6-dev qt6-qpa-plugins libqt6test6 libgl-dev
  libpugixml-dev
  libsoci-dev libsqlite3-dev sqlite3
  postgresql pgbouncer libpq-dev libssl-dev
  libboost-dev nlohmann-json3-dev curl openssl
  libsodium-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  faketime fonts-noto-cjk qt6-translations-l10n
  libsystemd-dev systemd procps
  dpkg-dev lintian desktop-file-utils iproute2 util-linux
  clang-tidy-14 clang-format-15
  clang-14 libclang-rt-14-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
