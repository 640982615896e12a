/*
 * Compiles a glob into tokens and matches them against a name with a table over its characters,
 * then uses that matcher to test paths, path tails and folder entries. compile turns the pattern
 * into Literal, Any, Star and Class tokens or fails with ErrBadPattern; matchTokens decodes the
 * name into UTF-8 characters and makes one pass over the table per token. GlobExpand checks the
 * whole pattern first; expand then splits off the last level, expands the parent levels
 * recursively and matches the last level against the sorted entries of each folder the level above
 * produced.
 */
#include "searchcore/globmatch.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>

#include "base/path.h"
#include "base/utf8.h"
#include "searchcore/walk.h"

namespace penlark::searchcore {

const base::Error ErrBadPattern = base::Error::Sentinel("syntax error in pattern");

namespace {

// An inclusive range of characters; a single member is stored with Lo equal to Hi, and a Lo above
// Hi matches nothing.
struct Range {
  char32_t Lo;
  char32_t Hi;
};

// One element of a compiled pattern.
struct Token {
  // Rune is read only for Literal, and Negated and Ranges only for Class.
  enum Kind { Literal, Any, Star, Class } Kind = Literal;
  char32_t Rune = 0;
  bool Negated = false;
  std::vector<Range> Ranges;
};

// Moves i past the decoded width, so callers step through characters, not bytes.
char32_t runeAt(std::string_view s, size_t& i) {
  auto d = base::utf8::Decode(s.substr(i));
  i += d.Width;
  return d.Rune;
}

// A class member: a character, or "\" and any character; "-" and "]" must be quoted.
std::optional<char32_t> classMember(std::string_view p, size_t& i) {
  // An unquoted "-" or "]" is refused here, which makes "[]", "[-a]" and "[a-]" malformed rather
  // than literal.
  if (i >= p.size() || p[i] == '-' || p[i] == ']') return std::nullopt;
  if (p[i] == '\\') {
    if (++i >= p.size()) return std::nullopt;
  }
  char32_t r = runeAt(p, i);
  // A member that ends the pattern leaves no room for "]", and failing here keeps the caller's
  // later p[i] reads inside the pattern.
  if (i >= p.size()) return std::nullopt;  // the class never closes
  return r;
}

base::Result<std::vector<Token>> compile(std::string_view p) {
  std::vector<Token> out;
  size_t i = 0;
  while (i < p.size()) {
    Token t;
    switch (p[i]) {
      case '*':
        ++i;
        t.Kind = Token::Star;
        break;
      case '?':
        ++i;
        t.Kind = Token::Any;
        break;
      case '\\':
        if (++i >= p.size()) return base::Fail(ErrBadPattern);
        t.Rune = runeAt(p, i);
        break;
      case '[': {
        ++i;
        t.Kind = Token::Class;
        if (i < p.size() && p[i] == '^') {
          t.Negated = true;
          ++i;
        }
        while (true) {
          // "]" closes the class only after at least one member, so an empty class falls through
          // to classMember and fails there.
          if (i < p.size() && p[i] == ']' && !t.Ranges.empty()) {
            ++i;
            break;
          }
          auto lo = classMember(p, i);
          if (!lo) return base::Fail(ErrBadPattern);
          char32_t hi = *lo;
          if (p[i] == '-') {
            ++i;
            auto end = classMember(p, i);
            if (!end) return base::Fail(ErrBadPattern);
            hi = *end;
          }
          t.Ranges.push_back({*lo, hi});
        }
        break;
      }
      default:
        t.Rune = runeAt(p, i);
        break;
    }
    out.push_back(std::move(t));
  }
  return out;
}

bool tokenTakes(const Token& t, char32_t r) {
  switch (t.Kind) {
    case Token::Literal:
      return t.Rune == r;
    case Token::Any:
      return r != '/';
    case Token::Class: {
      if (r == '/') return false;
      bool in = std::any_of(t.Ranges.begin(), t.Ranges.end(), [r](const Range& g) { return g.Lo <= r && r <= g.Hi; });
      // Comparing with Negated inverts the result for "^"; "/" was already refused, so "[^x]" does
      // not take it either.
      return in != t.Negated;
    }
    case Token::Star:
      return false;
  }
  return false;
}

// Matches in time proportional to pattern length times name length, whatever the stars.
bool matchTokens(const std::vector<Token>& tokens, std::string_view name) {
  std::vector<char32_t> runes;
  for (size_t i = 0; i < name.size();) runes.push_back(runeAt(name, i));
  // can[j]: the first k tokens match the first j runes, for the current k.
  std::vector<char> can(runes.size() + 1, 0);
  // Zero tokens match the empty prefix. Example: "a*c" against "abc": after "a", can is {0,1,0,0};
  // the star widens it to {0,1,1,1}; "c" leaves only can[3], so the name matches.
  can[0] = 1;
  for (const Token& t : tokens) {
    std::vector<char> next(runes.size() + 1, 0);
    if (t.Kind == Token::Star) {
      for (size_t j = 0; j <= runes.size(); ++j) {
        // A star either matches nothing (can[j]) or extends its own run by one character that is
        // not "/"; filling next from left to right lets the run grow within this one pass.
        next[j] = can[j] || (j > 0 && next[j - 1] && runes[j - 1] != '/');
      }
    } else {
      // next[0] stays 0 because a token other than a star needs one character.
      for (size_t j = 1; j <= runes.size(); ++j) next[j] = can[j - 1] && tokenTakes(t, runes[j - 1]);
    }
    can.swap(next);
  }
  return can[runes.size()] != 0;
}

// The characters that make a pattern more than a plain name.
constexpr std::string_view kMeta = "*?[\\";

bool hasMeta(std::string_view s) { return s.find_first_of(kMeta) != std::string_view::npos; }

bool lexists(const std::string& path) {
  struct stat st{};
  // lstat does not follow a link, so a link whose target is missing still counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

std::string joinPath(const std::string& dir, const std::string& name) { return base::path::Clean(dir + "/" + name); }

// The entries of dir matching the pattern of one level, appended in lexical order. follow_link
// is true for the folder the pattern names before its first wildcard; a folder a wildcard level
// matched is not entered when it is a link.
void globDir(const std::string& dir, bool follow_link, const std::vector<Token>& level,
             std::vector<std::string>& out) {
  auto children = ReadDirSorted(dir, follow_link);
  // A missing or unreadable folder adds nothing instead of failing the expansion.
  if (!children) return;
  for (const auto& c : *children) {
    if (matchTokens(level, c.Name)) out.push_back(joinPath(dir, c.Name));
  }
}

base::Result<std::vector<std::string>> expand(std::string_view pattern) {
  std::vector<std::string> out;
  if (!hasMeta(pattern)) {
    if (lexists(std::string(pattern))) out.emplace_back(pattern);
    return out;
  }
  size_t slash = pattern.rfind('/');
  std::string dir = slash == std::string_view::npos ? "" : std::string(pattern.substr(0, slash + 1));
  std::string_view last = slash == std::string_view::npos ? pattern : pattern.substr(slash + 1);
  if (dir.empty()) {
    dir = ".";
  } else if (dir != "/") {
    dir.pop_back();
  }
  auto level = compile(last);
  if (!level) return base::Fail(level.error());
  // A literal parent is read once and may be a link; a wildcard parent is expanded recursively,
  // each level's matches feeding the next.
  if (!hasMeta(dir)) {
    globDir(dir, true, *level, out);
    return out;
  }
  if (dir == pattern) return base::Fail(ErrBadPattern);
  auto dirs = expand(dir);
  if (!dirs) return dirs;
  // Parents arrive in lexical order, so results stay grouped by parent in that order.
  for (const auto& d : *dirs) globDir(d, false, *level, out);
  return out;
}

}  // namespace

base::Result<bool> GlobMatch(std::string_view pattern, std::string_view name) {
  auto tokens = compile(pattern);
  if (!tokens) return base::Fail(tokens.error());
  return matchTokens(*tokens, name);
}

bool MatchGlobSuffix(std::string_view rel, std::string_view suffix) {
  auto tokens = compile(suffix);
  if (!tokens) return false;
  for (std::string_view tail = rel;;) {
    if (matchTokens(*tokens, tail)) return true;
    size_t slash = tail.find('/');
    if (slash == std::string_view::npos) break;
    tail.remove_prefix(slash + 1);
  }
  if (suffix.find('/') == std::string_view::npos) {
    size_t slash = rel.rfind('/');
    if (matchTokens(*tokens, slash == std::string_view::npos ? rel : rel.substr(slash + 1))) return true;
  }
  return false;
}

std::string GlobBase(std::string_view pattern) {
  if (const size_t stars = pattern.find("**"); stars != std::string_view::npos) {
    const std::string_view before = pattern.substr(0, stars);
    return base::path::Clean(before.empty() ? "." : before);
  }
  const size_t meta = pattern.find_first_of(kMeta);
  if (meta == std::string_view::npos) return std::string(pattern);
  // Example: "a/b/c*.go" has its first wildcard at 5 and the "/" before it at 3, giving "a/b".
  const size_t slash = pattern.rfind('/', meta);
  if (slash == std::string_view::npos) return ".";
  return slash == 0 ? "/" : std::string(pattern.substr(0, slash));
}

base::Result<std::vector<std::string>> GlobExpand(std::string_view pattern) {
  // The whole pattern is checked first, so a malformed part is an error even when an earlier
  // level matches nothing.
  auto whole = compile(pattern);
  if (!whole) return base::Fail(whole.error());
  return expand(pattern);
}

}  // namespace penlark::searchcore
