# The chat under tmux against the scripted model service, sourced after lib/tmux.sh and
# e2e_setup by the chat scripts; they set $penlark and $server first. serve starts the service
# and writes the user's configuration for it, start runs "penlark chat" in the pane (project
# folder $proj), quit_and_check waits for its exit status and checks the terminal came back.

srv_pid=
stop_server() {
  if [[ -n $srv_pid ]]; then
    kill "$srv_pid" 2>/dev/null || true
    wait "$srv_pid" 2>/dev/null || true
    srv_pid=
  fi
}
trap 'stop_server; tm kill-server >/dev/null 2>&1 || true; rm -rf "$work"' EXIT

# Starts the model service on a script (any earlier one stopped); its port in $srv_port.
run_service() {
  stop_server
  printf '%s' "$1" > "$work/script.json"
  : > "$work/port.txt"
  "$server" --script "$work/script.json" --log "$work/requests.jsonl" > "$work/port.txt" &
  srv_pid=$!
  wait_file "$work/port.txt"
  srv_port=$(awk '/^port/ {print $2}' "$work/port.txt")
}

# Starts the model service on a script and writes the user's configuration for it; extra lines
# go at the end of the configuration.
serve() {
  run_service "$1"
  mkdir -p "$HOME/.config/penlark"
  cat > "$HOME/.config/penlark/config.toml" <<EOF
language = "en"
default_model = "fake"

[[providers]]
name = "fake"
kind = "openai"
base_url = "http://127.0.0.1:$srv_port/v1/"
model = "m1"
api_key_env = "FAKE_KEY"

[codegraph]
enabled = false
${2:-}
EOF
}

proj="$work/proj"
mkdir -p "$proj"
# A sanitizer report (in a sanitized build) ends the chat with status 86, so a fault on the way
# out of a run expected to end with status 1 (SIGTERM) is not taken for that end.
tm send-keys -t e2e "export FAKE_KEY=sk-test ASAN_OPTIONS=exitcode=86; cd $proj" Enter

# Starts the chat (extra flags in $1), waits for its banner.
start() {
  rm -f "$work/chat.pid"
  tm send-keys -t e2e "clear; sh -c 'echo \$\$ > $work/chat.pid; exec $penlark chat ${1:-}'; echo CHAT-EXIT-\$?" Enter
  wait_for "penlark chat"
  wait_for "ready (shift+tab to cycle)"
}

quit_and_check() {
  local tag=$1 want=${2:-0}
  wait_for "CHAT-EXIT-$want"
  check_restored "$tag"
}
