#!/usr/bin/env bash
# Nothing a kill or a hang-up cuts is lost, through penlark serve against fake-model-server:
# - killed (SIGKILL) in a session's first turn, after its edit: the session is listed, resumes with
#   the turn's prompt, and the turn's checkpoint undoes the edit;
# - a hang-up (SIGHUP) in the middle of a turn ends the server gracefully, the turn's prompt saved;
# - a session file with a bad line resumes without that line, which is named on standard error and
#   on the page's event stream; the file is left as it was, and kept whole beside it;
# - a start removes the temporary file that a trust write cut short left beside the trust file.
#   session_kill_e2e.sh PENLARK FAKE_MODEL_SERVER
set -euo pipefail
penlark=$1
fake=$2
command -v curl >/dev/null || { echo "curl missing"; exit 77; }
command -v jq >/dev/null || { echo "jq missing"; exit 77; }

source "$(dirname "$0")/lib/serve.sh"
serve_home
unset PENLARK_LANG LC_ALL LC_MESSAGES
export LANG=C.UTF-8 PL_KILL_KEY=k
sessions=$XDG_CONFIG_HOME/penlark/sessions

fail() {
  echo "FAIL: $*"
  for f in serve.err reply; do [ -f "$work/$f" ] && { echo "---- $f ----"; tail -n 20 "$work/$f"; }; done
  exit 1
}

# A fresh model service with the script, and the configuration pointing at it.
model() {
  [ -n "${fake_pid:-}" ] && kill "$fake_pid" 2>/dev/null || true
  rm -f "$work/requests.log"
  serve_fake "$1"
  fake_pid=${serve_pids[-1]}
  serve_config PL_KILL_KEY
}

# penlark serve with ARGS; sets $base and $token.
start() {
  serve_start --addr 127.0.0.1:0 "$@"
  base=${url%%/#token=*}
  token=${url##*#token=}
}

# call METHOD PATH [BODY]: the status code; the reply body in $work/reply.
call() {
  local args=(-s -o "$work/reply" -w '%{http_code}' -X "$1" -H "X-Penlark-Token: $token")
  [ $# -lt 3 ] || args+=(-H 'Content-Type: application/json' -d "$3")
  curl "${args[@]}" "$base$2"
}
expect() { # expect WANT GOT WHAT
  [ "$1" = "$2" ] || fail "$3: got $2, want $1"
}

# Waits (bounded) until the model service has been asked N times.
requests() {
  for _ in $(seq 400); do
    [ "$(wc -l <"$work/requests.log" 2>/dev/null || echo 0)" -ge "$1" ] && return 0
    sleep 0.05
  done
  fail "the model was not asked $1 times"
}

# Waits (bounded) until FILE holds TEXT.
holds() {
  for _ in $(seq 400); do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  fail "$1 never held $2"
}

# ---- a kill in the first turn ----------------------------------------------------------------

model '{"replies": [
  {"dialect": "openai", "steps": [
    {"tool_call": {"id": "w1", "name": "write_file", "arguments": "{\"path\":\"notes.txt\",\"content\":\"second draft\\n\"}"}},
    {"finish": "tool_calls"}]},
  {"dialect": "openai", "steps": [{"text": "the notes are"}, {"pause_ms": 600000}, {"finish": "stop"}]}
]}'
printf 'first draft\n' >notes.txt
start
expect 204 "$(call POST /bypass '{"on":true}')" "bypass"
expect 202 "$(call POST /submit '{"input":"rewrite the notes"}')" "submit"
# The second model call comes after the edit: the turn is then waiting on its answer.
requests 2
expect "second draft" "$(cat notes.txt)" "the edit"
kill -KILL "$spid"
wait "$spid" 2>/dev/null || true

shopt -s nullglob
files=("$sessions"/*.jsonl)
shopt -u nullglob
[ "${#files[@]}" = 1 ] || fail "a kill in the first turn left ${#files[@]} session files: $(ls -a "$sessions")"
first=${files[0]}
grep -qF 'rewrite the notes' "$first" || fail "the session file lacks the turn's prompt: $(cat "$first")"

# Resumed: the turn's prompt is back, its checkpoint is offered and undoes the edit.
start --resume "$first"
expect 200 "$(call GET /sessions)" "sessions"
expect "$first" "$(jq -r '.[] | select(.current) | .path' "$work/reply")" "the listed session"
expect 200 "$(call GET /history)" "history"
expect "rewrite the notes" "$(jq -r '[.[] | select(.role == "user")][0].content' "$work/reply")" "the resumed prompt"
expect 200 "$(call GET /checkpoints)" "checkpoints"
expect '0 rewrite the notes 1' "$(jq -r '.[0] | "\(.turn) \(.prompt) \(.files)"' "$work/reply")" "the checkpoint"
expect 204 "$(call POST /rewind '{"turn":0,"scope":"code"}')" "rewind"
expect "first draft" "$(cat notes.txt)" "the undone edit"
kill -TERM "$spid"
wait "$spid" || fail "the resumed server did not end cleanly"

# ---- a hang-up in the middle of a turn -------------------------------------------------------

model '{"replies": [
  {"dialect": "openai", "steps": [{"text": "a first answer"}, {"finish": "stop"}]},
  {"dialect": "openai", "steps": [{"text": "thinking it over"}, {"pause_ms": 600000}, {"finish": "stop"}]}
]}'
start
expect 202 "$(call POST /submit '{"input":"a first question"}')" "first submit"
second=
for _ in $(seq 400); do
  for f in "$sessions"/*.jsonl; do [ -e "$f" ] && [ "$f" != "$first" ] && second=$f; done
  [ -n "$second" ] && break
  sleep 0.05
done
[ -n "$second" ] || fail "no new session file"
holds "$second" "a first answer"
expect 202 "$(call POST /submit '{"input":"a second question"}')" "second submit"
requests 2
kill -HUP "$spid"
status=0
wait "$spid" || status=$?
expect 0 "$status" "the exit status after a hang-up"
grep -q 'serve: shutting down gracefully' "$work/serve.err" || fail "no graceful shutdown on a hang-up"
grep -qF 'a second question' "$second" || fail "the hang-up lost the turn: $(cat "$second")"

# ---- a bad line in the session file, and a trust write cut short ------------------------------

# The file's third line becomes one that is no message.
python3 - "$second" <<'PY'
import sys
p = sys.argv[1]
lines = open(p, "rb").read().split(b"\n")
lines.insert(2, b'{"role":"assistant","content":"cut sh\x00ort')
open(p, "wb").write(b"\n".join(lines))
PY
cp "$second" "$work/damaged"
sh -c 'exit 0' &
ended=$!
wait "$ended"
mkdir -p "$HOME/.penlark"
cut_trust=$HOME/.penlark/.trust.json.penlark-tmp-$ended-1
printf '{"projects":{"/ha' >"$cut_trust"

start --resume "$second"
grep -qF "session file $second: line 3 skipped (cut short); the rest is resumed; the file as it was is kept in $second.damaged" \
  "$work/serve.err" || fail "standard error does not name the skipped line"
cmp -s "$second" "$work/damaged" || fail "resuming changed the damaged file"
cmp -s "$second.damaged" "$work/damaged" || fail "the damaged file was not kept whole"
expect 200 "$(call GET /history)" "history of the damaged session"
expect "a first question|a first answer|a second question" \
  "$(jq -r '[.[] | select(.role != "system") | .content] | join("|")' "$work/reply")" "the good lines"
[ ! -e "$cut_trust" ] || fail "the start left the trust write's temporary file"

# The page is told too when it resumes the file.
curl -sN "$base/events?token=$token" >"$work/events" &
serve_pids+=($!)
holds "$work/events" ': connected'
expect 204 "$(call POST /new '{}')" "new session"
# Leaving it saved the session without the line: the damage again, as a second crash would leave it.
cp "$work/damaged" "$second"
expect 204 "$(call POST /resume "$(jq -n --arg p "$second" '{path: $p}')")" "resume from the page"
holds "$work/events" "line 3 skipped (cut short)"
kill -TERM "$spid"
wait "$spid" || fail "the server of the damaged session did not end cleanly"

echo "session_kill_e2e: ok"
