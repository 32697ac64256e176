#!/usr/bin/env bash
# scripts/start-server: starts a server of this user's own, reuses it on the next start,
# says where mail goes, and never takes a server that is not this user's for this data
# folder, even when it answers on the very port.
#   tests/package/start_server_test.sh SOURCE_DIR PATH/TO/quillmark-server
set -euo pipefail
start=$1/scripts/start-server
server_exe=$2
tmp=$(mktemp -d)
chmod 755 "$tmp"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
wait_healthy() {
  for _ in $(seq 100); do
    curl -fsS --max-time 1 "http://127.0.0.1:$1/healthz" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}

# A first start, then a second that finds the same server.
data="$tmp/own"
port=$(free_port)
url=$(QUILLMARK_SERVER_DATA=$data QUILLMARK_SERVER_LISTEN=127.0.0.1:$port "$start" "$server_exe" 2>"$tmp/said")
pid=$(cat "$data/server.pid")
pids+=("$pid")
[[ $url == "http://127.0.0.1:$port" ]] || fail "first start printed $url"
grep -q "into the Maildir $data/mail" "$tmp/said" || fail "first start said: $(cat "$tmp/said")"
grep -q "kill $pid" "$tmp/said" || fail "no way to stop it: $(cat "$tmp/said")"
again=$(QUILLMARK_SERVER_DATA=$data QUILLMARK_SERVER_LISTEN=127.0.0.1:$port "$start" "$server_exe" 2>"$tmp/said")
[[ $again == "$url" && $(cat "$data/server.pid") == "$pid" ]] ||
  fail "second start did not reuse server $pid: $again, $(cat "$data/server.pid")"
[[ $(pgrep -f -- "--data $data\$" | wc -l) == 1 ]] || fail "a second server runs for $data"

# With an SMTP relay set, the mail goes there, and it says so.
smtp_data="$tmp/smtp"
port=$(free_port)
QUILLMARK_SERVER_SMTP=smtp://127.0.0.1:2525 QUILLMARK_SERVER_DATA=$smtp_data \
  QUILLMARK_SERVER_LISTEN=127.0.0.1:$port "$start" "$server_exe" >/dev/null 2>"$tmp/said" ||
  fail "start with SMTP: $(cat "$tmp/said")"
pids+=("$(cat "$smtp_data/server.pid")")
grep -q "through the SMTP relay smtp://127.0.0.1:2525" "$tmp/said" ||
  fail "with SMTP it said: $(cat "$tmp/said")"

# Servers that answer on the port but are not ours for the folder: refused, left alone.
#   foreign NAME PORT THEIR_DATA OUR_DATA COMMAND...   (COMMAND runs the other server)
foreign() {
  local name=$1 port=$2 theirs=$3 ours=$4 out
  shift 4
  "$@" "$server_exe" --listen "127.0.0.1:$port" --data "$theirs" >"$tmp/other.log" 2>&1 &
  local other=$!
  pids+=("$other")
  wait_healthy "$port" || fail "$name: the other server did not start: $(cat "$tmp/other.log")"
  if out=$(QUILLMARK_SERVER_DATA=$ours QUILLMARK_SERVER_LISTEN=127.0.0.1:$port \
           "$start" "$server_exe" 2>"$tmp/said"); then
    fail "$name: took the server on $port: $out"
  fi
  kill -0 "$other" || fail "$name: the other server is gone"
  [[ ! -f $ours/server.pid ]] || fail "$name: recorded another's server as its own"
}
mkdir -p "$tmp/elsewhere"
foreign "this user's, for another folder" "$(free_port)" "$tmp/elsewhere" "$tmp/mine" env
if [[ $(id -u) == 0 ]] && setpriv --reuid=65534 --regid=65534 --clear-groups true 2>/dev/null; then
  mkdir -p "$tmp/shared"
  chown 65534:65534 "$tmp/shared"
  foreign "another user's, for this folder" "$(free_port)" "$tmp/shared" "$tmp/shared" \
    setpriv --reuid=65534 --regid=65534 --clear-groups
fi
echo "start-server: reuses its own, refuses others'"
