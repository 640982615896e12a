/*
 * Lexical helpers for '/'-separated paths that only work on text and never touch the file system.
 * Within builds on Clean and Below by comparing the cleaned forms.
 */
#include "base/path.h"

#include <vector>

namespace penlark::base::path {

// Splitting runs while i <= size, so a trailing slash yields a final empty part, which is dropped
// like ".". A ".." pops the previous real part, vanishes at the root, and is kept when leading a
// relative path: "a/../../b" gives "../b", "/../x" gives "/x".
std::string Clean(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    const auto part = p.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

// Takes everything before the last slash without cleaning: "a/b/" gives "a/b", "x" gives ".", "/x"
// gives "/".
std::string DirOf(std::string_view p) {
  const auto slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(p.substr(0, slash));
}

// Adds one '/' unless dir already ends in one. An empty dir therefore yields "/" + name.
std::string Join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// The text after the last slash, so "a/" gives an empty string.
std::string BaseOf(std::string_view p) {
  const auto slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// Paths are compared as given, not cleaned. The check of the separator keeps "/ab" from counting
// as below "/a". The root is handled first because "/" already ends in the separator.
std::optional<std::string> Below(std::string_view p, std::string_view dir) {
  if (dir == "/") {
    if (!p.starts_with('/')) return std::nullopt;
    return std::string(p.substr(1));
  }
  if (p == dir) return std::string();
  if (p.size() > dir.size() && p.starts_with(dir) && p[dir.size()] == '/')
    return std::string(p.substr(dir.size() + 1));
  return std::nullopt;
}

// Both sides are cleaned first, so "/r/x/../../etc" becomes "/etc" and is not within "/r".
bool Within(std::string_view root, std::string_view p) {
  if (!root.starts_with('/') || !p.starts_with('/')) return false;
  return Below(Clean(p), Clean(root)).has_value();
}

}  // namespace penlark::base::path
