#!/usr/bin/env bash
# Drives "penlark chat" in a tmux pane against the scripted model service: an answer with
# reasoning, a tool call that needs approval, a failed turn, the status-line command (the user's
# runs, an untrusted project's does not), -c resuming a session with a plan-mode message, quitting
# while a turn is stalled, SIGTERM, and /model in plan mode. After each run the pane must be back in
# cooked mode on the main screen. Last, the widths of what the transcript shows: a line as wide as
# the pane, a long prose edit in an approval, a /help row longer than the pane.
set -euo pipefail

penlark=$(realpath "${1:?usage: chat_e2e.sh path/to/penlark path/to/fake-model-server}")
server=$(realpath "${2:?usage: chat_e2e.sh path/to/penlark path/to/fake-model-server}")
# shellcheck source=lib/tmux.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/tmux.sh"
e2e_setup chat-e2e

# shellcheck source=lib/chat.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/chat.sh"

# ---- text, reasoning, a tool with approval, an error ----
serve '{"replies":[
  {"dialect":"openai","steps":[{"reasoning":"Thinking it over."},{"text":"Hello **world**.\n\nSecond part."},
                               {"usage":{"prompt_tokens":12,"completion_tokens":5}},{"finish":"stop"}]},
  {"dialect":"openai","steps":[{"tool_call":{"id":"call_1","name":"bash","arguments":"{\"command\":\"seq 3 > made.txt; echo made\"}"}},
                               {"finish":"tool_calls"}]},
  {"dialect":"openai","steps":[{"text":"Tool finished."},{"finish":"stop"}]},
  {"error":{"status":400,"body":{"error":{"message":"bad request from script"}}}}
]}'
start
tm send-keys -t e2e "say hello" Enter
wait_for "› say hello"
wait_for "thought for"
wait_for "Second part."
tm capture-pane -p -t e2e | grep -qF "Thinking it over." && fail "the reasoning text stays after the answer"
tm send-keys -t e2e "run it" Enter
wait_for "Permission required"
wait_for "Will call tool bash"
tm send-keys -t e2e 1
wait_for "Tool finished."
[[ -f $proj/made.txt ]] || fail "the approved command did not run"
tm send-keys -t e2e "fail now" Enter
wait_for "error:"
tm send-keys -t e2e C-d
quit_and_check basic

# ---- status line: the user's command runs, an untrusted project's does not ----
cat > "$work/status.sh" <<'EOF'
#!/bin/sh
read -r line
echo "  STATUS-OK $(printf '%s' "$line" | grep -o '"model":"[^"]*"')"
echo second line
EOF
chmod +x "$work/status.sh"
serve '{"replies":[]}' "[statusline]
command = \"$work/status.sh\""
start
wait_for 'STATUS-OK "model":"m1"'
tm send-keys -t e2e C-d
quit_and_check statusline-user

# The project's command is held back; the user's own (still configured) takes its place.
cat > "$proj/penlark.toml" <<EOF
[statusline]
command = "touch $work/project-status-ran; echo PROJECT-STATUS"
EOF
start
wait_for 'STATUS-OK "model":"m1"'
tm capture-pane -p -t e2e | grep -qF "PROJECT-STATUS" && fail "an untrusted project's status line ran"
[[ -e $work/project-status-ran ]] && fail "an untrusted project's status-line command ran"
tm send-keys -t e2e C-d
quit_and_check statusline-project
rm -f "$proj/penlark.toml"

# ---- -c resumes the newest session; a plan-mode prompt replays without its instruction ----
serve '{"replies":[]}'
rm -rf "$HOME/.config/penlark/sessions"
mkdir -p "$HOME/.config/penlark/sessions"
plan_block='[Plan mode — read-only. Explore the codebase first (read_file, ls, grep, glob, web_fetch, task are available; writers are refused by the harness), then present a LAYERED plan as your reply and stop — do not write files, edit, or run side-effecting bash. Structure the plan as a two-level markdown list so it becomes a layered task list: each PHASE is a top-level numbered list item (a coherent milestone, e.g. \"1. Add the config loader\"), and each phase'"'"'s concrete, verifiable sub-steps are bullets indented beneath it (e.g. \"   - parse the TOML into Config\"). Use plain numbered list items for phases — do NOT write phases as markdown headings (##, ###) — so both levels parse. Keep phases few (about 2-6). The user will be asked to approve before any changes are made.]\n\n'
{
  echo '{"role":"system","content":"sys"}'
  echo "{\"role\":\"user\",\"content\":\"${plan_block}outline chapter one\"}"
  echo '{"role":"assistant","content":"1. Draft the opening scene"}'
} > "$HOME/.config/penlark/sessions/resume-me.jsonl"
start -c
wait_for "› outline chapter one"
wait_for "Draft the opening scene"
tm capture-pane -p -t e2e | grep -qF "Plan mode" && fail "the plan-mode instruction was replayed"
tm send-keys -t e2e C-d
quit_and_check continue

# ---- quitting while the turn waits on the model ----
serve '{"replies":[{"dialect":"openai","steps":[{"text":"partial answer\n\n"},{"pause_ms":60000},{"text":"never"},{"finish":"stop"}]}]}'
start
tm send-keys -t e2e "stall" Enter
wait_for "partial answer"
started=$(date +%s)
tm send-keys -t e2e C-d
quit_and_check stalled
(($(date +%s) - started < 20)) || fail "quitting waited for the stalled turn"

# ---- SIGTERM: the terminal comes back and the exit status is 1 ----
serve '{"replies":[]}'
start
kill -TERM "$(cat "$work/chat.pid")"
quit_and_check sigterm 1

# Starts the model service with two model entries on it: fake (m1, the default) and fake2 (m2).
serve_two() {
  serve "$1" '[[providers]]
name = "fake2"
kind = "openai"
base_url = "http://127.0.0.1:PORT/v1/"
model = "m2"
api_key_env = "FAKE_KEY"'
  sed -i "s/:PORT\//:$(awk '/^port/ {print $2}' "$work/port.txt")\//" "$HOME/.config/penlark/config.toml"
}

# Switches the chat to fake2/m2, sends the text $1 and waits for the answer $2.
switch_and_send() {
  tm send-keys -t e2e "/model fake2/m2" Enter
  wait_for "switched to"
  tm send-keys -t e2e "$1" Enter
  wait_for "$2"
}

# ---- /model, then SIGTERM: the next turn goes to the second entry; both Controllers are closed ----
# A user hook on session end marks each Controller's close.
mkdir -p "$HOME/.penlark"
printf '{"hooks":{"SessionEnd":[{"command":"echo closed >> %s/closed.txt"}]}}\n' "$work" > "$HOME/.penlark/settings.json"
rm -f "$work/closed.txt" "$work/requests.jsonl"
serve_two '{"replies":[
  {"dialect":"openai","steps":[{"text":"first model here"},{"finish":"stop"}]},
  {"dialect":"openai","steps":[{"text":"second model plans"},{"finish":"stop"}]}
]}'
start
tm send-keys -t e2e "hello first" Enter
wait_for "first model here"
switch_and_send "outline the book" "second model plans"
python3 - "$work/requests.jsonl" <<'PY' || fail "the turn after /model did not go to m2 with the history"
import json, sys
posts = [r for r in map(json.loads, open(sys.argv[1], encoding="utf-8")) if r["method"] == "POST"]
body = json.loads(posts[-1]["body"])
texts = [m["content"] for m in body["messages"]]
sys.exit(0 if body["model"] == "m2" and "first model here" in texts and texts[-1] == "outline the book" else 1)
PY
kill -TERM "$(cat "$work/chat.pid")"
quit_and_check model-sigterm 1
[[ $(grep -c closed "$work/closed.txt" 2>/dev/null) == 2 ]] ||
  fail "after SIGTERM not both Controllers were closed: $(cat "$work/closed.txt" 2>/dev/null)"
rm -f "$HOME/.penlark/settings.json"

# ---- /model in plan mode: the rebuilt session plans too; after its plan (kept planning) the badge
# still says plan ----
rm -f "$work/requests.jsonl"
serve_two '{"replies":[{"dialect":"openai","steps":[{"text":"1. Draft the outline"},{"finish":"stop"}]}]}'
start
tm send-keys -t e2e BTab
wait_for " Plan  · ready"
switch_and_send "outline the book" "Draft the outline"
python3 - "$work/requests.jsonl" <<'PY' || fail "the turn after /model in plan mode lacked the plan instruction or went to m1"
import json, sys
posts = [r for r in map(json.loads, open(sys.argv[1], encoding="utf-8")) if r["method"] == "POST"]
body = json.loads(posts[-1]["body"])
last = body["messages"][-1]["content"]
ok = body["model"] == "m2" and last.startswith("[Plan mode — read-only.") and last.endswith("]\n\noutline the book")
sys.exit(0 if len(posts) == 1 and ok else 1)
PY
wait_for "Plan ready above"
tm send-keys -t e2e n
wait_for " Plan  · ready"
tm send-keys -t e2e C-d
quit_and_check model-plan

# ---- widths: an answer line as wide as the terminal, a long prose edit in an approval, /help ----
# The transcript area is one column narrower than the pane (the scrollbar). An answer line that
# fills all 100 columns wraps once, not twice; the approval of an edit at the end of a
# 600-character paragraph shows that end (the bars wrap, never cut); a /help row cut to the width
# does not spill its tail onto the next row.
para=$(python3 -c 'import sys; s="The rain had not stopped since the ferry left, and the village below the lighthouse was grey. "
p=""
while len(p) < 560: p += s
sys.stdout.write(p)')
printf '%s she said nothing at all.\n' "$para" > "$proj/chapter.md"
mkdir -p "$proj/.penlark/commands"
printf -- '---\ndescription: %s\n---\nReview\n' "$(printf 'review the chapter %.0s' $(seq 12))" > "$proj/.penlark/commands/review.md"
python3 - "$para" > "$work/widths.json" <<'PY'
import json, sys
para = sys.argv[1]
line = "The lamps along the quay had burned all night long, and not one man on the fishing boats could keep."
assert len(line) == 100
edit = {"path": "chapter.md", "old_string": "she said nothing at all.", "new_string": "she said yes, and meant it."}
print(json.dumps({"replies": [
    {"dialect": "openai", "steps": [{"text": line + " Nobody slept."}, {"finish": "stop"}]},
    {"dialect": "openai", "steps": [{"tool_call": {"id": "e1", "name": "edit_file", "arguments": json.dumps(edit)}},
                                    {"finish": "tool_calls"}]},
    {"dialect": "openai", "steps": [{"text": "Edited."}, {"finish": "stop"}]},
]}))
PY
serve "$(cat "$work/widths.json")"
start
tm send-keys -t e2e "the harbour" Enter
wait_for "Nobody slept."
tm capture-pane -p -t e2e | grep -qE '^keep\. Nobody slept\.' ||
  fail "a line as wide as the pane wrapped twice"
tm send-keys -t e2e "edit the ending" Enter
wait_for "Permission required"
wait_for "yes, and meant it."
wait_for "nothing at all."
tm send-keys -t e2e 1
wait_for "Edited."
grep -qF 'she said yes, and meant it.' "$proj/chapter.md" || fail "the approved edit was not made"
tm send-keys -t e2e "/help" Enter
wait_for "/review"
tm capture-pane -p -t e2e | grep -E '^  /review ' | grep -qF '…' || fail "the long /help row was not cut"
tm capture-pane -p -t e2e | grep -qE '^[^ ]{0,12}…' && fail "a /help row spilled onto the next row"
tm send-keys -t e2e C-d
quit_and_check widths

echo "chat e2e: ok"
