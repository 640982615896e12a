#!/usr/bin/env bash
# penlark serve as a whole process against fake-model-server: the banner with the bound port and
# the token, the token required, one turn read from the event stream, a turn that edits a file, a
# fork and a rewind of code and conversation on the real session and checkpoint files, and an
# interrupt with a stream open ending the process with status 0.
#   serve_e2e.sh PENLARK FAKE_MODEL_SERVER
set -euo pipefail
penlark=$1
fake=$2
command -v curl >/dev/null || { echo "curl missing"; exit 77; }
command -v jq >/dev/null || { echo "jq missing"; exit 77; }

source "$(dirname "$0")/lib/serve.sh"
serve_home
serve_fake '{"replies": [
  {"dialect": "openai", "steps": [
    {"reasoning": "Let me think."},
    {"text": "hello from the model"},
    {"usage": {"prompt_tokens": 12, "completion_tokens": 5, "total_tokens": 17}},
    {"finish": "stop"}]},
  {"dialect": "openai", "steps": [
    {"tool_call": {"id": "w1", "name": "write_file", "arguments": "{\"path\":\"notes.txt\",\"content\":\"second draft\\n\"}"}},
    {"finish": "tool_calls"}]},
  {"dialect": "openai", "steps": [{"text": "notes written"}, {"finish": "stop"}]}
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
for _ in $(seq 600); do grep -q ': connected' "$work/events" 2>/dev/null && break; sleep 0.05; done
code=$(curl -s -o /dev/null -w '%{http_code}' -H "X-Penlark-Token: $token" -H 'Content-Type: application/json' \
  -d '{"input":"say hello"}' "$base/submit")
[ "$code" = 202 ] || { echo "submit: $code"; exit 1; }
for _ in $(seq 600); do grep -q '"kind":"turn_done"' "$work/events" 2>/dev/null && break; sleep 0.05; done
grep -q '"text":"hello from the model"' "$work/events" || { echo "no text event"; cat "$work/events"; exit 1; }
grep -q '"kind":"usage"' "$work/events" || { echo "no usage event"; exit 1; }
if grep -q "$token" "$work/serve.err"; then echo "the token reached the log"; exit 1; fi

# call METHOD PATH [BODY]: the status code; the reply body in $work/reply.
call() {
  local args=(-s -o "$work/reply" -w '%{http_code}' -X "$1" -H "X-Penlark-Token: $token")
  [ $# -lt 3 ] || args+=(-H 'Content-Type: application/json' -d "$3")
  curl "${args[@]}" "$base$2"
}
expect() {  # expect WANT GOT WHAT
  [ "$1" = "$2" ] || { echo "$3: got $2, want $1: $(cat "$work/reply")"; tail -n 20 "$work/serve.err"; exit 1; }
}

# A turn that edits a file of the project (bypass: no approval asked).
printf 'first draft\n' >notes.txt
expect 204 "$(call POST /bypass '{"on":true}')" "bypass"
expect 202 "$(call POST /submit '{"input":"rewrite the notes"}')" "second submit"
for _ in $(seq 600); do [ "$(grep -c '"kind":"turn_done"' "$work/events")" -ge 2 ] && break; sleep 0.05; done
expect "second draft" "$(cat notes.txt)" "the tool's edit"
expect 200 "$(call GET /checkpoints)" "checkpoints"
expect 2 "$(jq length "$work/reply")" "checkpoint count"
expect '1 rewrite the notes 1' "$(jq -r '.[1] | "\(.turn) \(.prompt) \(.files)"' "$work/reply")" "second checkpoint"
expect 200 "$(call GET /sessions)" "sessions"
original=$(jq -r '.[] | select(.current) | .path' "$work/reply")
[ -f "$original" ] || { echo "no current session file: $original"; exit 1; }

# A fork at the second turn: a new session file holding the first turn, its parent named.
expect 200 "$(call POST /fork '{"turn":1,"name":"side"}')" "fork"
fork=$(jq -r .path "$work/reply")
[ -f "$fork" ] && [ "$fork" != "$original" ] || { echo "no fork file: $fork"; exit 1; }
grep -q 'say hello' "$fork" || { echo "fork lost the first turn"; exit 1; }
if grep -q 'rewrite the notes' "$fork"; then echo "fork kept the second turn"; exit 1; fi
expect "side $(basename "$original" .jsonl)" "$(jq -r '"\(.name) \(.parent_id)"' "$fork.meta")" "fork metadata"
expect 200 "$(call GET /branches)" "branches"
expect 2 "$(jq '.branches | length' "$work/reply")" "branch count"

# Back on the original: a rewind of both puts the file back and cuts the saved conversation.
expect 204 "$(call POST /resume "$(jq -n --arg p "$original" '{path: $p}')")" "resume"
expect 400 "$(call POST /rewind '{"turn":-1}')" "negative turn"
expect "missing turn" "$(cat "$work/reply")" "negative turn text"
expect 400 "$(call POST /rewind '{"turn":9}')" "unknown turn"
expect 204 "$(call POST /rewind '{"turn":1,"scope":"both"}')" "rewind"
expect "first draft" "$(cat notes.txt)" "the rewound file"
grep -q 'say hello' "$original" || { echo "rewind lost the first turn"; exit 1; }
if grep -q 'rewrite the notes' "$original"; then echo "the saved session kept the rewound turn"; exit 1; fi
grep -q 'rewound conversation to turn 1' "$work/events" || { echo "no rewind notice"; exit 1; }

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
