#!/usr/bin/env bash
# Installs every Debian package the project needs to build, run and test. Safe to run again: it only
# installs what is missing, and says nothing when nothing is.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git ca-certificates
  libsqlite3-dev libcpp-httplib-dev libssl-dev zlib1g-dev libbrotli-dev nlohmann-json3-dev
  libspdlog-dev libfmt-dev libyaml-cpp-dev libjwt-dev libxlsxwriter-dev libcrypt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  unicode-data python3 curl
  # reading workbooks in the report tests
  unzip
  # MySQL/MariaDB backend and its tests
  mariadb-server libmariadb-dev
  # receipt printing
  cups cups-bsd libcups2-dev
  # desktop window and tray, and a display for testing them
  libwebkit2gtk-4.1-dev libayatana-appindicator3-dev xvfb
  # load scripts
  wrk
)
# The window tests: a private session bus for the stand-in tray host, and ImageMagick's import for the
# screenshot of the window.
packages+=(dbus imagemagick)
if [[ "${NORLA_WITH_BROWSER:-0}" == "1" ]]; then
  packages+=(chromium fonts-noto-cjk)
fi
# Debian's Node.js may be too old for the front-end's build tools; then scripts/node-env.sh uses its
# npm once to fetch a suitable Node.js into .tools/node. A node from elsewhere is as good: only the
# commands matter.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
((${#missing[@]})) || exit 0

SUDO=()
if [[ $(id -u) -ne 0 ]]; then
  if ! command -v sudo >/dev/null 2>&1; then
    echo "scripts/install-deps.sh must run as root or with sudo to install the missing Debian packages: ${missing[*]}" >&2
    exit 1
  fi
  SUDO=(sudo)
fi
echo "Installing: ${missing[*]}"
"${SUDO[@]}" apt-get update -qq
"${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
