#!/usr/bin/env bash
# A private MariaDB server for the tests: its own data folder under a temporary folder, a socket and a
# free loopback port, no system service, no grant of anything outside the folder.
#
#   eval "$(bash scripts/mariadb-test-server.sh start)"   # exports NORLA_TEST_MYSQL_DSN, _PID, _DIR
#   ...run tests...
#   eval "$(bash scripts/mariadb-test-server.sh stop)"    # stops the server of NORLA_TEST_MYSQL_DIR
#
# start prints shell assignments on standard output (everything else goes to standard error), or
# nothing when no server could be started; the tests then skip their MySQL cases with a message.
# NORLA_TEST_MYSQL_BUFFER_POOL sizes the server's buffer pool (default 128M; the report benchmark's
# tenant of a busy shop wants its indexes in memory, 1G).
# stop [DIR] ends the server by the process id it recorded and removes the folder; it prints the `unset`
# of the variables of start when they name that server, so that a shell that evaluates it sends no
# later test run to a server that is gone. NORLA_TEST_MARIADBD names the server program to use
# (default: mariadbd or mysqld from PATH or the system folders).
#
# For tests of a database outage: `down DIR` ends the server and keeps its folder, `up DIR` starts it
# again on the same port and data (and prints its new process id).
set -euo pipefail

find_bin() {
  for b in "$@"; do
    if command -v "$b" >/dev/null 2>&1; then command -v "$b"; return 0; fi
    for d in /usr/sbin /usr/bin /usr/local/sbin /usr/local/bin; do
      [[ -x "$d/$b" ]] && { echo "$d/$b"; return 0; }
    done
  done
  return 1
}

free_port() {
  python3 - <<'EOF'
import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])
s.close()
EOF
}

# Starts the server of folder $1 on the port it keeps, records its process id and waits until it
# answers; fails when it does not.
launch() {
  local dir=$1 server client user port
  server=$(find_bin ${NORLA_TEST_MARIADBD:-mariadbd mysqld}) || return 1
  client=$(find_bin mariadb mysql) || return 1
  user=$(id -un)
  port=$(cat "$dir/port")
  # The server runs with TZ=UTC so that its SYSTEM zone is fixed; every session sets +00:00 anyway.
  TZ=UTC setsid "$server" --no-defaults --user="$user" --datadir="$dir/data" --tmpdir="$dir/tmp" \
    --socket="$dir/mysqld.sock" --pid-file="$dir/mysqld.pid" --port="$port" --bind-address=127.0.0.1 \
    --skip-name-resolve --skip-log-bin --innodb-buffer-pool-size="${NORLA_TEST_MYSQL_BUFFER_POOL:-128M}" --innodb-log-file-size=48M \
    --innodb-flush-log-at-trx-commit=2 --max-connections=400 --character-set-server=utf8mb4 \
    --collation-server=utf8mb4_nopad_bin --log-error="$dir/error.log" </dev/null >/dev/null 2>&1 &
  local pid=$!
  echo "$pid" >"$dir/server.pid"
  for _ in $(seq 1 150); do
    if "$client" --no-defaults --protocol=socket --socket="$dir/mysqld.sock" -uroot -e "SELECT 1" >/dev/null 2>&1; then
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.2
  done
  return 1
}

# Ends the server of folder $1 by its recorded process id (TERM, then KILL after 30 seconds).
halt() {
  local dir=$1
  [[ -f "$dir/server.pid" ]] || return 0
  local pid
  pid=$(cat "$dir/server.pid")
  if kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 1 150); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.2
    done
    kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null || true
  fi
}

start() {
  local server install client
  server=$(find_bin ${NORLA_TEST_MARIADBD:-mariadbd mysqld}) || { echo "mariadb-test-server: no mariadbd found" >&2; return 0; }
  install=$(find_bin mariadb-install-db mysql_install_db) || { echo "mariadb-test-server: no mariadb-install-db" >&2; return 0; }
  client=$(find_bin mariadb mysql) || { echo "mariadb-test-server: no mariadb client" >&2; return 0; }

  local dir port user
  dir=$(mktemp -d "${TMPDIR:-/tmp}/norla-mariadb-XXXXXX")
  # A start that ends early in any way (a failure, Ctrl+C) leaves no server and no folder behind.
  starting=$dir
  trap 'stop "$starting"' EXIT
  chmod 0755 "$dir"
  port=$(free_port)
  user=$(id -un)
  mkdir -p "$dir/data" "$dir/tmp"
  # mariadbd refuses to run as root unless told the user; the folder belongs to whoever runs this.
  # --force: install even where this machine's name does not resolve (a container or a fresh root
  # without /etc/hosts); the server runs with --skip-name-resolve and its users are made by address.
  if ! "$install" --no-defaults --datadir="$dir/data" --user="$user" --auth-root-authentication-method=normal \
      --force \
      --skip-test-db >"$dir/install.log" 2>&1; then
    echo "mariadb-test-server: install-db failed (see below)" >&2
    tail -n 20 "$dir/install.log" >&2 || true
    rm -rf "$dir"
    return 0
  fi
  echo "$port" >"$dir/port"
  local ok=0
  launch "$dir" && ok=1
  local pid
  pid=$(cat "$dir/server.pid")
  if [[ $ok != 1 ]]; then
    echo "mariadb-test-server: the server did not start (see below)" >&2
    tail -n 20 "$dir/error.log" >&2 || true
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    rm -rf "$dir"
    return 0
  fi
  local password
  password=$(python3 -c 'import secrets; print(secrets.token_hex(12))')
  "$client" --no-defaults --protocol=socket --socket="$dir/mysqld.sock" -uroot <<EOF
CREATE USER 'norla'@'127.0.0.1' IDENTIFIED BY '$password';
CREATE USER 'norla'@'localhost' IDENTIFIED BY '$password';
GRANT ALL PRIVILEGES ON \`norla%\`.* TO 'norla'@'127.0.0.1';
GRANT ALL PRIVILEGES ON \`norla%\`.* TO 'norla'@'localhost';
GRANT PROCESS ON *.* TO 'norla'@'127.0.0.1';
GRANT PROCESS ON *.* TO 'norla'@'localhost';
CREATE DATABASE norla CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin;
EOF
  trap - EXIT
  echo "mariadb-test-server: started pid $pid on 127.0.0.1:$port in $dir" >&2
  echo "export NORLA_TEST_MYSQL_DIR='$dir'"
  echo "export NORLA_TEST_MYSQL_PID='$pid'"
  echo "export NORLA_TEST_MYSQL_DSN='norla:$password@tcp(127.0.0.1:$port)/norla'"
}

stop() {
  local dir=${1:-${NORLA_TEST_MYSQL_DIR:-}}
  if [[ -n "$dir" && -d "$dir" ]]; then
    halt "$dir"
    case "$dir" in
      */norla-mariadb-*) rm -rf "$dir" ;;
    esac
  fi
  if [[ -n "$dir" && "$dir" == "${NORLA_TEST_MYSQL_DIR:-}" ]]; then
    echo "unset NORLA_TEST_MYSQL_DIR NORLA_TEST_MYSQL_PID NORLA_TEST_MYSQL_DSN"
  fi
}

down() {
  local dir=${1:?usage: $0 down DIR}
  halt "$dir"
}

up() {
  local dir=${1:?usage: $0 up DIR}
  if ! launch "$dir"; then
    echo "mariadb-test-server: the server did not start again (see below)" >&2
    tail -n 20 "$dir/error.log" >&2 || true
    return 1
  fi
  cat "$dir/server.pid"
}

case "${1:-}" in
  start) start ;;
  stop) stop "${2:-}" ;;
  down) down "${2:-}" ;;
  up) up "${2:-}" ;;
  *) echo "usage: $0 start | stop [DIR] | down DIR | up DIR" >&2; exit 2 ;;
esac
