// The environment of the shell commands run for the model: the process environment with its
// PATH led by the PATH that the user's login shell reports, probed once per login shell.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"

namespace penlark::tool::builtin {

// The user's login shell: $SHELL when it names an executable (looked up on PATH when it has no
// slash), else the first executable of /bin/zsh, /bin/bash, /bin/sh; empty when none.
std::string LoginShell();

// One probe run of the login shell with args and the PATH-printing script (2 s, empty input).
std::string RunShellPATHCommand(const base::Context& ctx, const std::string& shell,
                                const std::vector<std::string>& args);
// The PATH value in a probe's output: the last marker line's value, trimmed; empty when none.
std::string ParseShellPATH(std::string_view output);
// The login shell's PATH, probed with "-l -i -c", "-l -c" and "-c" in turn; empty on failure.
std::string DefaultBashShellPATH(const base::Context& ctx, const std::string& shell);
// The login shell's PATH, probed on first use per login shell and kept for the process.
std::string CachedBashShellPATH(const base::Context& ctx);

// What BashCommandEnv asks for the login shell's PATH; CachedBashShellPATH unless replaced.
using ShellPATHFunc = std::function<std::string(const base::Context&)>;
// Replaces it (tests) and returns the previous one; call before commands run.
ShellPATHFunc SetShellPATHFunc(ShellPATHFunc fn);

// The login list's directories in its order, then those of current that it lacks; elements
// trimmed, empty ones and repeats dropped.
std::string MergePathLists(std::string_view login, std::string_view current);
// Sets name in an environment list: the first entry replaced in place, later ones dropped, or
// appended when absent.
void SetEnvValue(std::vector<std::string>& env, std::string_view name, std::string_view value);

// The environment for a shell command: env (the process environment without its secrets unless
// given), its PATH merged with the login shell's when that adds something.
std::vector<std::string> BashCommandEnv(const base::Context& ctx);
std::vector<std::string> BashCommandEnv(const base::Context& ctx, std::vector<std::string> env);

}  // namespace penlark::tool::builtin
