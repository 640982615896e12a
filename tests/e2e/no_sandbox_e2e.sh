#!/usr/bin/env bash
# No sandbox, no unasked lines, and the user is told: "penlark run" with the shell sandbox turned
# off runs two reading lines and says once on standard error that without a working sandbox every
# shell line asks, and how to get one; "penlark doctor" says the same. With the sandbox on where
# its strict profile starts, neither says it.
#   no_sandbox_e2e.sh PENLARK FAKE_MODEL_SERVER
set -euo pipefail
penlark=$(realpath "${1:?usage: no_sandbox_e2e.sh path/to/penlark path/to/fake-model-server}")
fake=$(realpath "${2:?usage: no_sandbox_e2e.sh path/to/penlark path/to/fake-model-server}")
# shellcheck source=lib/fake_model.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/fake_model.sh"

work=$(mktemp -d /tmp/penlark-nosandbox-XXXXXX)
trap 'for p in "${fake_pids[@]}"; do kill "$p" 2>/dev/null || true; done; [ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
export HOME=$work/home XDG_CONFIG_HOME=$work/xdg XDG_CACHE_HOME=$work/cache LANG=C.UTF-8 PL_E2E_KEY=k
mkdir -p "$HOME" "$XDG_CONFIG_HOME/penlark" "$work/project"
cd "$work/project"
echo "notes" >notes.md

fail() {
  echo "FAIL: $*"
  for f in out err doctor; do
    [ -f "$work/$f" ] && { echo "---- $f ----"; head -c 3000 "$work/$f"; echo; }
  done
  exit 1
}

notice='no working sandbox for shell commands here'
# One run with the sandbox set as given; the notice's count on standard error goes to `count`. Run in
# this shell, not a command substitution, so that the trap knows the model service it started.
count=0
run_with() {
  start_fake "model_$1" "$(printf '{"replies": [%s, %s, %s]}' "$(bash_call c1 'cat notes.md')" "$(bash_call c2 'ls')" "$(done_reply)")"
  local port_var="port_model_$1"
  { provider_toml "${!port_var}" PL_E2E_KEY; printf '\n[sandbox]\nbash = "%s"\n' "$1"; } >"$XDG_CONFIG_HOME/penlark/config.toml"
  "$penlark" run "read the notes" </dev/null >"$work/out" 2>"$work/err" || fail "penlark run ($1) failed"
  grep -qF 'all done' "$work/out" || fail "the run ($1) did not finish its turn"
  count=$(grep -cF "$notice" "$work/err" || true)
}

run_with off
[ "$count" = 1 ] || fail "with bash = \"off\" the notice is not on standard error exactly once"
grep -qF 'install bubblewrap' "$work/err" || fail "the notice does not say how to get a sandbox"
"$penlark" doctor >"$work/doctor" 2>&1 || true
grep -qF 'strict       does not start' "$work/doctor" || fail "doctor does not say the strict sandbox is missing"

# Where the strict profile starts, the reading lines run in it and nothing is said.
if bwrap --ro-bind / / --dev /dev --proc /proc --unshare-net --unshare-pid -- true 2>/dev/null; then
  run_with enforce
  [ "$count" = 0 ] || fail "with a working sandbox the notice was still given"
  "$penlark" doctor >"$work/doctor" 2>&1 || true
  grep -qF 'strict       works' "$work/doctor" || fail "doctor does not say the strict sandbox works"
fi
exit 0
