// The ignore matcher. Lines of an ignore file and paths come from the input, with a folder name
// for a nested ignore file. The same lines in that folder's ignore file decide the folder's paths
// as they decide those paths at the top (whatever characters the folder's name holds) and decide
// nothing outside it; and a single pattern matches exactly the names git matches with it. git is
// the reference; its rule is checked through fnmatch(3) with FNM_PATHNAME, for the patterns whose
// meaning the two share once git's reading of an escaped slash is written out (gitPattern).
#include "searchcore/ignore.h"

#include <fnmatch.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"

namespace {

namespace sc = penlark::searchcore;

// A path as a walk would ask it: clean elements joined by "/", a trailing "/" for a folder; empty
// when nothing is left.
std::string cleanPath(std::string_view raw) {
  std::string out;
  const bool dir = !raw.empty() && raw.back() == '/';
  size_t start = 0;
  while (start <= raw.size()) {
    size_t end = raw.find('/', start);
    if (end == std::string_view::npos) end = raw.size();
    std::string_view part = raw.substr(start, end - start);
    if (!part.empty() && part != "." && part != ".." && part.find('\0') == std::string_view::npos) {
      if (!out.empty()) out += '/';
      out += part;
    }
    start = end + 1;
  }
  if (!out.empty() && dir) out += '/';
  return out;
}

// Patterns whose meaning the two matchers share: no "**", bracket expressions only of letters and
// digits (optionally negated with "!"), every backslash escaping a following character, no NUL.
bool agreeable(std::string_view p) {
  if (p.empty() || p.find("**") != std::string_view::npos || p.find('\0') != std::string_view::npos)
    return false;
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '\\') {
      if (++i == p.size()) return false;
      continue;
    }
    if (p[i] == ']') return false;
    if (p[i] != '[') continue;
    size_t j = i + 1;
    if (j < p.size() && p[j] == '!') ++j;
    size_t members = 0;
    while (j < p.size() &&
           ((p[j] >= 'a' && p[j] <= 'z') || (p[j] >= 'A' && p[j] <= 'Z') || (p[j] >= '0' && p[j] <= '9'))) {
      ++j;
      ++members;
    }
    if (members == 0 || j >= p.size() || p[j] != ']') return false;
    i = j;
  }
  return true;
}

// The pattern fnmatch reads as git reads p. git takes "\/" for the slash itself, also after a
// "*" ("*\/a" matches "b/a"), where the C library's star never reaches a slash written so; every
// other escape means the same to both and is kept.
std::string gitPattern(std::string_view p) {
  std::string out;
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '\\' && i + 1 < p.size()) {
      if (p[i + 1] != '/') out += p[i];
      out += p[++i];
      continue;
    }
    out += p[i];
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using penlark::fuzz::Check;
  auto in = penlark::fuzz::TakeSeed(data, size);
  std::vector<std::string_view> lines = penlark::fuzz::SplitLines(in.Text);
  if (lines.empty()) return 0;
  // The first line names the folder; then the seed chooses how many lines are patterns; the rest
  // are paths.
  std::string folder;
  for (char c : lines[0]) {
    if (c != '/' && c != '\0') folder += c;
  }
  if (folder.empty() || folder == "." || folder == "..") folder = "d";
  const size_t n_patterns = lines.size() == 1 ? 0 : in.Seed % lines.size();
  std::vector<std::string> patterns(lines.begin() + 1, lines.begin() + 1 + static_cast<long>(n_patterns));
  std::vector<std::string> paths;
  for (size_t i = 1 + n_patterns; i < lines.size(); ++i) {
    std::string p = cleanPath(lines[i]);
    if (!p.empty()) paths.push_back(std::move(p));
  }
  if (paths.empty()) paths = {"a", "a/b/", "x.log", folder + "/a"};

  const sc::IgnoreMatcher top(sc::ReanchorLines(patterns, ""));
  const sc::IgnoreMatcher nested(sc::ReanchorLines(patterns, folder));
  for (const auto& p : paths) {
    Check(nested.Match(folder + "/" + p) == top.Match(p),
          "a nested ignore file decides its folder as the top one");
    const std::string outside = p.starts_with(folder + "/") ? "o" + p : p;
    Check(!nested.Match(outside), "a nested ignore file decides nothing outside its folder");
  }

  for (const auto& pattern : patterns) {
    if (!agreeable(pattern)) continue;
    for (const auto& p : paths) {
      std::string name = p.back() == '/' ? p.substr(0, p.size() - 1) : p;
      const bool want = ::fnmatch(gitPattern(pattern).c_str(), name.c_str(), FNM_PATHNAME) == 0;
      Check(sc::WildMatch(pattern, name) == want, "a wildcard matches what git matches");
    }
  }
  return 0;
}
