#!/usr/bin/env bash
# A rule the user saved for a read outside the project does what the answer "yes" did: with
# bash=<file> in the user's configuration (the rule an "always allow" answer of that question
# keeps), "penlark run" in a new session runs the same line, which passes without a question, and
# the model gets the file's text; the line runs where the file is visible, not in the strict
# sandbox that hides the home. Without the rule the read is refused and the file stays unread.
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
exit 0
