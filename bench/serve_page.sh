#!/usr/bin/env bash
# Times the web page in chromium against the given penlark binary (see serve_page.mjs).
#   bench/serve_page.sh PENLARK
set -euo pipefail
penlark=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
e2e=$here/../tests/e2e
command -v chromium >/dev/null && [ -d "$e2e/node_modules/playwright-core" ] ||
  { echo "serve_page: chromium or tests/e2e/node_modules missing; skipped"; exit 0; }
work=$(mktemp -d /tmp/penlark-serve-page-XXXXXX)
spid=
cleanup() { [ -n "$spid" ] && kill "$spid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
export HOME=$work/home XDG_CONFIG_HOME=$work/xdg PL_SERVE_BENCH_KEY=k
mkdir -p "$HOME" "$XDG_CONFIG_HOME/penlark" "$work/project"
cd "$work/project"
cat >"$XDG_CONFIG_HOME/penlark/config.toml" <<TOML
default_model = "bench"
[[providers]]
name = "bench"
kind = "openai"
base_url = "http://127.0.0.1:9/v1/"
model = "m1"
api_key_env = "PL_SERVE_BENCH_KEY"
[codegraph]
enabled = false
TOML
python3 - "$work/long.jsonl" <<'PY'
import json, sys
with open(sys.argv[1], "w") as f:
    for i in range(5000):
        f.write(json.dumps({"role": "user", "content": f"question {i}: how does the chapter continue?"}) + "\n")
        f.write(json.dumps({"role": "assistant", "content": f"answer {i}: " + "the scene moves on. " * 10}) + "\n")
PY
"$penlark" serve --addr 127.0.0.1:0 --resume "$work/long.jsonl" >"$work/serve.out" 2>"$work/serve.err" &
spid=$!
for _ in $(seq 200); do grep -q '^penlark serve' "$work/serve.out" 2>/dev/null && break; sleep 0.05; done
url=$(sed -n 's/.* on //p' "$work/serve.out")
node "$here/serve_page.mjs" "$(realpath "$e2e")" "$url" "$spid"
wait "$spid" && echo "exit_status=0" || echo "exit_status=$?"
[ -n "${SERVE_PAGE_TRACE:-}" ] && grep "serve:" "$work/serve.err" | head -20
spid=
