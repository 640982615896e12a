// ${VAR} and ${VAR:-default} references in the settings that name programs, paths and
// addresses.

#include <algorithm>
#include <cctype>
#include <functional>

#include "base/env.h"
#include "config/config.h"
#include "config/internal.h"

namespace penlark::config {
namespace {

// The unsigned char cast keeps negative bytes out of the ctype calls; names are ASCII letters,
// digits and underscores and cannot start with a digit.
bool nameStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool nameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// may_read (when set) says which variables the text may name; the others count as unset.
std::string expand(std::string_view text, const std::function<bool(std::string_view)>& may_read) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    // One byte is copied unless "${" is followed by a name start, so "${1}" or a trailing "${"
    // stay literal; the i + 2 check keeps text[i + 2] in range.
    if (text[i] != '$' || i + 2 >= text.size() || text[i + 1] != '{' || !nameStart(text[i + 2])) {
      out += text[i++];
      continue;
    }
    size_t j = i + 2;
    while (j < text.size() && nameChar(text[j])) ++j;
    std::string_view name = text.substr(i + 2, j - i - 2);
    std::optional<std::string_view> fallback;
    size_t end;
    if (j < text.size() && text[j] == '}') {
      end = j + 1;
    } else if (text.substr(j, 2) == ":-" && text.find('}', j + 2) != std::string_view::npos) {
      size_t close = text.find('}', j + 2);
      fallback = text.substr(j + 2, close - j - 2);
      end = close + 1;
    } else {
      out += text[i++];  // not a reference: keep the "$" and go on
      continue;
    }
    // A variable that may_read refuses reads as empty. Empty and unset then take the same path:
    // the fallback when there is one, otherwise the reference is dropped.
    std::string value = !may_read || may_read(name) ? base::env::Getenv(name) : std::string();
    if (!value.empty()) {
      out += value;
    } else if (fallback) {
      out += *fallback;
    }
    i = end;
  }
  return out;
}

}  // namespace

std::string ExpandVars(std::string_view text) {
  // Text without "${" is copied as it is, without scanning.
  if (text.find("${") == std::string_view::npos) return std::string(text);
  return expand(text, nullptr);
}

std::string ExpandVarsFrom(const OriginKind& origin, std::string_view text) {
  // Text from outside the project may name any variable; project text may name only those
  // KeyVariables returns, and the others count as unset.
  if (!FromProject(origin)) return ExpandVars(text);
  if (text.find("${") == std::string_view::npos) return std::string(text);
  const std::vector<std::string> keys = KeyVariables();
  return expand(text, [&](std::string_view name) { return std::find(keys.begin(), keys.end(), name) != keys.end(); });
}

// Works on a copy: the command, args, env and header values and the url are expanded with the
// entry's own origin, while names and map keys stay as written.
PluginEntry PluginEntry::ExpandedPlugin() const {
  PluginEntry p = *this;
  p.Command = ExpandVarsFrom(Origin, Command);
  for (auto& a : p.Args) a = ExpandVarsFrom(Origin, a);
  for (auto& [k, v] : p.Env) v = ExpandVarsFrom(Origin, v);
  for (auto& [k, v] : p.Headers) v = ExpandVarsFrom(Origin, v);
  p.Url = ExpandVarsFrom(Origin, Url);
  return p;
}

}  // namespace penlark::config
