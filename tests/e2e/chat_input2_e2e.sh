#!/usr/bin/env bash
# Drives more of the chat's input in a tmux pane against the scripted model service: Shift+Enter
# (tmux's extended keys) adding a line instead of sending, a mouse drag past the transcript's
# top edge that scrolls while held and copies the selection (through the terminal's clipboard
# sequence, which tmux keeps as a buffer), an ask answered in the chooser, and an approval
# answered "always" whose rule lands in the project's configuration.
set -euo pipefail

penlark=$(realpath "${1:?usage: chat_input2_e2e.sh path/to/penlark path/to/fake-model-server}")
server=$(realpath "${2:?usage: chat_input2_e2e.sh path/to/penlark path/to/fake-model-server}")
# shellcheck source=lib/tmux.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/tmux.sh"
e2e_setup chat-input2-e2e

# shellcheck source=lib/chat.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/chat.sh"

# The last request's messages as JSON lines (role and content), for the checks below.
last_messages() {
  python3 - "$work/requests.jsonl" <<'PY'
import json, sys
posts = [r for r in map(json.loads, open(sys.argv[1], encoding="utf-8")) if r["method"] == "POST"]
for m in json.loads(posts[-1]["body"])["messages"]:
    print(json.dumps({"role": m["role"], "content": m.get("content")}))
PY
}
posts() {
  if [[ -f $work/requests.jsonl ]]; then grep -c '"method":"POST"' "$work/requests.jsonl" || true; else echo 0; fi
}

# ---- Shift+Enter adds a line; Enter sends both ----
# The chat runs inside a second tmux with extended keys always on, attached in the pane: the
# pane's bytes are what a terminal sends for Shift+Enter (CSI 27;2;13~), and that tmux passes
# the key on in its own extended form.
serve '{"replies":[{"dialect":"openai","steps":[{"text":"Two lines read."},{"finish":"stop"}]}]}'
printf 'set -s extended-keys always\nset -g status off\n' > "$work/inner.conf"
inner="$sock-inner"
trap 'stop_server; tmux -L "$inner" kill-server >/dev/null 2>&1 || true; tm kill-server >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
tm send-keys -t e2e "clear; tmux -L $inner -f $work/inner.conf new-session '$penlark chat'; echo CHAT-EXIT-\$?" Enter
wait_for "ready (shift+tab to cycle)"
tm send-keys -t e2e -l "first line"
tm send-keys -t e2e -l $'\e[27;2;13~'
tm send-keys -t e2e -l "second line"
wait_for "second line"
tm capture-pane -p -t e2e | grep -qF "first line" || fail "Shift+Enter lost the first line"
[[ $(posts) == 0 ]] || fail "Shift+Enter sent the message"
tm send-keys -t e2e Enter
wait_for "Two lines read."
last_messages | grep -qF '"content": "first line\nsecond line"' ||
  fail "the model did not get both lines: $(last_messages)"
tm send-keys -t e2e C-d
quit_and_check shift-enter

# ---- a drag to the top row scrolls while held; the selection is copied ----
# Without a display the copy goes out as the terminal's clipboard sequence, which tmux turns
# into a paste buffer when set-clipboard is on.
tm set -s set-clipboard on
answer=$(seq -f "answer row %g" 30 | awk '{printf "%s\\n\\n", $0}')
serve "{\"replies\":[{\"dialect\":\"openai\",\"steps\":[{\"text\":\"$answer\"},{\"finish\":\"stop\"}]}]}"
start
tm send-keys -t e2e "long answer please" Enter
wait_for "answer row 30"
tm capture-pane -p -t e2e | grep -qw "answer row 3" && fail "the transcript did not need scrolling"
tm delete-buffer 2>/dev/null || true
# Press on the fifth row, drag to the first and hold there: the view scrolls one line a step.
tm send-keys -t e2e -l $'\e[<0;3;5M'
tm send-keys -t e2e -l $'\e[<32;3;3M'
tm send-keys -t e2e -l $'\e[<32;3;1M'
wait_for "› long answer please"
wait_for "penlark chat"
tm send-keys -t e2e -l $'\e[<0;3;1m'
# A right click copies the selection.
tm send-keys -t e2e -l $'\e[<2;3;1M'
for _ in $(seq 300); do
  tm show-buffer >/dev/null 2>&1 && break
  sleep 0.1
done
copied=$(tm show-buffer 2>/dev/null) || fail "nothing was copied"
for want in "long answer please" "answer row 1" "answer row 12"; do
  grep -qw "$want" <<<"$copied" || fail "the copy lacks \"$want\": $copied"
done
grep -qF "answer row 30" <<<"$copied" && fail "the copy reaches past the drag's start: $copied"
[[ $copied == *$'\e'* ]] && fail "the copy holds terminal escapes: $(printf '%q' "$copied")"
tm send-keys -t e2e C-d
quit_and_check drag

# ---- an ask answered in the chooser ----
ask='{\"questions\":[{\"header\":\"Tone\",\"question\":\"Which tone for chapter two?\",\"options\":[{\"label\":\"Warm\",\"description\":\"close and kind\"},{\"label\":\"Cold\"}],\"multiSelect\":false}]}'
serve "{\"replies\":[
  {\"dialect\":\"openai\",\"steps\":[{\"tool_call\":{\"id\":\"call_ask\",\"name\":\"ask\",\"arguments\":\"$ask\"}},{\"finish\":\"tool_calls\"}]},
  {\"dialect\":\"openai\",\"steps\":[{\"text\":\"Cold it is.\"},{\"finish\":\"stop\"}]}
]}"
start
tm send-keys -t e2e "plan chapter two" Enter
wait_for "Which tone for chapter two?"
wait_for "close and kind"
tm send-keys -t e2e Down Enter
wait_for "Cold it is."
last_messages | grep '"role": "tool"' | grep -qF 'Tone: Cold' || fail "the ask's answer did not reach the model: $(last_messages)"
tm send-keys -t e2e C-d
quit_and_check ask

# ---- the writer's own answer: the typed row's digit, then a sentence whose letters are keys ----
serve "{\"replies\":[
  {\"dialect\":\"openai\",\"steps\":[{\"tool_call\":{\"id\":\"call_ask\",\"name\":\"ask\",\"arguments\":\"$ask\"}},{\"finish\":\"tool_calls\"}]},
  {\"dialect\":\"openai\",\"steps\":[{\"text\":\"Rain it is.\"},{\"finish\":\"stop\"}]}
]}"
start
tm send-keys -t e2e "plan chapter two" Enter
wait_for "Which tone for chapter two?"
tm send-keys -t e2e 3
tm send-keys -t e2e -l "like the rain, kept low"
tm send-keys -t e2e Enter
wait_for "Rain it is."
last_messages | grep '"role": "tool"' | grep -qF 'Tone: like the rain, kept low' ||
  fail "the typed answer did not reach the model: $(last_messages)"
wait_for "→ like the rain, kept low"
tm send-keys -t e2e C-d
quit_and_check ask-typed

# ---- an approval answered "3" saves the rule; the next chat does not ask ----
# Without a project file the rule goes into the user's configuration.
bash_call='{"dialect":"openai","steps":[{"tool_call":{"id":"call_1","name":"bash","arguments":"{\"command\":\"echo kept >> kept.txt\"}"}},
                                     {"finish":"tool_calls"}]}'
serve "{\"replies\":[$bash_call,{\"dialect\":\"openai\",\"steps\":[{\"text\":\"Saved the file.\"},{\"finish\":\"stop\"}]}]}"
rm -f "$proj/penlark.toml"
start
# Shift+Enter straight from the terminal (xterm's form) adds a line here too.
tm send-keys -t e2e -l "keep"
tm send-keys -t e2e -l $'\e[27;2;13~'
tm send-keys -t e2e -l "it"
tm send-keys -t e2e Enter
wait_for "Permission required"
last_messages | grep -qF '"content": "keep\nit"' || fail "the message lost its second line: $(last_messages)"
tm send-keys -t e2e 3
wait_for "Saved the file."
[[ $(cat "$proj/kept.txt" 2>/dev/null) == kept ]] || fail "the approved command did not run once"
config="$HOME/.config/penlark/config.toml"
grep -qF '"bash=echo kept >> kept.txt"' "$config" || fail "no rule saved: $(cat "$config")"
[[ -e $proj/penlark.toml ]] && fail "the rule went into a new project file"
tm send-keys -t e2e C-d
quit_and_check approval

# The saved file as it is, with only the service's new port: the same call runs unasked.
run_service "{\"replies\":[$bash_call,{\"dialect\":\"openai\",\"steps\":[{\"text\":\"Ran it unasked.\"},{\"finish\":\"stop\"}]}]}"
sed -i -E "s#127\.0\.0\.1:[0-9]+/#127.0.0.1:$srv_port/#" "$config"
start
tm send-keys -t e2e "again" Enter
wait_for "Ran it unasked."
[[ $(grep -c kept "$proj/kept.txt") == 2 ]] || fail "the command did not run the second time"
tm send-keys -t e2e C-d
quit_and_check approval-saved

echo "chat input2 e2e: ok"
