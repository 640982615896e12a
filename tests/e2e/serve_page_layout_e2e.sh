#!/usr/bin/env bash
# The browser page's layout in Debian's chromium (playwright-core from tests/e2e/node_modules)
# over a long resumed session: at a desktop and a phone size the page fills the window, the
# transcript scrolls inside it and follows new answers, and the composer stays in view. Skipped
# (77) when chromium or the npm peers are missing.
#   serve_page_layout_e2e.sh PENLARK FAKE_MODEL_SERVER
set -euo pipefail
penlark=$1
fake=$2
here=$(cd "$(dirname "$0")" && pwd)
command -v chromium >/dev/null || { echo "chromium missing (scripts/install-deps)"; exit 77; }
[ -d "$here/node_modules/playwright-core" ] || { echo "playwright-core missing (cd tests/e2e && npm ci)"; exit 77; }

source "$here/lib/serve.sh"
serve_home

# Two sizes, two answers each (one followed, one while the reader has scrolled up), and spares.
serve_fake "$(node -e '
  const reply = (n) => ({dialect: "openai", steps: [
    {text: Array.from({length: 40}, (_, i) => `answer ${n} line ${i + 1}`).join("\n") + `\nLAST LINE OF ANSWER ${n}`},
    {finish: "stop"}]});
  console.log(JSON.stringify({replies: Array.from({length: 8}, (_, i) => reply(i + 1))}));')"
serve_config PL_SERVE_LAYOUT_KEY
export PL_SERVE_LAYOUT_KEY=k

# A session of 200 messages, the assistant's of several lines each.
session="$XDG_CONFIG_HOME/penlark/sessions/20250101-000000-m1.jsonl"
node -e '
  const lines = [];
  for (let i = 0; i < 100; i++) {
    lines.push(JSON.stringify({role: "user", content: `question ${i}: what happens in chapter ${i}?`}));
    lines.push(JSON.stringify({role: "assistant", content: `In chapter ${i} the heroine travels on.\nShe meets a stranger.\nThe rain does not stop.`}));
  }
  process.stdout.write(lines.join("\n") + "\n");' >"$session"

serve_start --addr 127.0.0.1:0 --resume "$session"

status=0
NODE_PATH="$here/node_modules" node "$here/serve_page_layout.mjs" "$url" || status=$?
if [ "$status" != 0 ]; then
  echo "--- serve log"; tail -n 40 "$work/serve.err"
fi
kill -INT "$spid"
wait "$spid" || true
exit "$status"
