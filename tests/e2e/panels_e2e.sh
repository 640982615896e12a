#!/usr/bin/env bash
# Drives the chat's rewind picker in a tmux pane against the scripted model service: three turns
# that write files (a multi-line and a CJK prompt among them), then "Code only" restoring the
# files byte for byte and leaving the input alone, "Conversation only" putting the turn's prompt
# back exactly as typed, and a summary over a slow model stream while the screen keeps taking keys.
set -euo pipefail

penlark=$(realpath "${1:?usage: panels_e2e.sh path/to/penlark path/to/fake-model-server}")
server=$(realpath "${2:?usage: panels_e2e.sh path/to/penlark path/to/fake-model-server}")
# shellcheck source=lib/tmux.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/tmux.sh"
e2e_setup panels-e2e

# shellcheck source=lib/chat.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/chat.sh"

# A write_file call of the scripted model: path and content as JSON strings.
write_call() {
  local id=$1 path=$2 content=$3
  python3 -c 'import json,sys; print(json.dumps({"tool_call":{"id":sys.argv[1],"name":"write_file",
    "arguments":json.dumps({"path":sys.argv[2],"content":sys.argv[3]})}}))' "$id" "$path" "$content"
}

# Contents with line breaks, trailing blanks, no final newline and wide characters.
v1=$'first\nversion'
v2=$'second  \n\tversion\n第二版'
v3=$'third version\n'
v4='fourth'
b2=$'new file\n'
prompt_cjk='改写第三章的结尾'

cat > "$work/script.json" <<EOF
{"replies":[
  {"dialect":"openai","steps":[$(write_call c1 a.txt "$v1"),{"finish":"tool_calls"}]},
  {"dialect":"openai","steps":[{"text":"one done"},{"finish":"stop"}]},
  {"dialect":"openai","steps":[$(write_call c2 a.txt "$v2"),$(write_call c3 b.txt "$b2"),{"finish":"tool_calls"}]},
  {"dialect":"openai","steps":[{"text":"two done"},{"finish":"stop"}]},
  {"dialect":"openai","steps":[$(write_call c4 a.txt "$v3"),{"finish":"tool_calls"}]},
  {"dialect":"openai","steps":[{"text":"three done"},{"finish":"stop"}]},
  {"dialect":"openai","steps":[$(write_call c5 a.txt "$v4"),{"finish":"tool_calls"}]},
  {"dialect":"openai","steps":[{"text":"three again"},{"finish":"stop"}]},
  {"dialect":"openai","steps":[{"text":"two again"},{"finish":"stop"}]},
  {"dialect":"openai","steps":[{"text":"Summary: "},{"pause_ms":4000},{"text":"the talk so far."},{"finish":"stop"}]}
]}
EOF
serve "$(<"$work/script.json")"
tm send-keys -t e2e "clear; $penlark chat --yolo; echo CHAT-EXIT-\$?" Enter
wait_for "approvals skipped (shift+tab to cycle)"

# The last user message the model was sent, exactly.
last_user() {
  python3 - "$work/requests.jsonl" <<'PY'
import json, sys
last = None
for line in open(sys.argv[1], encoding="utf-8"):
    r = json.loads(line)
    if r["method"] != "POST":
        continue
    msgs = json.loads(r["body"])["messages"]
    users = [m for m in msgs if m["role"] == "user"]
    last = users[-1]["content"] if users else None
    if isinstance(last, list):
        last = "".join(p.get("text", "") for p in last)
print(json.dumps(last))
PY
}
posts() { grep -c '"method":"POST"' "$work/requests.jsonl"; }
same_file() { [[ -f $1 ]] && [[ $(cat "$1"; printf x) == "$2x" ]]; }

tm send-keys -t e2e "make the first version" Enter
wait_for "one done"
tm send-keys -t e2e "line one" C-j "line two" Enter
wait_for "two done"
tm send-keys -t e2e "$prompt_cjk" Enter
wait_for "three done"
same_file "$proj/a.txt" "$v3" || fail "turn 3 did not write a.txt"
[[ $(last_user) == "$(python3 -c 'import json,sys; print(json.dumps(sys.argv[1]))' "$prompt_cjk")" ]] ||
  fail "the CJK prompt was not sent as typed: $(last_user)"

# Code only on the newest turn: the files come back byte for byte as they were before it, the
# input stays empty (the next command typed runs as it is).
tm send-keys -t e2e "/rewind" Enter
wait_for "Rewind — pick a turn"
tm send-keys -t e2e Enter
tm send-keys -t e2e d
wait_for "rewound code to turn"
same_file "$proj/a.txt" "$v2" || fail "a.txt was not restored byte for byte: $(od -c "$proj/a.txt" | head)"
same_file "$proj/b.txt" "$b2" || fail "b.txt changed"

# Conversation only on the CJK turn: the prompt comes back into the input, the files stay.
tm send-keys -t e2e "/rewind" Enter
wait_for "Rewind — pick a turn"
tm send-keys -t e2e Enter
wait_for "Restore to turn 3"
tm send-keys -t e2e c
wait_for "rewound conversation to turn"
same_file "$proj/a.txt" "$v2" || fail "a conversation rewind touched the files"
n=$(posts)
tm send-keys -t e2e Enter  # sends what was put back
wait_for "three again"
(($(posts) > n)) || fail "nothing was sent after the conversation rewind"
[[ $(last_user) == "$(python3 -c 'import json,sys; print(json.dumps(sys.argv[1]))' "$prompt_cjk")" ]] ||
  fail "the CJK prompt did not come back as typed: $(last_user)"
same_file "$proj/a.txt" "$v4" || fail "the resent turn did not write a.txt"

# Conversation only on the multi-line turn: both lines come back, joined by a line break.
tm send-keys -t e2e "/rewind" Enter
wait_for "Rewind — pick a turn"
# The resent turn is listed beside the one it replaced, both as turn 3: two rows up.
tm send-keys -t e2e k k Enter
wait_for "Restore to turn 2"
tm send-keys -t e2e c
wait_for "rewound conversation to turn 1"
tm send-keys -t e2e Enter
wait_for "two again"
[[ $(last_user) == '"line one\nline two"' ]] || fail "the multi-line prompt did not come back as typed: $(last_user)"
same_file "$proj/a.txt" "$v4" || fail "a conversation rewind touched a.txt"

# Summary over a slow stream: the picker closes at once and the chat keeps taking keys while the
# model writes the summary.
tm send-keys -t e2e "/rewind" Enter
wait_for "Rewind — pick a turn"
# The rows of the turns rewound away stay listed; the resent second turn is the third row.
tm send-keys -t e2e k k Enter
wait_for "Restore to turn 2"
n=$(posts)
tm send-keys -t e2e s
started=$(date +%s)
for _ in $(seq 300); do
  (($(posts) > n)) && break
  sleep 0.1
done
(($(posts) > n)) || fail "the summary never called the model"
tm send-keys -t e2e "typed while summarising"
wait_for "typed while summarising"
(($(date +%s) - started < 4)) || fail "the screen did not take keys while the summary streamed"
tm capture-pane -p -t e2e | grep -qF "Rewind — pick a turn" && fail "the picker stayed open during the summary"
tm capture-pane -p -t e2e | grep -qF "summarized" && fail "the summary ended before the slow stream did"
wait_for "summarized 2 later messages"

# One ctrl+d on an empty line ends the chat; a second one would reach the shell once it has.
tm send-keys -t e2e C-u C-d
wait_for "CHAT-EXIT-0"
check_restored panels
echo "panels e2e: ok"
