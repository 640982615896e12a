#!/usr/bin/env bash
# The browser page in Debian's chromium (playwright-core from tests/e2e/node_modules) against
# `penlark serve` and fake-model-server; skipped (77) when chromium or the npm peers are missing.
#   serve_browser_e2e.sh PENLARK FAKE_MODEL_SERVER
set -euo pipefail
penlark=$1
fake=$2
here=$(cd "$(dirname "$0")" && pwd)
command -v chromium >/dev/null || { echo "chromium missing (scripts/install-deps)"; exit 77; }
[ -d "$here/node_modules/playwright-core" ] || { echo "playwright-core missing (cd tests/e2e && npm ci)"; exit 77; }

source "$here/lib/serve.sh"
serve_home

evil='\"><img src=x onerror=window.__xss=1>'
script=$(cat <<JSON
{"replies": [
  {"dialect": "openai", "steps": [{"text": "$evil"}, {"finish": "stop"}]},
  {"dialect": "openai", "steps": [
    {"reasoning": "Let me think."},
    {"text": "Writing it now."},
    {"tool_call": {"id": "c1", "name": "write_file", "arguments": "{\\"path\\":\\"${evil//\\/\\\\\\}.txt\\",\\"content\\":\\"hi\\"}"}},
    {"usage": {"prompt_tokens": 1200, "completion_tokens": 50, "total_tokens": 1250,
               "prompt_cache_hit_tokens": 1000, "prompt_cache_miss_tokens": 200}},
    {"finish": "tool_calls"}]},
  {"dialect": "openai", "steps": [{"text": "Done."}, {"finish": "stop"}]},
  {"dialect": "openai", "steps": [
    {"tool_call": {"id": "c2", "name": "write_file", "arguments": "{\\"path\\":\\"b.txt\\",\\"content\\":\\"b\\"}"}},
    {"finish": "tool_calls"}]},
  {"dialect": "openai", "steps": [{"text": "ok"}, {"finish": "stop"}]},
  {"dialect": "openai", "steps": [
    {"tool_call": {"id": "c3", "name": "ask", "arguments": "{\\"questions\\":[{\\"header\\":\\"Colour\\",\\"question\\":\\"Which colour?\\",\\"options\\":[{\\"label\\":\\"Red\\"},{\\"label\\":\\"Blue\\",\\"description\\":\\"calm\\"}]},{\\"header\\":\\"Ferryman\\",\\"question\\":\\"Who is the ferryman?\\",\\"options\\":[{\\"label\\":\\"A stranger\\"},{\\"label\\":\\"Her father\\"}]}]}"}},
    {"finish": "tool_calls"}]},
  {"dialect": "openai", "steps": [{"text": "noted"}, {"finish": "stop"}]},
  {"dialect": "openai", "steps": [{"text": "1. a plan"}, {"finish": "stop"}]},
  {"dialect": "openai", "steps": [{"text": "Current work"}, {"finish": "stop"}]},
  {"dialect": "openai", "steps": [{"text": "spare"}, {"finish": "stop"}]},
  {"dialect": "openai", "steps": [{"text": "spare"}, {"finish": "stop"}]}
]}
JSON
)
serve_fake "$script"

cat >"$XDG_CONFIG_HOME/penlark/config.toml" <<TOML
default_model = "fake"

[[providers]]
name = "fake"
kind = "openai"
base_url = "http://127.0.0.1:$fport/v1/"
model = "m1"
api_key_env = "PL_SERVE_E2E_KEY"
[providers.price]
cache_hit = 1.0
input = 2.0
output = 8.0
currency = "usd"

[[providers]]
name = "deepseek-flash"
kind = "openai"
base_url = "http://127.0.0.1:$fport/v1/"
model = "flash"
api_key_env = "PL_SERVE_E2E_KEY"

[codegraph]
enabled = false
TOML
export PL_SERVE_E2E_KEY=k
printf '%s\n%s\n' '{"role":"user","content":"an earlier question"}' '{"role":"assistant","content":"an earlier answer"}' \
  >"$XDG_CONFIG_HOME/penlark/sessions/20250101-000000-m1.jsonl"

serve_start --addr 127.0.0.1:0

status=0
NODE_PATH="$here/node_modules" node "$here/serve_browser.mjs" "$url" "$work/requests.log" || status=$?
if [ "$status" != 0 ]; then
  echo "--- serve log"; tail -n 40 "$work/serve.err"
  echo "--- model requests"; wc -l "$work/requests.log"
fi
kill -INT "$spid"
wait "$spid" || true
exit "$status"
