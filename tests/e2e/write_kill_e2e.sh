#!/usr/bin/env bash
# A kill in the middle of a large write: "penlark run" edits a 15 MB chapter with edit_file and is
# killed (SIGKILL) at several moments of the write. Each time the chapter holds its old text or its
# new text, byte for byte; a later write in the folder removes what the killed processes left.
#   write_kill_e2e.sh PENLARK FAKE_MODEL_SERVER
set -euo pipefail
penlark=$(realpath "${1:?usage: write_kill_e2e.sh path/to/penlark path/to/fake-model-server}")
fake=$(realpath "${2:?usage: write_kill_e2e.sh path/to/penlark path/to/fake-model-server}")

source "$(dirname "$0")/lib/serve.sh"
serve_home
unset PENLARK_LANG LC_ALL LC_MESSAGES
export LANG=C.UTF-8 PL_KILL_E2E_KEY=k
mkdir -p "$work/texts"

fail() {
  echo "FAIL: $*"
  for f in out err; do [ -f "$work/$f" ] && { echo "---- $f ----"; head -c 2000 "$work/$f"; }; done
  ls -la "$work/project"
  exit 1
}

# The old chapter (15 MB, one marker line in the middle) and the text the edit makes of it.
python3 - "$work/texts" <<'PY'
import sys
d = sys.argv[1]
line = "The rain kept on over the harbour while she counted the boats, one by one.\n"
half = line * (7_500_000 // len(line))
old = half + "MARKER-OLD\n" + half
with open(d + "/old.txt", "w") as f:
    f.write(old)
with open(d + "/new.txt", "w") as f:
    f.write(old.replace("MARKER-OLD", "MARKER-NEW, a longer line than the one it replaces"))
PY
old_size=$(stat -c %s "$work/texts/old.txt")

# One model service per run: the edit, then the closing answer.
start_run() {
  [ -n "${fake_pid:-}" ] && kill "$fake_pid" 2>/dev/null || true
  serve_fake '{"replies": [
    {"dialect": "openai", "steps": [
      {"tool_call": {"id": "c1", "name": "edit_file",
        "arguments": "{\"path\":\"book.txt\",\"old_string\":\"MARKER-OLD\",\"new_string\":\"MARKER-NEW, a longer line than the one it replaces\"}"}},
      {"finish": "tool_calls"}]},
    {"dialect": "openai", "steps": [{"text": "edited"}, {"finish": "stop"}]}
  ]}'
  fake_pid=${serve_pids[-1]}
  serve_config PL_KILL_E2E_KEY
  "$penlark" run "edit the chapter" </dev/null >"$work/out" 2>"$work/err" &
  rpid=$!
  serve_pids+=($rpid)
}

# Whether the write has begun: a temporary file beside the chapter, or the chapter's inode or
# size changed.
writing() {
  compgen -G '.*.penlark-tmp-*' >/dev/null && return 0
  local now
  now=$(stat -c '%i %s' book.txt 2>/dev/null) || return 0
  [ "$now" != "$ino $old_size" ]
}

[ -x "$penlark" ] || fail "no program at $penlark"

# Each round kills the run a few polls later into the write than the round before.
caught=0
for delay in 0 1 2 4 8 16; do
  cp "$work/texts/old.txt" book.txt
  ino=$(stat -c %i book.txt)
  start_run
  seen=0
  while kill -0 "$rpid" 2>/dev/null; do
    if writing; then
      seen=$((seen + 1))
      [ "$seen" -gt "$delay" ] && break
    fi
  done
  [ "$seen" -gt 0 ] && caught=$((caught + 1))
  kill -KILL "$rpid" 2>/dev/null || true
  wait "$rpid" 2>/dev/null || true
  if cmp -s book.txt "$work/texts/old.txt"; then
    echo "kill after $delay polls: the old text"
  elif cmp -s book.txt "$work/texts/new.txt"; then
    echo "kill after $delay polls: the new text"
  else
    fail "kill after $delay polls left a chapter of $(stat -c %s book.txt) bytes that is neither text"
  fi
done

[ "$caught" -gt 0 ] || fail "no run was seen writing: no kill fell during a write"

# A run that finishes: the new text, and nothing left beside it.
cp "$work/texts/old.txt" book.txt
start_run
wait "$rpid" || fail "the last run failed"
cmp -s book.txt "$work/texts/new.txt" || fail "the finished edit did not write the new text"
leftover=$(compgen -G '.*.penlark-*' || true)
[ -z "$leftover" ] || fail "left beside the chapter: $leftover"
echo "write_kill_e2e: ok"
