// The process-wide structured logger: one line per record on standard error with date, time,
// level, message and key=value attributes; threshold info. Values of keys that name secrets
// (key, token, password, secret, authorization, cookie) are redacted.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.h"

namespace penlark::base::log {

enum class Level { Debug = -4, Info = 0, Warn = 4, Error = 8 };

struct Attr {
  std::string key;
  std::string value;
  template <class T>
  Attr(std::string k, const T& v) : key(std::move(k)), value(Sprintf("%v", v)) {}
};

void Log(Level level, std::string_view message, std::initializer_list<Attr> attrs = {});
inline void Debug(std::string_view m, std::initializer_list<Attr> a = {}) { Log(Level::Debug, m, a); }
inline void Info(std::string_view m, std::initializer_list<Attr> a = {}) { Log(Level::Info, m, a); }
inline void Warn(std::string_view m, std::initializer_list<Attr> a = {}) { Log(Level::Warn, m, a); }
inline void Error(std::string_view m, std::initializer_list<Attr> a = {}) { Log(Level::Error, m, a); }

void SetLevel(Level level);
// Where records go (standard error by default). The sink receives whole lines.
void SetWriter(std::function<void(std::string_view)> writer);

}  // namespace penlark::base::log
