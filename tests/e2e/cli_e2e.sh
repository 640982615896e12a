#!/usr/bin/env bash
# The command line as a whole program in a temporary home and project: the exit status and the
# two streams of every front-door form, then "run" as a script uses it against fake-model-server
# (task from arguments and from a pipe, plain output into a file, metrics also after a failed
# turn, a deny rule stopping a tool, a retry told on standard error, a base URL that cannot be used
# failing at once, an interrupt), and the one-file edits of "mcp add/remove".
#   cli_e2e.sh PENLARK FAKE_MODEL_SERVER
set -euo pipefail
penlark=$(realpath "${1:?usage: cli_e2e.sh path/to/penlark path/to/fake-model-server}")
fake=$(realpath "${2:?usage: cli_e2e.sh path/to/penlark path/to/fake-model-server}")

source "$(dirname "$0")/lib/serve.sh"
serve_home
unset PENLARK_LANG LC_ALL LC_MESSAGES
export LANG=C.UTF-8
cfgdir=$XDG_CONFIG_HOME/penlark

fail() {
  echo "FAIL: $*"
  for f in out err; do [ -f "$work/$f" ] && { echo "---- $f ----"; head -c 2000 "$work/$f"; }; done
  exit 1
}

# ---- statuses and streams -------------------------------------------------------------------
# Each row: the expected status, what standard output must hold ("" = empty, "*" = anything),
# what standard error must hold (the same), where standard input comes from, and the arguments.
# The texts are fixed strings looked for in the stream.
# An unknown model with no configuration file, on a terminal: the wizard runs (and, when
# cancelled, ends without a chat: status 1); with the user's file present there is only the error.
if command -v script >/dev/null; then
  status=0
  # The wizard starts on the pseudo-terminal: "q" cancels its first list (typed until it is read,
  # since a key sent before the list puts the terminal in raw mode is dropped).
  (for _ in $(seq 150); do printf q; sleep 0.2; done) |
    script -qec "$penlark chat --model nope" /dev/null >"$work/out" 2>&1 || status=$?
  [ "$status" = 1 ] || fail "chat with an unknown model and no configuration exited $status"
  grep -qF 'setup cancelled' "$work/out" || fail "the wizard did not run on an unknown model"
  grep -qF '已配置的模型已不可用' "$work/out" || fail "no re-setup notice"
  mkdir -p "$cfgdir"
  printf 'language = "en"\n' >"$cfgdir/config.toml"
  status=0
  script -qec "$penlark chat --model nope" /dev/null >"$work/out" 2>&1 </dev/null || status=$?
  [ "$status" = 1 ] || fail "chat with an unknown model exited $status"
  grep -qF 'error: ' "$work/out" || fail "no error line for the unknown model"
  grep -qF 're-running setup' "$work/out" && fail "the wizard ran although config.toml exists"
fi
usage_head='penlark — an AI novel-writing assistant'
cat >"$cfgdir/config.toml" <<'TOML'
language = "en"

[codegraph]
enabled = false
TOML
check() {
  local want=$1 want_out=$2 want_err=$3 input=$4
  shift 4
  local status=0
  "$penlark" "$@" <"$input" >"$work/out" 2>"$work/err" || status=$?
  [ "$status" = "$want" ] || fail "penlark $* exited $status, want $want"
  for s in out err; do
    local want_text=$want_out
    [ "$s" = err ] && want_text=$want_err
    case "$want_text" in
      '*') ;;
      '') [ -s "$work/$s" ] && fail "penlark $*: standard $s not empty" ;;
      *) grep -qF -- "$want_text" "$work/$s" || fail "penlark $*: standard $s lacks: $want_text" ;;
    esac
  done
  return 0
}
check 0 'penlark dev' '' /dev/null version
check 0 'penlark dev' '' /dev/null -v
check 0 'penlark dev' '' /dev/null --version
check 0 "$usage_head" '' /dev/null help
check 0 'penlark chat --continue' '' /dev/null --help
check 2 "$usage_head" 'unknown command "Chat"' /dev/null Chat
check 2 "$usage_head" 'unknown command "--continue"' /dev/null --continue
check 1 '' 'no saved session — start a new one with `penlark`' /dev/null chat --continue
check 1 '' 'no saved session' /dev/null chat -c
check 1 '' 'no saved session' /dev/null chat --resume
check 2 '' 'flag provided but not defined: -nope' /dev/null chat --nope
check 2 '' 'Usage of chat:' /dev/null chat -h
check 2 '' 'error: chdir' /dev/null chat --dir "$work/missing"
check 2 '' 'invalid value "x" for flag -max-steps' /dev/null run --max-steps x
check 2 '' 'Usage of run:' /dev/null run --help
check 2 '' 'usage: penlark run [--model NAME] <task>' /dev/null run
check 2 '' 'usage: penlark run' /dev/null run '  ' ''
check 2 '' 'flag provided but not defined: -dir' /dev/null serve --dir .
check 2 '' 'loopback' /dev/null serve --addr 0.0.0.0:8787
check 2 'Usage:' '' /dev/null config
check 2 'Usage:' '' /dev/null config show
check 2 'Usage:' '' /dev/null config auto-plan on off
check 2 '' 'must be off|on' /dev/null config auto-plan maybe
check 0 'auto_plan = "off"' '' /dev/null config auto-plan
check 2 'Manage MCP servers' '' /dev/null mcp
check 0 'Manage MCP servers' '' /dev/null mcp help
check 2 'Manage MCP servers' 'unknown mcp subcommand "nope"' /dev/null mcp nope
check 2 '' 'usage: penlark mcp remove <name>' /dev/null mcp remove
check 1 '' 'no MCP server named "ghost" in config' /dev/null mcp rm ghost
check 0 'codegraph        (built-in, not installed) [auto_start=false tier=lazy]' '' /dev/null mcp list
check 0 'resolved:     (not installed — run `penlark codegraph install`)' '' /dev/null codegraph status
# The runtime has no address until the user's config.toml names one: nothing is downloaded, and
# the listing and the help say so.
check 1 '' 'codegraph: the release address is not configured' /dev/null codegraph install
check 0 'set release_url under [codegraph], then run `penlark codegraph install`' '' /dev/null mcp list
check 0 'without one nothing is fetched' '' /dev/null codegraph help
# With an address (where nothing listens): the progress is the command's output, the failure
# its error.
cp "$cfgdir/config.toml" "$work/config.keep"
printf 'language = "en"\n\n[codegraph]\nenabled = true\nrelease_url = "http://127.0.0.1:1/r"\n' >"$cfgdir/config.toml"
check 0 'run `penlark codegraph install` (or let auto_install fetch it on next startup)' '' /dev/null mcp list
check 1 'codegraph: downloading' 'codegraph: fetch checksums' /dev/null codegraph install
mv "$work/config.keep" "$cfgdir/config.toml"
check 2 'penlark codegraph — manage' 'unknown codegraph subcommand "uninstall"' /dev/null codegraph uninstall
check 0 'Start writing' '' /dev/null init
# "run" without a task on a terminal: the hint and 2 (script gives it a pseudo-terminal).
if command -v script >/dev/null; then
  status=0
  script -qec "$penlark run" /dev/null >"$work/out" 2>&1 </dev/null || status=$?
  [ "$status" = 2 ] || fail "run on a terminal exited $status"
  grep -qF 'usage: penlark run' "$work/out" || fail "run on a terminal: no hint"
fi

# --resume with sessions but standard input from a file: the picker needs a terminal.
mkdir -p "$cfgdir/sessions"
printf '%s\n' '{"role":"system","content":"s"}' '{"role":"user","content":"outline"}' \
  '{"role":"assistant","content":"ok"}' >"$cfgdir/sessions/one.jsonl"
echo anything >"$work/in"
check 1 '' '--resume needs an interactive terminal' "$work/in" chat --resume --continue
rm -rf "$cfgdir/sessions"

# A remote entry that does not start with the session lists its transport, the suffix and the URL.
printf '[[plugins]]\nname = "docs"\ntype = "http"\nurl = "https://mcp.example/docs"\nauto_start = false\n' >penlark.toml
check 0 'docs             (http) [auto_start=false]  https://mcp.example/docs' '' /dev/null mcp list
rm -f penlark.toml

# The user's own files that loading passes over: "run" names them before it fails on the key the
# built-in settings lack (first also on one stream), and the doctor warns of them.
cp "$cfgdir/config.toml" "$work/config.keep"
: >"$cfgdir/config.toml"
printf 'SOME_KEY=x\n' >"$cfgdir/credentials"
chmod 0644 "$cfgdir/credentials"
status=0
env -u DEEPSEEK_API_KEY "$penlark" run hello </dev/null >"$work/out" 2>&1 || status=$?
[ "$status" = 1 ] || fail "run with an empty config.toml and no key exited $status"
grep -n . "$work/out" >"$work/numbered"
creds_at=$(grep -F "$cfgdir/credentials can be read by other users (mode 0644): chmod 600 it" "$work/numbered" | cut -d: -f1)
empty_at=$(grep -F "$cfgdir/config.toml holds no setting: the built-in settings apply" "$work/numbered" | cut -d: -f1)
key_at=$(grep -F 'DEEPSEEK_API_KEY' "$work/numbered" | cut -d: -f1)
[ -n "$creds_at" ] && [ -n "$empty_at" ] && [ -n "$key_at" ] && [ "$creds_at" -lt "$key_at" ] &&
  [ "$empty_at" -lt "$key_at" ] || fail "run did not name the files before the missing key: $(cat "$work/out")"
check 0 "warning: $cfgdir/credentials can be read by other users" '' /dev/null doctor
check 0 "warning: $cfgdir/config.toml holds no setting" '' /dev/null doctor
rm "$cfgdir/credentials"
mv "$work/config.keep" "$cfgdir/config.toml"

# ---- run against the scripted model service ------------------------------------------------
serve_fake '{"replies": [
  {"dialect": "openai", "steps": [{"text": "# Title\n\n**done** one"},
    {"usage": {"prompt_tokens": 10, "completion_tokens": 4, "total_tokens": 14}}, {"finish": "stop"}]},
  {"dialect": "openai", "steps": [{"text": "done two"}, {"finish": "stop"}]},
  {"dialect": "openai", "steps": [{"text": "done three"}, {"finish": "stop"}]},
  {"error": {"status": 400, "body": {"error": {"message": "scripted failure"}}}},
  {"dialect": "openai", "steps": [
    {"tool_call": {"id": "c1", "name": "write_file", "arguments": "{\"path\":\"denied.txt\",\"content\":\"x\"}"}},
    {"finish": "tool_calls"}]},
  {"dialect": "openai", "steps": [{"text": "after the refusal"}, {"finish": "stop"}]},
  {"dialect": "openai", "steps": [{"reasoning": "Let me look."},
    {"tool_call": {"id": "r1", "name": "read_file", "arguments": "{\"path\":\"notes.md\"}"}},
    {"usage": {"prompt_tokens": 30, "completion_tokens": 6, "total_tokens": 36}}, {"finish": "tool_calls"}]},
  {"dialect": "openai", "steps": [{"reasoning": "Now the chapter."}, {"text": "# Chapter\n\nShe **left** at dawn."},
    {"usage": {"prompt_tokens": 40, "completion_tokens": 9, "total_tokens": 49}}, {"finish": "stop"}]},
  {"dialect": "openai", "steps": [{"reasoning": "Let me look."},
    {"tool_call": {"id": "r1", "name": "read_file", "arguments": "{\"path\":\"notes.md\"}"}},
    {"usage": {"prompt_tokens": 30, "completion_tokens": 6, "total_tokens": 36}}, {"finish": "tool_calls"}]},
  {"dialect": "openai", "steps": [{"reasoning": "Now the chapter."}, {"text": "# Chapter\n\nShe **left** at dawn."},
    {"usage": {"prompt_tokens": 40, "completion_tokens": 9, "total_tokens": 49}}, {"finish": "stop"}]},
  {"error": {"status": 503, "body": {"error": {"message": "overloaded"}}}},
  {"dialect": "openai", "steps": [{"text": "answer after a retry"}, {"finish": "stop"}]},
  {"dialect": "openai", "steps": [{"text": "slow"}, {"pause_ms": 20000}, {"finish": "stop"}]}
]}'
cat >"$cfgdir/config.toml" <<TOML
language = "en"
default_model = "fake"

[[providers]]
name = "fake"
kind = "openai"
base_url = "http://127.0.0.1:$fport/v1/"
model = "m1"
api_key_env = "PL_CLI_E2E_KEY"

[permissions]
deny = ["write_file"]

[codegraph]
enabled = false
TOML
export PL_CLI_E2E_KEY=k
request_count() { grep -c '"method":"POST"' "$work/requests.log" 2>/dev/null || true; }
last_request_has() { grep '"method":"POST"' "$work/requests.log" | tail -n1 | grep -qF -- "$1"; }

# Task from the arguments, joined with one blank; plain output into a file (no Markdown rendering).
check 0 '**done** one' '' /dev/null run --metrics "$work/m1.json" fix "chapter 3"
last_request_has 'fix chapter 3' || fail "the task text was not fix chapter 3"
grep -qF '# Title' "$work/out" || fail "the Markdown was rendered into a file"
grep -q $'\e' "$work/out" && fail "escapes in the output file"
python3 -m json.tool "$work/m1.json" >/dev/null || fail "metrics file is not JSON"
grep -q '"prompt_tokens": 10' "$work/m1.json" || fail "metrics lack the prompt tokens: $(cat "$work/m1.json")"

# Task from a pipe, also when the arguments are only blanks.
echo "  task from a pipe  " >"$work/in"
check 0 'done two' '' "$work/in" run
last_request_has '"task from a pipe' || fail "the piped task did not arrive trimmed"
echo "second piped task" >"$work/in"
check 0 'done three' '' "$work/in" run ' ' ''
last_request_has 'second piped task' || fail "blank arguments did not fall back to the pipe"

# A failing turn: status 1, the error on standard error, the metrics file still written.
rm -f "$work/m2.json"
check 1 '*' 'error: ' /dev/null run --metrics "$work/m2.json" write something
[ -s "$work/m2.json" ] || fail "no metrics file after a failed turn"

# A deny rule stops the tool even though run approves "ask" decisions.
check 0 'after the refusal' '*' /dev/null run write denied.txt
[ -e denied.txt ] && fail "the denied write happened"

# Into a pipe, and with NO_COLOR on a terminal, not one byte of standard output is an escape
# sequence: thinking, a tool call, usage lines and a Markdown answer.
printf 'Mara left the farm in chapter two.\n' >notes.md
"$penlark" run --show-thinking read the notes </dev/null 2>"$work/err" | cat >"$work/piped" ||
  fail "piped run failed: $(cat "$work/err")"
for want in '▎ thinking' 'Let me look.' '-> read_file {"path":"notes.md"}' '· 36 tok' '· 49 tok' 'She **left** at dawn.'; do
  grep -qF -- "$want" "$work/piped" || fail "the piped run lacks: $want"
done
grep -q $'\e' "$work/piped" && fail "escape sequences in a piped run: $(od -c "$work/piped" | grep -F '033' | head -3)"
if command -v script >/dev/null; then
  NO_COLOR=1 script -qec "$penlark run read the notes again" /dev/null </dev/null >"$work/tty" 2>&1 ||
    fail "run with NO_COLOR on a terminal failed: $(cat "$work/tty")"
  grep -qF -- '-> read_file' "$work/tty" || fail "the NO_COLOR run lacks its tool line: $(cat "$work/tty")"
  grep -qF -- 'She **left** at dawn.' "$work/tty" || fail "the NO_COLOR run lacks its answer: $(cat "$work/tty")"
  grep -q $'\e' "$work/tty" && fail "escape sequences with NO_COLOR on a terminal: $(od -c "$work/tty" | grep -F '033' | head -3)"
fi
rm -f notes.md

# A service that is busy for a moment: standard error says the retry, its wait and what failed;
# standard output holds the answer alone.
check 0 'answer after a retry' 'retrying the model request (1/10) in ' /dev/null run try again
grep -qF 'fake: status 503: {"error":{"message":"overloaded"}}' "$work/err" || fail "the retry does not say what failed"
grep -qF 'retrying' "$work/out" && fail "the retry was told on standard output"

# A base URL that cannot be a request's: the run fails at once, with no retry.
sed 's|^base_url = .*|base_url = "127.0.0.1:'"$fport"'/v1/"|' "$cfgdir/config.toml" >"$work/bad.toml"
cp "$cfgdir/config.toml" "$work/good.toml"
cp "$work/bad.toml" "$cfgdir/config.toml"
before=$(request_count)
check 1 '*' 'invalid URL' /dev/null run anything
grep -qF 'retrying' "$work/err" && fail "a base URL that cannot be used was retried"
[ "$(request_count)" = "$before" ] || fail "a request reached the service"
cp "$work/good.toml" "$cfgdir/config.toml"

# An interrupt cancels the turn: status 1, metrics written, well before the stream would end.
before=$(request_count)
"$penlark" run --metrics "$work/m3.json" stall please </dev/null >"$work/out" 2>"$work/err" &
rpid=$!
serve_pids+=($rpid)
# The request is logged before its reply streams, and the interrupt handler is in place before
# the runner assembles, so the turn is under way once the request is seen.
for _ in $(seq 400); do [ "$(request_count)" -gt "$before" ] && break; sleep 0.05; done
kill -INT "$rpid"
status=0
wait "$rpid" || status=$?
[ "$status" = 1 ] || fail "run after an interrupt exited $status"
[ -s "$work/m3.json" ] || fail "no metrics file after an interrupt"

# ---- mcp add/remove edit one file ----------------------------------------------------------
# A file that exists keeps its mode (only a file penlark creates is made private).
user_mode=$(stat -c %a "$cfgdir/config.toml")
check 0 'added MCP server "remote"' '' /dev/null mcp add remote --http 'https://u:p@mcp.example/x?key=s' \
  --header 'Authorization=Bearer sekrit'
grep -qF 'sekrit' "$work/out" "$work/err" && fail "the header value was printed"
# No project file existed and the user file does: the user file is the one a save chooses.
[ "$(stat -c %a "$cfgdir/config.toml")" = "$user_mode" ] || fail "config.toml mode $(stat -c %a "$cfgdir/config.toml")"
grep -qF 'Authorization' "$cfgdir/config.toml" || fail "the header is not in the user file"
check 0 'remote           (http)  https://mcp.example/x?…' '' /dev/null mcp list
grep -qF 'u:p@' "$work/out" && fail "mcp list shows the URL's user information"
check 0 'removed MCP server "remote"' '' /dev/null mcp remove remote
grep -qE 'name *= "remote"' "$cfgdir/config.toml" && fail "the entry stayed"
grep -qE 'base_url *= "http://127.0.0.1:' "$cfgdir/config.toml" || fail "the user file lost its provider"
# With a project file, add writes there and nothing of the user's layer is copied in.
printf '[agent]\nauto_plan = "on"\n' >penlark.toml
chmod 644 penlark.toml
check 0 'added MCP server "fs"' '' /dev/null mcp add fs --env TOKEN=abc npx -y server .
grep -qE 'name *= "fs"' penlark.toml || fail "the entry is not in the project file"
grep -qE -e 'PL_CLI_E2E_KEY' -e '127\.0\.0\.1' -e '^deny' penlark.toml && fail "the user's layer was copied into penlark.toml"
[ "$(stat -c %a penlark.toml)" = 644 ] || fail "penlark.toml mode $(stat -c %a penlark.toml)"
# Nor any default: a project file's keys override the user's own settings.
grep -qE -e '^default_model' -e '^language' -e '^\[codegraph\]' penlark.toml && fail "defaults were written into penlark.toml"
check 0 'auto_plan = "off"' '' /dev/null config auto-plan --local off
check 0 'removed MCP server "fs"' '' /dev/null mcp remove fs
grep -qF 'fs' penlark.toml && fail "the entry stayed in the project file"
grep -qE -e '^default_model' -e '^language' -e '^\[codegraph\]' penlark.toml && fail "defaults were written into penlark.toml"
grep -qE '^ *auto_plan *= "off"' penlark.toml || fail "auto_plan was not set in penlark.toml"
# A project file that does not parse is never overwritten.
printf '[agent\n' >penlark.toml
check 1 '' '*' /dev/null mcp add fs npx server
[ "$(cat penlark.toml)" = '[agent' ] || fail "a broken project file was rewritten"
rm -f penlark.toml

echo "cli e2e ok"
