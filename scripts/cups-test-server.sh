#!/usr/bin/env bash
# A private CUPS scheduler for the printing tests: its own configuration, spool and log folders under a
# temporary folder, a free loopback port, no system service, and one raw queue whose device is a file in
# that folder, so a test can read back exactly the bytes that were printed.
#
#   eval "$(bash scripts/cups-test-server.sh start)"   # exports NORLA_TEST_CUPS_SERVER, _QUEUE, _FILE, _PID, _DIR
#   ...run tests...
#   eval "$(bash scripts/cups-test-server.sh stop)"    # stops the scheduler of NORLA_TEST_CUPS_DIR
#
# start prints shell assignments on standard output (everything else goes to standard error), or
# nothing when no scheduler could be started; the printing tests then skip with a message.
# stop [DIR] ends the scheduler by the process id it recorded and removes the folder; it prints the
# `unset` of the variables of start when they name that scheduler, so that a shell that evaluates it
# sends no later test run to a queue that is gone. NORLA_TEST_CUPSD names the scheduler program to use
# (default: cupsd from PATH or the system folders).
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

start() {
  local cupsd lpadmin
  cupsd=$(find_bin ${NORLA_TEST_CUPSD:-cupsd}) || { echo "cups-test-server: no cupsd found" >&2; return 0; }
  lpadmin=$(find_bin lpadmin) || { echo "cups-test-server: no lpadmin found" >&2; return 0; }

  local dir port user group queue
  dir=$(mktemp -d "${TMPDIR:-/tmp}/norla-cups-XXXXXX")
  # A start that ends early in any way (a failure, Ctrl+C) leaves no server and no folder behind.
  starting=$dir
  trap 'stop "$starting"' EXIT
  chmod 0755 "$dir"
  port=$(free_port)
  user=$(id -un)
  group=$(id -gn)
  queue=norla_receipt
  mkdir -p "$dir/etc/ppd" "$dir/spool/tmp" "$dir/cache" "$dir/state/certs" "$dir/log"
  # The scheduler writes the job into this file itself (file: devices need FileDevice Yes).
  : >"$dir/receipt.out"
  chmod 0666 "$dir/receipt.out"

  cat >"$dir/etc/cups-files.conf" <<EOF
FileDevice Yes
ServerRoot $dir/etc
RequestRoot $dir/spool
TempDir $dir/spool/tmp
CacheDir $dir/cache
StateDir $dir/state
ErrorLog $dir/log/error_log
AccessLog $dir/log/access_log
PageLog $dir/log/page_log
EOF
  # A scheduler started by root runs its jobs as its default unprivileged user (it refuses root);
  # started by anyone else it runs everything as that user.
  if [[ $(id -u) != 0 ]]; then
    printf 'User %s\nGroup %s\nSystemGroup %s\nLogFileGroup %s\n' "$user" "$group" "$group" "$group" \
      >>"$dir/etc/cups-files.conf"
  fi
  cat >"$dir/etc/cupsd.conf" <<EOF
LogLevel ${NORLA_CUPS_LOG_LEVEL:-warn}
Listen 127.0.0.1:$port
Browsing No
BrowseLocalProtocols none
DefaultAuthType None
WebInterface No
<Location />
  Order allow,deny
  Allow from 127.0.0.1
</Location>
<Location /admin>
  Order allow,deny
  Allow from 127.0.0.1
</Location>
<Policy default>
  <Limit All>
    Order allow,deny
    Allow from 127.0.0.1
  </Limit>
</Policy>
EOF

  # A raw queue without a description runs no program at all, and a file: device then receives nothing;
  # this description passes the raw job through unchanged (gziptoany only inflates compressed input).
  cat >"$dir/receipt.ppd" <<'EOF'
*PPD-Adobe: "4.3"
*FormatVersion: "4.3"
*FileVersion: "1.0"
*LanguageVersion: English
*LanguageEncoding: ISOLatin1
*PCFileName: "RECEIPT.PPD"
*Manufacturer: "Test"
*Product: "(Receipt)"
*ModelName: "Raw receipt printer"
*ShortNickName: "Raw receipt printer"
*NickName: "Raw receipt printer"
*PSVersion: "(3010.000) 0"
*LanguageLevel: "3"
*ColorDevice: False
*DefaultColorSpace: Gray
*FileSystem: False
*Throughput: "1"
*LandscapeOrientation: Plus90
*TTRasterizer: Type42
*cupsFilter: "application/vnd.cups-raw 0 gziptoany"
*OpenUI *PageSize/Page Size: PickOne
*DefaultPageSize: Roll
*PageSize Roll/Roll: ""
*CloseUI: *PageSize
*OpenUI *PageRegion: PickOne
*DefaultPageRegion: Roll
*PageRegion Roll/Roll: ""
*CloseUI: *PageRegion
*DefaultImageableArea: Roll
*ImageableArea Roll/Roll: "0 0 226 842"
*DefaultPaperDimension: Roll
*PaperDimension Roll/Roll: "226 842"
EOF

  # -f: stay in the foreground, so the recorded process id is the scheduler's own.
  setsid "$cupsd" -f -c "$dir/etc/cupsd.conf" -s "$dir/etc/cups-files.conf" \
    </dev/null >"$dir/log/stdout" 2>&1 &
  local pid=$!
  echo "$pid" >"$dir/server.pid"
  local ok=0
  for _ in $(seq 1 100); do
    if CUPS_SERVER="127.0.0.1:$port" "$lpadmin" -p "$queue" -E -v "file:$dir/receipt.out" \
        -P "$dir/receipt.ppd" >>"$dir/log/lpadmin" 2>&1; then
      ok=1
      break
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if [[ $ok != 1 ]]; then
    echo "cups-test-server: the scheduler did not start or refused the queue (see below)" >&2
    tail -n 20 "$dir/log/error_log" "$dir/log/stdout" "$dir/log/lpadmin" >&2 2>/dev/null || true
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    rm -rf "$dir"
    return 0
  fi
  CUPS_SERVER="127.0.0.1:$port" "$lpadmin" -d "$queue" >>"$dir/log/lpadmin" 2>&1 || true
  trap - EXIT
  echo "cups-test-server: started pid $pid on 127.0.0.1:$port in $dir" >&2
  echo "export NORLA_TEST_CUPS_DIR='$dir'"
  echo "export NORLA_TEST_CUPS_PID='$pid'"
  echo "export NORLA_TEST_CUPS_SERVER='127.0.0.1:$port'"
  echo "export NORLA_TEST_CUPS_QUEUE='$queue'"
  echo "export NORLA_TEST_CUPS_FILE='$dir/receipt.out'"
}

stop() {
  local dir=${1:-${NORLA_TEST_CUPS_DIR:-}}
  if [[ -n "$dir" && -f "$dir/server.pid" ]]; then
    local pid
    pid=$(cat "$dir/server.pid")
    if kill -0 "$pid" 2>/dev/null; then
      kill -TERM "$pid" 2>/dev/null || true
      for _ in $(seq 1 100); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
      done
      kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null || true
    fi
  fi
  case "$dir" in
    */norla-cups-*) rm -rf "$dir" ;;
  esac
  if [[ -n "$dir" && "$dir" == "${NORLA_TEST_CUPS_DIR:-}" ]]; then
    echo "unset NORLA_TEST_CUPS_DIR NORLA_TEST_CUPS_PID NORLA_TEST_CUPS_SERVER NORLA_TEST_CUPS_QUEUE NORLA_TEST_CUPS_FILE"
  fi
}

case "${1:-}" in
  start) start ;;
  stop) stop "${2:-}" ;;
  *) echo "usage: $0 start | stop [DIR]" >&2; exit 2 ;;
esac
