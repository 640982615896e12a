#!/usr/bin/env bash
# Drives the chat's input in a tmux pane against the scripted model service: the slash popup
# completed with Tab, an @-mention of a project file, and a 2,000-line bracketed paste that the
# input folds into one tag and the model receives whole, its line breaks as line feeds.
set -euo pipefail

penlark=$(realpath "${1:?usage: chat_input_e2e.sh path/to/penlark path/to/fake-model-server}")
server=$(realpath "${2:?usage: chat_input_e2e.sh path/to/penlark path/to/fake-model-server}")
# shellcheck source=lib/tmux.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/tmux.sh"
e2e_setup chat-input-e2e

# shellcheck source=lib/chat.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/chat.sh"

# ---- the slash popup, an @-mention and a folded paste ----
serve '{"replies":[{"dialect":"openai","steps":[{"text":"Got it all."},{"finish":"stop"}]}]}'
printf 'x\n' > "$proj/notes-for-chapter.txt"
start
tm send-keys -t e2e -l "/com"
wait_for "compact context"
tm send-keys -t e2e Tab
tm send-keys -t e2e -l "focus"
wait_for "/compact focus"
tm send-keys -t e2e C-c
tm send-keys -t e2e -l "read @notes-for"
wait_for "notes-for-chapter.txt"
tm send-keys -t e2e Tab
wait_for "read @notes-for-chapter.txt"
tm send-keys -t e2e -l " and "
seq -f "paste line %g" 2000 | head -c -1 > "$work/paste.txt"
tm load-buffer "$work/paste.txt"
tm paste-buffer -p -t e2e
wait_for "[Pasted text #1 · 2000 lines]"
tm send-keys -t e2e Enter
wait_for "Got it all."
lines=$(grep -o "paste line [0-9]*" "$work/requests.jsonl" | sort -u | wc -l)
((lines == 2000)) || fail "the model got $lines of the 2000 pasted lines"
# tmux pastes each line break as a carriage return, as terminals do: the model gets line feeds.
python3 - "$work/requests.jsonl" <<'PY' || fail "the pasted lines did not reach the model joined by line feeds"
import json, sys
posts = [r for r in map(json.loads, open(sys.argv[1], encoding="utf-8")) if r["method"] == "POST"]
last = json.loads(posts[-1]["body"])["messages"][-1]["content"]
if not isinstance(last, str):
    last = "".join(part.get("text", "") for part in last)
sys.exit(0 if "paste line 1\npaste line 2\n" in last and "\r" not in last else 1)
PY
tm send-keys -t e2e C-d
quit_and_check input

echo "chat input e2e: ok"
