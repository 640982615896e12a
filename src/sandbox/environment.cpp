// The environment a command runs with: for a line that only reads, the basics and git's settings
// with git kept from running what a repository names; an approved command's as it was given.
#include <algorithm>
#include <iterator>

#include "base/env.h"
#include "gitrepo/gitrepo.h"
#include "sandbox/internal.h"
#include "sandbox/sandbox.h"

namespace penlark::sandbox {

namespace {

// What a line that only reads keeps of env: the basics a program needs to run and print (the path,
// the home, who and where it is, the language, the terminal, the time zone) and git's settings
// unless they carry a credential (base::env::WithoutSecrets); nothing else, whatever its name.
std::vector<std::string> strictEnvironment(std::vector<std::string> env) {
  static constexpr std::string_view kBasics[] = {
      "PATH", "HOME",   "USER", "LOGNAME",           "SHELL", "LANG", "TERM", "COLORTERM", "NO_COLOR",
      "TZ",   "TMPDIR", "PWD",  "GIT_OPTIONAL_LOCKS"};
  env = base::env::WithoutSecrets(std::move(env));
  std::erase_if(env, [](const std::string& e) {
    const std::string_view name = std::string_view(e).substr(0, e.find('='));
    return !name.starts_with("LC_") && !base::env::IsGitConfigEntry(name) &&
           std::find(std::begin(kBasics), std::end(kBasics), name) == std::end(kBasics);
  });
  return env;
}

}  // namespace

std::vector<std::string> Invocation::Environment(std::vector<std::string> env) const {
  if (!Strict) return env;
  env = gitrepo::GitReadEnv(gitrepo::GitUserSettingsEnv(strictEnvironment(std::move(env))));
  if (Wrapped) {
    setEnv(env, "TMPDIR", "/tmp");
    // go's reading commands (list, vet, env) keep their caches in the private /tmp, since the home
    // is read-only, and never download: where one needs a module, go says so itself.
    for (auto [name, value] : {std::pair{"GOCACHE", "/tmp/go-cache"}, std::pair{"GOMODCACHE", "/tmp/go-mod"},
                               std::pair{"GOPATH", "/tmp/go"}, std::pair{"GOPROXY", "off"},
                               std::pair{"GOTELEMETRY", "off"}, std::pair{"GOTOOLCHAIN", "local"}}) {
      setEnv(env, name, value);
    }
  }
  return env;
}

}  // namespace penlark::sandbox
