# The scripted model service of the "penlark run" scripts: the model's replies, the service's
# start and the head of the user's configuration that points at it. Source it after setting
# $fake (the fake-model-server program) and $work, and after defining fail; the caller's EXIT trap
# ends the services listed in fake_pids.
#   tool_call ID NAME ARGS_JSON   a reply calling the tool NAME with the arguments ARGS_JSON
#   bash_call ID COMMAND          a reply calling bash with COMMAND
#   done_reply                    the last reply: the text "all done"
#   start_fake NAME SCRIPT_JSON   fake-model-server on SCRIPT_JSON (kept in $work/NAME.json),
#                                 requests logged to $work/NAME.log; its port in port_NAME
#   provider_toml PORT KEY_VAR    the head of a config.toml: English, the model "mine" served at
#                                 PORT with its key in the variable KEY_VAR
#   tool_results LOG              the tool results the service's last request (in the log LOG)
#                                 carried, in order, each after a line "----"

fake_pids=()

tool_call() {
  local args
  args=$(python3 -c 'import json,sys; print(json.dumps(sys.argv[1]))' "$3")
  printf '{"dialect": "openai", "steps": [{"tool_call": {"id": "%s", "name": "%s", "arguments": %s}}, {"finish": "tool_calls"}]}' "$1" "$2" "$args"
}

bash_call() {
  tool_call "$1" bash "$(python3 -c 'import json,sys; print(json.dumps({"command": sys.argv[1]}))' "$2")"
}

done_reply() {
  printf '%s' '{"dialect": "openai", "steps": [{"text": "all done"}, {"finish": "stop"}]}'
}

start_fake() {
  printf '%s\n' "$2" >"$work/$1.json"
  "$fake" --script "$work/$1.json" --log "$work/$1.log" >"$work/$1.out" 2>"$work/$1.err" &
  fake_pids+=($!)
  # Up to 30 s: a loaded machine can take its time to start a program.
  for _ in $(seq 600); do grep -q '^port ' "$work/$1.out" 2>/dev/null && break; sleep 0.05; done
  local port
  port=$(sed -n 's/^port //p' "$work/$1.out")
  [ -n "$port" ] || fail "fake-model-server $1 did not start: $(cat "$work/$1.err")"
  printf -v "port_$1" '%s' "$port"
}

provider_toml() {
  cat <<TOML
language = "en"
default_model = "mine"

[[providers]]
name = "mine"
kind = "openai"
base_url = "http://127.0.0.1:$1/v1/"
model = "m1"
api_key_env = "$2"
TOML
}

tool_results() {
  python3 - "$1" <<'PY'
import json, sys
posts = [json.loads(l) for l in open(sys.argv[1]) if '"method":"POST"' in l]
body = json.loads(posts[-1]["body"])
for m in body["messages"]:
    if m.get("role") == "tool":
        print("----")
        print(m["content"] if isinstance(m["content"], str) else json.dumps(m["content"]))
PY
}
