#include "base/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "base/env.h"
#include "base/time.h"
#include "base/utf8.h"

namespace penlark::base::log {

namespace {

std::atomic<int> g_level{static_cast<int>(Level::Info)};

std::mutex& writerMutex() {
  static std::mutex mu;
  return mu;
}

std::function<void(std::string_view)>& writer() {
  static std::function<void(std::string_view)> w;
  return w;
}

void writeStderr(std::string_view line) {
  // One write call per record where the kernel allows it, so lines from other writers to the
  // same descriptor do not interleave within a record.
  while (!line.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing standard error
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
}

std::string levelName(Level level) {
  const int l = static_cast<int>(level);
  auto named = [&](const char* name, int base) {
    std::string s = name;
    if (l != base) s += Sprintf("%+d", l - base);
    return s;
  };
  if (l < static_cast<int>(Level::Info)) return named("DEBUG", static_cast<int>(Level::Debug));
  if (l < static_cast<int>(Level::Warn)) return named("INFO", static_cast<int>(Level::Info));
  if (l < static_cast<int>(Level::Error)) return named("WARN", static_cast<int>(Level::Warn));
  return named("ERROR", static_cast<int>(Level::Error));
}

// Whether s holds an ASCII byte for which `bad` holds, a non-printable rune or invalid UTF-8.
template <class Bad>
bool holdsUnsafe(std::string_view s, Bad bad) {
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (bad(b)) return true;
      ++i;
      continue;
    }
    const auto d = utf8::Decode(s.substr(i));
    if (!d.Ok || !utf8::IsPrint(d.Rune)) return true;
    i += d.Width;
  }
  return false;
}

// Whether a key or value must be quoted to keep the record on one line and unambiguous:
// empty text, spaces, quotes, '=', control characters, non-printable runes, invalid UTF-8.
bool needsQuoting(std::string_view s) {
  return s.empty() ||
         holdsUnsafe(s, [](unsigned char b) { return b <= ' ' || b == '"' || b == '=' || b == 0x7F; });
}

// The message is written bare unless it holds something that could break the line.
bool messageNeedsQuoting(std::string_view s) {
  return holdsUnsafe(s, [](unsigned char b) { return b < ' ' || b == 0x7F; });
}

void appendText(std::string& out, std::string_view s) {
  if (needsQuoting(s)) {
    out += Quote(s);
  } else {
    out += s;
  }
}

}  // namespace

void Log(Level level, std::string_view message, std::initializer_list<Attr> attrs) {
  if (static_cast<int>(level) < g_level.load(std::memory_order_relaxed)) return;
  std::string line = timefmt::Format(timefmt::Now(), "2006/01/02 15:04:05", /*utc=*/false);
  line += ' ';
  line += levelName(level);
  line += ' ';
  if (messageNeedsQuoting(message)) {
    line += Quote(message);
  } else {
    line += message;
  }
  for (const Attr& a : attrs) {
    line += ' ';
    appendText(line, a.Key);
    line += '=';
    if (env::IsSecretName(a.Key)) {
      line += "[REDACTED]";
    } else {
      appendText(line, a.Value);
    }
  }
  line += '\n';
  std::lock_guard lock(writerMutex());
  if (writer()) {
    writer()(line);
  } else {
    writeStderr(line);
  }
}

void SetLevel(Level level) { g_level.store(static_cast<int>(level), std::memory_order_relaxed); }

void SetWriter(std::function<void(std::string_view)> w) {
  std::lock_guard lock(writerMutex());
  writer() = std::move(w);
}

}  // namespace penlark::base::log
