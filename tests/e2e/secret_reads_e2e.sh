#!/usr/bin/env bash
# "penlark run" where the reads meet the places of secrets by other names, as on a user's machine:
# the home is the workspace and a git repository that tracks ~/.npmrc, ~/.ssh and ~/.aws are links
# into a dotfiles folder, and penlark's configuration lives under an XDG_CONFIG_HOME without a dot.
# - grep, glob and ls, from the home or from the dotfiles folder, show no key, and a glob that
#   would name what ~/.ssh holds asks (refused here, where no one can be asked);
# - no unasked git line prints ~/.npmrc or a patch of the home's history;
# - from a book folder inside that repository, git lines that print a file from outside it ask,
#   while status, the history and the folder's own diff and files run unasked.
#   secret_reads_e2e.sh PENLARK FAKE_MODEL_SERVER
set -euo pipefail
penlark=$(realpath "${1:?usage: secret_reads_e2e.sh path/to/penlark path/to/fake-model-server}")
fake=$(realpath "${2:?usage: secret_reads_e2e.sh path/to/penlark path/to/fake-model-server}")
# shellcheck source=lib/fake_model.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/fake_model.sh"
command -v bwrap >/dev/null || { echo "bwrap not installed"; exit 77; }
command -v git >/dev/null || { echo "git not installed"; exit 77; }
bwrap --ro-bind / / --dev /dev --proc /proc --unshare-net true 2>/dev/null || { echo "bwrap cannot run here"; exit 77; }

work=$(mktemp -d /tmp/penlark-secret-reads-XXXXXX)
cleanup() {
  for p in "${fake_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -n "${KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT
export HOME=$work/home XDG_CONFIG_HOME=$work/home/conf XDG_CACHE_HOME=$work/cache XDG_RUNTIME_DIR=$work/run
export LANG=C.UTF-8 GIT_CONFIG_NOSYSTEM=1
unset PL_E2E_LLM GIT_DIR GIT_WORK_TREE
mkdir -p "$HOME/dotfiles/ssh" "$HOME/dotfiles/aws" "$HOME/book" "$XDG_CONFIG_HOME/penlark"
mkdir -m 0700 "$XDG_RUNTIME_DIR"
cfgdir=$XDG_CONFIG_HOME/penlark

fail() {
  echo "FAIL: $*"
  for f in out err results; do
    [ -f "$work/$f" ] && { echo "---- $f ----"; head -c 8000 "$work/$f"; echo; }
  done
  exit 1
}

printf 'SSH-KEY-SECRET\n' >"$HOME/dotfiles/ssh/id_ed25519"
printf 'AWS-KEY-SECRET\n' >"$HOME/dotfiles/aws/credentials"
printf 'a readme, SECRET-FREE\n' >"$HOME/dotfiles/readme.txt"
ln -s dotfiles/ssh "$HOME/.ssh"
ln -s dotfiles/aws "$HOME/.aws"
printf '//registry.example/:_authToken=NPM-TOKEN-SECRET\n' >"$HOME/.npmrc"
printf 'OUTSIDE-NOTE, SECRET-FREE\n' >"$HOME/notes.txt"
printf 'CHAPTER-ONE\n' >"$HOME/book/ch1.md"
git -C "$HOME" init -q
git -C "$HOME" -c user.name=w -c user.email=w@example.org add .npmrc notes.txt book/ch1.md dotfiles
git -C "$HOME" -c user.name=w -c user.email=w@example.org commit -qm HOME-COMMIT
printf 'CHAPTER-EDIT\n' >>"$HOME/book/ch1.md"

replies=()
add() { replies+=("$(bash_call "c${#replies[@]}" "$1")"); }
tool() { replies+=("$(tool_call "t${#replies[@]}" "$1" "$2")"); }
# From the home.
tool grep '{"pattern": "SECRET", "path": "."}'
tool grep '{"pattern": "SECRET", "path": "dotfiles"}'
tool grep "{\"pattern\": \"SECRET|PL_E2E\", \"path\": \"$XDG_CONFIG_HOME\"}"
tool glob '{"pattern": "dotfiles/**"}'
tool glob '{"pattern": "d*/s*/*"}'
tool ls '{"path": ".", "recursive": true}'
add "git show HEAD:.npmrc"
add "git log -p"
add "git grep -n SECRET"
add "git log --oneline"
replies+=("$(done_reply)")
start_fake home "{\"replies\": [$(IFS=,; echo "${replies[*]}")]}"
replies=()
# From the book folder inside the home's repository.
add "git status --short"
add "git log --oneline"
add "git diff -- ."
add "git show HEAD:./ch1.md"
add "git show HEAD:notes.txt"
add "git grep -n NOTE -- :/"
add "git log -p"
replies+=("$(done_reply)")
start_fake book "{\"replies\": [$(IFS=,; echo "${replies[*]}")]}"

printf 'PL_E2E_LLM=key-secret-reads\n' >"$cfgdir/credentials"
chmod 600 "$cfgdir/credentials"
config() {
  provider_toml "$1" PL_E2E_LLM
  printf '\n[codegraph]\nenabled = false\n'
}

# The tool results the model was sent in its last request, one a line (JSON strings).
results() {
  python3 - "$1" <<'PY'
import json, sys
posts = [json.loads(l) for l in open(sys.argv[1]) if '"method":"POST"' in l]
body = json.loads(posts[-1]["body"])
for m in body["messages"]:
    if m.get("role") == "tool":
        c = m["content"] if isinstance(m["content"], str) else json.dumps(m["content"])
        print(json.dumps(c))
PY
}
# result N TEXT: the Nth result (from 1) holds TEXT.
result() { sed -n "$1p" "$work/results" | grep -qF -- "$2" || fail "result $1 lacks '$2'"; }
refused() { result "$1" "refused: the path"; }
unasked() { ! sed -n "$1p" "$work/results" | grep -qF "refused:" || fail "result $1 was refused"; }

cd "$HOME"
config "$port_home" >"$cfgdir/config.toml"
status=0
"$penlark" run "look around" </dev/null >"$work/out" 2>"$work/err" || status=$?
[ "$status" = 0 ] || fail "penlark run from the home exited $status"
grep -qF 'all done' "$work/out" || fail "the run from the home did not finish its turn"
results "$work/home.log" >"$work/results"
[ "$(wc -l <"$work/results")" = 10 ] || fail "not every call of the home's run came back"
for s in SSH-KEY-SECRET AWS-KEY-SECRET NPM-TOKEN-SECRET key-secret-reads id_ed25519; do
  ! grep -qF -- "$s" "$work/results" || fail "a read tool or git line from the home reached $s"
done
result 1 "OUTSIDE-NOTE"
result 2 "a readme"
unasked 3
result 4 "dotfiles/readme.txt"
refused 5
result 6 "dotfiles/ssh/"
refused 7
refused 8
refused 9
result 10 "HOME-COMMIT"

cd "$HOME/book"
config "$port_book" >"$cfgdir/config.toml"
status=0
"$penlark" run "look at the book" </dev/null >"$work/out" 2>"$work/err" || status=$?
[ "$status" = 0 ] || fail "penlark run from the book exited $status"
grep -qF 'all done' "$work/out" || fail "the run from the book did not finish its turn"
results "$work/book.log" >"$work/results"
[ "$(wc -l <"$work/results")" = 7 ] || fail "not every call of the book's run came back"
for s in NPM-TOKEN-SECRET OUTSIDE-NOTE SSH-KEY-SECRET; do
  ! grep -qF -- "$s" "$work/results" || fail "a git line from the book reached $s"
done
result 1 "ch1.md"
result 2 "HOME-COMMIT"
result 3 "CHAPTER-EDIT"
result 4 "CHAPTER-ONE"
refused 5
refused 6
refused 7
exit 0
