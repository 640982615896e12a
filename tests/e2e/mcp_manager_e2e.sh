#!/usr/bin/env bash
# Drives the MCP manager of "penlark chat" in a tmux pane against real tool servers: a stdio
# server and one that exits at once (both started by penlark as "node ..."), a server in the
# trusted project's file, and a streamable-HTTP endpoint answering 401 that the script starts on
# loopback. The list, a detail, the tools and logs views, connect, disable, a mode change (each
# configuration file compared before and after: only the one entry changes, the other file stays
# byte for byte), remove, authenticate (a fake xdg-open on PATH logs what it was asked to open),
# clear authentication, and "Edit config" through $EDITOR on a path holding a single quote.
set -euo pipefail

penlark=$(realpath "${1:?usage: mcp_manager_e2e.sh path/to/penlark path/to/fake-model-server}")
server=$(realpath "${2:?usage: mcp_manager_e2e.sh path/to/penlark path/to/fake-model-server}")
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=lib/tmux.sh
source "$here/lib/tmux.sh"
if ! command -v node >/dev/null || [[ ! -d $here/node_modules/@modelcontextprotocol/sdk ]]; then
  echo "node or the tool-server packages (npm ci in tests/e2e) missing: skipped"
  exit 77
fi
if ! python3 -c 'import tomllib' 2>/dev/null; then
  echo "python3 with tomllib missing: skipped"
  exit 77
fi
e2e_setup mcp-manager-e2e

# The home holds a single quote, so the configuration path the editor gets holds one too.
HOME="$work/it's home"
mkdir -p "$HOME"
tm send-keys -t e2e "export HOME=$(printf %q "$HOME")" Enter

# shellcheck source=lib/chat.sh
source "$here/lib/chat.sh"

auth_pid=
trap 'stop_server; [[ -n $auth_pid ]] && kill "$auth_pid" 2>/dev/null; tm kill-server >/dev/null 2>&1 || true; rm -rf "$work"' EXIT

# The endpoint that wants a sign-in.
node "$here/mcp/http_401.mjs" > "$work/auth-port.txt" &
auth_pid=$!
wait_file "$work/auth-port.txt"
auth_url="http://127.0.0.1:$(awk '/^port/ {print $2}' "$work/auth-port.txt")/mcp"

# A fake opener and an editor that record what they were given.
mkdir -p "$work/bin"
cat > "$work/bin/xdg-open" <<EOF
#!/bin/sh
printf '%s\n' "\$@" >> "$work/opened.txt"
EOF
cat > "$work/bin/editor.sh" <<EOF
#!/bin/sh
printf '%s\n' "\$@" > "$work/edited.txt"
printf '# touched by the editor\n' >> "\$1"
EOF
chmod +x "$work/bin/xdg-open" "$work/bin/editor.sh"
tm send-keys -t e2e "export PATH=$work/bin:\$PATH EDITOR=$work/bin/editor.sh" Enter

user_cfg="$HOME/.config/penlark/config.toml"
proj_cfg="$proj/penlark.toml"
serve '{"replies":[]}' "
# servers of the user
[[plugins]]
name = \"echo\"
command = \"node\"
args = [\"$here/mcp/echo_stdio.mjs\"]
tier = \"eager\"

[[plugins]]
name = \"quits\"
command = \"node\"
args = [\"$here/mcp/exit_at_once.mjs\"]
tier = \"eager\"

[[plugins]]
name = \"signin\"
type = \"http\"
url = \"$auth_url\"
tier = \"eager\"

[plugins.headers]
Authorization = \"Bearer sk-signin-secret\"
Accept = \"application/json\"
"
cat > "$proj_cfg" <<EOF
# the project's own server
[[plugins]]
name = "later"
command = "node"
args = ["$here/mcp/echo_stdio.mjs"]
tier = "lazy"
EOF
mkdir -p "$HOME/.penlark"
printf '{"projects": {"%s": true}}\n' "$proj" > "$HOME/.penlark/trust.json"

# The differences between two TOML files as "key: old -> new" lines, [[plugins]] entries keyed
# by their name.
toml_changes() {
  python3 - "$1" "$2" <<'PY'
import json, sys, tomllib

def flat(v, path, out):
    if isinstance(v, dict):
        for k, x in v.items():
            flat(x, f"{path}.{k}" if path else k, out)
    elif isinstance(v, list) and v and all(isinstance(x, dict) and "name" in x for x in v):
        for x in v:
            flat(x, f"{path}[{x['name']}]", out)
    else:
        out[path] = v
    return out

a = flat(tomllib.load(open(sys.argv[1], "rb")), "", {})
b = flat(tomllib.load(open(sys.argv[2], "rb")), "", {})
for k in sorted(set(a) | set(b)):
    if a.get(k, "<absent>") != b.get(k, "<absent>"):
        print(f"{k}: {json.dumps(a.get(k, '<absent>'))} -> {json.dumps(b.get(k, '<absent>'))}")
PY
}

snapshot() { cp "$user_cfg" "$work/user-before.toml"; cp "$proj_cfg" "$work/proj-before.toml"; }
# The file changed only as want says; the other file is byte for byte the same.
expect_change() {
  local file=$1 other=$2 want=$3 got
  got=$(toml_changes "$work/$file-before.toml" "$(eval echo "\$${file}_cfg")")
  [[ $got == "$want" ]] || fail "$file file: want the change
$want
got
$got
---- file ----
$(cat "$(eval echo "\$${file}_cfg")")"
  cmp -s "$work/$other-before.toml" "$(eval echo "\$${other}_cfg")" ||
    fail "the $other file changed: $(diff "$work/$other-before.toml" "$(eval echo "\$${other}_cfg")")"
}

# Waits until the pane no longer shows text.
wait_gone() {
  for _ in $(seq 300); do
    tm capture-pane -p -t e2e | grep -qF -- "$1" || return 0
    sleep 0.1
  done
  fail "the pane still shows: $1"
}

close_manager() {
  tm send-keys -t e2e q
  wait_gone "MCP Server"
  wait_gone "Manage MCP servers"
}

start

# ---- the list ----
tm send-keys -t e2e "/mcp" Enter
wait_for "Manage MCP servers"
wait_for "User MCPs (penlark.toml)"
for row in "echo .* stdio · ✓ connected · 1 tool" "quits .* stdio · ✕ failed" \
  "signin .* http · ⚠ needs authentication" "later .* stdio · ○ connect on use" \
  "Built-in MCPs" "codegraph .* stdio · ○ disabled"; do
  tm capture-pane -p -t e2e | grep -qE -- "$row" || fail "the list has no row like: $row"
done
tm capture-pane -p -t e2e | grep -qF "ignored" && fail "a server of the trusted project shows as ignored"
close_manager

# ---- a detail, its tools, a failure's logs ----
tm send-keys -t e2e "/mcp show echo" Enter
wait_for "Echo MCP Server"
wait_for "Command:         node $here/mcp/echo"
wait_for "Connection mode: Connect before chat starts"
wait_for "1. View tools"
tm send-keys -t e2e 1
wait_for "echo tools"
wait_for "Echoes its text"
tm send-keys -t e2e Escape
wait_for "Echo MCP Server"
# Back on the list after the tools, the cursor moves again.
tm send-keys -t e2e Escape
wait_for "Manage MCP servers"
wait_for "› echo"
tm send-keys -t e2e j
wait_for "› quits"
tm send-keys -t e2e Down
wait_for "› signin"
close_manager

tm send-keys -t e2e "/mcp show signin" Enter
wait_for "Signin MCP Server"
wait_for "Auth:            ✕ not authenticated"
wait_for "URL:             $auth_url"
wait_for "http 401"
tm capture-pane -p -t e2e | grep -qF "sk-signin-secret" && fail "the detail shows the stored token"
tm send-keys -t e2e 3
wait_for "signin logs"
wait_for '{"error":"unauthorized"'
tm send-keys -t e2e Escape
wait_for "Signin MCP Server"

# ---- authenticate: the opener gets the server's http URL as its one argument ----
wait_for "1. Authenticate"
tm send-keys -t e2e 1
wait_for "authorization page: $auth_url"
[[ $(cat "$work/opened.txt") == "$auth_url" ]] || fail "the opener was given: $(cat "$work/opened.txt")"

# ---- clear authentication: the stored header leaves the user file, nothing else changes ----
snapshot
wait_for "2. Clear authentication"
tm send-keys -t e2e 2
wait_for 'Clear authentication for MCP server "signin"?'
tm send-keys -t e2e y
wait_for "cleared authentication for signin; reconnect to authorize again"
expect_change user proj 'plugins[signin].headers.Authorization: "Bearer sk-signin-secret" -> "<absent>"'
close_manager

# ---- connect the project's lazy server ----
tm send-keys -t e2e "/mcp show later" Enter
wait_for "Later MCP Server"
wait_for "Connection mode: Connect when this MCP is used"
wait_for "1. Connect now"
tm send-keys -t e2e 1
wait_for "connected later — 1 tools (available next message)"
wait_for "Status:          ✓ connected"

# ---- mode change: the project file changes in that one entry; the user file stays ----
snapshot
wait_for "3. Change connection mode"
tm send-keys -t e2e 3
wait_for "Connection mode for later"
tm send-keys -t e2e 2
wait_for "updated connection mode for later"
wait_for "Connection mode: Connect in background after session starts"
expect_change proj user 'plugins[later].tier: "lazy" -> "background"'
close_manager

# A server of the user file: the user file changes in that one entry; the project file stays.
snapshot
tm send-keys -t e2e "/mcp show echo" Enter
wait_for "Echo MCP Server"
wait_for "3. Change connection mode"
tm send-keys -t e2e 3
wait_for "Connection mode for echo"
tm send-keys -t e2e 1
wait_for "updated connection mode for echo"
expect_change user proj 'plugins[echo].tier: "eager" -> "lazy"'

# ---- disable for this session: no file changes ----
snapshot
wait_for "5. Disable for this session"
tm send-keys -t e2e 5
wait_for "disabled echo for this session"
wait_for "Status:          ○ disabled"
wait_for "1. Enable and connect"
cmp -s "$work/user-before.toml" "$user_cfg" || fail "disabling for the session wrote the user file"
cmp -s "$work/proj-before.toml" "$proj_cfg" || fail "disabling for the session wrote the project file"
close_manager

# ---- remove: Cancel first, then the entry leaves the user file alone ----
snapshot
tm send-keys -t e2e "/mcp show quits" Enter
wait_for "Quits MCP Server"
wait_for "exit_at_once: giving up"
wait_for "6. Remove server"
tm send-keys -t e2e 6
wait_for 'Remove MCP server "quits"?'
tm send-keys -t e2e Enter
wait_for "Quits MCP Server"
cmp -s "$work/user-before.toml" "$user_cfg" || fail "a cancelled remove wrote the user file"
tm send-keys -t e2e 6
wait_for 'Remove MCP server "quits"?'
tm send-keys -t e2e y
wait_for "removed quits from config"
wait_for "Manage MCP servers"
want='plugins[quits].args: ["'"$here"'/mcp/exit_at_once.mjs"] -> "<absent>"
plugins[quits].command: "node" -> "<absent>"
plugins[quits].name: "quits" -> "<absent>"
plugins[quits].tier: "eager" -> "<absent>"'
expect_change user proj "$want"
close_manager
tm send-keys -t e2e C-d
quit_and_check manager

# ---- Edit config: $EDITOR through a login shell, the path (with its quote) as one argument ----
rm -f "$proj_cfg"
start
tm send-keys -t e2e "/mcp show echo" Enter
wait_for "Echo MCP Server"
wait_for "Config location: $user_cfg"
# echo connects on use now (the mode change above).
wait_for "3. Edit config"
tm send-keys -t e2e 3
wait_for "edit config: $user_cfg"
wait_for "opening config with $work/bin/editor.sh"
[[ $(cat "$work/edited.txt") == "$user_cfg" ]] || fail "the editor was given: $(cat "$work/edited.txt")"
[[ $(tail -n 1 "$user_cfg") == "# touched by the editor" ]] || fail "the editor did not edit the file"
close_manager
tm send-keys -t e2e C-d
quit_and_check editor

echo "mcp manager e2e: ok"
