# Sourced by the load scripts: starts the real desktop program from a temporary folder (its own
# database, logs and secret), sets `pid`, `dir` and `url`, stops it by its process id and removes the
# folder on exit, and signs the seeded administrator in (`token`).
# Usage: norla_start_program BUILD_FOLDER FOLDER_PREFIX
norla_start_program() {
  local build="$1" prefix="$2"
  command -v wrk >/dev/null || { echo "wrk is not installed (apt-get install wrk)" >&2; exit 1; }
  cmake --build "$build" --target morvel-desktop -j3 >/dev/null

  dir="$(mktemp -d "/tmp/$prefix-XXXXXX")"
  pid=""
  trap norla_stop_program EXIT

  cp "$build/morvel-desktop" "$dir/"
  (cd "$dir" && NORLA_LOCK_DIR="$dir" NORLA_LOG_CONSOLE=false exec ./morvel-desktop) \
    >/dev/null 2>"$dir/stderr" &
  pid=$!

  url=""
  for _ in $(seq 1 600); do
    url="$(cat "$dir"/logs/*.log 2>/dev/null | grep -o '"url":"[^"]*"' | head -1 | cut -d'"' -f4 || true)"
    [ -n "$url" ] && break
    kill -0 "$pid" 2>/dev/null || { echo "program exited:" >&2; cat "$dir/stderr" >&2; exit 1; }
    sleep 0.1
  done
  [ -n "$url" ] || { echo "program did not report its address" >&2; exit 1; }
}

norla_stop_program() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill "$pid"
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$dir"
}

norla_sign_in() {
  token="$(curl -s -X POST "$url/api/v1/auth/login" -H 'Content-Type: application/json' \
    -d '{"username":"admin","password":"admin123"}' | grep -o '"access_token":"[^"]*"' | cut -d'"' -f4)"
  [ -n "$token" ] || { echo "sign-in failed" >&2; exit 1; }
}
