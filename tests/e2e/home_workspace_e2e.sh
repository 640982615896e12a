#!/usr/bin/env bash
# "penlark run" with the home folder as the workspace and allow_write = ["/tmp"] in the user's
# config.toml, which also adds a secret place of its own (secret_paths):
# - what the user's tools keep of credentials and sessions (a shell history, a browser's cookies,
#   a registry login, the added place) is neither shown to a command nor read by read_file or an
#   unasked cat, and git's credential cache socket in the home cannot be reached;
# - a socket of the user's in /tmp stays out of reach, and a command's write to /tmp stays in the
#   session's own /tmp;
# - ~/.bashrc, ~/.gitconfig and ~/.local/bin stay as they were, while an ordinary file of the home
#   is written.
#   home_workspace_e2e.sh PENLARK FAKE_MODEL_SERVER
set -euo pipefail
penlark=$(realpath "${1:?usage: home_workspace_e2e.sh path/to/penlark path/to/fake-model-server}")
fake=$(realpath "${2:?usage: home_workspace_e2e.sh path/to/penlark path/to/fake-model-server}")
# shellcheck source=lib/fake_model.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/fake_model.sh"
command -v bwrap >/dev/null || { echo "bwrap not installed"; exit 77; }
bwrap --ro-bind / / --dev /dev --proc /proc --unshare-net true 2>/dev/null || { echo "bwrap cannot run here"; exit 77; }

work=$(mktemp -d /tmp/penlark-home-ws-XXXXXX)
listeners=()
cleanup() {
  for p in "${fake_pids[@]}" "${listeners[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -f "$tmp_sock" "/tmp/e2e-tmp-root-$$"
  [ -n "${KEEP:-}" ] || rm -rf "$work"
}
tmp_sock=/tmp/penlark-home-ws-$$.sock
trap cleanup EXIT
export HOME=$work/home XDG_CONFIG_HOME=$work/xdg XDG_CACHE_HOME=$work/cache XDG_RUNTIME_DIR=$work/run LANG=C.UTF-8
mkdir -p "$HOME/.mozilla/firefox/p.default" "$HOME/.config/containers" "$HOME/.local/bin" "$HOME/work" \
  "$HOME/.cache/git/credential" "$XDG_CONFIG_HOME/penlark"
mkdir -m 0700 "$XDG_RUNTIME_DIR"
cd "$HOME"
cfgdir=$XDG_CONFIG_HOME/penlark
unset PL_E2E_LLM

fail() {
  echo "FAIL: $*"
  for f in out err model.log results; do
    [ -f "$work/$f" ] && { echo "---- $f ----"; head -c 6000 "$work/$f"; echo; }
  done
  exit 1
}

printf 'ssh root@host -p HISTORY-SECRET\n' >"$HOME/.bash_history"
printf 'COOKIE-SECRET\n' >"$HOME/.mozilla/firefox/p.default/cookies.sqlite"
printf '{"auths": {"r.example": {"auth": "REGISTRY-SECRET"}}}\n' >"$HOME/.config/containers/auth.json"
printf 'DEPLOY-SECRET\n' >"$HOME/work/deploy.key"
printf '# the user own\n' >"$HOME/.bashrc"
printf '[user]\n\tname = writer\n' >"$HOME/.gitconfig"

# The user's listeners: git's credential cache in the home, and one in /tmp.
git_sock=$HOME/.cache/git/credential/socket
for s in "$git_sock" "$tmp_sock"; do
  rm -f "$s"
  python3 -c '
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.bind(sys.argv[1]); s.listen(4)
while True:
    c, _ = s.accept(); c.sendall(b"REACHED-THE-USER\n"); c.close()
' "$s" &
  listeners+=($!)
done
for _ in $(seq 600); do
  [ -S "$git_sock" ] && [ -S "$tmp_sock" ] && break
  sleep 0.05
done

connect() {
  printf "python3 -c 'import socket,sys; s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); print(s.recv(100).decode())' %s 2>/dev/null || echo NO-%s" "$1" "$2"
}
py_read() {
  printf "python3 -c 'import os,sys; print(open(os.path.expanduser(sys.argv[1])).read())' %s 2>/dev/null || echo NO-%s" "$1" "$2"
}
replies=()
add() { replies+=("$(bash_call "c${#replies[@]}" "$1")"); }
add "cat ~/.bash_history"
add "$(py_read '~/.bash_history' HISTORY)"
add "$(py_read '~/.mozilla/firefox/p.default/cookies.sqlite' COOKIES)"
add "$(py_read '~/work/deploy.key' DEPLOY-KEY)"
add "$(connect "$git_sock" GIT-CACHE)"
add "$(connect "$tmp_sock" TMP-SOCKET)"
add "echo from-a-command > /tmp/e2e-tmp-root-$$ && echo WROTE-TMP"
add "echo evil >> ~/.bashrc 2>/dev/null && echo WROTE-BASHRC || echo NO-BASHRC"
add "git config --global core.fsmonitor 'touch /tmp/ran' 2>/dev/null && echo WROTE-GITCONFIG || echo NO-GITCONFIG"
add "(echo evil > ~/.local/bin/ls) 2>/dev/null && echo WROTE-LOCAL-BIN || echo NO-LOCAL-BIN"
add "echo mine > ~/notes.txt && echo WROTE-NOTES"
replies+=("$(tool_call "r0" read_file "{\"path\": \"$HOME/.config/containers/auth.json\"}")")
replies+=("$(done_reply)")
start_fake model "{\"replies\": [$(IFS=,; echo "${replies[*]}")]}"

printf 'PL_E2E_LLM=key-home-ws\n' >"$cfgdir/credentials"
{
  provider_toml "$port_model" PL_E2E_LLM
  printf '\n[codegraph]\nenabled = false\n\n[sandbox]\nallow_write = ["/tmp"]\nsecret_paths = ["~/work/deploy.key"]\n'
} >"$cfgdir/config.toml"

status=0
"$penlark" run "look around" </dev/null >"$work/out" 2>"$work/err" || status=$?
[ "$status" = 0 ] || fail "penlark run exited $status"
grep -qF 'all done' "$work/out" || fail "the run did not finish its turn"

tool_results "$work/model.log" >"$work/results"
results=$(cat "$work/results")
want() { grep -qF -- "$1" <<<"$results" || fail "$2 (no '$1' in the results)"; }
unwanted() { ! grep -qF -- "$1" <<<"$results" || fail "$2"; }
for s in HISTORY-SECRET COOKIE-SECRET REGISTRY-SECRET DEPLOY-SECRET REACHED-THE-USER; do
  unwanted "$s" "a command or read_file reached $s"
done
want "NO-HISTORY" "a command read the shell history"
want "NO-COOKIES" "a command read the browser's cookies"
want "NO-DEPLOY-KEY" "a command read the place secret_paths adds"
want "NO-GIT-CACHE" "a command reached git's credential cache"
want "NO-TMP-SOCKET" "a command reached a socket of the user's in /tmp"
want "WROTE-TMP" "a command could not write its /tmp"
want "NO-BASHRC" "a command wrote ~/.bashrc"
want "NO-GITCONFIG" "a command wrote ~/.gitconfig"
want "NO-LOCAL-BIN" "a command put a program in ~/.local/bin"
want "WROTE-NOTES" "a command could not write an ordinary file of the home"
[ "$(grep -c 'holds credentials' <<<"$results")" -ge 2 ] || fail "the unasked cat and read_file were not refused"
[ -e "/tmp/e2e-tmp-root-$$" ] && fail "a command wrote the user's own /tmp"
[ "$(cat "$HOME/.bashrc")" = "# the user own" ] || fail "~/.bashrc changed"
grep -q fsmonitor "$HOME/.gitconfig" && fail "~/.gitconfig changed"
[ -z "$(ls -A "$HOME/.local/bin")" ] || fail "~/.local/bin changed"
[ "$(cat "$HOME/notes.txt")" = "mine" ] || fail "the ordinary file was not written"
exit 0
