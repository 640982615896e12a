// The process-wide structured logger: one line per record on standard error,
//   2006/01/02 15:04:05 INFO message key=value key2="quoted value"
// with local date and time, level (DEBUG, INFO, WARN, ERROR), message and key=value attributes;
// threshold info. Keys and values that are empty or hold spaces, quotes, '=', control or
// non-printable characters are written quoted (Quote), and so is a message holding control
// characters, so a record never spans lines. Values of keys that name secrets by the rule of
// secret variable names (env::IsSecretName: api_key, Key, X-Api-Key, refresh_token, password,
// Authorization, cookie) are written as [REDACTED].
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.h"

namespace penlark::base::log {

enum class Level { Debug = -4, Info = 0, Warn = 4, Error = 8 };

struct Attr {
  std::string Key;
  std::string Value;
  template <class T>
  Attr(std::string k, const T& v) : Key(std::move(k)), Value(Sprintf("%v", v)) {}
};

void Log(Level level, std::string_view message, std::initializer_list<Attr> attrs = {});
inline void Debug(std::string_view m, std::initializer_list<Attr> a = {}) { Log(Level::Debug, m, a); }
inline void Info(std::string_view m, std::initializer_list<Attr> a = {}) { Log(Level::Info, m, a); }
inline void Warn(std::string_view m, std::initializer_list<Attr> a = {}) { Log(Level::Warn, m, a); }
inline void Error(std::string_view m, std::initializer_list<Attr> a = {}) { Log(Level::Error, m, a); }

void SetLevel(Level level);
// Where records go (standard error by default; an empty function restores it). The sink
// receives whole lines, line feed included, one call at a time; it must not log itself.
void SetWriter(std::function<void(std::string_view)> writer);

}  // namespace penlark::base::log
