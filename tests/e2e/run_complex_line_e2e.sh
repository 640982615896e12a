#!/usr/bin/env bash
# "penlark run" whose model sends a bash line that would keep the shell parser busy for hours (a
# pipeline of short stages with runs of "!" and an unclosed quote): the permission check gives the
# line up at its time bound, the turn goes on and the run ends.
#   run_complex_line_e2e.sh PENLARK FAKE_MODEL_SERVER
set -euo pipefail
penlark=$(realpath "${1:?usage: run_complex_line_e2e.sh path/to/penlark path/to/fake-model-server}")
fake=$(realpath "${2:?usage: run_complex_line_e2e.sh path/to/penlark path/to/fake-model-server}")
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=lib/fake_model.sh
source "$here/lib/fake_model.sh"

work=$(mktemp -d /tmp/penlark-complex-XXXXXX)
trap 'for p in "${fake_pids[@]}"; do kill "$p" 2>/dev/null || true; done; [ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
export HOME=$work/home XDG_CONFIG_HOME=$work/xdg LANG=C.UTF-8
mkdir -p "$HOME" "$XDG_CONFIG_HOME/penlark" "$work/project"
cd "$work/project"

fail() {
  echo "FAIL: $*"
  for f in out err model.log; do
    [ -f "$work/$f" ] && { echo "---- $f ----"; head -c 3000 "$work/$f"; echo; }
  done
  exit 1
}

stages=$(printf 'ls | %.0s' $(seq 20))
bangs=$(printf '! %.0s' $(seq 20))
line="$stages| $stages$bangs${stages:0:50}${bangs:0:20}| ls =\$ | awk '"
start_fake model "$(printf '{"replies": [%s, %s]}' "$(bash_call c1 "$line")" "$(done_reply)")"
provider_toml "$port_model" PL_E2E_KEY >"$XDG_CONFIG_HOME/penlark/config.toml"
export PL_E2E_KEY=k

# Well past the bound of one line, far short of a parse that never ends.
status=0
timeout 120 "$penlark" run "list the files" </dev/null >"$work/out" 2>"$work/err" || status=$?
[ "$status" = 124 ] && fail "penlark run did not end within 120 s"
[ "$status" = 0 ] || fail "penlark run exited $status"
grep -qF 'all done' "$work/out" || fail "the run did not finish its turn"
[ "$(grep -c '"method":"POST"' "$work/model.log")" = 2 ] || fail "the model was not called again after the line"
echo "ok"
