# Helpers of the serve tests: a temporary home, fake-model-server, and penlark serve.
# Source it, then:
#   serve_home                       $work with HOME, XDG_CONFIG_HOME and a project (the working
#                                    directory); everything started is ended and $work removed on exit
#   serve_fake SCRIPT_JSON           fake-model-server on $work/script.json; sets $fport, logs
#                                    requests to $work/requests.log
#   serve_start ARGS...              penlark serve ARGS; sets $spid and $url (the banner's address)
#   serve_config KEY_VAR             the user's config.toml: English, the model "fake" served by
#                                    fake-model-server at $fport with its key in KEY_VAR, no
#                                    code-intelligence runtime

serve_home() {
  work=$(mktemp -d /tmp/penlark-serve-XXXXXX)
  serve_pids=()
  trap 'for p in "${serve_pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"' EXIT
  export HOME=$work/home XDG_CONFIG_HOME=$work/xdg
  mkdir -p "$HOME" "$XDG_CONFIG_HOME/penlark/sessions" "$work/project"
  cd "$work/project"
}

serve_fake() {
  printf '%s\n' "$1" >"$work/script.json"
  "$fake" --script "$work/script.json" --log "$work/requests.log" >"$work/fake.out" 2>"$work/fake.err" &
  serve_pids+=($!)
  # Up to 30 s: a loaded machine can take its time to start a program.
  for _ in $(seq 600); do grep -q '^port ' "$work/fake.out" 2>/dev/null && break; sleep 0.05; done
  fport=$(sed -n 's/^port //p' "$work/fake.out")
  [ -n "$fport" ] || { echo "fake-model-server did not start"; cat "$work/fake.err"; exit 1; }
}

serve_start() {
  "$penlark" serve "$@" >"$work/serve.out" 2>"$work/serve.err" &
  spid=$!
  serve_pids+=($spid)
  for _ in $(seq 600); do grep -q '^penlark serve' "$work/serve.out" 2>/dev/null && break; sleep 0.05; done
  url=$(sed -n 's/^penlark serve — .* on //p' "$work/serve.out")
  [ -n "$url" ] || { echo "no banner"; cat "$work/serve.err"; exit 1; }
}

serve_config() {
  mkdir -p "$XDG_CONFIG_HOME/penlark"
  cat >"$XDG_CONFIG_HOME/penlark/config.toml" <<TOML
language = "en"
default_model = "fake"

[[providers]]
name = "fake"
kind = "openai"
base_url = "http://127.0.0.1:$fport/v1/"
model = "m1"
api_key_env = "$1"

[codegraph]
enabled = false
TOML
}
