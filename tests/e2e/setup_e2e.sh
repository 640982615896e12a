#!/usr/bin/env bash
# The first run of "penlark" without arguments in an empty home under tmux, as "make run" starts
# it: the wizard chooses English and a custom provider whose model list comes from the scripted
# service's /models route, the key is typed with echo off (the pane never shows it), the files are
# written (credentials 0600) and the chat starts and answers in the chosen language. Then: the
# wizard in Chinese with a preset family and a custom provider entered by hand, every key skipped
# (the hint, no chat); no provider chosen and a cancelled provider list (status 1, nothing
# written); setup over an existing file (only "y" rewrites it; an unreadable one is kept as .bak);
# an interrupt while a key is typed; setup and the static panel without a terminal, and the doctor
# report as JSON.
set -euo pipefail

penlark=$(realpath "${1:?usage: setup_e2e.sh path/to/penlark path/to/fake-model-server}")
server=$(realpath "${2:?usage: setup_e2e.sh path/to/penlark path/to/fake-model-server}")
# shellcheck source=lib/tmux.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/tmux.sh"
e2e_setup setup-e2e

srv_pid=
trap 'if [[ -n $srv_pid ]]; then kill "$srv_pid" 2>/dev/null || true; wait "$srv_pid" 2>/dev/null || true; fi
      tm kill-server >/dev/null 2>&1 || true; rm -rf "$work"' EXIT

cat > "$work/script.json" <<'EOF'
{"replies": [{"dialect": "openai", "steps": [{"text": "Hello from the scripted model."}, {"finish": "stop"}]}],
 "routes": [{"method": "GET", "path": "/v1/models", "body": {"data": [{"id": "fake-m1"}, {"id": "fake-m2"}]}}]}
EOF
"$server" --script "$work/script.json" --log "$work/requests.jsonl" > "$work/port.txt" &
srv_pid=$!
wait_file "$work/port.txt"
port=$(awk '/^port/ {print $2}' "$work/port.txt")

secret="sk-typed-SECRET-$$"
no_secret() {
  if tm capture-pane -p -S - -t e2e | grep -qF "$secret"; then fail "the pane shows the typed key ($1)"; fi
}
# The terminal's own echo is off before a key is typed: whatever the pane shows after the next
# prompt came from the program, which must not draw the key either.
pane_tty=$(tm display -p -t e2e '#{pane_tty}')
wait_echo_off() {
  for _ in $(seq 300); do
    if stty -a -F "$pane_tty" | grep -qw -- -echo; then return 0; fi
    sleep 0.1
  done
  fail "echo stayed on at the key prompt"
}

proj="$work/proj"
mkdir -p "$proj"
tm send-keys -t e2e "cd $proj" Enter

# From the language list: English, then the OpenAI-compatible custom provider entered by hand,
# up to its base-URL prompt.
custom_by_hand() {
  wait_for "Language · 语言"
  tm send-keys -t e2e Enter
  wait_for "Custom Model 2"
  tm send-keys -t e2e Down; tm send-keys -t e2e Down; tm send-keys -t e2e Space
  wait_for "❯ [x] Custom Model"
  tm send-keys -t e2e Enter
  wait_for "Enter model name manually"
  tm send-keys -t e2e Enter
  wait_for "Enter Base URL:"
}
# The scripted service's address and the default key variable, up to the key prompt.
endpoint_to_key() {
  tm send-keys -t e2e "http://127.0.0.1:$port/v1" Enter
  wait_for "Enter API Key env var name"
  tm send-keys -t e2e Enter
  wait_for "Enter API Key:"
}

# ---- first run: wizard, custom provider from the URL, then the chat ----
# Without a configuration the built-in language is Chinese; the wizard's choice must win from
# then on, in the file and in the running process.
tm send-keys -t e2e "clear; $penlark; echo PENLARK-EXIT-\$?" Enter
wait_for "Language · 语言"
tm send-keys -t e2e Enter
wait_for "Welcome to penlark"
wait_for "Select providers to enable"
wait_for "Custom Model 2"
tm send-keys -t e2e Down; tm send-keys -t e2e Down
wait_for "❯ [ ] Custom Model"
tm send-keys -t e2e Space; wait_for "❯ [x] Custom Model"
tm send-keys -t e2e Enter
wait_for "Fetch models from URL"
tm send-keys -t e2e Down; wait_for "❯ Fetch models from URL"
tm send-keys -t e2e Enter
wait_for "Enter Base URL:"
tm send-keys -t e2e "http://127.0.0.1:$port/v1" Enter
wait_for "Enter API Key env var name [CUSTOM_API_KEY]:"
tm send-keys -t e2e Enter
wait_for "Enter API Key:"
wait_echo_off
tm send-keys -t e2e "$secret" Enter
wait_for "Found 2 models for custom"
no_secret "while typing"
wait_for "fake-m2"
tm send-keys -t e2e Space; wait_for "❯ [x] fake-m1"
tm send-keys -t e2e Enter
# The chat takes the screen at once; the wizard's last lines show again once it has ended.
wait_for "ready (shift+tab to cycle)"
wait_for "Context is kept across turns."
tm send-keys -t e2e "say hello" Enter
wait_for "Hello from the scripted model."
no_secret "in the chat"
tm send-keys -t e2e C-d
wait_for "PENLARK-EXIT-0"
for line in "Added custom model: custom-127-0-0-1-$port/fake-m1" "reusing existing value for CUSTOM_API_KEY" "Wrote ~/.config/penlark/config.toml" \
            "Wrote ~/.config/penlark/credentials" "Setup complete." "Starting penlark chat"; do
  tm capture-pane -p -S - -t e2e | grep -qF "$line" || fail "first run: no line \"$line\""
done
check_restored first-run

cfg="$HOME/.config/penlark/config.toml"
creds="$HOME/.config/penlark/credentials"
[[ -f $cfg ]] || fail "no configuration written"
grep -qE '^language *= *"en"' "$cfg" || fail "the chosen language was not saved: $(grep language "$cfg")"
grep -qF "custom-127-0-0-1-$port" "$cfg" || fail "the custom provider is not in the configuration"
grep -qF 'default_model = "custom-127-0-0-1-'"$port"'"' "$cfg" || fail "default_model: $(grep default_model "$cfg")"
grep -qF "$secret" "$cfg" && fail "the key went into the configuration"
[[ $(cat "$creds") == "CUSTOM_API_KEY=$secret" ]] || fail "credentials: $(cat "$creds")"
[[ $(stat -c %a "$creds") == 600 ]] || fail "credentials mode $(stat -c %a "$creds")"
grep -qiF "Bearer $secret" "$work/requests.jsonl" || fail "the model list was not asked with the key"

# ---- in Chinese: a preset family and a custom provider by hand, every key skipped ----
# The DeepSeek family without a key offers its presets without any request.
home2=$work/home2
tm send-keys -t e2e "clear; HOME=$home2 $penlark; echo PENLARK-EXIT-\$?" Enter
wait_for "Language · 语言"
tm send-keys -t e2e Down; wait_for "❯ 中文 (简体)"
tm send-keys -t e2e Enter
wait_for "选择要启用的服务商"
wait_for "自定义模型 2"
tm send-keys -t e2e Space; wait_for "❯ [x] DeepSeek"
tm send-keys -t e2e Down; tm send-keys -t e2e Down; tm send-keys -t e2e Down
wait_for "❯ [ ] 自定义模型 2"
tm send-keys -t e2e Space; wait_for "❯ [x] 自定义模型 2"
tm send-keys -t e2e Enter
wait_for "输入你的 DeepSeek API key 以列出可用模型"
tm send-keys -t e2e Enter
wait_for "deepseek-v4-pro"
tm send-keys -t e2e Space; tm send-keys -t e2e Enter
wait_for "手动输入模型名称"
tm send-keys -t e2e Enter
wait_for "输入 Base URL:"
tm send-keys -t e2e "http://127.0.0.1:$port" Enter
wait_for "输入存放 API key 的环境变量名 [ANTHROPIC_API_KEY]:"
tm send-keys -t e2e Enter
wait_for "输入 API key:"
tm send-keys -t e2e Enter
wait_for "输入模型名称:"
tm send-keys -t e2e "claude-by-hand" Enter
wait_for "已添加 Anthropic 兼容模型：anthropic-127-0-0-1-$port/claude-by-hand"
wait_for "DEEPSEEK_API_KEY:"
tm send-keys -t e2e Enter
wait_for "ANTHROPIC_API_KEY:"
tm send-keys -t e2e Enter
wait_for "请先设置 API key，然后运行 \`penlark\`。"
wait_for "PENLARK-EXIT-0"
check_restored skipped-keys
cfg2=$home2/.config/penlark/config.toml
[[ -f $cfg2 ]] || fail "skipped keys: no configuration written"
grep -qE '^language *= *"zh"' "$cfg2" || fail "skipped keys: language $(grep language "$cfg2")"
grep -qE '^name *= *"anthropic-127-0-0-1-'"$port"'"' "$cfg2" || fail "skipped keys: no entry typed by hand: $(cat "$cfg2")"
grep -qE '^model *= *"claude-by-hand"' "$cfg2" || fail "skipped keys: the model typed by hand is missing"
grep -qE '^default_model *= *"deepseek-flash"' "$cfg2" || fail "skipped keys: default_model $(grep default_model "$cfg2")"
[[ -e $home2/.config/penlark/credentials ]] && fail "skipped keys: a credentials file was written"

# ---- the provider list cancelled, or no provider left: status 1, nothing written ----
# Enter on a list with nothing checked does nothing, so "no provider" is a chosen custom provider
# that fails (no base URL) and leaves the list empty.
for how in cancel empty; do
  home3=$work/home3-$how
  tm send-keys -t e2e "clear; HOME=$home3 $penlark; echo PENLARK-EXIT-\$?" Enter
  if [[ $how == cancel ]]; then
    wait_for "Language · 语言"
    tm send-keys -t e2e Enter
    wait_for "Custom Model 2"
    tm send-keys -t e2e q
  else
    custom_by_hand
    tm send-keys -t e2e Enter
    wait_for "custom provider error: base URL is required"
  fi
  wait_for "setup cancelled."
  wait_for "PENLARK-EXIT-1"
  check_restored "cancelled-$how"
  [[ -e $home3/.config ]] && fail "a cancelled wizard ($how) wrote $(find "$home3" -type f)"
done

# ---- setup over an existing file: only "y" or "Y" reconfigures ----
tm send-keys -t e2e "clear; $penlark setup; echo PENLARK-EXIT-\$?" Enter
wait_for "config.toml already exists. Reconfigure and overwrite? [N]:"
tm send-keys -t e2e "yes" Enter
wait_for "Keeping existing config."
wait_for "PENLARK-EXIT-0"
grep -qF "custom-127-0-0-1-$port" "$cfg" || fail "the kept configuration changed"

# ---- setup over a file that does not load, confirmed: the old text is kept as .bak ----
home7=$work/home7
mkdir -p "$home7/.config/penlark"
printf 'default_model = "unclosed\n' > "$home7/.config/penlark/config.toml"
# A file that does not load sets no language; PENLARK_LANG keeps this run in English (the
# built-in default is Chinese).
tm send-keys -t e2e "clear; HOME=$home7 PENLARK_LANG=en $penlark setup; echo PENLARK-EXIT-\$?" Enter
wait_for "already exists. Reconfigure and overwrite? [N]"
tm send-keys -t e2e y Enter
custom_by_hand
endpoint_to_key
tm send-keys -t e2e Enter
wait_for "Enter model name:"
tm send-keys -t e2e "typed-model" Enter
wait_for "CUSTOM_API_KEY:"
tm send-keys -t e2e Enter
wait_for "Try: penlark chat"
wait_for "PENLARK-EXIT-0"
[[ $(cat "$home7/.config/penlark/config.toml.bak") == 'default_model = "unclosed' ]] ||
  fail "the unreadable configuration was not kept: $(cat "$home7/.config/penlark/config.toml.bak" 2>&1)"
grep -qE '^model *= *"typed-model"' "$home7/.config/penlark/config.toml" || fail "the rewritten configuration lacks the model"
(cd "$proj" && HOME=$home7 "$penlark" config auto-plan > /dev/null) || fail "the rewritten configuration does not load"

# ---- Ctrl+C while a key is typed: the terminal echoes again ----
rm -f "$work/penlark.pid"
tm send-keys -t e2e "clear; HOME=$work/home5 sh -c 'echo \$\$ > $work/penlark.pid; exec $penlark setup'" Enter
custom_by_hand
endpoint_to_key
tm send-keys -t e2e "half-typed"
wait_file "$work/penlark.pid"
penlark_pid=$(cat "$work/penlark.pid")
kill -INT "$penlark_pid"
# The shell drops the rest of its command line after an interrupt, so wait for the process itself.
for _ in $(seq 300); do
  kill -0 "$penlark_pid" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$penlark_pid" 2>/dev/null && fail "the wizard outlived its interrupt"
check_restored interrupted-key
[[ -e $work/home5/.config ]] && fail "an interrupted wizard wrote $(find "$work/home5" -type f)"

# ---- without a terminal: the default configuration, the static panel; doctor as JSON ----
# No language was chosen here, so these speak the built-in default language, Chinese.
mkdir -p "$work/home6"
HOME=$work/home6 "$penlark" setup < /dev/null > "$work/setup.txt" 2>&1 || fail "setup without a terminal: $(cat "$work/setup.txt")"
grep -qF "已写入 ~/.config/penlark/config.toml" "$work/setup.txt" || fail "setup: $(cat "$work/setup.txt")"
grep -qF "下一步：设置 API key" "$work/setup.txt" || fail "setup: no next hint"
grep -A3 '^\[codegraph\]' "$work/home6/.config/penlark/config.toml" | grep -qE '^enabled *= *false' ||
  fail "setup: code intelligence not switched off: $(cat "$work/home6/.config/penlark/config.toml")"
set +e
HOME=$work/home6 "$penlark" setup < /dev/null > /dev/null 2> "$work/setup.err"
status=$?
set -e
[[ $status == 1 ]] || fail "setup over an existing file without a terminal: status $status"
grep -qF "已存在，不予覆盖" "$work/setup.err" || fail "setup: $(cat "$work/setup.err")"
(cd "$proj" && HOME=$work/home6 "$penlark" setup -l < /dev/null > /dev/null) || fail "setup -l"
[[ -f $proj/penlark.toml ]] || fail "setup -l wrote no penlark.toml"
rm -f "$proj/penlark.toml"

mkdir -p "$work/home4"
HOME=$work/home4 "$penlark" < /dev/null > "$work/panel.txt" 2>&1 || fail "panel: status $?"
grep -qF "未找到 — 使用内置默认配置" "$work/panel.txt" || fail "panel: $(cat "$work/panel.txt")"
grep -qF "penlark setup" "$work/panel.txt" || fail "panel: no setup step"
[[ -e $work/home4/.config ]] && fail "the panel wrote files"

(cd "$proj" && "$penlark" doctor --json > "$work/doctor.json") || fail "doctor --json failed"
python3 -m json.tool "$work/doctor.json" > /dev/null || fail "doctor --json is not JSON: $(cat "$work/doctor.json")"
grep -qF "$HOME" "$work/doctor.json" && fail "doctor shows the home directory: $(cat "$work/doctor.json")"
grep -qF "$secret" "$work/doctor.json" && fail "doctor shows the key"
grep -qF '"key_present": true' "$work/doctor.json" || fail "doctor: the key is not reported present"
set +e
"$penlark" doctor --bogus 2> "$work/doctor.err"
status=$?
set -e
[[ $status == 2 ]] || fail "doctor --bogus: status $status"
grep -qF "flag provided but not defined: -bogus" "$work/doctor.err" || fail "doctor --bogus: $(cat "$work/doctor.err")"

echo "setup e2e: ok"
