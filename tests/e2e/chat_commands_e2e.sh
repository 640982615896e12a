#!/usr/bin/env bash
# Drives the chat's slash commands in a tmux pane against the scripted model service: /mcp add
# of a stdio tool server (its tools usable on the next message, the entry saved 0600, its
# environment value in no log), connect and remove with their errors; and /compact against a slow
# summary while text is typed, which waits and is sent once the compaction is done.
set -euo pipefail

penlark=$(realpath "${1:?usage: chat_commands_e2e.sh path/to/penlark path/to/fake-model-server}")
server=$(realpath "${2:?usage: chat_commands_e2e.sh path/to/penlark path/to/fake-model-server}")
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=lib/tmux.sh
source "$here/lib/tmux.sh"
if ! command -v node >/dev/null || [[ ! -d $here/node_modules/@modelcontextprotocol/sdk ]]; then
  echo "node or the tool-server packages (npm ci in tests/e2e) missing: skipped"
  exit 77
fi
e2e_setup chat-commands-e2e

srv_pid=
stop_server() {
  if [[ -n $srv_pid ]]; then
    kill "$srv_pid" 2>/dev/null || true
    wait "$srv_pid" 2>/dev/null || true
    srv_pid=
  fi
}
trap 'stop_server; tm kill-server >/dev/null 2>&1 || true; rm -rf "$work"' EXIT

cfg="$HOME/.config/penlark/config.toml"

# Starts the model service on a script and writes the user's configuration for it.
serve() {
  stop_server
  printf '%s' "$1" > "$work/script.json"
  : > "$work/port.txt"
  : > "$work/requests.jsonl"
  "$server" --script "$work/script.json" --log "$work/requests.jsonl" > "$work/port.txt" &
  srv_pid=$!
  wait_file "$work/port.txt"
  local port
  port=$(awk '/^port/ {print $2}' "$work/port.txt")
  mkdir -p "$HOME/.config/penlark"
  printf '%s\n' 'language = "en"' 'default_model = "fake"' '' '[[providers]]' 'name = "fake"' 'kind = "openai"' \
    "base_url = \"http://127.0.0.1:$port/v1/\"" 'model = "m1"' 'api_key_env = "FAKE_KEY"' '' \
    '[codegraph]' 'enabled = false' > "$cfg"
  chmod 600 "$cfg"
}

proj="$work/proj"
mkdir -p "$proj"
tm send-keys -t e2e "export FAKE_KEY=sk-test; cd $proj" Enter

start() {
  tm send-keys -t e2e "clear; $penlark chat --yolo 2> $work/stderr.log; echo CHAT-EXIT-\$?" Enter
  wait_for "penlark chat"
  wait_for "approvals skipped"
}

quit_and_check() {
  tm send-keys -t e2e C-d
  wait_for "CHAT-EXIT-0"
  check_restored "$1"
}

# Line n of the request bodies the service received.
body() {
  node -e 'const ls = require("fs").readFileSync(process.argv[1], "utf8").split("\n").filter(Boolean);
           const l = ls[Number(process.argv[2]) - 1]; if (l) console.log(JSON.parse(l).body)' \
    "$work/requests.jsonl" "$1"
}
requests() { grep -c . "$work/requests.jsonl" || true; }

# ---- /mcp add, the tool on the next message, connect and remove ----
secret="topsecret-$$-value"
serve '{"replies":[
  {"dialect":"openai","steps":[{"tool_call":{"id":"call_1","name":"mcp__echo__echo","arguments":"{\"text\":\"PING-42\"}"}},
                               {"finish":"tool_calls"}]},
  {"dialect":"openai","steps":[{"text":"The tool said PONG."},{"finish":"stop"}]}
]}'
start
tm send-keys -t e2e "/mcp add echo --env ECHO_SECRET=$secret node $here/mcp/echo_stdio.mjs" Enter
wait_for "connected echo — 1 tools, saved to config (available next message)"
grep -qE 'name *= *"echo"' "$cfg" || fail "the entry was not saved: $(cat "$cfg")"
grep -qF "$secret" "$cfg" || fail "the environment value was not saved"
[[ $(stat -c %a "$cfg") == 600 ]] || fail "the configuration file is $(stat -c %a "$cfg"), not 600"

tm send-keys -t e2e "use the echo tool" Enter
wait_for "The tool said PONG."
body 1 | grep -qF 'mcp__echo__echo' || fail "the first request did not offer the new tool"
body 2 | grep -qF 'PING-42' || fail "the tool's answer did not reach the model"

tm send-keys -t e2e "/mcp connect nothere" Enter
wait_for 'mcp connect: no configured MCP server named "nothere"'
# The first Enter takes the completion popup's row (the server names); the second sends the line.
tm send-keys -t e2e "/mcp connect" Enter
tm send-keys -t e2e Enter
wait_for "usage: /mcp connect <name>"
tm send-keys -t e2e "/mcp remove echo" Enter
wait_for "disconnected echo and removed it from config"
if grep -qE 'name *= *"echo"' "$cfg"; then fail "the entry stayed in the configuration"; fi
tm send-keys -t e2e "/mcp rm echo" Enter
wait_for 'mcp remove: no MCP server named "echo"'
quit_and_check mcp

# The value of --env reaches no log: not penlark's, not the service's, not a session file.
leaks=$(grep -rlF "$secret" "$work" 2>/dev/null | grep -v -e '/script.json$' || true)
[[ -z $leaks ]] || fail "the --env value was written to: $leaks"

# ---- /compact against a slow summary, with text typed meanwhile ----
serve '{"replies":[
  {"dialect":"openai","steps":[{"text":"answer one"},{"finish":"stop"}]},
  {"dialect":"openai","steps":[{"text":"answer two"},{"finish":"stop"}]},
  {"dialect":"openai","steps":[{"text":"answer three"},{"finish":"stop"}]},
  {"dialect":"openai","steps":[{"pause_ms":3000},{"text":"SUMMARY OF THE TALK"},{"finish":"stop"}]},
  {"dialect":"openai","steps":[{"text":"ANSWER AFTER COMPACTION"},{"finish":"stop"}]}
]}'
start
for n in one two three; do
  tm send-keys -t e2e "message $n" Enter
  wait_for "answer $n"
done
tm send-keys -t e2e "/compact keep the names" Enter
wait_for "› /compact keep the names"
for _ in $(seq 600); do
  [[ $(requests) -ge 4 ]] && break
  sleep 0.05
done
[[ $(requests) == 4 ]] || fail "the compaction did not ask for its summary"
tm send-keys -t e2e "typed while compacting" Enter
wait_for "ANSWER AFTER COMPACTION"
body 4 | grep -qF 'keep the names' || fail "the compaction request lacks the focus"
if body 4 | grep -qF 'typed while compacting'; then fail "the typed text went into the compaction"; fi
body 5 | grep -qF 'typed while compacting' || fail "the typed text was not sent after the compaction"
body 5 | grep -qF 'SUMMARY OF THE TALK' || fail "the turn after the compaction lacks the summary"
[[ $(requests) == 5 ]] || fail "unexpected requests: $(requests)"
quit_and_check compact

echo "chat commands e2e: ok"
