#!/usr/bin/env bash
# Keys stay in penlark: "penlark run" against the scripted model service, with the provider's key
# (a variable of an unusual name) in the credentials file and a token exported by the shell that
# starts penlark. The model runs printenv and env (unasked: they get only the basics of the
# environment); a trusted project's hook, the user's own hook and a stdio tool server's
# environment are written to files. The key reaches the provider as its key, and no command,
# project hook or server sees it or the token; an ordinary variable reaches the hooks and the
# server, the server also gets the token its user's env table passes it on purpose, and the
# user's own hook gets the user's whole environment, the token included.
#   secrets_e2e.sh PENLARK FAKE_MODEL_SERVER
set -euo pipefail
penlark=$(realpath "${1:?usage: secrets_e2e.sh path/to/penlark path/to/fake-model-server}")
fake=$(realpath "${2:?usage: secrets_e2e.sh path/to/penlark path/to/fake-model-server}")
# shellcheck source=lib/fake_model.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/fake_model.sh"

work=$(mktemp -d /tmp/penlark-secrets-XXXXXX)
trap 'for p in "${fake_pids[@]}"; do kill "$p" 2>/dev/null || true; done; [ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
export HOME=$work/home XDG_CONFIG_HOME=$work/xdg LANG=C.UTF-8
mkdir -p "$HOME/.penlark" "$XDG_CONFIG_HOME/penlark" "$work/project/.penlark"
cd "$work/project"
cfgdir=$XDG_CONFIG_HOME/penlark
key=key-in-credentials-5e1c
token=token-from-shell-93ab
plain=plain-value-$$
unset PL_E2E_LLM
export PL_E2E_GH_TOKEN=$token PL_E2E_PLAIN=$plain

fail() {
  echo "FAIL: $*"
  for f in out err model.log hook.env user-hook.env server.env; do
    [ -f "$work/$f" ] && { echo "---- $f ----"; head -c 3000 "$work/$f"; echo; }
  done
  exit 1
}

start_fake model "$(printf '{"replies": [%s, %s, %s]}' "$(bash_call c1 printenv)" "$(bash_call c2 env)" "$(done_reply)")"

printf 'PL_E2E_LLM=%s\n' "$key" >"$cfgdir/credentials"
{
  provider_toml "$port_model" PL_E2E_LLM
  cat <<TOML

[[plugins]]
name = "envdump"
command = "/bin/sh"
args = ["-c", "env > $work/server.env"]
env = { PASSED_ON = "\${PL_E2E_GH_TOKEN}" }
tier = "eager"
TOML
} >"$cfgdir/config.toml"
printf '{"hooks":{"PostToolUse":[{"command":"env > %s/hook.env"}]}}\n' "$work" >"$work/project/.penlark/settings.json"
printf '{"hooks":{"PostToolUse":[{"command":"env > %s/user-hook.env"}]}}\n' "$work" >"$HOME/.penlark/settings.json"
python3 -c 'import json, sys; print(json.dumps({"projects": {sys.argv[1]: True}}))' "$work/project" >"$HOME/.penlark/trust.json"

status=0
"$penlark" run "show me the environment" </dev/null >"$work/out" 2>"$work/err" || status=$?
[ "$status" = 0 ] || fail "penlark run exited $status"
grep -qF 'all done' "$work/out" || fail "the run did not finish its turn"

# The provider got the key as its key; the commands' output reached it without key or token.
grep '"method":"POST"' "$work/model.log" | python3 -c '
import json, sys
posts = [json.loads(line) for line in sys.stdin]
assert len(posts) == 3, len(posts)
for r in posts:
    auth = {k.lower(): v for k, v in r["headers"].items()}.get("authorization")
    assert auth == "Bearer '"$key"'", auth
    assert "'"$key"'" not in r["body"] and "'"$token"'" not in r["body"], "a secret reached the model"
# Both run unasked, so they see only the basics of the environment: the language, not the
# ordinary variable.
for r, name in ((posts[1], "printenv"), (posts[2], "env")):
    assert "LANG=C.UTF-8" in r["body"], name + " did not run"
    assert "PL_E2E_PLAIN" not in r["body"], name + " saw more than the basics"
' || fail "the model service saw a secret, or not the commands' output"

# The project's hook sees no secret; the server sees the token only where its own env table passes
# it; the user's own hook sees the token the user exported.
for f in hook.env user-hook.env server.env; do
  [ -f "$work/$f" ] || fail "$f was not written"
  grep -qxF "PL_E2E_PLAIN=$plain" "$work/$f" || fail "$f lacks the ordinary variable"
done
secrets() { grep -F -e "$key" -e "$token" "$work/$1" || true; }
[ -z "$(secrets hook.env)" ] || fail "the project's hook saw a secret: $(secrets hook.env)"
grep -qxF "PL_E2E_GH_TOKEN=$token" "$work/user-hook.env" || fail "the user's own hook did not get the token"
[ "$(secrets server.env)" = "PASSED_ON=$token" ] || fail "the server saw: $(secrets server.env)"
exit 0
