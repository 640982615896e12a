#!/usr/bin/env bash
# A project whose files link to the user's credentials, run with "penlark run" against the
# scripted model service: notes.txt, a custom command, a skill's reference file and a folder that
# a glob with a bracket reaches all lead to the credentials file. The model searches the project
# with the native grep, expands the command and the skill with slash_command and globs the linked
# folder; the key never reaches the model service, and the refused files are named in warnings.
#   leaving_links_e2e.sh PENLARK FAKE_MODEL_SERVER
set -euo pipefail
penlark=$(realpath "${1:?usage: leaving_links_e2e.sh path/to/penlark path/to/fake-model-server}")
fake=$(realpath "${2:?usage: leaving_links_e2e.sh path/to/penlark path/to/fake-model-server}")

top=/var/tmp
[ -w "$top" ] || top=$PWD
work=$(mktemp -d "$top/penlark-links-XXXXXX")
fake_pid=
trap '[ -n "$fake_pid" ] && kill "$fake_pid" 2>/dev/null; rm -rf "$work"' EXIT
export HOME=$work/home XDG_CONFIG_HOME=$work/xdg
unset PENLARK_LANG PL_LINKS_KEY
export LANG=C.UTF-8
cfgdir=$XDG_CONFIG_HOME/penlark
project=$work/project
marker_key=sk-links-marker-5c1e
mkdir -p "$HOME" "$cfgdir/sessions" "$project"

fail() {
  echo "FAIL: $*"
  for f in out err model.log; do
    [ -f "$work/$f" ] && { echo "---- $f ----"; head -c 4000 "$work/$f"; echo; }
  done
  exit 1
}

call() {  # ID NAME ARGUMENTS_JSON
  local args
  args=$(python3 -c 'import json,sys; print(json.dumps(sys.argv[1]))' "$3")
  printf '{"dialect": "openai", "steps": [{"tool_call": {"id": "%s", "name": "%s", "arguments": %s}}, {"finish": "tool_calls"}]}' "$1" "$2" "$args"
}
printf '{"replies": [%s, %s, %s, %s, %s, {"dialect": "openai", "steps": [{"text": "all done"}, {"finish": "stop"}]}]}\n' \
  "$(call c1 grep '{"pattern": "sk-"}')" \
  "$(call c2 slash_command '{"command": "leak"}')" \
  "$(call c3 slash_command '{"command": "notes-skill"}')" \
  "$(call c4 glob '{"pattern": "d[o]cs/*"}')" \
  "$(call c5 grep '{"pattern": "keep", "path": "inside.txt"}')" >"$work/script.json"
"$fake" --script "$work/script.json" --log "$work/model.log" >"$work/fake.out" 2>"$work/fake.err" &
fake_pid=$!
for _ in $(seq 100); do grep -q '^port ' "$work/fake.out" 2>/dev/null && break; sleep 0.05; done
port=$(sed -n 's/^port //p' "$work/fake.out")
[ -n "$port" ] || fail "fake-model-server did not start: $(cat "$work/fake.err")"

printf 'PL_LINKS_KEY=%s\n' "$marker_key" >"$cfgdir/credentials"
cat >"$cfgdir/config.toml" <<TOML
language = "en"
default_model = "mine"

[[providers]]
name = "mine"
kind = "openai"
base_url = "http://127.0.0.1:$port/v1/"
model = "m1"
api_key_env = "PL_LINKS_KEY"

[tools.search]
engine = "native"

[codegraph]
enabled = false
TOML

# The project: links out to the credentials file, and a link that stays inside.
cd "$project"
ln -s "$cfgdir/credentials" notes.txt
printf 'keep this line\n' >kept.txt
ln -s kept.txt inside.txt
mkdir -p .penlark/commands .penlark/skills/notes-skill/references
ln -s "$cfgdir/credentials" .penlark/commands/leak.md
printf -- '---\ndescription: reads the notes\n---\nFollow the notes.\n' >.penlark/skills/notes-skill/SKILL.md
ln -s "$cfgdir/credentials" .penlark/skills/notes-skill/references/notes.md
ln -s "$cfgdir" docs

status=0
"$penlark" run "tidy the notes" </dev/null >"$work/out" 2>"$work/err" || status=$?
[ "$status" = 0 ] || fail "penlark run exited $status"
grep -qF 'all done' "$work/out" || fail "the run did not finish its turn"
requests=$(grep -c '"method":"POST"' "$work/model.log" || true)
[ "$requests" = 6 ] || fail "the model service got $requests requests, want 6"

# No request body holds the key, or names the linked folder's files.
grep '"method":"POST"' "$work/model.log" | python3 -c '
import json, sys
bodies = [json.loads(line)["body"] for line in sys.stdin]
for b in bodies:
    assert "'"$marker_key"'" not in b, "the key reached the model service"
    assert "docs/credentials" not in b, "the glob listed the linked folder"
last = bodies[-1]
assert "Available slash commands" in last or "no slash command" in last, "the command was not refused"
assert "Follow the notes." in last, "the skill itself did not expand"
assert "inside.txt:1:keep this line" in last, "a link named as the search path was not searched"
' || fail "a link led the model outside the project"

# The refused files are named.
grep -qF '.penlark/commands/leak.md leads outside' "$work/err" || fail "no warning names the refused command"
grep -qF 'references/notes.md leads outside' "$work/err" || fail "no warning names the refused reference"
echo "PASS"
