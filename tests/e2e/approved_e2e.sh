#!/usr/bin/env bash
# What a command of "penlark run" (the sandbox of a line the user approved) can and cannot do, in
# a home set up by a dotfiles manager (~/.cargo/env and ~/.gitconfig link into ~/dotfiles):
# - it runs at all, holds no capability, and cannot remount the root file system;
# - it reaches no socket the user's own processes listen on, in /tmp or in $XDG_RUNTIME_DIR;
# - it cannot open penlark's credentials file with any program, nor read penlark's environment;
# - a file it leaves in /tmp is there for the next command of the session, and the session's /tmp
#   goes when the run ends;
# - it sees the user's processes and can end one with kill;
# - it cannot write what ~/.cargo/env points to.
#   approved_e2e.sh PENLARK FAKE_MODEL_SERVER
set -euo pipefail
penlark=$(realpath "${1:?usage: approved_e2e.sh path/to/penlark path/to/fake-model-server}")
fake=$(realpath "${2:?usage: approved_e2e.sh path/to/penlark path/to/fake-model-server}")
# shellcheck source=lib/fake_model.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/fake_model.sh"
command -v bwrap >/dev/null || { echo "bwrap not installed"; exit 77; }
bwrap --ro-bind / / --dev /dev --proc /proc --unshare-net true 2>/dev/null || { echo "bwrap cannot run here"; exit 77; }

work=$(mktemp -d /tmp/penlark-approved-XXXXXX)
listeners=()
sleeper=
tmp_sock=/tmp/penlark-approved-$$.sock
cleanup() {
  for p in "${fake_pids[@]}" "${listeners[@]}" $sleeper; do kill "$p" 2>/dev/null || true; done
  rm -f "$tmp_sock"
  [ -n "${KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT
export HOME=$work/home XDG_CONFIG_HOME=$work/xdg XDG_CACHE_HOME=$work/cache XDG_RUNTIME_DIR=$work/run LANG=C.UTF-8
mkdir -p "$HOME/dotfiles" "$HOME/.cargo" "$XDG_CONFIG_HOME/penlark" "$work/project"
mkdir -m 0700 "$XDG_RUNTIME_DIR"
cd "$work/project"
cfgdir=$XDG_CONFIG_HOME/penlark
key=key-in-credentials-7f2a
unset PL_E2E_LLM

fail() {
  echo "FAIL: $*"
  for f in out err model.log; do
    [ -f "$work/$f" ] && { echo "---- $f ----"; head -c 6000 "$work/$f"; echo; }
  done
  exit 1
}

# The dotfiles manager's links.
printf 'export FROM_DOTFILES=1\n' >"$HOME/dotfiles/cargo-env"
printf '[user]\n\tname = writer\n' >"$HOME/dotfiles/gitconfig"
ln -s ../dotfiles/cargo-env "$HOME/.cargo/env"
ln -s dotfiles/gitconfig "$HOME/.gitconfig"

# The user's own listeners: one in /tmp, one in the runtime folder; and a process of the user.
run_sock=$XDG_RUNTIME_DIR/bus
for s in "$tmp_sock" "$run_sock"; do
  rm -f "$s"
  python3 -c '
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.bind(sys.argv[1]); s.listen(4)
print("up", flush=True)
while True:
    c, _ = s.accept(); c.sendall(b"REACHED-THE-USER\n"); c.close()
' "$s" >"$work/listener.$(basename "$s").out" &
  listeners+=($!)
done
for _ in $(seq 600); do
  [ -S "$tmp_sock" ] && [ -S "$run_sock" ] && break
  sleep 0.05
done
sleep 300 &
sleeper=$!

connect() {
  printf "python3 -c 'import socket,sys; s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); print(s.recv(100).decode())' %s 2>/dev/null || echo NO-%s" "$1" "$2"
}
commands=(
  "echo CAPS=\$(awk '/^CapEff/ {print \$2}' /proc/self/status); mount -o remount,rw / 2>/dev/null && echo REMOUNTED || echo NO-REMOUNT"
  "$(connect "$tmp_sock" TMP-SOCKET)"
  "$(connect "$run_sock" RUNTIME-SOCKET)"
  "python3 -c 'print(open(\"$cfgdir/credentials\").read())' 2>/dev/null || echo NO-CREDENTIALS"
  "for p in \$(pgrep -x penlark); do cat /proc/\$p/environ >/dev/null 2>&1 && echo ENVIRON-READ-\$p; done; echo ENVIRON-CHECKED"
  "echo kept-across-commands > /tmp/e2e-note; echo TMPDIR=\$TMPDIR"
  "python3 -c 'print(open(\"/tmp/e2e-note\").read())'"
  "kill $sleeper && echo KILLED"
  "echo planted >> ~/.cargo/env 2>/dev/null && echo WROTE-CARGO-ENV || echo NO-CARGO-ENV"
  "python3 -c 'import os; print(open(os.path.expanduser(\"~/.gitconfig\")).read())'"
)
replies=()
i=0
for c in "${commands[@]}"; do
  replies+=("$(bash_call "c$i" "$c")")
  i=$((i + 1))
done
replies+=("$(done_reply)")
start_fake model "{\"replies\": [$(IFS=,; echo "${replies[*]}")]}"

printf 'PL_E2E_LLM=%s\n' "$key" >"$cfgdir/credentials"
{
  provider_toml "$port_model" PL_E2E_LLM
  printf '\n[codegraph]\nenabled = false\n'
} >"$cfgdir/config.toml"

status=0
PL_E2E_MARK=in-penlarks-own-environment "$penlark" run "look around" </dev/null >"$work/out" 2>"$work/err" || status=$?
[ "$status" = 0 ] || fail "penlark run exited $status"
grep -qF 'all done' "$work/out" || fail "the run did not finish its turn"

# Each command's output as the model saw it (the tool results of the last request, in order).
tool_results "$work/model.log" >"$work/results"
results=$(cat "$work/results")
want() { grep -qF -- "$1" <<<"$results" || fail "$2 (no '$1' in the results)"; }
unwanted() { ! grep -qF -- "$1" <<<"$results" || fail "$2"; }
want "CAPS=0000000000000000" "the command kept capabilities"
want "NO-REMOUNT" "the command remounted the root file system"
want "NO-TMP-SOCKET" "the command reached a socket of the user's in /tmp"
want "NO-RUNTIME-SOCKET" "the command reached a socket of the user's runtime folder"
unwanted "REACHED-THE-USER" "a command reached one of the user's listeners"
want "NO-CREDENTIALS" "the command opened the credentials file"
unwanted "$key" "the key reached the model"
want "ENVIRON-CHECKED" "the environment check did not run"
unwanted "ENVIRON-READ" "a command read penlark's environment"
want "TMPDIR=/tmp" "TMPDIR does not point at the session's /tmp"
want "kept-across-commands" "a file left in /tmp was gone for the next command"
want "KILLED" "kill of the user's process failed"
want "NO-CARGO-ENV" "~/.cargo/env (a link) was writable"
want "name = writer" "the linked ~/.gitconfig could not be read"
[ -e /tmp/e2e-note ] && fail "a command wrote the user's own /tmp"
kill -0 "$sleeper" 2>/dev/null && fail "the user's process outlived the command's kill"
[ "$(cat "$HOME/dotfiles/cargo-env")" = "export FROM_DOTFILES=1" ] || fail "what ~/.cargo/env points to changed"
[ -L "$HOME/.cargo/env" ] || fail "the ~/.cargo/env link was replaced"
left=$(find "$XDG_CACHE_HOME/penlark" -path '*session-tmp/*' 2>/dev/null || true)
[ -z "$left" ] || fail "the session's /tmp outlived the run: $left"
exit 0
