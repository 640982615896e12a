#!/usr/bin/env bash
# The command line on a terminal under tmux, against the scripted model service: "run" renders
# its answer as Markdown at the pane's width (and writes it plain into a pipe from the same
# terminal), and "chat --resume" offers the ten newest of 25 saved sessions, then resumes the
# chosen one.
set -euo pipefail

penlark=$(realpath "${1:?usage: cli_terminal_e2e.sh path/to/penlark path/to/fake-model-server}")
server=$(realpath "${2:?usage: cli_terminal_e2e.sh path/to/penlark path/to/fake-model-server}")
# shellcheck source=lib/tmux.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/tmux.sh"
e2e_setup cli-terminal-e2e

# shellcheck source=lib/chat.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/chat.sh"

# ---- run on a terminal: Markdown rendered at the pane's width ----
# Thirty words of eight columns: a raw stream hard-wrapped at 60 columns cuts some of them in two,
# the renderer's wrap never does.
words=""
for i in $(seq -w 1 30); do words+="word${i}x "; done
words=${words% }
answer="# Chapter Three\n\nThe hero **breaks through** at dawn.\n\n\`\`\`\nlet scene = 3;\n\`\`\`\n\n$words"
reply="{\"dialect\":\"openai\",\"steps\":[{\"text\":\"$answer\"},{\"finish\":\"stop\"}]}"
serve "{\"replies\":[$reply,$reply]}"
tm resize-window -t e2e -x 60
[[ $(tm display -p -t e2e '#{pane_width}') == 60 ]] || fail "the pane is not 60 columns wide"
tm send-keys -t e2e "clear; $penlark run write the scene; echo RUN-EXIT-\$?" Enter
wait_for "RUN-EXIT-0"
pane=$(tm capture-pane -p -J -t e2e)
styled=$(tm capture-pane -p -e -t e2e)
for raw in "# Chapter" "**" '```'; do
  grep -qF -- "$raw" <<<"$pane" && fail "run on a terminal: the raw \"$raw\" stayed on screen"
done
grep -qF "The hero breaks through at dawn." <<<"$pane" || fail "run on a terminal: no paragraph"
grep -qE '^│ let scene = 3;' <<<"$pane" || fail "run on a terminal: the code block has no gutter"
grep -q $'\e\\[1m.*Chapter Three' <<<"$styled" || fail "run on a terminal: the heading is not bold"
grep -q $'\e\\[1m.*breaks through' <<<"$styled" || fail "run on a terminal: the strong text is not bold"
grep -qE '^─{13}' <<<"$pane" || fail "run on a terminal: the heading has no rule"
for i in $(seq -w 1 30); do
  grep -qF "word${i}x" <<<"$(tm capture-pane -p -t e2e)" || fail "run on a terminal: word${i}x was cut by the wrap"
done
awk 'length($0) > 60 { exit 1 }' <<<"$(tm capture-pane -p -t e2e)" || fail "a line is wider than the pane"

# The same run into a pipe from that terminal: plain text, the answer's own lines.
tm send-keys -t e2e "clear; $penlark run write it again | cat > $work/piped.txt; echo PIPED-EXIT-\${PIPESTATUS[0]}" Enter
wait_for "PIPED-EXIT-0"
grep -qF "# Chapter Three" "$work/piped.txt" || fail "piped: the Markdown was rendered: $(cat "$work/piped.txt")"
grep -qF "The hero **breaks through** at dawn." "$work/piped.txt" || fail "piped: no raw paragraph"
grep -qxF "$words" "$work/piped.txt" || fail "piped: the long line was wrapped"
grep -q $'\e' "$work/piped.txt" && fail "piped: escapes in the output"
tm resize-window -t e2e -x 100

# ---- chat --resume: the ten newest of 25 sessions, scrolling stops at the tenth ----
serve '{"replies":[{"dialect":"openai","steps":[{"text":"Resumed and answering."},{"finish":"stop"}]}]}'
sessions=$HOME/.config/penlark/sessions
mkdir -p "$sessions"
for i in $(seq -w 1 25); do
  {
    echo '{"role":"system","content":"sys"}'
    echo "{\"role\":\"user\",\"content\":\"prompt of session $i\"}"
    echo "{\"role\":\"assistant\",\"content\":\"answer of session $i\"}"
  } > "$sessions/s$i.jsonl"
  touch -d "2026-03-$i 09:05" "$sessions/s$i.jsonl"
done
newest_row=$(env -u TZ date -d "@$(stat -c %Y "$sessions/s25.jsonl")" '+%m-%d %H:%M')

tm send-keys -t e2e "clear; $penlark chat --resume; echo CHAT-EXIT-\$?" Enter
wait_for "Resume which session?"
wait_for "1 turns · prompt of session 16"
pane=$(tm capture-pane -p -t e2e)
grep -qF "❯ $newest_row" <<<"$pane" || fail "resume: the newest row is not first as \"$newest_row\""
for i in $(seq 16 25); do
  grep -qF "1 turns · prompt of session $i" <<<"$pane" || fail "resume: session $i is not offered"
done
grep -qF "prompt of session 15" <<<"$pane" && fail "resume: an eleventh session is offered"
# Waits until the row under the cursor is the session's.
wait_cursor() {
  for _ in $(seq 300); do
    if tm capture-pane -p -t e2e | grep -F "❯" | grep -qF "prompt of session $1"; then return 0; fi
    sleep 0.1
  done
  fail "resume: the cursor never reached session $1"
}
for _ in $(seq 12); do tm send-keys -t e2e Down; done
wait_cursor 16
# Seven rows up from the tenth is the third: had the Downs gone past the tenth row, the cursor
# would stop lower.
for _ in $(seq 7); do tm send-keys -t e2e Up; done
wait_cursor 23
tm send-keys -t e2e Enter
wait_for "ready (shift+tab to cycle)"
wait_for "› prompt of session 23"
wait_for "answer of session 23"
tm send-keys -t e2e "carry on" Enter
wait_for "Resumed and answering."
grep '"method":"POST"' "$work/requests.jsonl" | tail -n1 | grep -qF "answer of session 23" ||
  fail "resume: the next turn did not carry the chosen session's history"
tm send-keys -t e2e C-d
quit_and_check resumed
grep -qF "carry on" "$sessions/s23.jsonl" || fail "resume: the turn was not saved into the chosen session"

# A cancelled picker: status 1, no chat.
tm send-keys -t e2e "clear; $penlark chat --resume; echo CHAT-EXIT-\$?" Enter
wait_for "Resume which session?"
tm send-keys -t e2e q
quit_and_check resume-cancelled 1

echo "cli terminal e2e: ok"
