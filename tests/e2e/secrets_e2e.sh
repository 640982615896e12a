#!/usr/bin/env bash
# Keys stay in penlark: "penlark run" against the scripted model service, with the provider's key
# (a variable of an unusual name) and another variable in the credentials file, a token exported
# by the shell that starts penlark, and secrets under names that join their words or are well
# known, in a proxy's address without a scheme, in a URL's query and in git's settings of "git -c".
# The model runs printenv and env (unasked: they get only the basics of the environment) and an
# env that writes a file (run as approved, with all but the secrets); a trusted project's hook,
# the user's own hook and a stdio tool server's environment are written to files. The key reaches
# the provider as its key, and no command, project hook or server sees it, the token or a joined
# secret, while the approved env shows what programs need; an ordinary variable reaches the hooks
# and the server, the server also gets the token its user's env table passes it on purpose, and
# the user's own hook gets the user's whole environment, the token included, but nothing penlark
# read from its credentials file.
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
from_file=from-credentials-file-$$
unset PL_E2E_LLM PL_E2E_FROM_FILE
export PL_E2E_GH_TOKEN=$token PL_E2E_PLAIN=$plain
# Secrets of every kind the name and value rules catch, each value holding the word "joined".
joined=(PGPASSWORD APIKEY OPENAI_APIKEY SECRETKEY CLIENTSECRET SESSIONCOOKIE MYSQL_PWD SSHPASS GPG_PASSPHRASE)
for n in "${joined[@]}"; do export "$n=joined-$n"; done
export http_proxy=writer:joined-proxy-pass@proxy.example:3128 NO_PROXY=127.0.0.1,localhost
export PL_E2E_DB=postgres://db.example/novel?user=writer\&password=joined-query-pass
export GIT_CONFIG_PARAMETERS="'safe.directory'='*' 'http.extraheader'='AUTHORIZATION: bearer joined-git-token'"
# What programs need, under names that hold a secret's letters.
export OLDPWD=$work KEYTIMEOUT=1 TOKENIZERS_PARALLELISM=false SSH_AUTH_SOCK=$work/agent.sock

fail() {
  echo "FAIL: $*"
  for f in out err model.log hook.env user-hook.env server.env; do
    [ -f "$work/$f" ] && { echo "---- $f ----"; head -c 3000 "$work/$f"; echo; }
  done
  exit 1
}

start_fake model "$(printf '{"replies": [%s, %s, %s, %s]}' "$(bash_call c1 printenv)" "$(bash_call c2 env)" \
  "$(bash_call c3 'env > /tmp/approved.env; cat /tmp/approved.env')" "$(done_reply)")"

printf 'PL_E2E_LLM=%s\nPL_E2E_FROM_FILE=%s\n' "$key" "$from_file" >"$cfgdir/credentials"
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
assert len(posts) == 4, len(posts)
for r in posts:
    auth = {k.lower(): v for k, v in r["headers"].items()}.get("authorization")
    assert auth == "Bearer '"$key"'", auth
    for secret in ("'"$key"'", "'"$token"'", "'"$from_file"'", "joined"):
        assert secret not in r["body"], "a secret reached the model: " + secret
# Both run unasked, so they see only the basics of the environment: the language, not the
# ordinary variable.
for r, name in ((posts[1], "printenv"), (posts[2], "env")):
    assert "LANG=C.UTF-8" in r["body"], name + " did not run"
    assert "PL_E2E_PLAIN" not in r["body"], name + " saw more than the basics"
# The approved env sees all but the secrets: what programs need is there.
approved = [m for m in json.loads(posts[3]["body"])["messages"] if m.get("role") == "tool"][-1]["content"]
for entry in ("PL_E2E_PLAIN='"$plain"'", "PWD='"$work/project"'", "OLDPWD='"$work"'", "KEYTIMEOUT=1",
              "TOKENIZERS_PARALLELISM=false", "SSH_AUTH_SOCK='"$work/agent.sock"'", "NO_PROXY=127.0.0.1,localhost"):
    assert entry in approved.split("\n"), "the approved env lacks " + entry + ":\n" + approved
' || fail "the model service saw a secret, or not the commands' output"

# The project's hook sees no secret; the server sees the token only where its own env table passes
# it; the user's own hook sees the token the user exported.
for f in hook.env user-hook.env server.env; do
  [ -f "$work/$f" ] || fail "$f was not written"
  grep -qxF "PL_E2E_PLAIN=$plain" "$work/$f" || fail "$f lacks the ordinary variable"
done
secrets() { grep -F -e "$key" -e "$token" -e "$from_file" -e joined "$work/$1" || true; }
[ -z "$(secrets hook.env)" ] || fail "the project's hook saw a secret: $(secrets hook.env)"
grep -qxF "PL_E2E_GH_TOKEN=$token" "$work/user-hook.env" || fail "the user's own hook did not get the token"
grep -qxF "PGPASSWORD=joined-PGPASSWORD" "$work/user-hook.env" || fail "the user's own hook did not get PGPASSWORD"
loaded=$(grep -F -e "$key" -e "$from_file" "$work/user-hook.env" || true)
[ -z "$loaded" ] || fail "the user's own hook got what penlark read from its credentials file: $loaded"
[ "$(secrets server.env)" = "PASSED_ON=$token" ] || fail "the server saw: $(secrets server.env)"
exit 0
