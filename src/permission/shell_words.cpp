/*
 * Splits and trims shell text at white space and separator bytes without reading quotes. TrimSpace
 * and Fields decode UTF-8 one code point at a time, so only real Unicode spaces count and a
 * malformed sequence never reads as a space. SplitSimpleCommands cuts a line at each separator
 * byte and trims every piece with TrimSpace. BareProgram keeps only the last path part of the
 * first word.
 */
#include "permission/shell_words.h"

#include <cstdint>

#include "base/strings.h"
#include "base/utf8.h"

namespace penlark::permission::internal {
namespace {

// Decodes one UTF-8 sequence at s[i] strictly (an overlong or otherwise bad byte is U+FFFD of
// length 1, never a space); returns the code point and its length.
std::pair<char32_t, size_t> decode(std::string_view s, size_t i) {
  const base::utf8::Decoded d = base::utf8::Decode(s.substr(i));
  return {d.Rune, d.Width};
}

using base::strings::IsUnicodeSpace;

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    auto [c, n] = decode(s, start);
    if (!IsUnicodeSpace(c)) break;
    start += n;
  }
  size_t end = s.size();
  while (end > start) {
    // Walk back to the start of the last code point.
    size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    auto [c, n] = decode(s, k);
    // Trimming stops when the bytes from k are not one code point ending exactly at end: with
    // "ls\xC0\xA0", k reaches 0xC0, which decodes to U+FFFD of width 1, so the pair stays.
    if (!IsUnicodeSpace(c) || k + n != end) break;
    end = k;
  }
  return s.substr(start, end - start);
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  // A start of npos means the scan is between fields.
  size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    auto [c, n] = decode(s, i);
    if (IsUnicodeSpace(c)) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += n;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::vector<std::string> SplitSimpleCommands(std::string_view line) {
  std::vector<std::string> out;
  auto flush = [&](size_t from, size_t to) {
    auto piece = TrimSpace(line.substr(from, to - from));
    if (!piece.empty()) out.emplace_back(piece);
  };
  size_t start = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    // Each byte of "&&" or "||" counts on its own, so "a && b" leaves an empty piece between them,
    // which flush drops.
    bool sep = c == ';' || c == '|' || c == '\n' || c == '\r';
    if (c == '&') {
      // "2>&1", "<&3" and "&>file" are redirections, not separators.
      bool redirect = (i > 0 && (line[i - 1] == '>' || line[i - 1] == '<')) ||
                      (i + 1 < line.size() && line[i + 1] == '>');
      sep = !redirect;
    }
    if (sep) {
      flush(start, i);
      start = i + 1;
    }
  }
  // The text after the last separator, or the whole line when there is none.
  flush(start, line.size());
  return out;
}

std::string BareProgram(std::string_view command) {
  auto cmd = TrimSpace(command);
  size_t end = 0;
  while (end < cmd.size() && cmd[end] != ' ' && cmd[end] != '\t') ++end;
  auto prog = cmd.substr(0, end);
  while (!prog.empty() && prog.front() == '\\') prog.remove_prefix(1);
  // Backslashes go first, so "\/bin/rm" becomes "/bin/rm" and then "rm".
  if (auto slash = prog.rfind('/'); slash != std::string_view::npos) prog.remove_prefix(slash + 1);
  std::string out(prog);
  // The rest is kept as written, leading space included: "/bin/rm -rf x" gives "rm" plus " -rf x".
  out.append(cmd.substr(end));
  return out;
}

}  // namespace penlark::permission::internal
