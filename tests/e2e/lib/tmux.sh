# Helpers for driving a program in a tmux pane, sourced by the end-to-end scripts. e2e_setup sets
# $sock (the tmux server's socket name) and $work (the scratch folder); the pane's session is
# called e2e.

# shellcheck source=lib/reaper.sh
source "$(dirname "${BASH_SOURCE[0]}")/reaper.sh"

tm() { tmux -L "$sock" -f /dev/null "$@"; }

# Skips the test (exit 77) without tmux; else makes the scratch folder with $work/home as HOME,
# starts a 100x30 pane running a plain bash, and removes both when the script exits, also when
# the test runner kills it (lib/reaper.sh). The pane's bash keeps no history file: it would write
# one into $HOME while the server shuts down, racing the removal of the scratch folder.
e2e_setup() {
  if ! command -v tmux >/dev/null; then
    echo "tmux not installed: skipped"
    exit 77
  fi
  work=$(mktemp -d)
  sock="$1-$$"
  export HOME="$work/home"
  mkdir -p "$HOME"
  trap 'tm kill-server >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
  e2e_reaper "$sock" "$work"
  tm new-session -d -s e2e -x 100 -y 30 "env -i HOME=$HOME PATH=$PATH TERM=screen HISTFILE= bash --norc --noprofile"
}

fail() {
  echo "FAIL: $*"
  echo "---- pane ----"
  tm capture-pane -p -t e2e || true
  exit 1
}

# Waits (polling the pane, at most 30 s) until the pane shows the text.
wait_for() {
  local text=$1
  for _ in $(seq 300); do
    if tm capture-pane -p -t e2e | grep -qF -- "$text"; then return 0; fi
    sleep 0.1
  done
  fail "the pane never showed: $text"
}

wait_file() {
  for _ in $(seq 300); do
    [[ -s $1 ]] && return 0
    sleep 0.1
  done
  fail "no file $1"
}

# Cooked mode and the main screen, checked from the shell in the pane after the program ended.
check_restored() {
  local tag=$1
  [[ $(tm display -p -t e2e '#{alternate_on}') == 0 ]] || fail "$tag: still on the alternate screen"
  tm send-keys -t e2e "stty -a > $work/stty-$tag.txt" Enter
  wait_file "$work/stty-$tag.txt"
  grep -qw icanon "$work/stty-$tag.txt" || fail "$tag: not in canonical mode: $(cat "$work/stty-$tag.txt")"
  grep -qw echo "$work/stty-$tag.txt" || fail "$tag: echo is off"
  grep -qw -- -icanon "$work/stty-$tag.txt" && fail "$tag: -icanon"
  return 0
}
