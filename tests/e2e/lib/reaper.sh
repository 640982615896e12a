# What a script leaves outside its own process tree, ended once the script is gone, however it
# ends. lib/tmux.sh starts it for every script that uses a tmux pane.
#
# bash runs a script's EXIT trap when the script ends by itself, fails, or is sent TERM, HUP or
# INT; the test runner, though, stops a script at its time limit with SIGKILL, which no trap
# sees. The runner then ends the processes below the script, but not a tmux server: the server
# leaves the script's tree as it starts (it turns into a daemon), with the programs in its panes.
# So the script starts a watcher that stands outside its tree as well: once the script's process
# is gone, the watcher kills the tmux servers of the socket name given and of every name that
# begins with it and "-" (a server started inside a pane), removes their sockets (tmux leaves
# them behind) and removes the scratch folder. After a normal end only the sockets are left.
#   e2e_reaper SOCKET_NAME FOLDER
e2e_reaper() {
  (setsid bash -c '
    tail --pid="$1" -f /dev/null
    dir=${TMUX_TMPDIR:-/tmp}/tmux-$(id -u)
    for s in "$dir/$2" "$dir/$2"-*; do
      [[ -S $s ]] || continue
      tmux -S "$s" kill-server
      rm -f "$s"
    done
    rm -rf "$3"
  ' e2e-reaper "$$" "$1" "$2" </dev/null >/dev/null 2>&1 &)
}
