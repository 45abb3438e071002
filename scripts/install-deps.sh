#!/usr/bin/env bash
# Installs every Debian package the project needs to build, run and test. Safe to run again: it only
# installs what is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git
  libsqlite3-dev libcpp-httplib-dev libssl-dev zlib1g-dev libbrotli-dev nlohmann-json3-dev
  libspdlog-dev libfmt-dev libyaml-cpp-dev libjwt-dev libxlsxwriter-dev libcrypt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  unicode-data python3 curl
)
# The window tests: a private session bus for the stand-in tray host, and ImageMagick's import for the
# screenshot of the window.
packages+=(dbus imagemagick)
if [[ "${NORLA_WITH_BROWSER:-0}" == "1" ]]; then
  packages+=(chromium fonts-noto-cjk)
fi
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# node/npm may come from outside Debian's packages; only the commands matter.
if command -v node >/dev/null 2>&1; then
  tmp=(); for p in "${missing[@]}"; do [[ "$p" == nodejs || "$p" == npm ]] || tmp+=("$p"); done; missing=("${tmp[@]}")
fi

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [[ $(id -u) -eq 0 ]] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
