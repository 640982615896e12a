#!/usr/bin/env bash
# Drives tui_demo (the terminal UI runtime's demo program) in a tmux pane: typing, bracketed
# paste, mouse click and wheel, a resize, an external program, then quitting and a SIGTERM,
# after which the pane must be back on the main screen in cooked mode.
set -euo pipefail

demo=${1:?usage: tui_e2e.sh path/to/tui_demo}
# shellcheck source=lib/tmux.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/tmux.sh"
e2e_setup tui-e2e
export XDG_CONFIG_HOME="$work/config"
mkdir -p "$XDG_CONFIG_HOME"
tm send-keys -t e2e "export TUI_DEMO_EXEC='stty -a > $work/child-stty.txt' TUI_DEMO_PIDFILE=$work/pid" Enter
tm send-keys -t e2e "$demo; echo DEMO-EXIT=\$?" Enter
wait_for "tui demo size 100x30"
[[ $(tm display -p -t e2e '#{alternate_on}') == 1 ]] || fail "not on the alternate screen"

# Typing.
tm send-keys -t e2e -l "hello world"
wait_for "> hello world"
tm send-keys -t e2e BSpace
wait_for "> hello worl"
tm send-keys -t e2e Tab
wait_for "last key: tab"

# Bracketed paste of two lines arrives as one paste, not as keys.
printf 'first line\nsecond line' > "$work/paste.txt"
tm load-buffer "$work/paste.txt"
tm paste-buffer -p -t e2e
wait_for "paste: first line|second line"
tm capture-pane -p -t e2e | grep -qF "> hello worl" || fail "the paste leaked into the typed text"

# Mouse: an SGR click at column 5, row 3 (1-based), then the wheel.
tm send-keys -t e2e -l $'\e[<0;5;3M'
wait_for "mouse: left press 4,2"
tm send-keys -t e2e -l $'\e[<64;5;3M'
tm send-keys -t e2e -l $'\e[<64;5;3M'
tm send-keys -t e2e -l $'\e[<65;5;3M'
wait_for "wheel: 1"

# Resize.
tm resize-window -t e2e -x 72 -y 20
wait_for "tui demo size 72x20"

# An external program gets the terminal in cooked mode; the view comes back afterwards.
tm send-keys -t e2e C-e
wait_for "exec: ok"
wait_file "$work/child-stty.txt"
grep -qw icanon "$work/child-stty.txt" || fail "the child did not get canonical mode"
[[ $(tm display -p -t e2e '#{alternate_on}') == 1 ]] || fail "the alternate screen was not taken back"
tm send-keys -t e2e -l "x"
wait_for "> hello worlx"

# Quit.
tm send-keys -t e2e C-c
wait_for "DEMO-EXIT=0"
wait_for "tui demo: bye"
check_restored quit

# SIGTERM while running.
rm -f "$work/pid"
tm send-keys -t e2e "clear; $demo; echo DEMO-EXIT=\$?" Enter
wait_for "tui demo size"
wait_file "$work/pid"
kill -TERM "$(cat "$work/pid")"
wait_for "DEMO-EXIT=143"
check_restored sigterm

echo "tui_e2e: 1 passed, 0 failed"
