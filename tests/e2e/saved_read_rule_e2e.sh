#!/usr/bin/env bash
# A rule the user saved for a read outside the project does what the answer "yes" did: with
# bash=<file> in the user's configuration (the rule an "always allow" answer of that question
# keeps), "penlark run" in a new session runs the same line, which passes without a question, and
# the model gets the file's text; the line runs where the file is visible, not in the strict
# sandbox that hides the home. Without the rule the read is refused and the file stays unread.
# A rule or a grant covers its own path only: in the editor server, after "always" for one file,
# a line that reads it and another file outside is asked again (declined, the other file stays
# unread); "always" for a line that reads two files outside keeps a rule for each, and the next
# session ("penlark run") runs that line without a question.
#   saved_read_rule_e2e.sh PENLARK FAKE_MODEL_SERVER
set -euo pipefail
penlark=$(realpath "${1:?usage: saved_read_rule_e2e.sh path/to/penlark path/to/fake-model-server}")
fake=$(realpath "${2:?usage: saved_read_rule_e2e.sh path/to/penlark path/to/fake-model-server}")
# shellcheck source=lib/fake_model.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/fake_model.sh"

work=$(mktemp -d /tmp/penlark-savedrule-XXXXXX)
trap 'for p in "${fake_pids[@]}"; do kill "$p" 2>/dev/null || true; done; [ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_CACHE_HOME=$work/home/.cache LANG=C.UTF-8 PL_E2E_KEY=k
mkdir -p "$HOME/research" "$HOME/novel" "$XDG_CONFIG_HOME/penlark"
file=$HOME/research/timeline.md
echo "TIMELINE-NOTES-7c1d" >"$file"
cd "$HOME/novel"

fail() {
  echo "FAIL: $*"
  for f in out err; do
    [ -f "$work/$f" ] && { echo "---- $f ----"; head -c 3000 "$work/$f"; echo; }
  done
  exit 1
}

# One run of the line with the allow list given; what the model got back for the call.
run_with() {
  start_fake "model_$1" "$(printf '{"replies": [%s, %s]}' "$(bash_call c1 "cat $file")" "$(done_reply)")"
  local port_var="port_model_$1"
  { provider_toml "${!port_var}" PL_E2E_KEY; printf '\n[permissions]\nallow = [%s]\n' "$2"; } \
    >"$XDG_CONFIG_HOME/penlark/config.toml"
  "$penlark" run "read the timeline" </dev/null >"$work/out" 2>"$work/err" || fail "penlark run ($1) failed"
  grep -qF 'all done' "$work/out" || fail "the run ($1) did not finish its turn"
}

run_with none ''
grep -qF 'TIMELINE-NOTES' "$work/model_none.log" && fail "without a rule the file reached the model"
grep -qF "refused" "$work/out" || fail "without a rule the read was not refused"

run_with saved "\"bash=$file\""
grep -qF 'TIMELINE-NOTES' "$work/model_saved.log" || fail "the saved rule let the line pass, but the file was not read"

# ---- the editor server: each outside path of a line is judged, and "always" keeps each ----
command -v curl >/dev/null || { echo "curl missing"; exit 77; }
private=$HOME/research/private.md
places=$HOME/research/places.md
echo "PRIVATE-NOTES-5e2a" >"$private"
echo "PLACES-NOTES-91b0" >"$places"
# Turns: "always" for the timeline; the timeline with the private notes (declined); the timeline
# with the places ("always"); then the same line from "penlark run".
start_fake model_serve "$(printf '{"replies": [%s, %s, %s, %s, %s, %s, %s, %s]}' \
  "$(bash_call c1 "cat $file")" "$(done_reply)" \
  "$(bash_call c2 "cat $file $private")" "$(done_reply)" \
  "$(bash_call c3 "cat $file $places")" "$(done_reply)" \
  "$(bash_call c4 "cat $file $places")" "$(done_reply)")"
provider_toml "$port_model_serve" PL_E2E_KEY >"$XDG_CONFIG_HOME/penlark/config.toml"
"$penlark" serve --addr 127.0.0.1:0 >"$work/serve.out" 2>"$work/serve.err" &
serve_pid=$!
fake_pids+=($serve_pid)
for _ in $(seq 600); do grep -q '^penlark serve' "$work/serve.out" 2>/dev/null && break; sleep 0.05; done
url=$(sed -n 's/^penlark serve — .* on //p' "$work/serve.out")
[ -n "$url" ] || fail "penlark serve did not start: $(cat "$work/serve.err")"
base=${url%%/#token=*}
token=${url##*#token=}
curl -sN "$base/events?token=$token" >"$work/events" &
fake_pids+=($!)
for _ in $(seq 200); do grep -q ': connected' "$work/events" 2>/dev/null && break; sleep 0.05; done

post() {  # post PATH BODY
  curl -s -o /dev/null -X POST -H "X-Penlark-Token: $token" -H 'Content-Type: application/json' -d "$2" "$base$1"
}
count() { grep -c "\"kind\":\"$1\"" "$work/events" || true; }
# Waits until the events hold N approvals or N turn ends; prints "approval" or "done".
await() {
  for _ in $(seq 600); do
    [ "$(count approval_request)" -ge "$1" ] && { echo approval; return; }
    [ "$(count turn_done)" -ge "$2" ] && { echo done; return; }
    sleep 0.05
  done
  fail "no approval and no end of turn"
}
# A field of the last approval ("id" or "subject").
last_approval() {
  grep '"kind":"approval_request"' "$work/events" | tail -n 1 | sed 's/^data: //' |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["approval"][sys.argv[1]])' "$1"
}
answer() {  # answer ALLOW PERSIST
  local id
  id=$(last_approval id)
  post /approve "{\"id\":\"$id\",\"allow\":$1,\"session\":$1,\"persist\":$2}"
}

post /submit '{"input":"read the timeline"}'
[ "$(await 1 1)" = approval ] || fail "the first read outside the project was not asked"
answer true true
[ "$(await 2 1)" = done ] || fail "the first turn asked twice"

post /submit '{"input":"read the timeline and the private notes"}'
[ "$(await 2 2)" = approval ] || fail "a line reading the saved file and another ran without a question"
subject=$(last_approval subject)
[[ $subject == *"$private"* ]] || fail "the question did not name the other file: $subject"
answer false false
[ "$(await 3 2)" = done ] || fail "the declined turn did not end"
grep -qF 'PRIVATE-NOTES' "$work/model_serve.log" && fail "the other file reached the model"

post /submit '{"input":"read the timeline and the places"}'
[ "$(await 3 3)" = approval ] || fail "a line reading two files outside was not asked"
answer true true
[ "$(await 4 3)" = done ] || fail "the third turn asked twice"
grep -qF 'PLACES-NOTES' "$work/model_serve.log" || fail "the approved line was not run"
kill "$serve_pid" 2>/dev/null || true

# The next session: both rules are kept, so the same line runs without a question.
grep -rqsF "bash=$places" "$XDG_CONFIG_HOME/penlark/config.toml" "$HOME/novel/penlark.toml" ||
  fail "\"always\" did not keep a rule for the second file"
before=$(grep -c 'PLACES-NOTES' "$work/model_serve.log")
"$penlark" run "read the timeline and the places" </dev/null >"$work/out" 2>"$work/err" || fail "penlark run failed"
grep -qF 'refused' "$work/out" && fail "the next session refused the line the user allowed always"
[ "$(grep -c 'PLACES-NOTES' "$work/model_serve.log")" -gt "$before" ] || fail "the next session did not read the places"
exit 0
