#include "frontmatter/frontmatter.h"

#include <vector>

#include "base/strings.h"
#include "base/utf8.h"

namespace penlark::frontmatter {

namespace {

namespace utf8 = base::utf8;

using base::strings::IsUnicodeSpace;

// Trims Unicode white space, so that a full-width space around a Chinese value is removed too.
std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    auto d = utf8::Decode(s);
    if (!d.Ok || !IsUnicodeSpace(d.Rune)) break;
    s.remove_prefix(d.Width);
  }
  while (!s.empty()) {
    // Step back to the start of the last character.
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
    auto d = utf8::Decode(s.substr(start));
    if (!d.Ok || start + d.Width != s.size() || !IsUnicodeSpace(d.Rune)) break;
    s.remove_suffix(d.Width);
  }
  return s;
}

std::string_view trimQuotes(std::string_view s) {
  while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
  return s;
}

bool isMarker(std::string_view line) { return trimSpace(line) == "---"; }

}  // namespace

Document Split(std::string_view text) {
  std::string normalized;
  normalized.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    normalized += text[i];
  }

  std::vector<std::string_view> lines;
  std::string_view rest = normalized;
  for (;;) {
    auto nl = rest.find('\n');
    lines.push_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }

  if (!isMarker(lines.front())) return {{}, normalized};
  size_t close = 1;
  while (close < lines.size() && !isMarker(lines[close])) ++close;
  if (close == lines.size()) return {{}, normalized};

  Document doc;
  for (size_t i = close + 1; i < lines.size(); ++i) {
    if (i > close + 1) doc.Body += '\n';
    doc.Body.append(lines[i]);
  }

  for (size_t i = 1; i < close;) {
    std::string_view line = lines[i++];
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string key = base::strings::ToLowerUnicode(trimSpace(line.substr(0, colon)));
    std::string_view value = trimQuotes(trimSpace(line.substr(colon + 1)));
    if (!value.empty()) {
      doc.Header[key] = std::string(value);
      continue;
    }
    // An empty value opens a list of "- item" lines; the first other line is read normally.
    std::string joined;
    bool any = false;
    while (i < close) {
      std::string_view item = trimSpace(lines[i]);
      if (!item.starts_with('-')) break;
      ++i;
      item = trimQuotes(trimSpace(item.substr(1)));
      if (any) joined += ", ";
      joined.append(item);
      any = true;
    }
    // Only non-empty values are stored: a list whose only item is blank stores nothing.
    if (any && !joined.empty()) doc.Header[key] = std::move(joined);
  }
  return doc;
}

}  // namespace penlark::frontmatter
