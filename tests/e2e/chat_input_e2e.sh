#!/usr/bin/env bash
# Drives the chat's input in a tmux pane against the scripted model service: the slash popup
# completed with Tab, an @-mention of a project file, and a 2,000-line bracketed paste that the
# input folds into one tag and the model receives whole.
set -euo pipefail

penlark=$(realpath "${1:?usage: chat_input_e2e.sh path/to/penlark path/to/fake-model-server}")
server=$(realpath "${2:?usage: chat_input_e2e.sh path/to/penlark path/to/fake-model-server}")
# shellcheck source=lib/tmux.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/tmux.sh"
e2e_setup chat-input-e2e

srv_pid=
stop_server() {
  if [[ -n $srv_pid ]]; then
    kill "$srv_pid" 2>/dev/null || true
    wait "$srv_pid" 2>/dev/null || true
    srv_pid=
  fi
}
# The pane's shell may still be writing into the home folder as the tmux server goes down.
cleanup() {
  stop_server
  tm kill-server >/dev/null 2>&1 || true
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    rm -rf "$work" 2>/dev/null && return 0
    sleep 0.2
  done
  return 0
}
trap cleanup EXIT

# Starts the model service on a script and writes the user's configuration for it; extra lines
# go at the end of the configuration.
serve() {
  stop_server
  printf '%s' "$1" > "$work/script.json"
  : > "$work/port.txt"
  "$server" --script "$work/script.json" --log "$work/requests.jsonl" > "$work/port.txt" &
  srv_pid=$!
  wait_file "$work/port.txt"
  local port
  port=$(awk '/^port/ {print $2}' "$work/port.txt")
  mkdir -p "$HOME/.config/penlark"
  cat > "$HOME/.config/penlark/config.toml" <<EOF
language = "en"
default_model = "fake"

[[providers]]
name = "fake"
kind = "openai"
base_url = "http://127.0.0.1:$port/v1/"
model = "m1"
api_key_env = "FAKE_KEY"

[codegraph]
enabled = false
${2:-}
EOF
}

proj="$work/proj"
mkdir -p "$proj"
tm send-keys -t e2e "export FAKE_KEY=sk-test; cd $proj" Enter

# Starts the chat (extra flags in $1), waits for its banner.
start() {
  rm -f "$work/chat.pid"
  tm send-keys -t e2e "clear; sh -c 'echo \$\$ > $work/chat.pid; exec $penlark chat ${1:-}'; echo CHAT-EXIT-\$?" Enter
  wait_for "penlark chat"
  wait_for "ready (shift+tab to cycle)"
}

quit_and_check() {
  local tag=$1 want=${2:-0}
  wait_for "CHAT-EXIT-$want"
  check_restored "$tag"
}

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
tm send-keys -t e2e C-d
quit_and_check input

echo "chat input e2e: ok"
