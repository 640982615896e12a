#!/usr/bin/env bash
# penlark serve whose standard error is a pipe that nobody reads: once the pipe is full, requests
# are still answered and SIGINT still ends the process with status 0 (the curl and wait bounds
# only tell a hang).
#   serve_blocked_log_e2e.sh PENLARK FAKE_MODEL_SERVER
set -euo pipefail
penlark=$1
fake=$2

source "$(dirname "$0")/lib/serve.sh"
serve_home
serve_fake '{"replies": []}'
serve_config PL_SERVE_LOG_KEY
export PL_SERVE_LOG_KEY=k

# The pipe is held open for reading here and never read.
mkfifo "$work/err"
exec 7<>"$work/err"
"$penlark" serve --addr 127.0.0.1:0 >"$work/serve.out" 2>"$work/err" &
spid=$!
serve_pids+=($spid)
for _ in $(seq 600); do grep -q '^penlark serve' "$work/serve.out" 2>/dev/null && break; sleep 0.05; done
url=$(sed -n 's/^penlark serve — .* on //p' "$work/serve.out")
[ -n "$url" ] || { echo "no banner"; exit 1; }
# A server stuck in its log may not end on a plain kill.
fail() { echo "$1"; kill -KILL "$spid" 2>/dev/null || true; exit 1; }
base=${url%%/#*}
token=${url##*#token=}

# Each request's log record is about 4 KB: 200 of them are several times what the pipe holds.
long=$(printf 'p%.0s' $(seq 4000))
urls=()
for i in $(seq 200); do urls+=("$base/$long$i"); done
for u in "${urls[@]}"; do printf 'url = "%s"\noutput = "/dev/null"\n' "$u"; done >"$work/curl.cfg"
timeout 60 curl -s --max-time 60 -K "$work/curl.cfg" || fail "requests stalled behind the unread log"
code=$(timeout 60 curl -s --max-time 60 -o /dev/null -w '%{http_code}' -H "X-Penlark-Token: $token" "$base/status") || true
[ "$code" = 200 ] || fail "status after the log filled: $code"

kill -INT "$spid"
for _ in $(seq 600); do kill -0 "$spid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$spid" 2>/dev/null && fail "still running 60 s after SIGINT with the log blocked"
status=0
wait "$spid" || status=$?
[ "$status" = 0 ] || { echo "exit status $status"; exit 1; }
echo "serve blocked log e2e ok"
