// The process environment behind one process-wide lock. glibc's getenv and setenv are not
// safe against each other, and configuration loads on several tasks read and extend the
// environment at once, so every read and write that penlark makes goes through here.
//
// Penlark reads its keys from the environment, and keeps them. A child process starts from the
// environment penlark itself started with: what penlark loads for itself later (the credentials
// file, the .env files, a key typed into setup) never reaches one. A child receives that
// environment without its secrets (Environ, WithoutSecrets); only the user's own commands (the
// chat's "!" lines, the hooks of the user's own settings) get all of it (WholeEnviron).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace penlark::base::env {

// The variable's value, or the empty string when it is not set.
std::string Getenv(std::string_view name);

// The variable's value, or nullopt when it is not set (a variable set to "" is set).
std::optional<std::string> LookupEnv(std::string_view name);

// Sets the variable for penlark itself, only when it is not set at all (not even to the empty
// string): a value an environment file holds. Returns whether it was set by this call. Names that
// are empty or hold "=" or NUL are refused. No child receives a value set here.
bool SetenvIfUnset(std::string_view name, std::string_view value);

// Sets the variable for penlark itself, whatever it held: a key the user typed into setup. No
// child receives the value; children keep what penlark started with.
void SetOwn(std::string_view name, std::string_view value);

// Whether a variable of this name holds a secret that stays in penlark (also the rule by which the
// log hides a value). In any case, with the name split into parts at "_" and "-":
//   - a part is or ends with PASSWORD, PASSWD, PASSPHRASE, SECRET, TOKEN, COOKIE, CREDENTIAL(S),
//     BEARER, JWT, AUTHORIZATION, APIKEY or SECRETKEY (PGPASSWORD, CLIENTSECRET, OPENAI_APIKEY);
//   - the last part is KEY, AUTH, DSN, PASS or PAT, or PWD after another part (MYSQL_PWD,
//     SENTRY_DSN, GH_PAT), words that elsewhere name something else (SSH_AUTH_SOCK; PWD alone is
//     the working folder);
//   - a well-known name the words miss (SSHPASS, DOCKER_AUTH_CONFIG);
//   - a name AddSecretNames registered (exactly).
// TOKENIZERS_PARALLELISM, KEYTIMEOUT and OLDPWD are no secrets.
bool IsSecretName(std::string_view name);

// Registers variable names (the configured key variables, which may be named anything) as secret
// for the rest of the process. Names are never removed; empty ones are ignored.
void AddSecretNames(const std::vector<std::string>& names);

// Whether the text holds a URL with a password in it ("scheme://user:pass@host").
bool HasURLPassword(std::string_view text);

// Whether the variable is one of the family git reads its settings from: GIT_CONFIG_COUNT,
// GIT_CONFIG_KEY_<n> and GIT_CONFIG_VALUE_<n>.
bool IsGitConfigEntry(std::string_view name);

// The "NAME=value" entries a child may receive: entries leaves out every variable of a secret
// name (IsSecretName) and every one whose value carries a credential: a URL with a password or
// with a query parameter of a secret name, or, in a proxy variable (HTTPS_PROXY), a password
// before the host without a scheme. git's settings are judged by what each sets, key and value
// (a URL with a password or a secret query, any user name in an http(s) URL, a proxy's password, a
// credential helper's setting, an extra HTTP header, a key that names a password or token), and
// one that carries a credential takes its whole variable with it: all of the numbered family
// (IsGitConfigEntry), whose count git cannot read with keys missing, or GIT_CONFIG_PARAMETERS
// (what "git -c" passes on), also when git could not read it. Such settings are set for one run
// by a tool or CI, not the user's lasting configuration, which the user's files still give.
std::vector<std::string> WithoutSecrets(std::vector<std::string> entries);

// The environment a child process starts with, as "NAME=value" entries: WholeEnviron without its
// secrets. Every child penlark starts gets this or a list built from it; a value a caller adds to
// it afterwards reaches that child only.
std::vector<std::string> Environ();

// The environment penlark started with, with Setenv's and Unsetenv's changes, secrets and all:
// only for what the user wrote and runs as their own (a "!" line, a hook of the user's own
// settings), never for what a model or a project asks to run. Nothing penlark loaded for itself
// (SetenvIfUnset, SetOwn) is in it.
std::vector<std::string> WholeEnviron();

// Sets or removes a variable unconditionally, for penlark and for every child it starts from now
// on. Penlark itself never overrides a variable the user set; these exist for tests and for
// process start-up.
void Setenv(std::string_view name, std::string_view value);
void Unsetenv(std::string_view name);

// Runs fn while the variable holds value (nullopt: unset), under the environment's lock, and
// then puts back what it held. For a library that reads the environment once as it initialises
// and must see it as it was when the process started; fn must not call back into this module.
void WithValue(std::string_view name, const std::optional<std::string>& value,
               const std::function<void()>& fn);

}  // namespace penlark::base::env
