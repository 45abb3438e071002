#!/usr/bin/env bash
# Installs every Debian package the project needs to build, run and test. Safe to run again: it only
# installs what is missing, and says nothing when nothing is.
#
# It prints one line; the package manager's own output goes to $BUILD_DIR/install-deps.log (default
# build/install-deps.log), whose end is shown when the install fails. The tests run private MariaDB and
# CUPS servers of their own, so no system service is started or left enabled: the servers come as their
# programs alone where Debian packages them so (mariadb-server-core, not mariadb-server), a policy
# (/usr/sbin/policy-rc.d, removed again on every way out) keeps every package from starting its service
# during the install, and whatever the install enabled (cupsd's units; on a machine that had none, the
# system bus and the units of an init) is disabled again.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build ccache pkg-config git ca-certificates
  libsqlite3-dev libcpp-httplib-dev libssl-dev zlib1g-dev libbrotli-dev nlohmann-json3-dev
  libspdlog-dev libfmt-dev libyaml-cpp-dev libjwt-dev libxlsxwriter-dev libcrypt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  unicode-data python3 curl
  # reading workbooks in the report tests
  unzip
  # MySQL/MariaDB backend and its tests (the server and client programs, without the system service)
  mariadb-server-core mariadb-client-core libmariadb-dev
  # receipt printing, and the scheduler and queue tool of its test
  libcups2-dev cups-daemon cups-client cups-server-common cups-core-drivers
  # desktop window and tray, and a display for testing them
  libwebkit2gtk-4.1-dev libayatana-appindicator3-dev xvfb
  # load scripts
  wrk
)
# The window tests: a private session bus for the stand-in tray host (the bus program alone, not the
# system bus), and ImageMagick's import for the screenshot of the window.
packages+=(dbus-daemon imagemagick)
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
log=${BUILD_DIR:-build}/install-deps.log
mkdir -p "$(dirname "$log")"
: >"$log"
echo "Installing ${#missing[@]} Debian packages and what they need (a first run: several minutes; the package manager's output: $log)"

# Units and init-script links enabled now, to tell afterwards which ones the install enabled: a system
# unit as its name, a unit of every user's session as "--global NAME", an init script as its name alone
# (no dot). A folder that is not there lists nothing.
enabled() {
  { find /etc/systemd/system -mindepth 2 -path '*.wants/*' -type l -printf '%f\n' 2>/dev/null || true; }
  { find /etc/systemd/user -mindepth 2 -path '*.wants/*' -type l -printf '--global %f\n' 2>/dev/null || true; }
  { find /etc/rcS.d /etc/rc2.d /etc/rc3.d /etc/rc4.d /etc/rc5.d -name 'S*' -type l -printf '%f\n' 2>/dev/null ||
    true; } | sed 's/^S[0-9]*//'
}
before=$(enabled | sort -u)

policy=/usr/sbin/policy-rc.d
added_policy=0
finish() {
  local status=$?
  if ((added_policy)); then "${SUDO[@]}" rm -f "$policy"; fi
  if ((status != 0)); then
    echo "Installing the packages failed; the end of $log:" >&2
    tail -n 30 "$log" >&2
  fi
  exit "$status"
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
if [[ ! -e "$policy" ]]; then
  added_policy=1
  printf '#!/bin/sh\n# scripts/install-deps.sh: no service starts while it installs packages.\nexit 101\n' |
    "${SUDO[@]}" tee "$policy" >/dev/null
  "${SUDO[@]}" chmod 0755 "$policy"
fi

{
  "${SUDO[@]}" apt-get update -q
  "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
} >>"$log" 2>&1

# Whatever the install enabled is disabled again, the packages' own (cupsd's) and what their dependencies
# enabled (on a machine that had none: the system bus, and the units of the init that came with it): by
# systemctl where it is (it also works offline, in a chroot), else by removing the links it would remove.
mapfile -t added < <(comm -13 <(echo "$before") <(enabled | sort -u))
if ((${#added[@]})); then
  {
    for entry in "${added[@]}"; do
      read -r -a unit <<<"$entry"
      if [[ "${unit[-1]}" != *.* ]]; then
        "${SUDO[@]}" update-rc.d "${unit[-1]}" disable || true
      elif command -v systemctl >/dev/null 2>&1; then
        "${SUDO[@]}" systemctl disable "${unit[@]}" || true
      else
        "${SUDO[@]}" find /etc/systemd -mindepth 3 -path "*.wants/${unit[-1]}" -type l -delete || true
      fi
    done
  } >>"$log" 2>&1
  echo "Disabled again what the install enabled (the tests start servers of their own): ${added[*]#--global }"
fi
