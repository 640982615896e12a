#!/usr/bin/env bash
# penlark serve ends gracefully on SIGINT, SIGTERM or SIGHUP (a closed terminal) whenever it comes:
# here right after its start-up banner, when the listener is bound and its accept loop about to
# begin, many times over.
# Each run is read up to its banner line on a pipe and signalled at once; it must end with status 0
# and its shutdown log. The waits have no pause of their own: a read of the pipe returns with the
# banner, or with the end of the output when the process exits (60 s only tells a hang).
#   serve_signal_e2e.sh PENLARK FAKE_MODEL_SERVER
set -euo pipefail
penlark=$1
fake=$2

source "$(dirname "$0")/lib/serve.sh"
serve_home
serve_fake '{"replies": []}'
serve_config PL_SERVE_SIGNAL_KEY
export PL_SERVE_SIGNAL_KEY=k

runs=${SERVE_SIGNAL_RUNS:-20}
mkfifo "$work/out"
for sig in INT TERM HUP; do
  for i in $(seq "$runs"); do
    "$penlark" serve --addr 127.0.0.1:0 >"$work/out" 2>"$work/serve.err" &
    pid=$!
    serve_pids+=($pid)
    exec 3<"$work/out"
    banner=
    read -r -t 60 banner <&3 || true
    [[ $banner == "penlark serve — "* ]] || { echo "run $i: no banner: $banner"; cat "$work/serve.err"; exit 1; }
    kill -"$sig" "$pid"
    # The rest of the output up to its end: the process has closed it by exiting.
    rc=0
    while true; do
      read -r -t 60 _ <&3 || { rc=$?; break; }
    done
    exec 3<&-
    if [ "$rc" -gt 128 ]; then
      echo "SIG$sig run $i: still serving after the signal"
      kill -KILL "$pid" 2>/dev/null || true
      exit 1
    fi
    status=0
    wait "$pid" || status=$?
    [ "$status" = 0 ] || { echo "SIG$sig run $i: exit status $status"; cat "$work/serve.err"; exit 1; }
    grep -q 'serve: shutting down gracefully' "$work/serve.err" ||
      { echo "SIG$sig run $i: no shutdown log"; cat "$work/serve.err"; exit 1; }
  done
done
echo "serve signal e2e ok ($runs runs per signal)"
