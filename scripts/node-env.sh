# Sourced by the other scripts from the checkout's root. Puts a Node.js that the front-end's locked
# build tools accept first on PATH: the project-local one in .tools/node when it is there, otherwise
# the system's when it is new enough, otherwise it installs the pinned Node.js (and a matching npm)
# from the npm registry into .tools/node, with the system's npm used only to fetch the two packages.
# CMake picks the same Node.js by the same rule (cmake/Node.cmake).

NORLA_NODE_PIN=22.24.0
NORLA_NPM_PIN=10.9.11
NORLA_NODE_HOME="$PWD/.tools/node"

# The build tools accept ^20.19 || ^22.13 || >=23.5 (the strictest of their engine ranges).
norla_node_ok() {
  local v=${1#v} maj min
  IFS=. read -r maj min _ <<<"$v"
  [[ "$maj" =~ ^[0-9]+$ && "$min" =~ ^[0-9]+$ ]] || return 1
  ((maj == 20 && min >= 19)) || ((maj == 22 && min >= 13)) || ((maj == 23 && min >= 5)) || ((maj >= 24))
}

# Runs npm with its debug log in the folder $1; when npm fails, shows the end of that log, where the
# cause is (npm itself may say no more than "Exit handler never called!").
norla_npm_logged() {
  local logs=$1 status=0 log
  shift
  npm --logs-dir="$logs" "$@" || status=$?
  if ((status != 0)); then
    log=$(ls -t "$logs"/*debug*.log 2>/dev/null | head -n 1)
    if [[ -n "$log" ]]; then
      echo "npm $1 failed; the end of its debug log ($log):" >&2
      tail -n 40 "$log" >&2
    fi
  fi
  return "$status"
}

# The npm of the installed Node.js reads the machine's npm configuration (registry, proxy, CA file) as
# the system's npm does: its built-in configuration names the system npm's global configuration file.
norla_share_npm_config() {
  local npmrc="$NORLA_NODE_HOME/lib/node_modules/npm/npmrc" global=""
  [[ -f "$npmrc" ]] && return 0
  if command -v npm >/dev/null 2>&1 && [[ "$(command -v npm)" != "$NORLA_NODE_HOME/bin/npm" ]]; then
    global=$(npm config get globalconfig 2>/dev/null) || global=""
  fi
  printf 'globalconfig=%s\n' "${global:-/etc/npmrc}" >"$npmrc"
}

# Fetches the two packages with npm and lays them out as a Node.js installation in $1/node.
# (Each step is checked on its own: `set -e` does not hold inside a function called from a condition.)
norla_unpack_node() {
  local dir=$1 arch=$2 tool
  (cd "$dir" && norla_npm_logged "$dir/npm-logs" pack --no-audit --no-fund --loglevel=warn \
    "node-linux-$arch@$NORLA_NODE_PIN" "npm@$NORLA_NPM_PIN" >/dev/null) || return 1
  mkdir -p "$dir/node/lib/node_modules/npm" || return 1
  tar -xzf "$dir/node-linux-$arch-$NORLA_NODE_PIN.tgz" -C "$dir/node" --strip-components=1 || return 1
  tar -xzf "$dir/npm-$NORLA_NPM_PIN.tgz" -C "$dir/node/lib/node_modules/npm" --strip-components=1 || return 1
  # Wrappers rather than links: npm and npx always run on this Node.js, whatever PATH says.
  for tool in npm npx; do
    printf '#!/bin/sh\nd=$(dirname "$(readlink -f "$0")")\nexec "$d/node" "$d/../lib/node_modules/npm/bin/%s-cli.js" "$@"\n' \
      "$tool" >"$dir/node/bin/$tool" || return 1
    chmod +x "$dir/node/bin/$tool" || return 1
  done
  "$dir/node/bin/node" --version >/dev/null
}

norla_install_local_node() {
  local arch
  case "$(uname -m)" in
    x86_64) arch=x64 ;;
    aarch64 | arm64) arch=arm64 ;;
    *)
      echo "No Node.js package for $(uname -m): install Node.js 20.19 or newer by hand." >&2
      return 1
      ;;
  esac
  if ! command -v npm >/dev/null 2>&1; then
    echo "npm is missing: run scripts/install-deps.sh first (it installs Debian's nodejs and npm)." >&2
    return 1
  fi
  echo "Installing Node.js $NORLA_NODE_PIN and npm $NORLA_NPM_PIN into .tools/node (the system's Node.js is $(node --version 2>/dev/null || echo missing))"
  local tmp
  mkdir -p "$PWD/.tools"
  tmp=$(mktemp -d "$PWD/.tools/node-install.XXXXXX")
  if ! norla_unpack_node "$tmp" "$arch"; then
    rm -rf "$tmp"
    echo "Could not install Node.js $NORLA_NODE_PIN from the npm registry." >&2
    return 1
  fi
  rm -rf "$NORLA_NODE_HOME"
  mv "$tmp/node" "$NORLA_NODE_HOME"
  rm -rf "$tmp"
  norla_share_npm_config
}

norla_use_node() {
  if [[ -x "$NORLA_NODE_HOME/bin/node" && "$("$NORLA_NODE_HOME/bin/node" --version 2>/dev/null)" != "v$NORLA_NODE_PIN" ]]; then
    # An older pin (or a broken copy): replace it.
    rm -rf "$NORLA_NODE_HOME"
  fi
  if [[ ! -x "$NORLA_NODE_HOME/bin/node" ]] && ! norla_node_ok "$(node --version 2>/dev/null)"; then
    norla_install_local_node || return 1
  fi
  if [[ -x "$NORLA_NODE_HOME/bin/node" ]]; then
    norla_share_npm_config  # (an installation made before it was written)
    export PATH="$NORLA_NODE_HOME/bin:$PATH"
  fi
  hash -r
}
