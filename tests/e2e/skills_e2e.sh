#!/usr/bin/env bash
# Drives the skill manager of "penlark chat" in a tmux pane: /skills opens it with its footer, Space
# switches a project skill off, Enter writes disabled_skills into the user's configuration and
# rebuilds the session; a directory skill is deleted through its detail and confirmation, and a
# skill folder reached through a link loses only the link.
set -euo pipefail

penlark=$(realpath "${1:?usage: skills_e2e.sh path/to/penlark path/to/fake-model-server}")
server=$(realpath "${2:?usage: skills_e2e.sh path/to/penlark path/to/fake-model-server}")
# shellcheck source=lib/tmux.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/tmux.sh"
e2e_setup skills-e2e

srv_pid=
trap '[[ -n $srv_pid ]] && kill "$srv_pid" 2>/dev/null; tm kill-server >/dev/null 2>&1 || true; rm -rf "$work"' EXIT

printf '%s' '{"replies":[]}' > "$work/script.json"
"$server" --script "$work/script.json" --log "$work/requests.jsonl" > "$work/port.txt" &
srv_pid=$!
wait_file "$work/port.txt"
port=$(awk '/^port/ {print $2}' "$work/port.txt")
user_cfg="$HOME/.config/penlark/config.toml"
mkdir -p "$(dirname "$user_cfg")"
cat > "$user_cfg" <<EOF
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
EOF

proj="$work/proj"
skills="$proj/.penlark/skills"
mkdir -p "$skills/aaa-dir" "$work/elsewhere/aab-linked"
printf -- '---\ndescription: a directory skill\n---\nBody\n' > "$skills/aaa-dir/SKILL.md"
printf -- '---\ndescription: a linked skill\n---\nBody\n' > "$work/elsewhere/aab-linked/SKILL.md"
ln -s "$work/elsewhere/aab-linked" "$skills/aab-linked"
printf -- '---\ndescription: a flat skill\n---\nBody\n' > "$skills/aac-flat.md"
tm send-keys -t e2e "export FAKE_KEY=sk-test; cd $proj" Enter

tm send-keys -t e2e "clear; $penlark chat; echo CHAT-EXIT-\$?" Enter
wait_for "ready (shift+tab to cycle)"

# Open, see the footer, switch the flat skill (third row) off and save.
tm send-keys -t e2e "/skills" Enter
wait_for "Manage skills"
wait_for "Space toggle · Enter save"
tm send-keys -t e2e j j Space
wait_for "○ off"
tm send-keys -t e2e Enter
wait_for "disabled skill aac-flat — refreshing session"
wait_for "session refreshed"
grep -q 'aac-flat' "$user_cfg" || fail "disabled_skills was not written to the user configuration"
[[ -e $proj/penlark.toml ]] && fail "a project file was written"

# Delete the directory skill: detail, the delete action, the confirmation (starts on Cancel), y.
tm send-keys -t e2e "/skills" Enter
wait_for "Manage skills"
tm send-keys -t e2e l
wait_for "Delete skill"
tm send-keys -t e2e j Enter
wait_for "Delete skill /aaa-dir?"
tm send-keys -t e2e y
wait_for "deleted skill aaa-dir"
[[ -e $skills/aaa-dir ]] && fail "the directory skill is still there"

# The linked skill is now the first row: only the link goes.
tm send-keys -t e2e l
wait_for "/aab-linked"
tm send-keys -t e2e j Enter
wait_for "Delete skill /aab-linked?"
tm send-keys -t e2e y
wait_for "deleted skill aab-linked"
[[ -L $skills/aab-linked ]] && fail "the link is still there"
[[ -f $work/elsewhere/aab-linked/SKILL.md ]] || fail "the link's target was removed"
tm send-keys -t e2e Escape
# Ctrl+D right behind Esc would arrive as one Alt+Ctrl+D key: wait for the manager to close.
for _ in $(seq 300); do
  tm capture-pane -p -t e2e | grep -qF "Manage skills" || break
  sleep 0.1
done
tm send-keys -t e2e C-d
wait_for "CHAT-EXIT-0"
check_restored skills
echo "skills e2e: ok"
