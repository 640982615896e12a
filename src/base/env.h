// The process environment behind one process-wide lock. glibc's getenv and setenv are not
// safe against each other, and configuration loads on several tasks read and extend the
// environment at once, so every read and write that penlark makes goes through here.
//
// Penlark reads its keys from the environment, and keeps them: no child process receives a
// secret variable (IsSecretName) unless a caller hands it over by name on purpose.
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

// Sets the variable only when it is not set at all (not even to the empty string). Returns
// whether it was set by this call. Names that are empty or hold "=" or NUL are refused.
bool SetenvIfUnset(std::string_view name, std::string_view value);

// Whether a variable of this name holds a secret that stays in penlark: a name AddSecretNames
// registered (exactly), or one that contains KEY, TOKEN, SECRET or PASSWORD in any case.
bool IsSecretName(std::string_view name);

// Registers variable names (the configured key variables, which may be named anything) as secret
// for the rest of the process. Names are never removed; empty ones are ignored.
void AddSecretNames(const std::vector<std::string>& names);

// The environment a child process starts with, as "NAME=value" entries: a copy of the whole
// environment without the secret variables. Every child penlark starts gets this or a list
// built from it; a value a caller adds to it afterwards reaches that child only.
std::vector<std::string> Environ();

// Sets or removes a variable unconditionally. Penlark itself never overrides a variable the
// user set; these exist for tests and for process start-up.
void Setenv(std::string_view name, std::string_view value);
void Unsetenv(std::string_view name);

// Runs fn while the variable holds value (nullopt: unset), under the environment's lock, and
// then puts back what it held. For a library that reads the environment once as it initialises
// and must see it as it was when the process started; fn must not call back into this module.
void WithValue(std::string_view name, const std::optional<std::string>& value, const std::function<void()>& fn);

}  // namespace penlark::base::env
