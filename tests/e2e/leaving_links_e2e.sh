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
# shellcheck source=lib/fake_model.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/fake_model.sh"

top=/var/tmp
[ -w "$top" ] || top=$PWD
work=$(mktemp -d "$top/penlark-links-XXXXXX")
trap 'for p in "${fake_pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"' EXIT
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

start_fake model "$(printf '{"replies": [%s, %s, %s, %s, %s, %s]}' \
  "$(tool_call c1 grep '{"pattern": "sk-"}')" \
  "$(tool_call c2 slash_command '{"command": "leak"}')" \
  "$(tool_call c3 slash_command '{"command": "notes-skill"}')" \
  "$(tool_call c4 glob '{"pattern": "d[o]cs/*"}')" \
  "$(tool_call c5 grep '{"pattern": "keep", "path": "inside.txt"}')" \
  "$(done_reply)")"

printf 'PL_LINKS_KEY=%s\n' "$marker_key" >"$cfgdir/credentials"
{
  provider_toml "$port_model" PL_LINKS_KEY
  cat <<TOML

[tools.search]
engine = "native"

[codegraph]
enabled = false
TOML
} >"$cfgdir/config.toml"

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
