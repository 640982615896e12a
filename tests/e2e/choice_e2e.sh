#!/usr/bin/env bash
# Drives the raw-terminal choice lists (choice_demo) in a tmux pane: arrows, j/k, Space, Enter with
# nothing checked, keys arriving in one burst, q and Ctrl+C; after each the pane must be back in
# cooked mode.
set -euo pipefail

demo=${1:?usage: choice_e2e.sh path/to/choice_demo}
# shellcheck source=lib/tmux.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/tmux.sh"
e2e_setup choice-e2e

# Starts a list, waits for it, sends each key after the previous one was drawn.
run() {
  local mode=$1 n=$2
  tm send-keys -t e2e "clear; $demo $mode; echo DEMO-DONE-$n" Enter
  wait_for "gamma"
}

run one 1
tm send-keys -t e2e Down; wait_for "❯ beta"
tm send-keys -t e2e j; wait_for "❯ gamma"
tm send-keys -t e2e k; wait_for "❯ beta"
tm send-keys -t e2e Up; wait_for "❯ alpha"
tm send-keys -t e2e Enter
wait_for "DEMO-DONE-1"
tm capture-pane -p -t e2e | grep -qF "chose 0" || fail "one: expected chose 0"
check_restored one

run many 2
tm send-keys -t e2e Enter  # nothing checked: ignored
tm send-keys -t e2e Space; wait_for "❯ [x] alpha"
tm send-keys -t e2e j; wait_for "❯ [ ] beta"
tm send-keys -t e2e j; wait_for "❯ [ ] gamma"
tm send-keys -t e2e Space; wait_for "❯ [x] gamma"
tm send-keys -t e2e Enter
wait_for "DEMO-DONE-2"
tm capture-pane -p -t e2e | grep -qF "chose 0 2" || fail "many: expected chose 0 2"
check_restored many

# Keys that arrive together (typed quickly, auto-repeated): Down Down Space in one write to the
# terminal, which the list reads at once. Every key counts, in order.
run many 6
tm set-buffer -b burst $'\e[B\e[B '
tm paste-buffer -d -b burst -t e2e
wait_for "❯ [x] gamma"
tm send-keys -t e2e Enter
wait_for "DEMO-DONE-6"
tm capture-pane -p -t e2e | grep -qF "chose 2" || fail "burst: expected chose 2"
check_restored burst

run one 3
tm send-keys -t e2e q
wait_for "DEMO-DONE-3"
tm capture-pane -p -t e2e | grep -qF "cancelled" || fail "q: expected cancelled"
check_restored q

run many 4
tm send-keys -t e2e C-c
wait_for "DEMO-DONE-4"
tm capture-pane -p -t e2e | grep -qF "cancelled" || fail "ctrl+c: expected cancelled"
check_restored ctrlc

# Input that is not a terminal: an error and nothing drawn. (A terminal that goes away, the end
# of input, is covered by the library's own pseudo-terminal test.)
tm send-keys -t e2e "clear; true | $demo one; echo DEMO-DONE-5" Enter
wait_for "DEMO-DONE-5"
tm capture-pane -p -t e2e | grep -qF "error:" || fail "stdin not a terminal: expected an error"

echo "choice e2e: ok"
