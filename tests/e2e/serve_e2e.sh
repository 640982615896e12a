#!/usr/bin/env bash
# penlark serve as a whole process against fake-model-server: the banner with the bound port and
# the token, the token required, one turn read from the event stream, and an interrupt with a
# stream open ending the process with status 0.
#   serve_e2e.sh PENLARK FAKE_MODEL_SERVER
set -euo pipefail
penlark=$1
fake=$2
command -v curl >/dev/null || { echo "curl missing"; exit 77; }

source "$(dirname "$0")/lib/serve.sh"
serve_home
serve_fake '{"replies": [
  {"dialect": "openai", "steps": [
    {"reasoning": "Let me think."},
    {"text": "hello from the model"},
    {"usage": {"prompt_tokens": 12, "completion_tokens": 5, "total_tokens": 17}},
    {"finish": "stop"}]}
]}'

cat >"$XDG_CONFIG_HOME/penlark/config.toml" <<TOML
default_model = "fake"

[[providers]]
name = "fake"
kind = "openai"
base_url = "http://127.0.0.1:$fport/v1/"
model = "m1"
api_key_env = "PL_SERVE_E2E_KEY"

[codegraph]
enabled = false
TOML
export PL_SERVE_E2E_KEY=k

serve_start --addr 127.0.0.1:0
banner=$(head -n1 "$work/serve.out")
echo "$banner" | grep -Eq '^penlark serve — m1 on http://127\.0\.0\.1:[0-9]+/#token=[0-9a-f]{64}$' ||
  { echo "bad banner: $banner"; cat "$work/serve.err"; exit 1; }
url=${banner##* on }
base=${url%%/#token=*}
token=${url##*#token=}

code=$(curl -s -o /dev/null -w '%{http_code}' "$base/status")
[ "$code" = 401 ] || { echo "status without token: $code"; exit 1; }

curl -sN "$base/events?token=$token" >"$work/events" &
cpid=$!
serve_pids+=($cpid)
for _ in $(seq 100); do grep -q ': connected' "$work/events" 2>/dev/null && break; sleep 0.05; done
code=$(curl -s -o /dev/null -w '%{http_code}' -H "X-Penlark-Token: $token" -H 'Content-Type: application/json' \
  -d '{"input":"say hello"}' "$base/submit")
[ "$code" = 202 ] || { echo "submit: $code"; exit 1; }
for _ in $(seq 200); do grep -q '"kind":"turn_done"' "$work/events" 2>/dev/null && break; sleep 0.05; done
grep -q '"text":"hello from the model"' "$work/events" || { echo "no text event"; cat "$work/events"; exit 1; }
grep -q '"kind":"usage"' "$work/events" || { echo "no usage event"; exit 1; }
if grep -q "$token" "$work/serve.err"; then echo "the token reached the log"; exit 1; fi

# Interrupt with the stream still open: the process ends, status 0. (The time it takes is a figure of
# bench/serve_load, not a limit here; 10 s only tells a hang.)
start=$(date +%s%N)
kill -INT "$spid"
status=0
wait "$spid" || status=$?
elapsed_ms=$(( ($(date +%s%N) - start) / 1000000 ))
[ "$status" = 0 ] || { echo "exit status $status"; cat "$work/serve.err"; exit 1; }
[ "$elapsed_ms" -lt 10000 ] || { echo "shutdown hung: ${elapsed_ms} ms"; exit 1; }
grep -q 'serve: shutting down gracefully' "$work/serve.err" || { echo "no shutdown log"; exit 1; }
echo "serve e2e ok (shutdown ${elapsed_ms} ms)"
