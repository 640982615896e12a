// git's configuration text, read by hand (never by running git on it): its entries, and those of
// them that make git run a program or read settings from another file.
#include <algorithm>
#include <cctype>

#include "base/path.h"
#include "base/strings.h"
#include "gitrepo/gitrepo.h"

namespace penlark::gitrepo {

namespace {

using base::strings::ToLower;

// Lists the values git reads as booleans, compared case-insensitively after trimming. An empty
// value counts too.
bool isBool(std::string_view v) {
  const std::string l = ToLower(base::strings::TrimSpace(v));
  return l.empty() || l == "true" || l == "false" || l == "yes" || l == "no" || l == "on" || l == "off" ||
         l == "1" || l == "0";
}

// Whether the entry makes git run a program (or read settings from elsewhere).
bool runsProgram(const ConfigEntry& e) {
  const std::string_view s = e.Section;
  const std::string_view k = e.Key;
  const bool sub = !e.Sub.empty();
  const std::string_view v = base::strings::TrimSpace(e.Value);
  const bool named = e.HasValue && !v.empty();
  auto in = [&](std::initializer_list<std::string_view> keys) {
    return std::find(keys.begin(), keys.end(), k) != keys.end();
  };
  // core keys count only without a subsection. For fsmonitor, a value that is not a boolean is
  // taken as a program.
  if (s == "core" && !sub) {
    if (k == "fsmonitor") return e.HasValue && !isBool(v);  // true: git's own watcher
    return named &&
           in({"hookspath", "sshcommand", "editor", "pager", "askpass", "gitproxy", "alternaterefscommand"});
  }
  // From here on, an entry with no value or a blank one never counts.
  if (!named) return false;
  if (s == "sequence" || s == "web") return !sub && in({"editor", "browser"});
  if (s == "gpg") return k == "program";
  if (s == "diff") return sub ? in({"textconv", "command"}) : k == "external";
  if (s == "merge") return sub && k == "driver";
  if (s == "filter") return sub && in({"clean", "smudge", "process"});
  if (s == "credential") return k == "helper";
  // An alias value starting with ! is run by the shell; other aliases name git commands.
  if (s == "alias") return v.starts_with('!');
  if (s == "pager") return !sub && !isBool(v);
  if (s == "interactive") return k == "difffilter";
  if (s == "uploadpack") return k == "packobjectshook";
  if (s == "remote")
    return sub && (in({"uploadpack", "receivepack", "vcs"}) || (k == "url" && v.starts_with("ext::")));
  if (s == "browser" || s == "difftool" || s == "mergetool" || s == "man") return sub && in({"cmd", "path"});
  if (s == "include" || s == "includeif") return k == "path";
  if (s == "submodule")
    return sub && ((k == "update" && v.starts_with('!')) || (k == "url" && v.starts_with("ext::")));
  // Any allow value except never counts, whether global or for the ext subsection. The same goes
  // for a url section whose subsection starts with ext::.
  if (s == "protocol") return k == "allow" && ToLower(v) != "never" && (!sub || e.Sub == "ext");
  if (s == "url") return sub && e.Sub.starts_with("ext::");
  if (s == "sendemail") return k.ends_with("cmd");
  if (s == "trailer") return sub && in({"command", "cmd"});
  if (s == "hook") return sub && k == "command";
  return false;
}

}  // namespace

// Reads entries line by line, keeping the current section and subsection. An entry is kept only
// while a section is set, so entries before the first header or after an unclosed one are dropped.
std::vector<ConfigEntry> ParseConfig(std::string_view t) {
  std::vector<ConfigEntry> out;
  std::string section;
  std::string sub;
  size_t i = 0;
  const size_t n = t.size();
  auto blank = [&](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; };
  auto skip_blank = [&] {
    while (i < n && blank(t[i])) ++i;
  };
  auto skip_line = [&] {
    while (i < n && t[i] != '\n') ++i;
    if (i < n) ++i;
  };
  while (i < n) {
    skip_blank();
    if (i >= n) break;
    const char c = t[i];
    if (c == '\n') {
      ++i;
      continue;
    }
    if (c == '#' || c == ';') {
      skip_line();
      continue;
    }
    if (c == '[') {
      ++i;
      section.clear();
      sub.clear();
      // Section names are lower-cased and end at ], a blank, a quote or a line feed.
      while (i < n && t[i] != ']' && t[i] != '\n' && !blank(t[i]) && t[i] != '"') {
        section += static_cast<char>(std::tolower(static_cast<unsigned char>(t[i++])));
      }
      skip_blank();
      // A quoted subsection keeps its case, and a backslash takes the next character as it is. The
      // older [section.sub] form splits at the first dot instead, so [Remote.Origin] gives remote
      // and origin.
      if (i < n && t[i] == '"') {
        ++i;
        while (i < n && t[i] != '"' && t[i] != '\n') {
          if (t[i] == '\\' && i + 1 < n) ++i;
          sub += t[i++];
        }
        if (i < n && t[i] == '"') ++i;
      } else if (const size_t dot = section.find('.'); dot != std::string::npos) {
        sub = section.substr(dot + 1);
        section.resize(dot);
      }
      while (i < n && t[i] != ']' && t[i] != '\n') ++i;
      if (i < n && t[i] == ']') {
        ++i;  // an entry may follow on the same line
      } else {
        section.clear();
      }
      continue;
    }
    // Keys start with a letter; any other line is skipped.
    if (!std::isalpha(static_cast<unsigned char>(c))) {
      skip_line();
      continue;
    }
    ConfigEntry e{.Section = section, .Sub = sub, .Key = {}, .Value = {}, .HasValue = false};
    while (i < n && (std::isalnum(static_cast<unsigned char>(t[i])) || t[i] == '-')) {
      e.Key += static_cast<char>(std::tolower(static_cast<unsigned char>(t[i++])));
    }
    skip_blank();
    // A key with no = is stored with HasValue false, which git reads as true.
    if (i >= n || t[i] == '\n' || t[i] == '#' || t[i] == ';') {
      if (!section.empty()) out.push_back(std::move(e));
      skip_line();
      continue;
    }
    // Anything else after the key makes the line unreadable, so it is skipped.
    if (t[i] != '=') {
      skip_line();
      continue;
    }
    ++i;
    skip_blank();
    e.HasValue = true;
    bool quoted = false;
    size_t keep = 0;  // the value's length without trailing blanks outside quotes
    while (i < n) {
      const char ch = t[i];
      if (ch == '\n') break;
      if (!quoted && (ch == '#' || ch == ';')) {
        while (i < n && t[i] != '\n') ++i;
        break;
      }
      // Quotes only toggle quoting and are not kept in the value; inside them, # and ; are
      // ordinary characters.
      if (ch == '"') {
        quoted = !quoted;
        ++i;
        continue;
      }
      // A backslash before a line feed joins the next line. \n, \t and \b become control
      // characters, and any other escaped character stands for itself.
      if (ch == '\\' && i + 1 < n) {
        const char esc = t[i + 1];
        if (esc == '\n') {
          i += 2;
          continue;
        }
        if (esc == '\r' && i + 2 < n && t[i + 2] == '\n') {
          i += 3;
          continue;
        }
        e.Value += esc == 'n' ? '\n' : esc == 't' ? '\t' : esc == 'b' ? '\b' : esc;
        keep = e.Value.size();
        i += 2;
        continue;
      }
      e.Value += ch;
      // keep skips only unquoted blanks, so for x = "a "  the value is "a " with its inner space.
      if (quoted || !blank(ch)) keep = e.Value.size();
      ++i;
    }
    e.Value.resize(keep);
    if (i < n) ++i;  // the line feed
    if (!section.empty()) out.push_back(std::move(e));
  }
  return out;
}

std::vector<std::string> ProgramSettings(std::string_view config_text) {
  std::vector<std::string> out;
  for (const auto& e : ParseConfig(config_text)) {
    if (!runsProgram(e)) continue;
    std::string key = e.Section;
    if (!e.Sub.empty()) key += "." + e.Sub;
    key += "." + e.Key;
    // Each entry becomes section.sub.key = value, or just the key when it has no value. OneLine
    // keeps each entry on one printed line.
    out.push_back(OneLine(key) + (e.HasValue ? " = " + OneLine(e.Value) : std::string()));
  }
  return out;
}

std::vector<std::string> IncludedFiles(std::string_view config_text, const std::string& config_path,
                                       const std::string& home) {
  std::vector<std::string> out;
  const std::string dir = base::path::DirOf(config_path);
  for (const auto& e : ParseConfig(config_text)) {
    // An empty path is skipped, so v.front() below always has a character.
    if ((e.Section != "include" && e.Section != "includeif") || e.Key != "path" || e.Value.empty()) continue;
    const std::string& v = e.Value;
    // A path starting with ~/ is joined to home and dropped when home is empty. A relative path is
    // joined to DirOf(config_path), and an absolute one is only cleaned.
    if (v.starts_with("~/")) {
      if (!home.empty()) out.push_back(base::path::Clean(home + v.substr(1)));
    } else {
      out.push_back(base::path::Clean(v.front() == '/' ? v : dir + "/" + v));
    }
  }
  return out;
}

// Escapes line feed and tab by name, and other control bytes and DEL as \x with two lower-case hex
// digits, so 0x1b becomes \x1b. Bytes from 0x80 up pass unchanged.
std::string OneLine(std::string_view v) {
  std::string out;
  for (char c : v) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20 || u == 0x7f) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace penlark::gitrepo
