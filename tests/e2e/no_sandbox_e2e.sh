#!/usr/bin/env bash
# No sandbox, and the user is told what is true: "penlark run" with the shell sandbox turned off
# runs two reading lines and says once on standard error that it asks nothing and every line runs
# with no sandbox (never that lines ask); with the sandbox on and bubblewrap missing, the start-up
# warning names what is missing and how to get it, and nothing else is said; "penlark doctor" says
# the strict sandbox does not start. With the sandbox on where its strict profile starts, neither
# says it.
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

notice='penlark run asks nothing'
# One run with the sandbox set as given; the notice's count on standard error goes to `count`. Run in
# this shell, not a command substitution, so that the trap knows the model service it started.
count=0
run_with() {
  start_fake "model_$1" "$(printf '{"replies": [%s, %s, %s]}' "$(bash_call c1 'cat notes.md')" "$(bash_call c2 'ls')" "$(done_reply)")"
  local port_var="port_model_$1"
  { provider_toml "${!port_var}" PL_E2E_KEY; printf '\n[sandbox]\nbash = "%s"\n' "$1"; } >"$XDG_CONFIG_HOME/penlark/config.toml"
  env ${2:+PATH="$2"} "$penlark" run "read the notes" </dev/null >"$work/out" 2>"$work/err" || fail "penlark run ($1) failed"
  grep -qF 'all done' "$work/out" || fail "the run ($1) did not finish its turn"
  count=$(grep -cF "$notice" "$work/err" || true)
}

run_with off
[ "$count" = 1 ] || fail "with bash = \"off\" the notice is not on standard error exactly once"
grep -qF 'bash is "off"' "$work/err" || fail "the notice does not say the sandbox is off"
! grep -qF 'asks before it runs' "$work/err" || fail "penlark run says lines ask, but it asks nothing"
"$penlark" doctor >"$work/doctor" 2>&1 || true
grep -qF 'strict       does not start' "$work/doctor" || fail "doctor does not say the strict sandbox is missing"

# The sandbox asked for, bubblewrap not on PATH: the start-up warning says what is missing and what
# penlark run does instead, once, and nothing advises the setting already made.
mkdir -p "$work/bin"
for p in bash sh cat ls prlimit env; do
  found=$(command -v "$p") && ln -sf "$found" "$work/bin/$p"
done
run_with enforce "$work/bin"
[ "$count" = 1 ] || fail "without bubblewrap the start-up warning is not on standard error exactly once"
grep -qF 'bubblewrap (bwrap) is not installed' "$work/err" || fail "the warning does not say bubblewrap is missing"
grep -qF 'install bubblewrap' "$work/err" || fail "the warning does not say how to get a sandbox"
! grep -qE 'asks before it runs|unavailable on this platform|bash = "enforce"' "$work/err" ||
  fail "the warning says what is not true here"

# Where the strict profile starts, the reading lines run in it and nothing is said.
if bwrap --ro-bind / / --dev /dev --proc /proc --unshare-net --unshare-pid -- true 2>/dev/null; then
  run_with enforce
  [ "$count" = 0 ] || fail "with a working sandbox the notice was still given"
  "$penlark" doctor >"$work/doctor" 2>&1 || true
  grep -qF 'strict       works' "$work/doctor" || fail "doctor does not say the strict sandbox works"
fi
exit 0
