#!/usr/bin/env bash
# Resident memory of one long `penlark serve` session. Each turn edits a chapter of about 40 KB
# (edit_file) and reads it with one shell line (`wc` and `head`: the session keeps a short output),
# then answers; the model is fake-model-server. Reported: the server's resident size after 10 turns and after the last one,
# their ratio (it must stay under 1.3: the exit status is 1 otherwise), the size after /new, and
# the session file's size.
#   bench/serve_memory.sh PENLARK FAKE_MODEL_SERVER [TURNS] [CHAPTER_KB]
set -euo pipefail
penlark=$(realpath "$1")
fake=$(realpath "$2")
turns=${3:-${PENLARK_MEMORY_TURNS:-200}}
chapter_kb=${4:-${PENLARK_MEMORY_CHAPTER_KB:-40}}
command -v curl >/dev/null && command -v python3 >/dev/null ||
  { echo "serve_memory: curl or python3 missing; skipped"; exit 0; }

work=$(mktemp -d /tmp/penlark-serve-memory-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
export HOME=$work/home XDG_CONFIG_HOME=$work/xdg PL_SERVE_MEMORY_KEY=k
mkdir -p "$HOME" "$XDG_CONFIG_HOME/penlark" "$work/project"
cd "$work/project"

# The chapter, and three replies per turn: the edit, the shell line, the answer.
python3 - "$work/script.json" chapter.md "$turns" "$chapter_kb" <<'PY'
import json, sys
script, chapter, turns, kb = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
line = "The ferry left the bank at dusk, and the river carried its lamps downstream. "
with open(chapter, "w") as f:
    f.write("revision 0\n\n")
    while f.tell() < kb * 1024:
        f.write(line + "\n")
def call(i, name, args):
    return {"dialect": "openai", "steps": [
        {"tool_call": {"id": f"c{i}", "name": name, "arguments": json.dumps(args)}},
        {"usage": {"prompt_tokens": 1000, "completion_tokens": 20, "total_tokens": 1020}},
        {"finish": "tool_calls"}]}
replies = []
for t in range(1, turns + 1):
    replies.append(call(f"{t}e", "edit_file", {"path": "chapter.md", "old_string": f"revision {t - 1}\n",
                                               "new_string": f"revision {t}\n"}))
    replies.append(call(f"{t}r", "bash", {"command": "wc -w chapter.md && head -n 20 chapter.md"}))
    replies.append({"dialect": "openai", "steps": [
        {"text": f"Revision {t} is in place."},
        {"usage": {"prompt_tokens": 1000, "completion_tokens": 8, "total_tokens": 1008}},
        {"finish": "stop"}]})
json.dump({"replies": replies}, open(script, "w"))
PY

"$fake" --script "$work/script.json" >"$work/fake.out" 2>"$work/fake.err" &
pids+=($!)
for _ in $(seq 200); do grep -q '^port ' "$work/fake.out" 2>/dev/null && break; sleep 0.05; done
fport=$(sed -n 's/^port //p' "$work/fake.out")
[ -n "$fport" ] || { echo "serve_memory: fake-model-server did not start"; cat "$work/fake.err"; exit 1; }

cat >"$XDG_CONFIG_HOME/penlark/config.toml" <<TOML
language = "en"
default_model = "bench"

[[providers]]
name = "bench"
kind = "openai"
base_url = "http://127.0.0.1:$fport/v1/"
model = "m1"
api_key_env = "PL_SERVE_MEMORY_KEY"

[codegraph]
enabled = false
TOML

"$penlark" serve --addr 127.0.0.1:0 >"$work/serve.out" 2>"$work/serve.err" &
spid=$!
pids+=($spid)
for _ in $(seq 200); do grep -q '^penlark serve' "$work/serve.out" 2>/dev/null && break; sleep 0.05; done
url=$(sed -n 's/^penlark serve — .* on //p' "$work/serve.out")
[ -n "$url" ] || { echo "serve_memory: no banner"; cat "$work/serve.err"; exit 1; }
base=${url%%/#token=*}
token=${url##*#token=}

curl -sN "$base/events?token=$token" >"$work/events" &
pids+=($!)
for _ in $(seq 200); do grep -q ': connected' "$work/events" 2>/dev/null && break; sleep 0.05; done

post() {  # post PATH BODY: fails unless the server accepts
  local code
  code=$(curl -s -o "$work/reply" -w '%{http_code}' -H "X-Penlark-Token: $token" \
    -H 'Content-Type: application/json' -d "$2" "$base$1")
  [[ $code == 2* ]] || { echo "serve_memory: POST $1: $code $(cat "$work/reply")"; tail -n 20 "$work/serve.err"; exit 1; }
}
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$spid/status"; }
done_turns() { grep -c '"kind":"turn_done"' "$work/events" || true; }

post /bypass '{"on":true}'
rss10=0
start=$(date +%s)
for t in $(seq "$turns"); do
  post /submit "{\"input\":\"revise the chapter, pass $t\"}"
  until [ "$(done_turns)" -ge "$t" ]; do
    kill -0 "$spid" 2>/dev/null || { echo "serve_memory: penlark serve ended"; tail -n 20 "$work/serve.err"; exit 1; }
    sleep 0.02
  done
  [ "$t" -eq 10 ] && rss10=$(rss_kb)
done
rss_last=$(rss_kb)
elapsed=$(( $(date +%s) - start ))
grep -q "^revision $turns\$" chapter.md || { echo "serve_memory: the edits did not land"; exit 1; }
if grep -q '"err":' "$work/events"; then
  echo "serve_memory: a turn failed: $(grep -m1 '"err":' "$work/events")"
  exit 1
fi
session=$(ls -S "$XDG_CONFIG_HOME"/penlark/sessions/*.jsonl 2>/dev/null | head -n1 || true)
session_kb=0
[ -n "$session" ] && session_kb=$(( $(stat -c %s "$session") / 1024 ))
post /new '{}'
sleep 1
rss_new=$(rss_kb)

ratio=$(awk -v a="$rss_last" -v b="$rss10" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }')
printf 'turns=%d chapter_kb=%d seconds=%d\n' "$turns" "$chapter_kb" "$elapsed"
printf 'rss_after_10_kb=%d rss_after_%d_kb=%d ratio=%s rss_after_new_kb=%d session_file_kb=%d\n' \
  "$rss10" "$turns" "$rss_last" "$ratio" "$rss_new" "$session_kb"
if awk -v r="$ratio" 'BEGIN { exit !(r >= 1.3) }'; then
  echo "serve_memory: resident size grew by a factor of $ratio (limit 1.3)"
  exit 1
fi
